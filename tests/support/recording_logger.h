#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/i_logger.h"

// A logger that keeps every loggable line (level, tag, formatted text) in
// memory. Thread-safe.
class RecordingLogger : public ILogger {
public:
    struct Line {
        int32_t level;
        std::string tag;
        std::string text;
    };

    void debug(const char *tag, const char *format, ...) override __attribute__((format(printf, 3, 4)));
    void info(const char *tag, const char *format, ...) override __attribute__((format(printf, 3, 4)));
    void warning(const char *tag, const char *format, ...) override __attribute__((format(printf, 3, 4)));
    void error(const char *tag, const char *format, ...) override __attribute__((format(printf, 3, 4)));
    void fatal(const char *tag, const char *format, ...) override __attribute__((format(printf, 3, 4)));

    std::vector<Line> lines();
    // Lines whose text contains the given text.
    std::vector<Line> linesContaining(const std::string &text);
    void clear();

private:
    void record(int32_t level, const char *tag, const char *format, va_list args) __attribute__((format(printf, 4, 0)));

    std::mutex mutex_;
    std::vector<Line> lines_;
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
