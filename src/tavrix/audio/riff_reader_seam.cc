/*
 * Keeps one process-wide RIFF reader behind a mutex; callers get a copy, so reading a file never
 * holds the lock.
 */
#include "tavrix/audio/riff_reader_seam.h"

#include <mutex>
#include <utility>

namespace {

std::mutex riffReaderMutex;
RiffReadFunction riffReader;

}  // namespace

void setRiffReader(RiffReadFunction reader) {
    std::lock_guard<std::mutex> lock(riffReaderMutex);
    riffReader = std::move(reader);
}

RiffReadFunction currentRiffReader() {
    std::lock_guard<std::mutex> lock(riffReaderMutex);
    return riffReader;
}
