// The files a compiler's depfile lists: the make rule GCC and Clang write
// with -MD, the object, a colon, and every file the compiler opened for it,
// the source first, in Make's quoting.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace layers {

// The files named by the first rule of <text>, unquoted, or nothing when the
// text holds no rule.
std::optional<std::vector<std::string>> depfileFiles(const std::string &text);

}  // namespace layers
