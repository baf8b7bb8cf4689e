#pragma once

// What has been read through system calls so far (rchar, syscr of
// /proc/self/io and /proc/thread-self/io): what a test compares before and
// after a call to see that a refusal read nothing, or how far a read went and
// in how many calls. Taking a count itself adds at most
// kThreadIoMeasureBytes bytes and kThreadIoMeasureCalls calls.

#include <cstdint>
#include <fstream>
#include <string>

constexpr uint64_t kThreadIoMeasureBytes = 4096;
constexpr uint64_t kThreadIoMeasureCalls = 4;

// The value of one line ("rchar:", "syscr:") of an io file; 0 when it
// cannot be read.
inline uint64_t ioCount(const char *ioFile, const std::string &key) {
    std::ifstream io(ioFile);
    std::string name;
    uint64_t value = 0;
    while (io >> name >> value) {
        if (name == key) return value;
    }
    return 0;
}

// Bytes read (read, pread, ...) by the whole process, its ended threads
// included.
inline uint64_t bytesReadByProcess() { return ioCount("/proc/self/io", "rchar:"); }
// Bytes read by the calling thread.
inline uint64_t bytesReadByThisThread() { return ioCount("/proc/thread-self/io", "rchar:"); }
// Read calls made by the calling thread.
inline uint64_t readCallsByThisThread() { return ioCount("/proc/thread-self/io", "syscr:"); }
