#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// Event writes and raw queries share one database connection, whose mutex
// grants no turn order: a query queue that takes the connection again the
// moment it lets go could keep a waiting write out for as long as queries
// keep coming. A write therefore announces itself for as long as it needs
// the connection, and a raw query starts only while no write is announced;
// a write then waits for at most the one query already running.
//
// One for the process: queries yield to the writes of every connection,
// which costs them nothing but a short wait.
class WriterPriority {
public:
    static WriterPriority &instance();

    // Held by a write for as long as it uses the connection.
    class Write {
    public:
        Write();
        ~Write();
        Write(const Write &) = delete;
        Write &operator=(const Write &) = delete;
    };

    // Returns once no write is announced; called by a query before it takes
    // the connection, never while holding it.
    void waitForWrites();

private:
    void arrive();
    void leave();

    std::mutex mutex_;
    std::condition_variable idle_;
    uint32_t writers_ = 0;
};
