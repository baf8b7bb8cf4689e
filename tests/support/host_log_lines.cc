/*
 * Gathers log lines in one mutex-guarded list, where the searches and the joined text work on a
 * copy from snapshot(), so that the lock is not held while they scan.
 */
#include "support/host_log_lines.h"

#include <mutex>

namespace {

std::mutex linesMutex;
std::vector<std::string> lines;

bool endsWith(const std::string &line, const std::string &text) {
    // The size check keeps the subtraction from wrapping when the text is longer than the line; an
    // empty text matches every line.
    return line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
}

} // namespace

namespace HostLogLines {

void record(int32_t, const char *, const char *line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    // A null line is stored as an empty one, so it still takes an index.
    lines.emplace_back(line != nullptr ? line : "");
}

void clear() {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.clear();
}

std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(linesMutex);
    return lines;
}

size_t containing(const std::string &text) {
    size_t n = 0;
    for (const auto &line : snapshot()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

size_t endingWith(const std::string &text) {
    size_t n = 0;
    for (const auto &line : snapshot()) n += endsWith(line, text) ? 1 : 0;
    return n;
}

int indexOf(const std::string &text) {
    const std::vector<std::string> copy = snapshot();
    for (size_t i = 0; i < copy.size(); ++i) {
        if (copy[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
}

std::string all() {
    std::string out;
    for (const auto &line : snapshot()) out += line + "\n";
    return out;
}

} // namespace HostLogLines
