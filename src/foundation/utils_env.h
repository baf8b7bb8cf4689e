#pragma once

// The process environment: variables as text, buffers and booleans, and the
// expansion of "$@{NAME}" references in configuration texts. Reading is safe
// from any thread; setEnv is not (see there).

#include <cstddef>
#include <cstdint>
#include <string>

namespace Utils {

// Names longer than this are cut before the lookup.
constexpr size_t kMaxEnvNameLength = 255;
// A "$@{NAME}" reference inserts at most this many characters of the value.
constexpr size_t kMaxExpandedValueLength = 511;
// Expansion rounds: a round expands every reference present; references
// that values bring in are expanded in the next round.
constexpr int kMaxExpansionRounds = 16;
// Expansion stops before the text would grow past this size.
constexpr size_t kMaxExpandedTextLength = 1024 * 1024;

// Copies the variable's value into the buffer, cut to size - 1 characters
// and terminated; false (buffer emptied) when it is not set.
bool getEnvToBuffer(const char *name, char *buffer, size_t size);

// The value, or `defaultValue` (null meaning the empty text) when not set.
std::string getEnvString(const char *name, const char *defaultValue = nullptr);

// True when the value starts with "T", "t", "Y", "y" or "1". An unset
// variable reads as "Y" for a true default and "N" for a false one; a set
// but empty one is false.
bool getEnvBool(const char *name, bool defaultValue);

// Sets (null value: removes) a variable of the process environment; 0 on
// success. Only during single-threaded start-up: changing the environment
// races every getenv on other threads.
int32_t setEnv(const char *name, const char *value);

// Counts the changes made through setEnv. A reader on a hot path keeps what it
// read with the count it read it at, and reads the environment again only
// when the count has moved: getenv scans the whole environment every time.
uint64_t environmentGeneration();

// Replaces every "$@{NAME}" by the variable's value (nothing when unset). A
// "$@{" without a later "}" ends the expansion; the text from there on is
// left as it is. Values may hold references of their own; rounds stop when
// none changes the text, after kMaxExpansionRounds, or before the text
// outgrows kMaxExpandedTextLength, so that a self-referring variable cannot
// make it run away. Null gives the empty text.
std::string expandEnvironmentReferences(const char *text);

}  // namespace Utils
