#pragma once

// The paged engine database's file: "engine.sqlite" in a folder of its own,
// "tavrix-engine-paged-XXXXXX" in the engine's data directory, where XXXXXX
// is random and the folder is made new (mkdtemp). Two engines never share a
// file, whatever pid namespaces they run in. The folder is 0700 and the file
// 0600: nobody else can read the rows, nor put a rollback journal beside the
// file for SQLite to play back into it (SQLite looks for the journal by
// name). The folder holds a lock file whose flock (MachineLock "engine") the
// owner keeps while the file is in use, so a folder whose lock nobody holds
// is the leftover of an engine that ended without removing it (a crash); a
// creation removes such leftovers first. Not synchronised: one owner thread.

#include <string>

#include "platform/machine_lock.h"

class PagedDatabaseFile {
public:
    PagedDatabaseFile() = default;
    PagedDatabaseFile(const PagedDatabaseFile &) = delete;
    PagedDatabaseFile &operator=(const PagedDatabaseFile &) = delete;
    ~PagedDatabaseFile() { remove(); }

    // Removes the leftovers in `directory`, then makes a new folder there
    // holding an empty database file. `directory` is taken as the system
    // resolves it (links followed, "." and ".." by the folders reached),
    // and named so in `error`. False with `error` when it cannot, leaving
    // no folder behind: also where no lock can be taken (then no folder
    // could ever be told from a live one), and at once, touching nothing,
    // when a folder that decides where `directory` leads (one of its real
    // path, or one holding a link followed on the way) lets another user
    // rename what it holds: it may be written by other users and has no
    // sticky bit, or its owner is neither root nor this process's effective
    // user (any of them could rename the live folder and put their own in
    // its place), or when the way leads through a link the system would
    // not follow (in a folder with the sticky bit that others may write, a
    // link owned by neither this process's effective user nor the folder's
    // owner, who could point it anywhere).
    bool create(const std::string &directory, std::string &error);
    // Removes the file, its journal and the folder, then drops the lock. A
    // connection still open keeps its own handle to the removed file.
    void remove();
    // The database file while it is made; empty otherwise.
    const std::string &path() const { return path_; }

    // Removes the folders of this user in `directory` whose lock no process
    // holds. A folder in use, another user's and anything else stay.
    static void removeLeftovers(const std::string &directory);

private:
    std::string folder_;
    std::string path_;
    MachineLock lock_;
};
