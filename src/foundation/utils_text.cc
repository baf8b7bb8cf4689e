/*
 * Helpers for cutting, cleaning, converting and measuring text, working on bytes and sharing no
 * state. Two views of UTF-8 exist side by side: the truncating copy relies on the length a lead
 * byte announces, while validUtf8 accepts a character only after its bytes have been checked. The
 * number readers come in pairs, a strict parser that reports failure and a wrapper that turns
 * failure into a default. Many of the functions taking C strings accept null and treat it as empty
 * or as a failure.
 */
#include "foundation/utils_text.h"

#include <errno.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace Utils {

namespace {

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The position at the terminator is tried too, so an empty key matches at once, even in an empty
// text. The inner loop stops at the terminator and so does not read beyond it.
const char *findCaseInsensitive(const char *text, const char *key) {
    size_t keyLength = strlen(key);
    for (const char *p = text;; ++p) {
        size_t i = 0;
        while (i < keyLength && p[i] != '\0' && lower(p[i]) == lower(key[i])) {
            ++i;
        }
        if (i == keyLength) {
            return p;
        }
        if (*p == '\0') {
            return nullptr;
        }
    }
}

// Does not check its argument: the caller must pass at most 0x10FFFF and no surrogate. For example
// 0x20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Length of the sequence a lead byte announces; 1 for ASCII and for bytes
// that cannot start a sequence.
size_t utf8SequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF7) {
        return 4;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xC0 && lead <= 0xDF) {
        return 2;
    }
    return 1;
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Runs of delimiters count as one and no empty token is produced: ",a,,b," split at "," gives "a"
// and "b". Null or empty delimiters give the whole text as one token. `reverse` turns round the
// order of the tokens, not their characters.
std::vector<std::string> split(const std::string &text, const char *delimiters, bool reverse) {
    std::vector<std::string> tokens;
    const char *delims = delimiters != nullptr ? delimiters : "";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(delims, pos);
        if (start == std::string::npos) {
            break;
        }
        size_t end = text.find_first_of(delims, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (reverse) {
            tokens.insert(tokens.begin(), text.substr(start, end - start));
        } else {
            tokens.push_back(text.substr(start, end - start));
        }
        pos = end;
    }
    return tokens;
}

std::string &trim(std::string &text, const char *characters) {
    if (characters == nullptr) {
        return text;
    }
    // The end is handled first: once a character to keep is known to exist, the search from the
    // front cannot fail, so its result can go straight to erase.
    size_t end = text.find_last_not_of(characters);
    if (end == std::string::npos) {
        text.clear();
        return text;
    }
    text.erase(end + 1);
    text.erase(0, text.find_first_not_of(characters));
    return text;
}

std::string replaceAll(std::string text, const std::string &search, const std::string &replacement) {
    // An empty search text is found at every position, so the loop below would never end.
    if (search.empty()) {
        return text;
    }
    size_t pos = 0;
    while ((pos = text.find(search, pos)) != std::string::npos) {
        text.replace(pos, search.size(), replacement);
        // Continues behind the inserted text, so a replacement that contains the search text ("a"
        // by "aa") is not replaced again.
        pos += replacement.size();
    }
    return text;
}

void normalizeLineEndings(std::string &text) { text = replaceAll(std::move(text), "\r\n", "\n"); }

// "." and ".." are replaced only as whole names; dots elsewhere stay. Distinct texts can give the
// same name, as "a/b" and "a b" both become "a_b", and an empty text stays empty.
std::string makeSafeName(const char *text) {
    if (text == nullptr) {
        return std::string();
    }
    if (strcmp(text, ".") == 0) {
        return "_";
    }
    if (strcmp(text, "..") == 0) {
        return "__";
    }
    std::string name(text);
    for (char &c : name) {
        auto u = static_cast<unsigned char>(c);
        // Bytes outside printable ASCII are replaced one by one, so a two-byte UTF-8 character
        // becomes "__".
        if (u < 0x21 || u > 0x7E || isSpace(c) || c == ',' || c == '/' || c == ';' || c == '\\') {
            c = '_';
        }
    }
    return name;
}

std::string wideToUtf8(const char16_t *text) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    for (const char16_t *p = text; *p != 0; ++p) {
        uint32_t unit = *p;
        // Looking at p[1] is allowed because *p is not the terminator, and a terminator there is
        // no low surrogate. The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            uint32_t low = *++p;
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // A surrogate without its partner becomes the replacement character; the unit after it
            // is then read normally.
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

// Writes at most size - 1 text bytes, even when `terminate` is false; in that case the caller must
// know where the text ends. A null text counts as empty, and a size of 0 leaves the buffer
// untouched.
char *copyUtf8Truncated(char *buffer, const char *text, size_t size, bool terminate) {
    if (buffer == nullptr || size == 0) {
        return buffer;
    }
    size_t room = size - 1;
    // Looks one byte past the room, which tells an exact fit from a cut without measuring the
    // whole text.
    size_t length = text != nullptr ? strnlen(text, room + 1) : 0;
    size_t copy = length;
    if (length > room) {
        // The text goes on past the room: find the character that straddles
        // the cut. Its lead byte is at most three bytes back; when it is a
        // valid lead announcing more bytes than fit, drop it whole. Anything
        // else (malformed text) is cut at the room as it stands.
        copy = room;
        const auto *bytes = reinterpret_cast<const unsigned char *>(text);
        size_t lead = room;
        while (lead > 0 && room - lead < 3 && isContinuation(bytes[lead])) {
            --lead;
        }
        // With size 4 and the bytes 61 62 E2 82 AC the room is 3. Byte 3 is a continuation, its
        // lead E2 stands at 2 and announces three bytes, and 2 + 3 exceeds 3, so only "ab" is
        // copied.
        if (isContinuation(bytes[room]) && !isContinuation(bytes[lead]) && lead + utf8SequenceLength(bytes[lead]) > room) {
            copy = lead;
        }
    }
    if (copy > 0) {
        memcpy(buffer, text, copy);
    }
    if (terminate) {
        buffer[copy] = '\0';
    }
    return buffer;
}

bool equalsIgnoringCase(const std::string &a, const std::string &b) {
    // The size comparison must come first, since std::equal reads as many characters from `b` as
    // `a` has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// `found` tells that the key occurs, even when no value follows; the return value is the number of
// bytes written. `out` needs room for `max` bytes and gets no terminator. Only the first
// occurrence of the key is examined.
size_t findKeyValueInText(const char *text, const char *key, char *out, size_t max, bool &found) {
    found = false;
    if (text == nullptr || key == nullptr) {
        return 0;
    }
    const char *at = findCaseInsensitive(text, key);
    if (at == nullptr) {
        return 0;
    }
    found = true;
    const char *p = at + strlen(key);
    while (isSpace(*p)) {
        ++p;
    }
    if (*p != '=') {
        return 0;
    }
    ++p;
    while (isSpace(*p)) {
        ++p;
    }
    if (*p == '\0') {
        return 0;
    }
    const char *begin = p;
    const char *end = p;
    // A quoted value may hold spaces, commas and semicolons and ends at the same kind of quote, or
    // at the end of the text when that is absent. An unquoted one ends at white space, "," or ";".
    if (*p == '"' || *p == '\'') {
        char quote = *p;
        begin = ++p;
        end = strchr(begin, quote);
        if (end == nullptr) {
            end = begin + strlen(begin);
        }
    } else {
        while (*end != '\0' && !isSpace(*end) && *end != ',' && *end != ';') {
            ++end;
        }
    }
    size_t count = static_cast<size_t>(end - begin);
    if (count > max) {
        count = max;
    }
    if (out == nullptr) {
        return 0;
    }
    memcpy(out, begin, count);
    return count;
}

bool parseInt(const char *text, int32_t &out) {
    if (text == nullptr) {
        return false;
    }
    char *end = nullptr;
    // strtoll sets errno only on failure, so an old ERANGE would otherwise be mistaken for its
    // result.
    errno = 0;
    long long value = strtoll(text, &end, 10);
    // Leading white space is accepted by strtoll, but anything after the digits is refused: " 12"
    // passes, "12 " does not. `out` is left unchanged on failure.
    if (end == text || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

int32_t intFromString(const char *text, int32_t defaultValue) {
    int32_t value = 0;
    return parseInt(text, value) ? value : defaultValue;
}

bool parseUnsigned(const char *text, uint32_t &out) {
    if (text == nullptr) {
        return false;
    }
    const char *p = text;
    while (isSpace(*p)) {
        ++p;
    }
    // strtoull accepts a minus sign and negates in unsigned arithmetic, so "-18446744073709551615"
    // would come back as 1 and pass the range check. White space is skipped first so that the sign
    // cannot hide behind it.
    if (*p == '-') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(p, &end, 10);
    if (end == p || *end != '\0' || errno == ERANGE || value > UINT32_MAX) {
        return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

uint32_t unsignedFromString(const char *text, uint32_t defaultValue) {
    uint32_t value = 0;
    return parseUnsigned(text, value) ? value : defaultValue;
}

// `maxBytes` limits the input bytes kept, not the result: each escaped byte grows to four
// characters and the closing note is added on top. With a limit of 2, the five bytes of "a€b" are
// cut back to 1 and give "a...[4 more bytes]".
std::string logSafe(const char *text, size_t length, size_t maxBytes) {
    if (text == nullptr) return std::string();
    size_t kept = length;
    if (kept > maxBytes) {
        kept = maxBytes;
        // Never end inside a multi-byte character: back up over continuation bytes.
        while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) --kept;
    }
    std::string out;
    out.reserve(kept + 16);
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < kept; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (kept < length) out += "...[" + std::to_string(length - kept) + " more bytes]";
    return out;
}

std::string logSafe(const std::string &text, size_t maxBytes) { return logSafe(text.data(), text.size(), maxBytes); }

// Returns 0 for an empty input or when no valid character starts here, including one cut short by
// `length`. The lead bytes C0, C1 and F5 to FF are refused outright.
size_t utf8CharacterLength(const unsigned char *bytes, size_t length) {
    if (length == 0) return 0;
    const unsigned char lead = bytes[0];
    if (lead < 0x80) return 1;
    size_t size = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // The length test stands first because it guards the reading of bytes[1]. The second byte has
    // its own range, so the loop below starts at the third.
    if (size > length || bytes[1] < low || bytes[1] > high) return 0;
    for (size_t i = 2; i < size; ++i) {
        if ((bytes[i] & 0xC0) != 0x80) return 0;
    }
    return size;
}

std::string validUtf8(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8CharacterLength(bytes + at, text.size() - at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Advances a single byte, so that a valid character right after a broken one is kept:
            // E2 82 41 gives two replacement characters and then "A". The result can therefore be
            // up to three times as long as the input.
            ++at;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

}  // namespace Utils
