#pragma once

// What the calling thread has read through system calls so far, from
// /proc/thread-self/io: what a test compares before and after a read to see
// how far it went and in how many calls. Taking a count itself adds at most
// kThreadIoMeasureBytes bytes and kThreadIoMeasureCalls calls.

#include <cstdint>
#include <fstream>
#include <string>

constexpr uint64_t kThreadIoMeasureBytes = 4096;
constexpr uint64_t kThreadIoMeasureCalls = 4;

// The value of one line of /proc/thread-self/io ("rchar:", "syscr:"); 0
// when it cannot be read.
inline uint64_t threadIoCount(const std::string &key) {
    std::ifstream io("/proc/thread-self/io");
    std::string name;
    uint64_t value = 0;
    while (io >> name >> value) {
        if (name == key) return value;
    }
    return 0;
}

// Bytes read (read, pread, ...).
inline uint64_t bytesReadByThisThread() { return threadIoCount("rchar:"); }
// Read calls made.
inline uint64_t readCallsByThisThread() { return threadIoCount("syscr:"); }
