#pragma once

// A rollback journal that a test puts beside a SQLite database to see that
// it is not played back into the database.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_certificates.h"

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
