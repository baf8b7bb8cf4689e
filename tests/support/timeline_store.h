#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "timelines/i_group_timeline_event_notifier.h"

inline bool fileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// True while a built (not raw) timeline query steps on the connection. The
// connection's mutex keeps every statement alive while they are looked at.
inline bool builtQueryReading(sqlite3 *db) {
    static const char kBuilt[] = "SELECT metadata FROM timeline_events WHERE group_id";
    sqlite3_mutex *mutex = sqlite3_db_mutex(db);
    sqlite3_mutex_enter(mutex);
    bool reading = false;
    for (sqlite3_stmt *s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
        const char *sql = sqlite3_sql(s);
        if (sqlite3_stmt_busy(s) && sql != nullptr && std::strncmp(sql, kBuilt, sizeof kBuilt - 1) == 0) {
            reading = true;
        }
    }
    sqlite3_mutex_leave(mutex);
    return reading;
}

// Copies the row of every event in the table `copies` times, each copy its
// own event of the same group started a little later: a large store made
// at once from the events a test wrote.
inline std::string copyEventRowsSql(int copies) {
    return "INSERT INTO timeline_events (event_id, group_id, type, direction, this_node_id, ts_started, ts_ended, "
           "in_progress, file_uri, node_id, alias, rxtx_flags, metadata, archived, tx_id) WITH RECURSIVE n(i) AS "
           "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(copies) +
           ") SELECT event_id || '-' || i, group_id, type, direction, this_node_id, ts_started + i, ts_ended + i, "
           "in_progress, file_uri, node_id, alias, rxtx_flags, metadata, archived, tx_id FROM timeline_events, n;";
}

// A JSON array of about `bytes` bytes of short texts: costly to read back.
inline std::string textsArrayJson(size_t bytes) {
    std::string json = "[";
    while (json.size() < bytes) json += "\"abcdefghijklmnop\",";
    json.back() = ']';
    return json;
}

// A SQLite connection (in memory or a file) holding the engine's two tables,
// as the engine creates them, for timeline tests. In memory it is a shared
// memdb database, as the engine's is, so that a raw statement's own
// connection can open it too.
class TimelineTestDatabase {
public:
    explicit TimelineTestDatabase(const std::string &name = std::string()) {
        static std::atomic<int> databases{0};
        const std::string memory = "/timeline-test-" + std::to_string(getpid()) + "-" + std::to_string(++databases);
        sqlite3_open_v2(name.empty() ? memory.c_str() : name.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        name.empty() ? "memdb" : nullptr);
        exec("CREATE TABLE IF NOT EXISTS engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);");
        exec("CREATE TABLE IF NOT EXISTS timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) "
             "NOT NULL, type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME "
             "NOT NULL, ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) "
             "NULL, alias CHAR(16) NULL, rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL, tx_id INT "
             "NULL);");
    }
    ~TimelineTestDatabase() { sqlite3_close(db_); }
    TimelineTestDatabase(const TimelineTestDatabase &) = delete;
    TimelineTestDatabase &operator=(const TimelineTestDatabase &) = delete;

    sqlite3 *get() const { return db_; }
    bool exec(const std::string &sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
    // The first column of every row, as text (NULL as empty).
    std::vector<std::string> column(const std::string &sql) {
        std::vector<std::string> values;
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                const unsigned char *text = sqlite3_column_text(statement, 0);
                values.emplace_back(text != nullptr ? reinterpret_cast<const char *>(text) : "");
            }
        }
        sqlite3_finalize(statement);
        return values;
    }
    int64_t count(const std::string &where = "") {
        std::vector<std::string> values = column("SELECT COUNT(*) FROM timeline_events " + where + ";");
        return values.empty() ? -1 : std::stoll(values[0]);
    }

private:
    sqlite3 *db_ = nullptr;
};

// Keeps every timeline notification: kind ("started", "updated", "ended",
// "groomed"), group id and JSON text.
class RecordingTimelineNotifier : public IGroupTimelineEventNotifier {
public:
    struct Note {
        std::string kind;
        std::string groupId;
        std::string json;
    };
    void onGroupTimelineEventStarted(const char *id, const char *json, const char *) override {
        add("started", id, json);
    }
    void onGroupTimelineEventUpdated(const char *id, const char *json, const char *) override {
        add("updated", id, json);
    }
    void onGroupTimelineEventEnded(const char *id, const char *json, const char *) override { add("ended", id, json); }
    void onGroupTimelineGroomed(const char *id, const char *json, const char *) override { add("groomed", id, json); }

    std::vector<Note> notes(const std::string &kind) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<Note> found;
        for (const Note &note : notes_) {
            if (note.kind == kind) found.push_back(note);
        }
        return found;
    }

private:
    void add(const char *kind, const char *id, const char *json) {
        std::lock_guard<std::mutex> guard(mutex_);
        notes_.push_back({kind, id != nullptr ? id : "", json != nullptr ? json : ""});
    }
    std::mutex mutex_;
    std::vector<Note> notes_;
};
