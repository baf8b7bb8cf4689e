#pragma once

// Leaves the process `spare` descriptors for the life of the object, as a
// process near its RLIMIT_NOFILE: the soft limit is lowered and every number
// below it that is free is taken, but `spare`. The next opens past those
// fail with EMFILE. Restored (taken descriptors closed, limit raised again)
// when it goes. Nothing else of the process should open a descriptor
// meanwhile.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

class DescriptorsUsedUp {
public:
    explicit DescriptorsUsedUp(int spare = 0) {
        ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        if (!ok_) return;
        rlimit lowered = saved_;
        if (lowered.rlim_cur > kLimit) lowered.rlim_cur = kLimit;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        if (!ok_) return;
        const int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ok_ = source >= 0;
        if (!ok_) return;
        taken_.push_back(source);
        for (;;) {
            const int fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) {
                ok_ = errno == EMFILE;
                break;
            }
            taken_.push_back(fd);
        }
        for (int i = 0; i < spare && !taken_.empty(); ++i) {
            ::close(taken_.back());
            taken_.pop_back();
        }
    }
    ~DescriptorsUsedUp() {
        for (int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsUsedUp(const DescriptorsUsedUp &) = delete;
    DescriptorsUsedUp &operator=(const DescriptorsUsedUp &) = delete;

    // The descriptors are used up as asked.
    bool made() const { return ok_; }

private:
    static constexpr rlim_t kLimit = 1024;
    rlimit saved_{};
    bool ok_ = false;
    std::vector<int> taken_;
};
