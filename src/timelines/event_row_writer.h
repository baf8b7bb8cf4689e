#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "timelines/timeline_event.h"

struct sqlite3;

// Writes the rows of a store's events into timeline_events, and keeps the
// rows it could not write (another connection held the database's lock past
// the connection's wait, the disk or the database was full, an I/O error, no
// memory) to write them again. Their event files are in place, and stay the
// source the start-up rebuild trusts: the writer keeps no copy of an event
// but the row it was asked to write, and only until that row is written, so
// that the store knows which rows are missing and the engine never marks the
// database as stopped in order while one is (the next start then rebuilds
// the rows from the files).
//
// A row kept is the newest one the store tried for its event: a newer write
// of the event, whether it succeeds, fails, or is refused for itself, takes
// its place or drops it. Kept rows hold at most maxKeptBytes, each counted
// whole (every field and its entry, keptBytesOf). A row past that room is not
// kept: the writer keeps one fact instead, that rows found no room, and that
// fact stays until the store is rebuilt or purged (forgetAll), so that rows
// stay missing and the next start rebuilds them from their files.
//
// Any thread. Writes (new ones and those made again) run one at a time; in
// the engine they all run on the store's queue ("slowIo") anyway.
class EventRowWriter {
public:
    static constexpr uint64_t kMaxKeptBytes = 64ull * 1024 * 1024;
    // One pass of writeMissing begins no new row once this long has passed:
    // with the connection's wait for a lock (45 s) it stays under the 60 s
    // after which slowIo's watchdog takes a task for hung.
    static constexpr int64_t kPassBudgetMs = 5000;

    explicit EventRowWriter(uint64_t maxKeptBytes = kMaxKeptBytes) : maxKeptBytes_(maxKeptBytes) {}
    EventRowWriter(const EventRowWriter &) = delete;
    EventRowWriter &operator=(const EventRowWriter &) = delete;

    // Writes the row now (INSERT OR REPLACE); true when it is stored. A
    // failure is logged, and the row kept to be written again.
    bool write(sqlite3 *db, const TimelineEvent::Row &row);
    // A row that was never tried (its write could not be queued, or the
    // rebuild failed it for a reason that may pass), with the result code
    // that kept it from the table: kept as a failed write.
    void keep(const TimelineEvent::Row &row, int result);
    // Writes the kept rows again, oldest first, until one fails or
    // kPassBudgetMs has passed; a row whose event file is gone (groomed,
    // purged) is dropped unwritten. Returns how many it wrote. Nothing
    // while passes are not allowed.
    size_t writeMissing(sqlite3 *db);
    // Allowed from the start. Not while the store stops: a pass queued or
    // running then begins no further row, so that the stop, which waits for
    // the store's queue, does not wait for a lock again for rows that the
    // next start rebuilds anyway.
    void allowPasses(bool allowed) { passesAllowed_ = allowed; }
    // The events' files are gone: their kept rows are not missing any more.
    // Rows that found no room stay counted: which events they were is not
    // known.
    void forget(const std::vector<std::string> &eventIds);
    // The rows are rebuilt from the files, or purged with them: none is
    // missing.
    void forgetAll();
    // Whether the next start is sure to rebuild the rows still missing at
    // the stop (the owner of the database marked it in use); true until told
    // otherwise. While it is not, the line of a failed row says so rather
    // than promise the rebuild.
    void setMissingRowsRecorded(bool recorded) { missingRowsRecorded_ = recorded; }

    // Rows missing now: those kept and those that found no room.
    size_t missingCount() const;
    // Rows kept to be written again: what a pass may write.
    size_t keptCount() const;
    // Rows that failed past the room and were not kept.
    size_t unkeptCount() const;
    // What a kept row takes of the room: its texts, its other fields and the
    // entries that keep it.
    static uint64_t keptBytesOf(const TimelineEvent::Row &row);
    // Whether a rebuild's failure with this result code may pass (a lock,
    // memory, the disk): false for a row refused for itself (a constraint, a
    // value too large), which a rebuild would refuse again.
    static bool mayPass(int result);

private:
    struct Missing {
        TimelineEvent::Row row;
        // Tells a row written again from a newer one of its event that took
        // its place meanwhile.
        uint64_t order = 0;
        // Its place in oldest_.
        std::list<std::string>::iterator place;
        uint64_t bytes = 0;
    };

    // The write with a statement's heap limit lifted where that limit may
    // have failed it.
    static bool insert(sqlite3 *db, const TimelineEvent::Row &row, int &result);
    // Under mutex_.
    void note(const TimelineEvent::Row &row, int result);
    void erase(std::map<std::string, Missing>::iterator it);
    void eraseEvent(const std::string &eventId);

    const uint64_t maxKeptBytes_;
    // Held for a whole write, so that a row written again never lands after
    // a newer row of its event.
    std::mutex writing_;
    mutable std::mutex mutex_;
    // Under mutex_: the kept rows by event id, and their event ids oldest
    // first (a row kept goes last, so the list stays in order).
    std::map<std::string, Missing> missing_;
    std::list<std::string> oldest_;
    uint64_t keptBytes_ = 0;
    uint64_t nextOrder_ = 0;
    // Under mutex_: rows that found no room since the last forgetAll.
    size_t unkept_ = 0;
    std::atomic<bool> passesAllowed_{true};
    std::atomic<bool> missingRowsRecorded_{true};
};
