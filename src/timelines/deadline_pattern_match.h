#pragma once

#include <cstdint>

struct sqlite3;

// LIKE and GLOB of a connection, matching as SQLite's own do, that look at
// the time before each call. SQLite looks at its interrupt only where a
// loop jumps back, so a row of many matches over long values would run past
// any deadline; with these, a call made once the deadline has passed fails
// the statement at once.
class DeadlinePatternMatch {
public:
    // Puts LIKE (with and without ESCAPE) and GLOB on the connection in
    // place of SQLite's; once per connection, later calls do nothing. Call
    // with the connection's mutex held and no statement of it running.
    // False when SQLite refused.
    static bool install(sqlite3 *db);

    // While a Deadline lives, a call made on its thread once
    // Utils::steadyNowMs() has reached deadlineMs fails, and the Deadline
    // notes it. Outside one the functions just match.
    class Deadline {
    public:
        explicit Deadline(int64_t deadlineMs);
        ~Deadline();
        Deadline(const Deadline &) = delete;
        Deadline &operator=(const Deadline &) = delete;

        // True once a call found the deadline passed.
        bool passed() const { return passed_; }
        // Notes and tells whether the deadline has passed now.
        bool passNow();

    private:
        int64_t deadlineMs_;
        bool passed_ = false;
        Deadline *previous_;
    };
};
