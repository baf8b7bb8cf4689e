/*
 * Keeps one running sum of the bytes all shares hold; a share moves it only by the difference
 * between its old and new size, under the budget's mutex.
 */
#include "tavrix/audio/file_load_budget.h"

FileLoadBudget &FileLoadBudget::shared() {
    static FileLoadBudget *budget = new FileLoadBudget(kMaxBytes);
    return *budget;
}

uint64_t FileLoadBudget::usedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return usedBytes_;
}

bool FileLoadBudget::Share::resize(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(budget_.mutex_);
    if (bytes <= bytes_) {
        budget_.usedBytes_ -= bytes_ - bytes;
    } else {
        // With 100 of 150 bytes used, growing a share from 40 to 80 asks for 40 of the 50 left.
        const uint64_t more = bytes - bytes_;
        // Compared as room left: used never passes max, so nothing wraps.
        if (more > budget_.maxBytes_ - budget_.usedBytes_) return false;
        budget_.usedBytes_ += more;
    }
    bytes_ = bytes;
    return true;
}
