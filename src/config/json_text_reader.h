#pragma once

// The one reader of JSON text. Every text from outside (a host's argument, a
// network payload, a file, a text stored earlier and read back) is read here
// before anything walks it: copying, writing and comparing a JSON value
// recurse once per level, so a value nested deep enough overflows the stack
// of whichever thread walks it next. This file's object is the only one in
// the area libraries that holds the JSON library's parser; the CTest test
// `json_parse_sites` fails naming any other object file that does.

#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ConfigurationObjects {

// Deepest nesting of arrays and objects a text may have.
constexpr int kMaxJsonDepth = 256;
// Most levels a text this code wrote itself may add around a value it read
// within kMaxJsonDepth (a stored timeline event adds two).
constexpr int kMaxJsonWrapperLevels = 8;

// Strict JSON, no comments, nothing but white space after the value (a NUL
// byte anywhere refuses the text), nesting at most kMaxJsonDepth. Never
// throws; false leaves `out` unchanged.
bool parseJsonText(const char *text, nlohmann::json &out) noexcept;
bool parseJsonText(const char *data, std::size_t size, nlohmann::json &out) noexcept;
// The same, nesting at most maxDepth, which is at most kMaxJsonDepth +
// kMaxJsonWrapperLevels (a larger value counts as that): for a text this code
// wrote around a value read within kMaxJsonDepth.
bool parseJsonText(const char *data, std::size_t size, nlohmann::json &out, int maxDepth) noexcept;

// False when the text's arrays and objects nest deeper than kMaxJsonDepth, so
// that parseJsonText refuses it; brackets inside strings do not count, and
// malformed text is not judged. Reads the text once and builds nothing: for a
// caller that names the refused text before it reaches the reader.
bool jsonNestingWithinLimit(const char *data, std::size_t size) noexcept;

// Why parseJsonText refuses a text, for an operator: "not JSON at line L
// column C", or "nested deeper than 256 levels"; empty when the text parses.
// Parses again, so call it only after a refusal.
std::string jsonTextError(const char *data, std::size_t size) noexcept;

} // namespace ConfigurationObjects
