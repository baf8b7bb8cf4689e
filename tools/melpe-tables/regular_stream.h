#pragma once

// The tools' files are opened as the daemon opens a file named from outside
// (platformOpenRegularFile): never waiting, only a regular file, a file to
// write emptied only once judged. A FIFO or device at a name the script
// gives is refused with its reason instead of holding the tool.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/regular_file.h"

inline FILE* openRegularStream(const std::string& path, RegularFileAccess access, std::string& reason) {
  const RegularFileOpen opened = platformOpenRegularFile(path.c_str(), access);
  reason = opened.reason();
  if (!opened.ok()) return nullptr;
  FILE* file = fdopen(opened.fd, access == RegularFileAccess::read ? "rb" : "wb");
  if (file == nullptr) {
    reason = platformFileErrorReason(errno);
    close(opened.fd);
  }
  return file;
}
