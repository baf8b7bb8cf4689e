#pragma once

#include <cstdint>
#include <mutex>

// The memory that transmits' audio files may hold in the process at once,
// whatever group or file they serve: the samples each loaded file keeps for
// its transmit, and what a load holds beside them while it reads and
// converts. A load takes its share before it allocates and, when the share
// does not fit, fails rather than waits, so that however many groups
// transmit from files, the process holds at most kMaxBytes of their audio.
// Any thread.
class FileLoadBudget {
public:
    // 1 GiB: one file at the bound converted at the largest ratio (64 MiB
    // read, 512 MiB made from it) fits with room beside it.
    static constexpr uint64_t kMaxBytes = uint64_t{1} << 30;

    // The process's budget; never destroyed, so that a load thread still
    // ending at exit finds it.
    static FileLoadBudget &shared();

    explicit FileLoadBudget(uint64_t maxBytes) : maxBytes_(maxBytes) {}
    FileLoadBudget(const FileLoadBudget &) = delete;
    FileLoadBudget &operator=(const FileLoadBudget &) = delete;

    // One holder's part of a budget, given back whole when it is destroyed.
    // Used by one thread at a time.
    class Share {
    public:
        explicit Share(FileLoadBudget &budget) : budget_(budget) {}
        ~Share() { resize(0); }
        Share(const Share &) = delete;
        Share &operator=(const Share &) = delete;

        // Makes the share `bytes`: a smaller one always, a larger one only
        // when the difference fits in what the budget has left (false, the
        // share unchanged, otherwise).
        bool resize(uint64_t bytes);
        uint64_t bytes() const { return bytes_; }

    private:
        FileLoadBudget &budget_;
        uint64_t bytes_ = 0;
    };

    uint64_t maxBytes() const { return maxBytes_; }
    uint64_t usedBytes() const;

private:
    const uint64_t maxBytes_;
    mutable std::mutex mutex_;
    uint64_t usedBytes_ = 0;
};
