#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/i_logger.h"

// A logger that keeps every line it is given, for tests that check log texts.
// While it lives it is the process logger (the previous one comes back when
// it is destroyed). Level 4 (debug) unless set otherwise. Any thread.
class RecordingLogger : public ILogger {
public:
    struct Line {
        int32_t level;
        std::string tag;
        std::string text;
    };

    RecordingLogger();
    ~RecordingLogger() override;

    void debug(const char *tag, const char *format, ...) override;
    void info(const char *tag, const char *format, ...) override;
    void warning(const char *tag, const char *format, ...) override;
    void error(const char *tag, const char *format, ...) override;
    void fatal(const char *tag, const char *format, ...) override;

    std::vector<Line> lines() const;
    // True when a line of that level and tag has exactly that text.
    bool has(int32_t level, const std::string &tag, const std::string &text) const;
    void clear();

private:
    void record(int32_t level, const char *tag, const char *format, va_list args);

    ILogger *previous_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};
