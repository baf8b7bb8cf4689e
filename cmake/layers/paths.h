// Paths as the check compares them: the file a path really names, and where
// a path lies below a folder.
#pragma once

#include <optional>
#include <string>

namespace layers {

// The file <path> (absolute) really is, every link resolved and each ".."
// taken up from where the folder before it really is, as the system opens
// it; nothing when it names no file. /proc/self/cwd is the folder this
// program runs in.
std::optional<std::string> realPath(const std::string &path);

// <path> with "." and "x/.." taken out by the letter, as if no folder were a
// link.
std::string normalPath(const std::string &path);

// <path> relative to <base> when it is not absolute.
std::string absolutePath(const std::string &base, const std::string &path);

// <path> below <root>/ as a relative path, or nothing when it does not lie
// below it.
std::optional<std::string> below(const std::string &root, const std::string &path);

// The last folder of <path>: "tavrix/group" -> "group".
std::string lastName(const std::string &path);

}  // namespace layers
