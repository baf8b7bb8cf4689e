#include "platform/named_semaphore.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

TEST(NamedSemaphore, BadNamesAndClosedUse) {
    NamedSemaphore s;
    EXPECT_EQ(s.open(""), EINVAL);
    EXPECT_NE(s.open(std::string(300, 'n')), 0);
    EXPECT_FALSE(s.isOpen());
    EXPECT_EQ(s.post(), EBADF);
    EXPECT_EQ(s.waitFor(0), EBADF);
}

}  // namespace
