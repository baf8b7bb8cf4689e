#include "timelines/timeline.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/timeline_query_parameters.h"
#include "foundation/stopwatch.h"
#include "foundation/tagged_log.h"
#include "foundation/utils_files.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "foundation/utils_uuid.h"
#include "timelines/audio_recording_buffer.h"
#include "timelines/i_group_timeline_event_notifier.h"
#include "timelines/json_text.h"
#include "timelines/timeline_event.h"

namespace {
inline constexpr char kTimelineLogTag[] = "Timeline";
using TimelineLog = TaggedLog<kTimelineLogTag>;

// Event files hold a group's traffic: their folders are closed to others.
constexpr int kDirectoryMode = 0700;

std::string newEventId() {
    std::string id = Utils::generateUuid();
    if (id.size() == Utils::kUuidTextLength && id.front() == '{' && id.back() == '}') id = id.substr(1, 36);
    return id;
}

std::string databaseError(sqlite3 *db, int result) {
    const char *message = sqlite3_errmsg(db);
    return std::string(message != nullptr ? message : "") + " [dberror=" + std::to_string(result) + "]";
}

// Raw statements may read timeline_events and call plain functions; every
// other action (writes, other tables, ATTACH, PRAGMA, transactions) is
// refused while they are prepared and run.
int rawStatementAuthorizer(void *, int action, const char *first, const char *second, const char *database,
                           const char *) {
    switch (action) {
        case SQLITE_SELECT:
            return SQLITE_OK;
        case SQLITE_READ:
            // A table of a join that gives no column of its own is read with
            // no database name; nothing but "main" can hold the table, as
            // ATTACH and CREATE are refused.
            return (first != nullptr && sqlite3_stricmp(first, "timeline_events") == 0 &&
                    (database == nullptr || std::strcmp(database, "main") == 0))
                       ? SQLITE_OK
                       : SQLITE_DENY;
        case SQLITE_FUNCTION:
            return (second != nullptr && sqlite3_stricmp(second, "load_extension") != 0) ? SQLITE_OK : SQLITE_DENY;
        default:
            return SQLITE_DENY;
    }
}

// True when the rest of a statement text holds nothing but white space and
// semicolons.
bool onlySeparatorsLeft(const char *tail) {
    for (; tail != nullptr && *tail != '\0'; ++tail) {
        const unsigned char c = static_cast<unsigned char>(*tail);
        if (c != ';' && c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

struct QueryOutcome {
    bool success = true;
    std::string errorMessage;
};

// What stops a raw statement before it ends by itself.
enum class Stop { kNone, kTime, kRows, kResultBytes, kMemory };

struct RawStatementWatch {
    RawQueryLimits limits;
    int64_t deadlineMs = 0;
    int64_t heapAtStart = 0;
    Stop stop = Stop::kNone;
};

// SQLite calls this every kProgressSteps virtual-machine steps; non-zero
// interrupts the statement.
constexpr int kProgressSteps = 1000;

int watchRawStatement(void *argument) {
    auto *watch = static_cast<RawStatementWatch *>(argument);
    if (Utils::steadyNowMs() >= watch->deadlineMs) {
        watch->stop = Stop::kTime;
        return 1;
    }
    // Sorters, temporary tables and automatic indexes grow the heap without
    // making any one large value.
    if (sqlite3_memory_used() - watch->heapAtStart > static_cast<int64_t>(watch->limits.memoryCeilingBytes)) {
        watch->stop = Stop::kMemory;
        return 1;
    }
    return 0;
}

std::string stopMessage(const RawStatementWatch &watch) {
    const RawQueryLimits &limits = watch.limits;
    switch (watch.stop) {
        case Stop::kTime:
            return "query stopped: it ran longer than its budget of " + std::to_string(limits.timeBudgetMs) + " ms";
        case Stop::kRows:
            return "query stopped: it returned more than " + std::to_string(limits.maxRows) + " rows";
        case Stop::kResultBytes:
            return "query stopped: its result grew past " + std::to_string(limits.maxResultBytes) + " bytes";
        case Stop::kMemory:
            return "query stopped: it needed more than " + std::to_string(limits.memoryCeilingBytes) +
                   " bytes of memory";
        case Stop::kNone:
            break;
    }
    return std::string();
}

// The raw statement, run read-only and within its limits. The connection's
// own mutex is held throughout, so no row write of another thread runs in
// between and the read-only switch covers exactly this statement; the time
// budget bounds how long those writes wait.
QueryOutcome runRaw(sqlite3 *db, const std::string &sql, const RawQueryLimits &limits, nlohmann::json &records,
                    uint64_t &count) {
    QueryOutcome outcome;
    sqlite3_mutex *mutex = sqlite3_db_mutex(db);
    sqlite3_mutex_enter(mutex);
    RawStatementWatch watch;
    watch.limits = limits;
    watch.deadlineMs = Utils::steadyNowMs() + static_cast<int64_t>(limits.timeBudgetMs);
    watch.heapAtStart = sqlite3_memory_used();
    // No one value may be larger than the memory ceiling: SQLite refuses it
    // before allocating it.
    const int lengthLimit = static_cast<int>(std::min<uint64_t>(std::max<uint64_t>(limits.memoryCeilingBytes, 1),
                                                                static_cast<uint64_t>(INT32_MAX)));
    const int previousLengthLimit = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, lengthLimit);
    sqlite3_exec(db, "PRAGMA query_only = ON;", nullptr, nullptr, nullptr);
    sqlite3_set_authorizer(db, rawStatementAuthorizer, nullptr);
    sqlite3_progress_handler(db, kProgressSteps, watchRawStatement, &watch);
    sqlite3_stmt *statement = nullptr;
    const char *tail = nullptr;
    int result = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, &tail);
    if (result != SQLITE_OK) {
        // A value past the ceiling may already be refused while the
        // statement is prepared.
        if (result == SQLITE_TOOBIG) watch.stop = Stop::kMemory;
        outcome.success = false;
        outcome.errorMessage = watch.stop != Stop::kNone ? stopMessage(watch) : databaseError(db, result);
    } else if (statement == nullptr) {
        outcome.success = false;
        outcome.errorMessage = "no statement given";
    } else if (!onlySeparatorsLeft(tail)) {
        outcome.success = false;
        outcome.errorMessage = "only one statement is allowed";
    } else if (!sqlite3_stmt_readonly(statement)) {
        outcome.success = false;
        outcome.errorMessage = "only reading statements are allowed";
    } else {
        uint64_t resultBytes = 0;
        while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
            const int columns = sqlite3_column_count(statement);
            if (columns == 0) {
                TimelineLog::error("no columns passed to callback");
                continue;
            }
            if (count >= limits.maxRows) {
                watch.stop = Stop::kRows;
                break;
            }
            nlohmann::json record = nlohmann::json::object();
            for (int i = 0; i < columns; ++i) {
                const char *name = sqlite3_column_name(statement, i);
                const unsigned char *value = sqlite3_column_text(statement, i);
                const std::string key = name != nullptr ? name : "";
                resultBytes += key.size() + static_cast<uint64_t>(sqlite3_column_bytes(statement, i));
                if (resultBytes > limits.maxResultBytes) break;
                record[key] = value != nullptr ? reinterpret_cast<const char *>(value) : "";
            }
            if (resultBytes > limits.maxResultBytes) {
                watch.stop = Stop::kResultBytes;
                break;
            }
            records.push_back(std::move(record));
            ++count;
            // Handing out rows takes time too, between the handler's calls.
            if (Utils::steadyNowMs() >= watch.deadlineMs) {
                watch.stop = Stop::kTime;
                break;
            }
        }
        if (result == SQLITE_TOOBIG && watch.stop == Stop::kNone) watch.stop = Stop::kMemory;
        if (watch.stop != Stop::kNone) {
            outcome.success = false;
            outcome.errorMessage = stopMessage(watch);
        } else if (result != SQLITE_DONE) {
            outcome.success = false;
            outcome.errorMessage = databaseError(db, result);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    sqlite3_set_authorizer(db, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA query_only = OFF;", nullptr, nullptr, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, previousLengthLimit);
    sqlite3_mutex_leave(mutex);
    if (!outcome.success) records = nlohmann::json::array();
    return outcome;
}

QueryOutcome runBuilt(sqlite3 *db, const std::string &groupId,
                      const ConfigurationObjects::TimelineQueryParameters &parameters, nlohmann::json &events,
                      uint64_t &count, uint64_t &started, uint64_t &ended) {
    // Every value is bound: nothing the caller gives becomes SQL text.
    std::string sql = "SELECT metadata FROM timeline_events WHERE group_id = ?";
    std::vector<std::string> texts{groupId};
    std::vector<int64_t> numbers;
    std::vector<char> order{'t'};
    auto addText = [&](const char *condition, const std::string &value) {
        sql += condition;
        texts.push_back(value);
        order.push_back('t');
    };
    auto addNumber = [&](const char *condition, int64_t value) {
        sql += condition;
        numbers.push_back(value);
        order.push_back('n');
    };
    if (parameters.onlyCommitted) sql += " AND NOT in_progress";
    if (!parameters.onlyAlias.empty()) addText(" AND alias = ?", parameters.onlyAlias);
    if (!parameters.onlyNodeId.empty()) addText(" AND node_id = ?", parameters.onlyNodeId);
    if (parameters.onlyDirection > 0) addNumber(" AND direction = ?", parameters.onlyDirection);
    if (parameters.onlyType > 0) addNumber(" AND type = ?", parameters.onlyType);
    if (parameters.onlyTxId > 0) addNumber(" AND tx_id = ?", parameters.onlyTxId);
    if (parameters.startedOnOrAfter != 0) {
        addNumber(" AND ts_started >= ?", static_cast<int64_t>(parameters.startedOnOrAfter));
    }
    if (parameters.endedOnOrBefore != 0) {
        addNumber(" AND ts_ended <= ?", static_cast<int64_t>(parameters.endedOnOrBefore));
    }
    sql += " ORDER BY ts_started";
    if (parameters.mostRecentFirst) sql += " DESC";
    if (parameters.maxCount > 0) addNumber(" LIMIT ?", parameters.maxCount);
    sql += ";";

    QueryOutcome outcome;
    sqlite3_stmt *statement = nullptr;
    int result = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    if (result != SQLITE_OK) {
        sqlite3_finalize(statement);
        outcome.success = false;
        outcome.errorMessage = databaseError(db, result);
        return outcome;
    }
    size_t textIndex = 0;
    size_t numberIndex = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        const int slot = static_cast<int>(i) + 1;
        if (order[i] == 't') {
            const std::string &value = texts[textIndex++];
            sqlite3_bind_text(statement, slot, value.c_str(), static_cast<int>(value.size()), SQLITE_STATIC);
        } else {
            sqlite3_bind_int64(statement, slot, numbers[numberIndex++]);
        }
    }
    TimelineEvent scratch;
    bool first = true;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(statement, 0);
        if (text == nullptr || *text == '\0') {
            TimelineLog::error("null or empty metadata");
            continue;
        }
        const char *metadata = reinterpret_cast<const char *>(text);
        nlohmann::json document = nlohmann::json::parse(metadata, nullptr, false);
        nlohmann::json *object = nullptr;
        if (document.is_object()) {
            auto it = document.find("tavrixEvent");
            if (it != document.end()) object = &*it;
        }
        scratch.reset();
        if (object == nullptr || !scratch.fromJson(*object)) {
            TimelineLog::error("cannot deserialize metadata [%s]", metadata);
            continue;
        }
        if (first || scratch.started() < started) started = scratch.started();
        if (first || scratch.ended() > ended) ended = scratch.ended();
        first = false;
        events.push_back(std::move(*object));
        ++count;
    }
    if (result != SQLITE_DONE) {
        outcome.success = false;
        outcome.errorMessage = databaseError(db, result);
    }
    sqlite3_finalize(statement);
    return outcome;
}

}  // namespace

Timeline::Timeline(const std::string &groupId, const std::string &groupName)
    : groupId_(groupId), groupName_(groupName) {}

Timeline::~Timeline() {
    std::list<TimelineEvent *> events;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        events.swap(events_);
    }
    for (TimelineEvent *event : events) {
        event->setTimeline(nullptr);
        event->release();
    }
}

void Timeline::setSigningMaterial(const std::string &certificatePem, const std::string &privateKeyPem) {
    certificatePem_ = certificatePem;
    privateKeyPem_ = privateKeyPem;
}

bool Timeline::signs() const { return !disableSigning_ && !certificatePem_.empty() && !privateKeyPem_.empty(); }

void Timeline::databaseChanged() const {
    if (databaseChanged_) databaseChanged_();
}

void Timeline::markModified() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    saved_ = false;
}

TimelineEvent *Timeline::beginEvent(int32_t type, int32_t kind, int32_t direction, uint64_t maxBytes) {
    if (!storageDirectory_.empty() && !Utils::makeDirectories(storageDirectory_.c_str(), kDirectoryMode)) {
        TimelineLog::error("cannot create timeline directory '%s'", storageDirectory_.c_str());
    }
    auto *event = new TimelineEvent();
    event->addRef();
    event->setTimeline(this);
    event->setId(newEventId());
    event->setThisNodeId(thisNodeId_);
    event->setType(type);
    event->setKind(kind);
    event->setDirection(direction);
    event->setStarted(static_cast<uint64_t>(Utils::utcNowMs()));
    event->setGroupId(groupId_);
    event->setGroupName(groupName_);
    if (!storageDirectory_.empty()) {
        event->setUri("file://" + storageDirectory_ + "/" + event->id() +
                      (kind == TimelineEvent::kKindAudio ? ".wav" : ".json"));
    }
    if (kind == TimelineEvent::kKindAudio) {
        auto *buffer = new AudioRecordingBuffer();
        buffer->setQuotaManager(quotaManager_);
        buffer->setMaxBytes(maxBytes);
        event->setAudioBuffer(buffer);
    }
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    events_.push_back(event);
    saved_ = false;
    return event;
}

void Timeline::removeEvent(TimelineEvent *event) {
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        auto it = std::find(events_.begin(), events_.end(), event);
        if (it == events_.end()) return;
        events_.erase(it);
    }
    event->release();
}

void Timeline::onEventEnded(TimelineEvent *event) {
    if (notifier_ != nullptr) {
        const std::string text = event->toJsonText(false);
        notifier_->onGroupTimelineEventEnded(groupId_.c_str(), text.c_str(), nullptr);
    }
    removeEvent(event);
}

void Timeline::notifyEventChange(int32_t code, const std::string &eventJson) {
    if (notifier_ == nullptr) return;
    switch (code) {
        case 1:
            notifier_->onGroupTimelineEventStarted(groupId_.c_str(), eventJson.c_str(), nullptr);
            break;
        case 2:
            notifier_->onGroupTimelineEventUpdated(groupId_.c_str(), eventJson.c_str(), nullptr);
            break;
        case 3:
            notifier_->onGroupTimelineEventEnded(groupId_.c_str(), eventJson.c_str(), nullptr);
            break;
        default:
            break;
    }
}

TimelineEvent *Timeline::findEvent(const std::string &eventId) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    for (TimelineEvent *event : events_) {
        if (event->id() == eventId) {
            event->addRef();
            return event;
        }
    }
    return nullptr;
}

bool Timeline::saveAll() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (storageDirectory_.empty() || saved_) return true;
    bool all = true;
    for (TimelineEvent *event : events_) all = event->save() && all;
    saved_ = all;
    return all;
}

void Timeline::setRawQueryLimits(const RawQueryLimits &limits) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    rawQueryLimits_ = limits;
}

RawQueryLimits Timeline::rawQueryLimits() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return rawQueryLimits_;
}

std::string Timeline::query(const char *queryJson) {
    ConfigurationObjects::TimelineQueryParameters parameters;
    if (queryJson != nullptr && *queryJson != '\0' && !parameters.deserialize(queryJson)) {
        TimelineLog::error("cannot deserialize query parameters");
        parameters.clear();
    }
    Utils::Stopwatch watch;
    nlohmann::json result = nlohmann::json::object();
    uint64_t count = 0;
    QueryOutcome outcome;
    const bool raw = !parameters.sql.empty();
    nlohmann::json rows = nlohmann::json::array();
    uint64_t started = 0;
    uint64_t ended = 0;
    if (database_ == nullptr) {
        outcome.success = false;
        outcome.errorMessage = "no database";
    } else if (raw) {
        outcome = runRaw(database_, parameters.sql + ";", rawQueryLimits(), rows, count);
        if (!outcome.success) {
            TimelineLog::warningRepeated("raw query of group '%s' failed: %s", Utils::logSafe(groupId_).c_str(),
                                         Utils::logSafe(outcome.errorMessage).c_str());
        }
    } else {
        outcome = runBuilt(database_, groupId_, parameters, rows, count, started, ended);
    }
    result["success"] = outcome.success;
    if (outcome.success) {
        result["count"] = count;
        if (raw) {
            result["records"] = std::move(rows);
        } else {
            if (count > 0) {
                result["started"] = started;
                result["ended"] = ended;
            }
            result["events"] = std::move(rows);
        }
    } else {
        result["errorMessage"] = outcome.errorMessage;
    }
    result["execMs"] = watch.elapsedMs();
    return compactJson(result);
}
