#include "timelines/event_row_writer.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "foundation/stopwatch.h"
#include "foundation/tagged_log.h"
#include "timelines/sqlite_heap_limit.h"

namespace {
inline constexpr char kWriterLogTag[] = "EventRowWriter";
using WriterLog = TaggedLog<kWriterLogTag>;

constexpr char kFileScheme[] = "file://";

// False only when the row's event file is known to be gone.
bool eventFileExists(const TimelineEvent::Row &row) {
    if (row.uri.compare(0, sizeof kFileScheme - 1, kFileScheme) != 0) return true;
    struct stat st {};
    return lstat(row.uri.c_str() + sizeof kFileScheme - 1, &st) == 0;
}

}  // namespace

bool EventRowWriter::insert(sqlite3 *db, const TimelineEvent::Row &row, int &result) {
    const uint64_t limitSeen = ScopedHeapLimit::changes();
    bool written = TimelineEvent::insertRow(db, "INSERT OR REPLACE", row, &result);
    // Where a raw statement's bound is SQLite's process-wide heap limit, the
    // limit is not the engine's: a row it refused is written again outside it.
    if (!written && result == SQLITE_NOMEM && ScopedHeapLimit::mayHaveFailed(limitSeen)) {
        const ScopedHeapLimit::EngineWrite outsideTheLimit;
        written = TimelineEvent::insertRow(db, "INSERT OR REPLACE", row, &result);
    }
    return written;
}

bool EventRowWriter::mayPass(int result) {
    const int primary = result & 0xff;
    return primary != SQLITE_CONSTRAINT && primary != SQLITE_TOOBIG && primary != SQLITE_MISMATCH &&
           primary != SQLITE_RANGE;
}

uint64_t EventRowWriter::keptBytesOf(const TimelineEvent::Row &row) {
    // The map's node (its key, the row's fixed fields and strings, its tree
    // links) and the list's node (a copy of the id and two links), then every
    // text, the id once per copy: rows of short metadata take their room too.
    constexpr uint64_t kEntries =
        sizeof(std::pair<const std::string, Missing>) + 4 * sizeof(void *) + sizeof(std::string) + 2 * sizeof(void *);
    return kEntries + 3 * uint64_t{row.eventId.size()} + row.groupId.size() + row.thisNodeId.size() + row.uri.size() +
           row.nodeId.size() + row.alias.size() + row.metadata.size();
}

bool EventRowWriter::write(sqlite3 *db, const TimelineEvent::Row &row) {
    std::lock_guard<std::mutex> writing(writing_);
    int result = SQLITE_OK;
    const bool written = insert(db, row, result);
    std::lock_guard<std::mutex> lock(mutex_);
    if (written) {
        // The newest row of the event is in: an older one kept is not missing.
        eraseEvent(row.eventId);
        return true;
    }
    if (!mayPass(result)) {
        // Refused for itself: written again, or rebuilt, it would be refused
        // again, and kept it would stand first in every pass. An older row of
        // the event kept meanwhile is not the event any more: a pass must not
        // write it over what the table holds.
        eraseEvent(row.eventId);
        WriterLog::error("database error %d (%s) on the row of event %s: the row is refused for itself and not "
                         "written again",
                         result, sqlite3_errstr(result), row.eventId.c_str());
        return false;
    }
    if (missingRowsRecorded_.load()) {
        WriterLog::error("database error %d (%s) on the row of event %s: it is written again while the engine runs, "
                         "or rebuilt from its file at the next start",
                         result, sqlite3_errstr(result), row.eventId.c_str());
    } else {
        WriterLog::error("database error %d (%s) on the row of event %s: it is written again while the engine runs; "
                         "the database cannot be marked in use, so the next start rebuilds it from its file only "
                         "if the engine marks it before it stops, or is started with \"forceMaintenance\"",
                         result, sqlite3_errstr(result), row.eventId.c_str());
    }
    note(row, result);
    return false;
}

void EventRowWriter::keep(const TimelineEvent::Row &row, int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    note(row, result);
}

void EventRowWriter::note(const TimelineEvent::Row &row, int result) {
    eraseEvent(row.eventId);
    const uint64_t bytes = keptBytesOf(row);
    if (bytes > maxKeptBytes_ || keptBytes_ > maxKeptBytes_ - bytes) {
        // One fact for every row past the room, not an entry each: what an
        // entry would hold, however short, has no bound.
        if (unkept_++ == 0) {
            WriterLog::warning("the row of event %s (database error %d) and the rows that fail after it while kept "
                               "rows hold %llu bytes are not kept to be written again: the next start rebuilds them "
                               "from their files",
                               row.eventId.c_str(), result, static_cast<unsigned long long>(keptBytes_));
        }
        return;
    }
    Missing &missing = missing_[row.eventId];
    missing.row = row;
    missing.order = ++nextOrder_;
    missing.bytes = bytes;
    missing.place = oldest_.insert(oldest_.end(), row.eventId);
    keptBytes_ += bytes;
}

void EventRowWriter::erase(std::map<std::string, Missing>::iterator it) {
    keptBytes_ -= it->second.bytes;
    oldest_.erase(it->second.place);
    missing_.erase(it);
}

void EventRowWriter::eraseEvent(const std::string &eventId) {
    auto it = missing_.find(eventId);
    if (it != missing_.end()) erase(it);
}

size_t EventRowWriter::writeMissing(sqlite3 *db) {
    if (db == nullptr) return 0;
    Utils::Stopwatch watch;
    size_t written = 0;
    std::lock_guard<std::mutex> writing(writing_);
    while (passesAllowed_.load() && watch.elapsedMs() < static_cast<double>(kPassBudgetMs)) {
        TimelineEvent::Row row;
        uint64_t order = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (oldest_.empty()) break;
            const Missing &oldest = missing_.at(oldest_.front());
            row = oldest.row;
            order = oldest.order;
        }
        const bool fileThere = eventFileExists(row);
        int result = SQLITE_OK;
        const bool stored = fileThere && insert(db, row, result);
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = missing_.find(row.eventId);
        // Only writes of this writer change a kept row, and they wait for
        // this one: it is still the one taken.
        if (it == missing_.end() || it->second.order != order) continue;
        if (!fileThere) {
            WriterLog::debug("the event file of the missing row of event %s is gone: the row is not written",
                             row.eventId.c_str());
            erase(it);
            continue;
        }
        if (!stored && !mayPass(result)) {
            WriterLog::error("database error %d (%s) writing the row of event %s again: the row is refused for itself "
                             "and not written again",
                             result, sqlite3_errstr(result), row.eventId.c_str());
            erase(it);
            continue;
        }
        if (!stored) {
            WriterLog::warningRepeated("database error %d (%s) writing the row of event %s again: %zu rows missing",
                                       result, sqlite3_errstr(result), row.eventId.c_str(), missing_.size() + unkept_);
            break;
        }
        erase(it);
        ++written;
        WriterLog::info("wrote the row of event %s again (%zu rows missing)", row.eventId.c_str(),
                        missing_.size() + unkept_);
    }
    return written;
}

void EventRowWriter::forget(const std::vector<std::string> &eventIds) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string &id : eventIds) eraseEvent(id);
}

void EventRowWriter::forgetAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    missing_.clear();
    oldest_.clear();
    keptBytes_ = 0;
    unkept_ = 0;
}

size_t EventRowWriter::missingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return missing_.size() + unkept_;
}

size_t EventRowWriter::keptCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return missing_.size();
}

size_t EventRowWriter::unkeptCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unkept_;
}
