#pragma once

// Holds the process's file size limit (RLIMIT_FSIZE, soft) at `bytes` while
// it lives: a write that would make a regular file larger fails with EFBIG,
// as on a disk that fills up part-way. SIGXFSZ, which the system sends with
// that failure, is ignored meanwhile. Both are put back at the end. It holds
// for every thread of the process: for a test that writes no other file.

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes) {
        held_ = ::getrlimit(RLIMIT_FSIZE, &before_) == 0;
        if (!held_) return;
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = before_;
        limit.rlim_cur = static_cast<rlim_t>(bytes);
        held_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        if (held_) ::setrlimit(RLIMIT_FSIZE, &before_);
        if (previousHandler_ != SIG_ERR) std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    // False when the limit could not be set: the test cannot make its fault.
    bool held() const { return held_; }

private:
    rlimit before_{};
    bool held_ = false;
    void (*previousHandler_)(int) = SIG_ERR;
};
