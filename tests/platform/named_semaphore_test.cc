#include "platform/named_semaphore.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "support/semaphore_squatter.h"

namespace {

std::string uniqueName(const char *what) {
    return std::string("tavrix-test-") + what + "-" + std::to_string(getpid());
}

TEST(NamedSemaphore, SystemNameReplacesSlashes) {
    EXPECT_EQ(NamedSemaphore::systemName("abc"), "/abc");
    EXPECT_EQ(NamedSemaphore::systemName("a/b/c"), "/a_b_c");
    EXPECT_EQ(NamedSemaphore::systemName("Global\\x"), "/Global\\x");
}

TEST(NamedSemaphore, SharedByNameCountsAndIsPrivate) {
    std::string name = uniqueName("ns") + "/x";
    NamedSemaphore a;
    NamedSemaphore b;
    ASSERT_EQ(a.open(name), 0);
    ASSERT_EQ(b.open(name), 0);
    EXPECT_EQ(b.waitFor(0), ETIMEDOUT);
    EXPECT_EQ(a.post(), 0);
    EXPECT_EQ(a.post(), 0);
    EXPECT_EQ(b.waitFor(0), 0);
    EXPECT_EQ(b.waitFor(10), 0);
    EXPECT_EQ(b.waitFor(10), ETIMEDOUT);

    struct stat st;
    std::string file = "/dev/shm/sem." + NamedSemaphore::systemName(name).substr(1);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_EQ(NamedSemaphore::unlink(name), 0);
}

std::string semaphoreFile(const std::string &name) { return NamedSemaphore::filePath(name); }

sem_t *plantSemaphore(const std::string &name) {
    mode_t mask = umask(0);
    sem_t *planted = sem_open(NamedSemaphore::systemName(name).c_str(), O_CREAT | O_EXCL, 0666, 0);
    umask(mask);
    return planted;
}

// Whatever sat under the name before, the opener ends up with a semaphore of
// its own that nobody else can reach, and a unit released on the planted one
// never reaches it.
TEST(NamedSemaphore, PlantedSemaphoresAreNotAdopted) {
    const std::string name = uniqueName("planted");
    const std::string file = semaphoreFile(name);
    struct Case {
        const char *what;
        bool needsRoot;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"another user's, open to all", true,
         [&] { ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0); }},
        {"this user's but open to all", false, [] {}},
        {"a symbolic link", false,
         [&] {
             ASSERT_EQ(rename(file.c_str(), (file + ".target").c_str()), 0);
             ASSERT_EQ(symlink((file + ".target").c_str(), file.c_str()), 0);
         }},
        {"cut short", false, [&] { ASSERT_EQ(truncate(file.c_str(), 0), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            continue;  // only root can give files away
        }
        sem_t *planted = plantSemaphore(name);
        ASSERT_NE(planted, SEM_FAILED);
        c.arrange();

        NamedSemaphore s;
        ASSERT_EQ(s.open(name), 0);
        EXPECT_FALSE(s.replaced().empty());
        struct stat st;
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(static_cast<size_t>(st.st_size), sizeof(sem_t));
        if (std::string(c.what) != "cut short") {
            EXPECT_EQ(sem_post(planted), 0);
        }
        EXPECT_EQ(s.waitFor(0), ETIMEDOUT);
        EXPECT_EQ(s.post(), 0);
        EXPECT_EQ(s.waitFor(0), 0);

        sem_close(planted);
        s.close();
        NamedSemaphore::unlink(name);
        unlink((file + ".target").c_str());
    }
}

// The raising side never creates, removes or repairs what it finds: it posts
// only to a whole semaphore that a listener holds, whoever owns it, and says
// that nobody listens (ENOENT) when nothing is there or nobody holds what is.
TEST(NamedSemaphore, PosterLeavesWhatItFindsAlone) {
    const std::string name = uniqueName("poster");
    const std::string file = semaphoreFile(name);
    struct stat st;
    NamedSemaphore poster;
    EXPECT_EQ(poster.openForPost(name), ENOENT);
    EXPECT_FALSE(poster.isOpen());
    EXPECT_NE(lstat(file.c_str(), &st), 0) << "a poster made the semaphore";

    NamedSemaphore listener;
    ASSERT_EQ(listener.open(name), 0);
    ASSERT_EQ(poster.openForPost(name), 0);
    EXPECT_EQ(poster.post(), 0);
    EXPECT_EQ(listener.waitFor(0), 0);
    poster.close();
    listener.close();
    NamedSemaphore::unlink(name);

    // A whole semaphore that nobody listens on, another user's where the
    // test may give it away: refused as unheard, left as it was.
    sem_t *other = plantSemaphore(name);
    ASSERT_NE(other, SEM_FAILED);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(poster.openForPost(name), ENOENT);
    EXPECT_EQ(sem_trywait(other), -1);
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    ASSERT_EQ(truncate(file.c_str(), 0), 0);
    EXPECT_EQ(poster.openForPost(name), EINVAL);
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    sem_close(other);
    NamedSemaphore::unlink(name);
}

// Each listener holds the semaphore, and the last one to close removes the
// name, so a clean end leaves nothing in the shared folder; one that ended
// without closing leaves it for the next, and a raise meanwhile is refused.
// A poster holds it too while it is open: the last listener closing then
// leaves the name, and the unit posted, to the next listener.
TEST(NamedSemaphore, TheLastListenerToCloseRemovesTheName) {
    const std::string name = uniqueName("last");
    const std::string file = semaphoreFile(name);
    auto present = [&file] {
        struct stat st;
        return lstat(file.c_str(), &st) == 0;
    };
    NamedSemaphore first;
    NamedSemaphore second;
    NamedSemaphore poster;
    ASSERT_EQ(first.open(name), 0);
    ASSERT_EQ(second.open(name), 0);
    ASSERT_EQ(poster.openForPost(name), 0);
    poster.close();
    first.close();
    ASSERT_TRUE(present()) << "removed while a listener has it";
    ASSERT_EQ(poster.openForPost(name), 0);
    EXPECT_EQ(poster.post(), 0);
    EXPECT_EQ(second.waitFor(0), 0);  // still the same semaphore
    poster.close();
    second.close();
    EXPECT_FALSE(present());
    EXPECT_EQ(poster.openForPost(name), ENOENT);
    EXPECT_FALSE(present());

    ASSERT_EQ(first.open(name), 0);
    ASSERT_EQ(poster.openForPost(name), 0);
    first.close();
    ASSERT_TRUE(present()) << "removed while a poster has it";
    EXPECT_EQ(poster.post(), 0);
    poster.close();
    ASSERT_EQ(second.open(name), 0);
    EXPECT_TRUE(second.replaced().empty());
    EXPECT_EQ(second.waitFor(0), 0);  // the unit waited for it
    second.close();
    EXPECT_FALSE(present());

    const pid_t pid = fork();
    if (pid == 0) {
        NamedSemaphore gone;
        _exit(gone.open(name) == 0 ? 0 : 1);  // ends without closing
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(present());
    EXPECT_EQ(poster.openForPost(name), ENOENT) << "nobody listens on what a crash left";
    NamedSemaphore next;
    ASSERT_EQ(next.open(name), 0);
    EXPECT_TRUE(next.replaced().empty());
    EXPECT_EQ(next.waitFor(0), ETIMEDOUT);
    next.close();
    EXPECT_FALSE(present());
}

// A listener holds its semaphore private and its lock shared; the exclusive
// lock is only ever held for a moment. A poster facing anything else held
// locked refuses at once, or after a short bounded wait for an exclusive
// lock, and leaves it as it was.
TEST(NamedSemaphore, APosterNeverWaitsOnALockNoListenerHolds) {
    const std::string name = uniqueName("held");
    struct Case {
        const char *what;
        mode_t mode;
        int lock;
        int refusal;
    } const cases[] = {
        {"private, locked exclusively", 0600, LOCK_EX, EBUSY},
        {"open to all, locked exclusively", 0666, LOCK_EX, EINVAL},
        {"open to all, locked shared", 0644, LOCK_SH, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<SemaphoreSquatter> squatter(new SemaphoreSquatter(name, 0, c.mode, c.lock));
        ASSERT_TRUE(squatter->holding());
        NamedSemaphore poster;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(poster.openForPost(name), c.refusal);
        // The promise is a wait of at most two seconds; the rest is slack
        // for a loaded two-core machine under the sanitizers. A poster that
        // waited twice, or on the lock itself, exceeds it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
        EXPECT_FALSE(poster.isOpen());
        char mode[8];
        snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(c.mode));
        EXPECT_EQ(poster.replaced(), "owned by uid " + std::to_string(geteuid()) + ", mode " + mode + ", " +
                                         std::to_string(sizeof(sem_t)) + " bytes");
        struct stat st;
        EXPECT_EQ(lstat(NamedSemaphore::filePath(name).c_str(), &st), 0) << "the name was removed";
        squatter.reset();
        NamedSemaphore::unlink(name);
    }
}

TEST(NamedSemaphore, BadNamesAndClosedUse) {
    NamedSemaphore s;
    EXPECT_EQ(s.open(""), EINVAL);
    EXPECT_NE(s.open(std::string(300, 'n')), 0);
    EXPECT_FALSE(s.isOpen());
    EXPECT_EQ(s.post(), EBADF);
    EXPECT_EQ(s.waitFor(0), EBADF);
}

}  // namespace
