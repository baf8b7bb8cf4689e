/*
 * Keeps one group's open events and answers queries over its stored rows. beginEvent puts a new
 * event in the list with one reference, which removeEvent or the destructor gives up. A query
 * first lets queued writes land, then goes either to RawStatement with the caller's SQL or to a
 * SELECT built here from bound filters; both give an outcome that becomes the result JSON. For
 * built queries the stop is looked at between rows and, through SQLite's progress handler, within
 * a step. Two locks are kept apart: one for the event list, the saved flag and the raw limits, the
 * other for the held storage folder.
 */
#include "timelines/timeline.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/timeline_query_parameters.h"
#include "foundation/stopwatch.h"
#include "foundation/tagged_log.h"
#include "foundation/task_executor.h"
#include "foundation/utils_files.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "foundation/utils_uuid.h"
#include "platform/held_folder.h"
#include "platform/path_resolver.h"
#include "shared/held_signing_identity.h"
#include "timelines/audio_recording_buffer.h"
#include "timelines/database.h"
#include "timelines/event_row_writer.h"
#include "timelines/i_group_timeline_event_notifier.h"
#include "timelines/json_text.h"
#include "timelines/query_stop.h"
#include "timelines/raw_statement.h"
#include "timelines/timeline_event.h"

namespace {
inline constexpr char kTimelineLogTag[] = "Timeline";
using TimelineLog = TaggedLog<kTimelineLogTag>;

// Event files hold a group's traffic: their folders are closed to others.
constexpr int kDirectoryMode = 0700;

// Text of the expected length in braces loses them, so "{…}" becomes the 36 characters between;
// any other shape is used whole. The id also names the event's file in beginEvent.
std::string newEventId() {
    std::string id = Utils::generateUuid();
    if (id.size() == Utils::kUuidTextLength && id.front() == '{' && id.back() == '}') id = id.substr(1, 36);
    return id;
}

// One step, and the message of its failure in `error`. The mutex is let go
// between steps, so that the event writes of other threads go on while the
// rows are read.
int stepKeepingError(sqlite3 *db, sqlite3_stmt *statement, std::string &error) {
    // The error message belongs to the connection, not to the statement, so it is read before the
    // hold ends: another thread's call in between could replace it.
    const Database::HeldConnection held(db);
    const int result = sqlite3_step(statement);
    if (result != SQLITE_ROW && result != SQLITE_DONE) error = Database::errorText(db, result);
    return result;
}

using QueryOutcome = RawStatement::Outcome;

// How many virtual machine steps SQLite takes between two looks at the stop
// of a built query: its sorter copies every row of the group, metadata and
// all, in the first step.
constexpr int kBuiltQueryProgressSteps = 1000;

// The stop of the built query this thread steps, or null. The engine's
// connection is shared with the event writes of other threads, so its
// progress handler interrupts only the statement of the thread whose query
// was stopped, never a write.
thread_local const QueryStop *builtQueryStopOfThread = nullptr;

// SQLite calls this on the thread that is stepping, so the thread-local names that thread's own
// query. A non-zero return makes the step fail with SQLITE_INTERRUPT; 0 lets it go on.
int interruptStoppedBuiltQuery(void *) {
    const QueryStop *stop = builtQueryStopOfThread;
    return stop != nullptr && stop->stopped() ? 1 : 0;
}

// Ties a stop to the current thread while runBuilt steps its statement. It must be made and
// destroyed on the stepping thread, and scopes must not be nested: the destructor sets null, not
// an earlier value.
class BuiltQueryStopScope {
public:
    BuiltQueryStopScope(sqlite3 *db, const QueryStop *stop) {
        if (stop == nullptr) return;
        // Installed for good: it returns 0 on every thread without a stop.
        sqlite3_progress_handler(db, kBuiltQueryProgressSteps, interruptStoppedBuiltQuery, nullptr);
        builtQueryStopOfThread = stop;
    }
    // The handler stays on the connection, so a pointer left here would let a later stop interrupt
    // whatever this thread runs on it next, a write included.
    ~BuiltQueryStopScope() { builtQueryStopOfThread = nullptr; }
    BuiltQueryStopScope(const BuiltQueryStopScope &) = delete;
    BuiltQueryStopScope &operator=(const BuiltQueryStopScope &) = delete;
};

QueryOutcome stoppedOutcome() {
    QueryOutcome outcome;
    outcome.success = false;
    outcome.errorMessage = QueryStop::kAnswer;
    return outcome;
}

// A stop ends the query between two rows, or within SQLite's step (the sort
// of a large group) through the progress handler: its answer is that of a
// raw statement the stop ended.
QueryOutcome runBuilt(sqlite3 *db, const std::string &groupId,
                      const ConfigurationObjects::TimelineQueryParameters &parameters, const QueryStop *stop,
                      nlohmann::json &events, uint64_t &count, uint64_t &started, uint64_t &ended) {
    // Every value is bound: nothing the caller gives becomes SQL text.
    std::string sql = "SELECT metadata FROM timeline_events WHERE group_id = ?";
    // Texts and numbers are gathered in two lists, and `order` records which list each placeholder
    // takes its value from. With alias "a", type 3 and maxCount 10, texts are {group, "a"},
    // numbers {3, 10} and order t, t, n, n, which fills slots 1 to 4. A condition and its value
    // must therefore be added together, in the order of the SQL text.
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
    // An empty text, or a number of zero or less, means no filter: its condition is left out
    // rather than compared with that value.
    if (!parameters.onlyAlias.empty()) addText(" AND alias = ?", parameters.onlyAlias);
    if (!parameters.onlyNodeId.empty()) addText(" AND node_id = ?", parameters.onlyNodeId);
    if (parameters.onlyDirection > 0) addNumber(" AND direction = ?", parameters.onlyDirection);
    if (parameters.onlyType > 0) addNumber(" AND type = ?", parameters.onlyType);
    if (parameters.onlyTxId > 0) addNumber(" AND tx_id = ?", parameters.onlyTxId);
    // Both time bounds are inclusive and apply to different columns, so an event must lie wholly
    // within them: from 1000 to 2000, one that ran from 1500 to 2500 is left out.
    if (parameters.startedOnOrAfter != 0) {
        addNumber(" AND ts_started >= ?", static_cast<int64_t>(parameters.startedOnOrAfter));
    }
    if (parameters.endedOnOrBefore != 0) {
        addNumber(" AND ts_ended <= ?", static_cast<int64_t>(parameters.endedOnOrBefore));
    }
    sql += " ORDER BY ts_started";
    if (parameters.mostRecentFirst) sql += " DESC";
    // The limit cuts the sorted rows, so with mostRecentFirst and maxCount 10 the answer draws on
    // the ten events that started last. Its placeholder comes last in the text, so its value is
    // added last too.
    if (parameters.maxCount > 0) addNumber(" LIMIT ?", parameters.maxCount);
    sql += ";";

    QueryOutcome outcome;
    sqlite3_stmt *statement = nullptr;
    // Held from preparing to the last bind, so that the error text read on a failure is this
    // statement's. It is optional so that it can be let go before the rows are read.
    std::optional<Database::HeldConnection> held(std::in_place, db);
    int result = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    if (result != SQLITE_OK) {
        sqlite3_finalize(statement);
        outcome.success = false;
        outcome.errorMessage = Database::errorText(db, result);
        return outcome;
    }
    size_t textIndex = 0;
    size_t numberIndex = 0;
    // A value left unbound would match as NULL: the query would answer, and
    // answer wrong.
    for (size_t i = 0; i < order.size() && result == SQLITE_OK; ++i) {
        // SQLite numbers placeholders from 1.
        const int slot = static_cast<int>(i) + 1;
        if (order[i] == 't') {
            const std::string &value = texts[textIndex++];
            // SQLITE_STATIC makes SQLite keep the pointer without copying the text, so `texts`
            // must neither change nor go away before the statement is finalized. That is why
            // binding starts only once all the values are gathered.
            result = sqlite3_bind_text(statement, slot, value.c_str(), static_cast<int>(value.size()), SQLITE_STATIC);
        } else {
            result = sqlite3_bind_int64(statement, slot, numbers[numberIndex++]);
        }
    }
    if (result != SQLITE_OK) {
        sqlite3_finalize(statement);
        outcome.success = false;
        outcome.errorMessage = Database::errorText(db, result);
        return outcome;
    }
    // stepKeepingError takes the connection again for each row; a hold kept from here on would
    // make other threads' writes wait for the whole result.
    held.reset();
    const BuiltQueryStopScope stopScope(db, stop);
    const auto stopped = [stop] { return stop != nullptr && stop->stopped(); };
    TimelineEvent scratch;
    bool first = true;
    std::string stepError;
    // The stop is asked first, so a query already stopped takes no step at all. `result` is then
    // still SQLITE_OK, which the check after the loop must not take for a failed step.
    while (!stopped() && (result = stepKeepingError(db, statement, stepError)) == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(statement, 0);
        // A row that cannot be read is logged and left out, without failing the query. It has
        // already used up a place in the LIMIT: of ten rows with one unreadable, nine are returned
        // and counted.
        if (text == nullptr || *text == '\0') {
            TimelineLog::error("null or empty metadata");
            continue;
        }
        const char *metadata = reinterpret_cast<const char *>(text);
        nlohmann::json document = TimelineEvent::readStoredDocument(metadata);
        nlohmann::json *object = nullptr;
        if (document.is_object()) {
            auto it = document.find("tavrixEvent");
            if (it != document.end()) object = &*it;
        }
        // The scratch event only checks that the row can be read and gives its times; the answer
        // carries the stored JSON object itself. It is reset so that no value of the row before
        // shows through.
        scratch.reset();
        if (object == nullptr || !scratch.fromJson(*object)) {
            TimelineLog::error("cannot deserialize metadata [%s]", metadata);
            continue;
        }
        // The answer's span is the earliest start and the latest end, whatever the sort order:
        // rows of 100 to 250 and 120 to 200 give 100 and 250. `first` makes the first readable row
        // set both, so the initial zeros never count as a start.
        if (first || scratch.started() < started) started = scratch.started();
        if (first || scratch.ended() > ended) ended = scratch.ended();
        first = false;
        // `object` points into `document`, which ends with this turn of the loop, so it is moved
        // out, and only after its last use.
        events.push_back(std::move(*object));
        ++count;
    }
    // Asked before `result` is judged, because an interrupted step comes back as an error whose
    // text would otherwise be the answer. A stop that comes just after the last row gives the
    // stopped answer too.
    if (stopped()) {
        outcome = stoppedOutcome();
    } else if (result != SQLITE_DONE) {
        outcome.success = false;
        outcome.errorMessage = stepError;
    }
    sqlite3_finalize(statement);
    return outcome;
}

}  // namespace

Timeline::Timeline(const std::string &groupId, const std::string &groupName)
    : groupId_(groupId), groupName_(groupName), rowWriter_(std::make_shared<EventRowWriter>()) {}

// The list is emptied under the lock, but the events are let go outside it. Callers may hold
// references of their own, so an event can outlive the timeline: its pointer back is cleared
// before the list's reference is released.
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

void Timeline::setSigningIdentity(std::shared_ptr<Crypto::HeldSigningIdentity> identity) {
    signingIdentity_ = std::move(identity);
}

void Timeline::setSigningMaterial(const std::string &certificatePem, const std::string &privateKeyPem) {
    signingIdentity_ = certificatePem.empty() || privateKeyPem.empty()
                           ? nullptr
                           : std::make_shared<Crypto::HeldSigningIdentity>(certificatePem, privateKeyPem);
}

void Timeline::setRowWriter(std::shared_ptr<EventRowWriter> writer) {
    // A null writer is ignored, which keeps the one from the constructor: rowWriter() dereferences
    // the pointer without a check.
    if (writer != nullptr) rowWriter_ = std::move(writer);
}

bool Timeline::signs() const { return !disableSigning_ && signingIdentity_ != nullptr; }

void Timeline::databaseChanged() const {
    if (databaseChanged_) databaseChanged_();
}

// saveAll does nothing while the flag says saved, so a change to an open event after a save has to
// come through here to be written by the next one.
void Timeline::markModified() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    saved_ = false;
}

void Timeline::setStorageDirectory(const std::string &directory) {
    std::lock_guard<std::mutex> guard(folderMutex_);
    storageDirectory_ = directory;
    // The held folder belongs to the old path; dropping it makes the next storageFolder() judge
    // the new one.
    storageFolder_.reset();
}

// A folder that cannot be had is asked for again by every event of the
// group, so its lines are held back per window. A system short of
// descriptors or memory is said as such: it says nothing of the folder.
std::shared_ptr<const HeldFolder> Timeline::storageFolder() {
    std::string reason;
    int error = 0;
    std::shared_ptr<const HeldFolder> folder;
    {
        std::lock_guard<std::mutex> guard(folderMutex_);
        if (storageFolder_ != nullptr || storageDirectory_.empty()) return storageFolder_;
        // Judged under the lock, so threads that come at once share one folder instead of each
        // making its own. A failure leaves the pointer null, which is what makes the next call try
        // again.
        storageFolder_ = HeldFolder::hold(storageDirectory_, kDirectoryMode, &reason, &error);
        folder = storageFolder_;
    }
    // Logged once the lock is down: a host's log callback may begin an event.
    if (folder == nullptr && platformLacksResources(error)) {
        TimelineLog::errorRepeated("cannot create timeline directory '%s' for now: %s (the system is short of "
                                   "descriptors or memory; the next use tries again)",
                                   storageDirectory_.c_str(), reason.c_str());
    } else if (folder == nullptr) {
        TimelineLog::errorRepeated("cannot create timeline directory '%s': %s", storageDirectory_.c_str(),
                                   reason.c_str());
    }
    return folder;
}

std::shared_ptr<const HeldFolder> Timeline::storageFolderAfterFailure(const std::shared_ptr<const HeldFolder> &used) {
    if (used == nullptr) return nullptr;
    std::string reason;
    int error = 0;
    std::shared_ptr<const HeldFolder> folder;
    {
        // Pointers are compared to tell who comes first: if two threads fail in folder A and one
        // replaces it with B, the other finds B here and takes it without judging again. It gets
        // null if that replacement failed.
        std::lock_guard<std::mutex> guard(folderMutex_);
        // Another thread may have judged it again already.
        if (storageFolder_ != used) return storageFolder_;
        if (!used->removed()) return nullptr;
        storageFolder_ = HeldFolder::hold(storageDirectory_, kDirectoryMode, &reason, &error);
        folder = storageFolder_;
    }
    if (folder == nullptr && platformLacksResources(error)) {
        TimelineLog::errorRepeated("timeline directory '%s' was removed while in use and cannot be made again for "
                                   "now: %s (the system is short of descriptors or memory; the next use tries again)",
                                   storageDirectory_.c_str(), reason.c_str());
    } else if (folder == nullptr) {
        TimelineLog::errorRepeated("timeline directory '%s' was removed while in use and cannot be made again: %s",
                                   storageDirectory_.c_str(), reason.c_str());
    }
    return folder;
}

TimelineEvent *Timeline::beginEvent(int32_t type, int32_t kind, int32_t direction, uint64_t maxBytes) {
    // The folder is there while an event may write its file: judged at the
    // first event, held from then on.
    storageFolder();
    auto *event = new TimelineEvent();
    // This is the list's reference, released by removeEvent or the destructor. The returned
    // pointer carries none for the caller.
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
    // The event joins the list only when fully set up, as findEvent on another thread may hand it
    // out from then on.
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    events_.push_back(event);
    saved_ = false;
    return event;
}

// Finding the event in the list decides who releases the list's reference: a second removal of the
// same event finds nothing and returns, so it is given up once. The release comes after the lock
// is down, since it may destroy the event.
void Timeline::removeEvent(TimelineEvent *event) {
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        auto it = std::find(events_.begin(), events_.end(), event);
        if (it == events_.end()) return;
        events_.erase(it);
    }
    event->release();
}

// The event must still be referenced while its JSON is made, so the removal, which may drop the
// last reference, comes last. Without a notifier the JSON is not built, but the event is removed
// all the same.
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
        // Unlike onEventEnded, this only notifies: the event stays in the list.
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
            // Taken under the lock: once it is let go, another thread's removeEvent could release
            // the list's reference before the caller had its own. The caller must release this
            // one.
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
    // save() stands before `&& all` so that one failure does not skip the events after it. If the
    // second of three fails, the third is still saved, the flag stays false and the next call goes
    // through all of them again.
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
    // A copy made under the lock, so a raw statement runs with one consistent set of limits even
    // if they are changed meanwhile.
    return rawQueryLimits_;
}

bool Timeline::waitForQueuedWrites() const {
    // Only from the query queue: the write queue never waits on it, so this
    // cannot close a circle.
    if (executor_ == nullptr || queryExecutor_ == nullptr || TaskExecutor::currentExecutor() != queryExecutor_) {
        return true;
    }
    struct Turn {
        std::mutex mutex;
        std::condition_variable cv;
        bool taken = false;
    };
    // Shared, because after a stop this function returns while the queued task may still be
    // waiting, and the mark's deleter uses the turn later.
    auto turn = std::make_shared<Turn>();
    // Marked when the write queue has run the turn, or dropped it unrun.
    std::shared_ptr<void> mark(nullptr, [turn](void *) {
        std::lock_guard<std::mutex> lock(turn->mutex);
        turn->taken = true;
        turn->cv.notify_all();
    });
    // A queue that refuses the task gives nothing to wait for, so the query goes on as if the
    // writes had landed.
    if (!executor_->submit("timelineQueryTurn", [mark] {})) return true;
    // The deleter runs when the last copy of the mark goes. With this copy dropped, only the
    // task's is left; kept, it would hold `taken` false and only a stop could end the wait.
    mark.reset();
    QueryStop *stop = queryStop_.get();
    const QueryStop::Waiting waiting(stop, [turn] {
        // Taking the mutex keeps the wake-up from falling between the waiter's look at the
        // condition and its sleep, where it would be lost.
        std::lock_guard<std::mutex> lock(turn->mutex);
        turn->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(turn->mutex);
    turn->cv.wait(lock, [&turn, stop] { return turn->taken || (stop != nullptr && stop->stopped()); });
    // When the turn and the stop come together this is true; query() then looks at the stop
    // itself.
    return turn->taken;
}

std::string Timeline::query(const char *queryJson) {
    const bool writesLanded = waitForQueuedWrites();
    ConfigurationObjects::TimelineQueryParameters parameters;
    if (queryJson != nullptr && *queryJson != '\0' && !parameters.deserialize(queryJson)) {
        TimelineLog::error("cannot deserialize query parameters");
        // Parameters that cannot be read do not fail the query: it runs as a built one with the
        // defaults.
        parameters.clear();
    }
    // Started after the wait for queued writes, so execMs leaves that wait out.
    Utils::Stopwatch watch;
    nlohmann::json result = nlohmann::json::object();
    uint64_t count = 0;
    QueryOutcome outcome;
    const bool raw = !parameters.sql.empty();
    nlohmann::json rows = nlohmann::json::array();
    uint64_t started = 0;
    uint64_t ended = 0;
    if (!writesLanded || (queryStop_ != nullptr && queryStop_->stopped())) {
        outcome = stoppedOutcome();
    } else if (database_ == nullptr) {
        outcome.success = false;
        outcome.errorMessage = "no database";
    } else if (raw) {
        outcome = RawStatement::run(databaseName_, parameters.sql, rawQueryLimits(), rows, count, queryStop_.get());
        if (!outcome.success) {
            TimelineLog::warningRepeated("raw query of group '%s' failed: %s", Utils::logSafe(groupId_).c_str(),
                                         Utils::logSafe(outcome.errorMessage).c_str());
        }
    } else {
        outcome = runBuilt(database_, groupId_, parameters, queryStop_.get(), rows, count, started, ended);
    }
    // Rows gathered before a failure or a stop are not returned: a failed answer carries only the
    // message and the time taken.
    result["success"] = outcome.success;
    if (outcome.success) {
        result["count"] = count;
        if (raw) {
            result["records"] = std::move(rows);
        } else {
            // Without events there is no span, and the zeros would read as real times, so both
            // keys are left out.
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
