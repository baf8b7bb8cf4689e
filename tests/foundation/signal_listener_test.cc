#include "foundation/signal_listener.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/named_semaphore.h"
#include "support/recording_logger.h"

namespace {

// A second user's listener on a name that the first user's semaphore holds
// cannot remove it from the shared folder: the start fails and says whose
// the name is, not only the error number.
TEST(SignalListener, ANameHeldByAnotherUserIsNamedAsTheCause) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two users";
    }
    const std::string name = "tavrix-test-foreign-" + std::to_string(getpid());
    NamedSemaphore owner;
    ASSERT_EQ(owner.open(name), 0);

    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(10);
        }
        RecordingLogger log;
        log.install();
        Sys::SignalListener listener;
        if (listener.start(name.c_str(), [](void *) {}, nullptr)) _exit(11);
        if (log.linesContaining("CreateSemaphoreA failed with errno=13").size() != 1) _exit(12);
        const std::string cause = "the name '" + name + "' belongs to another user (owned by uid 0, mode 0600";
        if (listener.failureCause().rfind(cause, 0) != 0) _exit(13);
        if (log.linesContaining(cause).size() != 1) _exit(14);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failed step (10 = could not become nobody)";
    owner.close();
    NamedSemaphore::unlink(name);
}

}  // namespace
