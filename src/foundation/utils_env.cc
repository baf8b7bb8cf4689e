/*
 * Reads, sets and expands environment variables. The readers and the expansion all go through
 * lookup, which refuses an empty name and cuts a long one, so they agree on what counts as set.
 * Expansion works in rounds between two strings, each round building a new text from the last one.
 * Setting a variable also moves a counter, by which readers can tell that values they kept may be
 * stale.
 */
#include "foundation/utils_env.h"

#include <stdlib.h>

#include <atomic>
#include <cstring>

namespace Utils {

namespace {

// A function-local static is initialised on first use, so the counter also works when static
// initialisation elsewhere calls setEnv.
std::atomic<uint64_t> &environmentChanges() {
    static std::atomic<uint64_t> changes{0};
    return changes;
}

// getenv with the name cut to kMaxEnvNameLength; null when not set.
const char *lookup(const char *name) {
    if (name == nullptr || name[0] == '\0') {
        return nullptr;
    }
    // Looks one character past the limit, which is enough to tell a name that fits from a longer
    // one without copying it.
    size_t length = strnlen(name, kMaxEnvNameLength + 1);
    if (length <= kMaxEnvNameLength) {
        return getenv(name);
    }
    std::string cut(name, kMaxEnvNameLength);
    return getenv(cut.c_str());
}

// One round over `text`: every reference is replaced, scanning on after
// each inserted value. False when the text must not change any more (no
// reference was replaced, or the result would be too large).
bool expandRound(const std::string &text, std::string &out) {
    static const char kOpen[] = "$@{";
    const size_t openLength = sizeof(kOpen) - 1;
    out.clear();
    size_t pos = 0;
    bool replaced = false;
    while (true) {
        size_t open = text.find(kOpen, pos);
        // The first "}" after the opening ends the name, so references do not nest: "$@{A$@{B}"
        // asks for the name "A$@{B".
        size_t close = open == std::string::npos ? std::string::npos : text.find('}', open + openLength);
        if (close == std::string::npos) {
            out.append(text, pos, std::string::npos);
            break;
        }
        std::string name = text.substr(open + openLength, close - open - openLength);
        const char *value = lookup(name.c_str());
        size_t valueLength = value != nullptr ? strnlen(value, kMaxExpandedValueLength) : 0;
        out.append(text, pos, open - pos);
        out.append(value != nullptr ? value : "", valueLength);
        // The caller then keeps the text of the round before, not this half-built one.
        if (out.size() > kMaxExpandedTextLength) {
            return false;
        }
        replaced = true;
        pos = close + 1;
    }
    // A variable X holding "$@{X}" rebuilds the same text, which ends the rounds here.
    return replaced && out != text;
}

}  // namespace

bool getEnvToBuffer(const char *name, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return false;
    }
    buffer[0] = '\0';
    const char *value = lookup(name);
    if (value == nullptr) {
        return false;
    }
    // Leaves a byte for the terminator: size 4 turns "hello" into "hel".
    size_t n = strnlen(value, size - 1);
    memcpy(buffer, value, n);
    buffer[n] = '\0';
    return true;
}

std::string getEnvString(const char *name, const char *defaultValue) {
    const char *value = lookup(name);
    if (value != nullptr) {
        return value;
    }
    return defaultValue != nullptr ? defaultValue : "";
}

bool getEnvBool(const char *name, bool defaultValue) {
    const char *value = lookup(name);
    if (value == nullptr) {
        value = defaultValue ? "Y" : "N";
    }
    char c = value[0];
    return c == 'T' || c == 't' || c == 'Y' || c == 'y' || c == '1';
}

int32_t setEnv(const char *name, const char *value) {
    if (name == nullptr || name[0] == '\0' || strchr(name, '=') != nullptr) {
        return -1;
    }
    int rc = value != nullptr ? setenv(name, value, 1) : unsetenv(name);
    // Counted after the change and with release order, so a thread that loads the new count with
    // acquire also sees what came before it. Failed calls count too, which costs readers only a
    // needless second look.
    environmentChanges().fetch_add(1, std::memory_order_release);
    return rc == 0 ? 0 : -1;
}

uint64_t environmentGeneration() { return environmentChanges().load(std::memory_order_acquire); }

std::string expandEnvironmentReferences(const char *text) {
    if (text == nullptr) {
        return std::string();
    }
    std::string current(text);
    std::string next;
    for (int round = 0; round < kMaxExpansionRounds; ++round) {
        if (!expandRound(current, next)) {
            break;
        }
        // Swapping saves a copy; expandRound clears the older text left in next.
        current.swap(next);
    }
    return current;
}

}  // namespace Utils
