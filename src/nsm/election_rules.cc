/*
 * Turns the text printed by operator commands into a token range, a yes or no, or a trimmed
 * string. The numeric readers strip the tail and then share parseLeadingInt; a refused range
 * leaves the caller's out untouched.
 */
#include "nsm/election_rules.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace nsm {

namespace {

std::string stripTrailing(const std::string &text) {
    size_t end = text.find_last_not_of("\n\r ");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// strtol-like: leading white space, digits, anything after ignored.
bool parseLeadingInt(const std::string &text, int32_t &out) {
    if (text.empty()) return false;
    // strtol sets errno only on failure, so an ERANGE left from earlier would refuse a good
    // number.
    errno = 0;
    char *end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE) return false;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(value);
    return true;
}

}  // namespace

bool parseTokenRange(const std::string &text, TokenRange &out) {
    std::string stripped = stripTrailing(text);
    // The first dash splits, so "-5-2000" has an empty low part and is refused.
    size_t dash = stripped.find('-');
    if (dash == std::string::npos) return false;
    int32_t low = 0;
    int32_t high = 0;
    if (!parseLeadingInt(stripped.substr(0, dash), low) || !parseLeadingInt(stripped.substr(dash + 1), high)) {
        return false;
    }
    // "1-1001" passes with a gap of exactly 1000; "1-1000" fails with 999.
    if (low <= 0 || high <= 0 || low >= high || static_cast<int64_t>(high) - low < 1000) return false;
    out.low = low;
    out.high = high;
    return true;
}

bool outputAllows(const std::string &output) {
    std::string stripped = stripTrailing(output);
    int32_t value = 0;
    return parseLeadingInt(stripped, value) && value == 1;
}

std::string trimCommandAnswer(const std::string &output) {
    size_t end = output.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return std::string();
    // Finds a character whenever end did; a leading CR or LF stays in the answer.
    size_t begin = output.find_first_not_of(" \t");
    return output.substr(begin, end + 1 - begin);
}

}  // namespace nsm
