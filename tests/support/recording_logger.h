#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/i_logger.h"

// A logger that keeps every loggable line (level, tag, formatted text) in
// memory, for tests that check log texts. Thread-safe. install() makes it the
// process logger until the object dies.
class RecordingLogger : public ILogger {
public:
    struct Line {
        int32_t level;
        std::string tag;
        std::string text;
    };

    RecordingLogger();
    ~RecordingLogger() override;

    void install();
    // Keep lines that the level would drop too, so that a test can see
    // whether a caller asked isLoggable before writing.
    void setRecordEverything(bool everything) { recordEverything_.store(everything); }

    void debug(const char *tag, const char *format, ...) override __attribute__((format(printf, 3, 4)));
    void info(const char *tag, const char *format, ...) override __attribute__((format(printf, 3, 4)));
    void warning(const char *tag, const char *format, ...) override __attribute__((format(printf, 3, 4)));
    void error(const char *tag, const char *format, ...) override __attribute__((format(printf, 3, 4)));
    void fatal(const char *tag, const char *format, ...) override __attribute__((format(printf, 3, 4)));

    std::vector<Line> lines() const;
    // Lines whose text contains the given text.
    std::vector<Line> linesContaining(const std::string &text) const;
    // Lines whose text equals text exactly (any level and tag).
    size_t count(const std::string &text) const;
    bool contains(int32_t level, const std::string &tag, const std::string &text) const;
    void clear();

private:
    void record(int32_t level, const char *tag, const char *format, va_list args) __attribute__((format(printf, 4, 0)));

    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    ILogger *previous_ = nullptr;
    bool installed_ = false;
    // Read by every thread that logs.
    std::atomic<bool> recordEverything_{false};
};

// Publishes a logger in processLogger for the life of the object and
// restores the previous one afterwards.
class ScopedProcessLogger {
public:
    explicit ScopedProcessLogger(ILogger *logger);
    ~ScopedProcessLogger();
    ScopedProcessLogger(const ScopedProcessLogger &) = delete;
    ScopedProcessLogger &operator=(const ScopedProcessLogger &) = delete;

private:
    ILogger *previous_;
};
