#pragma once

// What a test puts beside a SQLite database to see that it neither holds a
// thread nor rewrites the database: a bound on a call that may wait in the
// open of a FIFO, and a rollback journal that SQLite would play back.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/test_certificates.h"

// Runs `call` on a thread of its own and tells whether it returned within
// `bound`. When it did not (it waits in the open of the FIFO `fifo`), the
// FIFO is opened to write until the call returns, which lets each open
// waiting for a writer go on, so that the test ends either way.
inline bool returnsWithin(const std::function<void()> &call, std::chrono::seconds bound, const std::string &fifo) {
    std::promise<void> done;
    std::future<void> returned = done.get_future();
    std::thread thread([&call, &done] {
        call();
        done.set_value();
    });
    const bool inTime = returned.wait_for(bound) == std::future_status::ready;
    while (returned.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
    }
    thread.join();
    return inTime;
}

// The rollback journal of a transaction that a copy of the database `file`
// left unfinished after `change` had been committed: SQLite, finding it
// beside `file`, would play `change` into it. Empty when it cannot be made.
inline std::vector<uint8_t> rollbackJournalMaking(const std::string &file, const std::string &change,
                                                   const std::string &laterChange) {
    ScopedTempDir work;
    const std::string copy = work.file("copy.sqlite");
    std::error_code error;
    if (!std::filesystem::copy_file(file, copy, error)) return {};
    sqlite3 *db = nullptr;
    std::vector<uint8_t> journal;
    if (sqlite3_open(copy.c_str(), &db) == SQLITE_OK &&
        sqlite3_exec(db, change.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, ("PRAGMA synchronous=OFF; BEGIN; " + laterChange).c_str(), nullptr, nullptr, nullptr) ==
            SQLITE_OK) {
        journal = readBinaryFile(copy + "-journal");
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return journal;
}
