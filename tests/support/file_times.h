#pragma once

// File times far from now, for code that reads a file's time: whoever may
// write a file can set its time to anything its file system holds. ext4
// clamps to the years 1901-2446; tmpfs keeps any 64-bit time.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

// A folder on tmpfs where such times are kept, when the machine has one.
constexpr char kAnyFileTimeFolder[] = "/dev/shm";

// Sets the file's access and modification times to `secs` (seconds since
// the epoch); true when the file system kept exactly that.
inline bool setFileTime(const std::string &path, int64_t secs) {
    struct timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    struct stat status {};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 && ::stat(path.c_str(), &status) == 0 &&
           static_cast<int64_t>(status.st_mtime) == secs;
}
