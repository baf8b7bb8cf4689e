#include "timelines/deadline_pattern_match.h"

#include <sqlite3.h>

#include <mutex>
#include <set>

#include "foundation/utils_text.h"
#include "foundation/utils_time.h"

namespace {

thread_local DeadlinePatternMatch::Deadline *tCurrentDeadline = nullptr;

// Connections that have the functions. An entry leaves when SQLite drops the
// functions, at the latest when the connection closes, so a new connection
// at the same address installs them again. Recursive: SQLite calls the
// destructor from within a refused installation.
std::recursive_mutex gInstalledMutex;
std::set<sqlite3 *> gInstalled;

void forgetConnection(void *db) {
    std::lock_guard<std::recursive_mutex> lock(gInstalledMutex);
    gInstalled.erase(static_cast<sqlite3 *>(db));
}

// Code point of a well-formed UTF-8 character of length bytes.
unsigned codePoint(const unsigned char *bytes, size_t length) {
    if (length == 1) return bytes[0];
    unsigned value = bytes[0] & (0xFFu >> (length + 1));
    for (size_t i = 1; i < length; ++i) value = (value << 6) | (bytes[i] & 0x3Fu);
    return value;
}

// False, with the statement failed, once this thread's deadline has passed.
bool withinDeadline(sqlite3_context *context) {
    if (tCurrentDeadline == nullptr || !tCurrentDeadline->passNow()) return true;
    sqlite3_result_error(context, "interrupted", -1);
    return false;
}

// Pattern first, then the text, as SQLite hands them: like(P, X) is X LIKE P.
bool patternWithinLimit(sqlite3_context *context, sqlite3_value *pattern) {
    const int limit = sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    if (sqlite3_value_bytes(pattern) <= limit) return true;
    sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
    return false;
}

void like(sqlite3_context *context, int argc, sqlite3_value **argv) {
    if (!withinDeadline(context) || !patternWithinLimit(context, argv[0])) return;
    unsigned escape = 0;
    if (argc == 3) {
        const unsigned char *text = sqlite3_value_text(argv[2]);
        if (text == nullptr) return;
        const size_t bytes = static_cast<size_t>(sqlite3_value_bytes(argv[2]));
        const size_t length = Utils::utf8CharacterLength(text, bytes);
        if (length == 0 || length != bytes) {
            sqlite3_result_error(context, "ESCAPE expression must be a single character", -1);
            return;
        }
        escape = codePoint(text, length);
    }
    const unsigned char *pattern = sqlite3_value_text(argv[0]);
    const unsigned char *text = sqlite3_value_text(argv[1]);
    if (pattern == nullptr || text == nullptr) return;
    sqlite3_result_int(context, sqlite3_strlike(reinterpret_cast<const char *>(pattern),
                                                reinterpret_cast<const char *>(text), escape) == 0);
}

void glob(sqlite3_context *context, int, sqlite3_value **argv) {
    if (!withinDeadline(context) || !patternWithinLimit(context, argv[0])) return;
    const unsigned char *pattern = sqlite3_value_text(argv[0]);
    const unsigned char *text = sqlite3_value_text(argv[1]);
    if (pattern == nullptr || text == nullptr) return;
    sqlite3_result_int(context, sqlite3_strglob(reinterpret_cast<const char *>(pattern),
                                                reinterpret_cast<const char *>(text)) == 0);
}

}  // namespace

bool DeadlinePatternMatch::install(sqlite3 *db) {
    std::lock_guard<std::recursive_mutex> lock(gInstalledMutex);
    if (gInstalled.count(db) > 0) return true;
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    // Only the first carries the destructor: SQLite calls it when that one
    // goes, which is when the connection closes.
    const bool installed =
        sqlite3_create_function_v2(db, "like", 2, kFlags, db, like, nullptr, nullptr, forgetConnection) == SQLITE_OK &&
        sqlite3_create_function_v2(db, "like", 3, kFlags, db, like, nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_create_function_v2(db, "glob", 2, kFlags, db, glob, nullptr, nullptr, nullptr) == SQLITE_OK;
    if (installed) gInstalled.insert(db);
    return installed;
}

DeadlinePatternMatch::Deadline::Deadline(int64_t deadlineMs) : deadlineMs_(deadlineMs), previous_(tCurrentDeadline) {
    tCurrentDeadline = this;
}

DeadlinePatternMatch::Deadline::~Deadline() { tCurrentDeadline = previous_; }

bool DeadlinePatternMatch::Deadline::passNow() {
    if (!passed_ && Utils::steadyNowMs() >= deadlineMs_) passed_ = true;
    return passed_;
}
