#pragma once

// Cumulative per-processor times, the counterpart of the system's processor
// performance records. Units are the kernel's clock ticks; only ratios of
// differences between two readings mean anything.

#include <cstddef>
#include <cstdint>

struct ProcessorTimes {
    uint64_t idle = 0;    // idle and waiting for I/O
    uint64_t kernel = 0;  // kernel time, idle time included
    uint64_t user = 0;
};

// Reads /proc/stat. Records are indexed by processor number; processors that
// are offline, and numbers at or above capacity, leave their record zero.
// count becomes one more than the highest number read. False when the file
// cannot be read or names no processor.
bool platformReadProcessorTimes(ProcessorTimes *records, size_t capacity, size_t &count);

// The same, from the text of a /proc/stat file.
bool platformParseProcessorTimes(const char *text, ProcessorTimes *records, size_t capacity, size_t &count);

// Processors configured in the system (at least 1).
size_t platformProcessorCount();
