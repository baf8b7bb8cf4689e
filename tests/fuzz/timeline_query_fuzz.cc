// Feeds arbitrary query text, as hosts send it with tavrixQueryGroupTimeline,
// to a timeline over a small in-memory store: built queries and raw
// statements alike must never crash, always answer with a document saying
// whether they succeeded, never change what is stored, answer within the
// raw statements' budget and a margin, and keep SQLite's heap within their
// memory ceiling and a margin.
#include <sqlite3.h>

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "timelines/raw_statement.h"
#include "timelines/timeline.h"
#include "timelines/timeline_event.h"

namespace {

// Small bounds, so that what passes them shows at once.
constexpr uint32_t kBudgetMs = 200;
constexpr uint64_t kCeilingBytes = 4000000;
// What an answer may take past the budget on a machine busy with other
// work, and what SQLite's heap may hold past the ceiling: the store's pages
// and schema and what the engine itself keeps.
constexpr int64_t kAnswerMarginMs = 1500;
constexpr int64_t kHeapMarginBytes = 4000000;

sqlite3 *makeStore() {
    sqlite3 *db = nullptr;
    // Shared in memory, as the engine's default store is, so that a raw
    // statement's own connection can open it.
    const std::string name = "/timeline-query-fuzz-" + std::to_string(getpid());
    sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, "memdb");
    sqlite3_exec(db,
                 "CREATE TABLE engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);"
                 "INSERT INTO engine_kv_pairs VALUES ('shutdown_ok', '0');"
                 "CREATE TABLE timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT NULL, "
                 "type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT "
                 "NULL, ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, "
                 "alias CHAR(16) NULL, rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL, tx_id INT NULL);",
                 nullptr, nullptr, nullptr);
    for (int i = 0; i < 8; ++i) {
        TimelineEvent event;
        event.setId("e" + std::to_string(i));
        event.setType(i % 2 == 0 ? 1 : 3);
        event.setKind(6);
        event.setStarted(1000 + i);
        event.setDirection(i % 3);
        event.setGroupId("G");
        event.setAlias(i == 3 ? "O'Brien" : "A" + std::to_string(i));
        event.end();
        int result = 0;
        TimelineEvent::insertRow(db, "INSERT", event.makeRow(event.toJsonText(true)), &result);
    }
    return db;
}

std::string snapshot(sqlite3 *db) {
    std::string text;
    sqlite3_exec(
        db,
        "SELECT (SELECT group_concat(event_id || alias || metadata) FROM timeline_events) || "
        "(SELECT group_concat(key_name || key_value) FROM engine_kv_pairs) || "
        "(SELECT group_concat(name) FROM sqlite_master) || (SELECT group_concat(name) FROM pragma_database_list);",
        [](void *out, int, char **values, char **) {
            *static_cast<std::string *>(out) = values[0] != nullptr ? values[0] : "";
            return 0;
        },
        &text, nullptr);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static sqlite3 *db = makeStore();
    static const std::string before = snapshot(db);
    static Timeline *timeline = [] {
        auto *made = new Timeline("G", "group");
        made->addRef();
        made->setDatabase(db);
        RawQueryLimits limits;
        limits.timeBudgetMs = kBudgetMs;
        limits.memoryCeilingBytes = kCeilingBytes;
        made->setRawQueryLimits(limits);
        return made;
    }();
    const std::string text(reinterpret_cast<const char *>(data), size);
    const int64_t heapBefore = sqlite3_memory_used();
    sqlite3_memory_highwater(1);
    const auto started = std::chrono::steady_clock::now();
    const std::string answer = timeline->query(text.c_str());
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (tookMs > kBudgetMs + kAnswerMarginMs) __builtin_trap();
    // A statement answered at its deadline ends on its own thread; the next
    // input must find none ending, or it would only be refused.
    if (!RawStatement::waitUntilNoneEnding(10000)) __builtin_trap();
    if (sqlite3_memory_highwater(0) - heapBefore > static_cast<int64_t>(kCeilingBytes) + kHeapMarginBytes) {
        __builtin_trap();
    }
    const nlohmann::json result = nlohmann::json::parse(answer, nullptr, false);
    if (!result.is_object() || !result.contains("success") || !result.contains("execMs")) __builtin_trap();
    if (snapshot(db) != before) __builtin_trap();
    return 0;
}
