#pragma once

// The mark beside a fixed engine database file that its timeline rows may be
// incomplete: "<database file>.in-use", an empty file in the database's
// folder. The engine makes it when a timeline store takes the database,
// before the store writes any row, and keeps it from a start that found it
// until a timeline store has rebuilt the rows; a stop with no row missing
// removes it, one with rows missing keeps (or makes) it. A start that finds
// it rebuilds the rows from the event files, whatever the database says. A
// run without a timeline store misses no row and never makes it. It is a
// file of its own because what keeps rows out of the database (another
// connection's lock, a read-only or full database file) keeps the
// database's own mark of a run in use ("shutdown_ok" = "0") out too.
//
// The folder is the one the database file really lies in, taken from the
// descriptor of the folder its path was judged through (attach), never from
// a path's text: a store named through a link has its mark beside the file
// the link leads to, and two names of one store share one mark. The mark is
// looked at, made (its name synced to the disk) and removed through that
// folder: one renamed or put in place of another meanwhile does not send the
// mark elsewhere. It is made with O_CREAT | O_EXCL | O_NOFOLLOW (mode 0600)
// and removed with unlinkat, neither of which follows a link at its name.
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

    // Opens again, for the calls below, the folder that `folder` is a
    // descriptor of (an O_PATH one will do; it stays the caller's), in which
    // the database file `databaseFile` (its real path, whose last name is
    // the file's) lies; false with `error` (the system's text) when it
    // cannot. path() is set either way.
    bool attach(int folder, const std::string &databaseFile, std::string &error);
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
    // False, with `error` saying so (and why attach() failed), before
    // attach() succeeded.
    bool folderOpen(std::string &error) const;

    int folder_ = -1;
    // Why the last attach() failed; empty once one succeeded.
    std::string attachError_;
    std::string name_;
    std::string path_;
};
