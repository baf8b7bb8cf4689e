#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The library's log lines as a host receives them: pass `record` to
// tavrixSetLoggingOutputOverride. One process-wide list, cleared by tests.
namespace HostLogLines {

void record(int32_t level, const char *tag, const char *line);
void clear();
std::vector<std::string> snapshot();
// Lines holding the text anywhere / ending with it.
size_t containing(const std::string &text);
size_t endingWith(const std::string &text);
// Index of the first line holding the text, or -1.
int indexOf(const std::string &text);
// Every line, one per text line (for failure messages).
std::string all();

} // namespace HostLogLines
