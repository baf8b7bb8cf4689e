#pragma once

#include <cstddef>
#include <cstdint>

// The fuzz targets linked into the corpus replay program, by name.
struct FuzzTargetEntry {
    const char *name;
    int (*testOneInput)(const uint8_t *data, size_t size);
    // Null when the target has no initialiser.
    int (*initialize)(int *argc, char ***argv);
};

extern const FuzzTargetEntry kFuzzTargets[];
extern const size_t kFuzzTargetCount;
