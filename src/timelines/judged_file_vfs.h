#pragma once

// A SQLite VFS over the system's "unix" VFS that judges each file SQLite
// opens by name for a connection opened through it: the database file, its
// rollback journal ("-journal"), its write-ahead log ("-wal") and that log's
// shared-memory index ("-shm"), and a super-journal. SQLite opens them by
// name, blocking, at any transaction, and plays a journal it finds back into
// the database: a FIFO put there would hold the thread in its open for good
// (a FIFO's read end waits for a writer), and another user's journal would
// rewrite the database. Here each such open looks at what the name leads to
// first (a device is never opened), opens without waiting (O_NONBLOCK, then
// cleared) and without following a link (O_NOFOLLOW), and keeps the file
// only when the descriptor is a regular file owned by this process's
// effective user. Anything else fails the open, and so the statement or
// connection that needed it (SQLITE_CANTOPEN: "unable to open database
// file"), with the line "database: the journal '<file>' is refused: it is a
// FIFO (named pipe), not a regular file; the statements that need it fail
// while it is there" (at most one such line per 5 s, the rest counted).
//
// It judges the very descriptor SQLite keeps by taking over "open" among the
// unix VFS's system calls (xSetSystemCall, once, when first asked for), for
// the opens its own xOpen and xShmMap make on the thread that makes them;
// every other open, whatever connection of the process makes it, goes to
// the system as before. The trap: SQLite reads that table without a lock,
// so the first name() should come before other threads open files through
// SQLite (the engine asks at its first database open, before its threads
// use SQLite). Files SQLite makes without a name (temporary files, in the
// system's temporary folder) are made exclusively and are not judged.
class JudgedFileVfs {
public:
    static constexpr const char *kName = "tavrix-judged";

    // Registers the VFS once per process, never as the default, and returns
    // its name to pass to sqlite3_open_v2; null when it cannot (no "unix"
    // VFS, or one that lets no system call be taken over), said in an error
    // line once. Any thread.
    static const char *name();
};
