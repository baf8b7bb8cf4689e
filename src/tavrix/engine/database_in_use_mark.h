#pragma once

// The mark beside a fixed engine database file that its timeline rows may be
// incomplete: "<database file>.in-use", an empty file in the database's
// folder. The engine makes it when a run begins, before it writes anything,
// and removes it only at a stop that wrote the orderly-stop mark into the
// database with no row missing; a start that finds it rebuilds the rows from
// the event files, whatever the database says. It is a file of its own
// because what keeps rows out of the database (another connection's lock, a
// read-only or full database file) keeps the database's own mark of a run in
// use ("shutdown_ok" = "0") out too.
//
// The folder is opened once (attach) and the mark looked at, made (its name
// synced to the disk) and removed through it, never by the folder's path
// again: a folder renamed or put in place of another meanwhile does not send
// the mark elsewhere. The mark is made with O_CREAT | O_EXCL | O_NOFOLLOW
// (mode 0600) and removed with unlinkat, neither of which follows a link at
// its name.
//
// Not synchronised: its owner serialises the calls.

#include <sys/types.h>

#include <string>

class DatabaseInUseMark {
public:
    // openat(2) as make() calls it; a test puts a failing one in its place.
    using CreateFunction = int (*)(int folder, const char *name, int flags, mode_t mode);
    // Null: openat(2) again. Process-wide.
    static void setCreateFunctionForTesting(CreateFunction function);

    DatabaseInUseMark() = default;
    DatabaseInUseMark(const DatabaseInUseMark &) = delete;
    DatabaseInUseMark &operator=(const DatabaseInUseMark &) = delete;
    ~DatabaseInUseMark() { detach(); }

    // The mark's path for a database file.
    static std::string pathFor(const std::string &databaseFile);

    // Opens the folder of databaseFile (that of a name without "/" is the
    // working directory) for the calls below; false with `error` (the
    // system's text) when it cannot. path() is set either way.
    bool attach(const std::string &databaseFile, std::string &error);
    // Closes the folder, leaving the mark as it is.
    void detach();
    bool attached() const { return folder_ >= 0; }
    // The mark's path; empty before attach.
    const std::string &path() const { return path_; }

    // Whether something is at the mark's name (whatever it is: a link is not
    // followed). What cannot be told (no folder, an error but "no such
    // file") counts as there, with `error` saying why.
    bool present(std::string &error) const;
    // Makes the mark unless something is at its name already: true when one
    // is there afterwards.
    bool make(std::string &error);
    // Removes what is at the mark's name: true when nothing is there
    // afterwards.
    bool remove(std::string &error);

private:
    // False, with `error` saying so, before attach() succeeded.
    bool folderOpen(std::string &error) const;

    int folder_ = -1;
    std::string name_;
    std::string path_;
};
