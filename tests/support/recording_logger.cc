#include "support/recording_logger.h"

#include <cstdio>

#define RECORDING_LOGGER_LEVEL(method, levelValue)                    \
    void RecordingLogger::method(const char *tag, const char *format, ...) { \
        va_list args;                                                 \
        va_start(args, format);                                       \
        record(levelValue, tag, format, args);                        \
        va_end(args);                                                 \
    }

RECORDING_LOGGER_LEVEL(debug, kLogDebug)
RECORDING_LOGGER_LEVEL(info, kLogInfo)
RECORDING_LOGGER_LEVEL(warning, kLogWarning)
RECORDING_LOGGER_LEVEL(error, kLogError)
RECORDING_LOGGER_LEVEL(fatal, kLogFatal)

#undef RECORDING_LOGGER_LEVEL

void RecordingLogger::record(int32_t level, const char *tag, const char *format, va_list args) {
    if (!isLoggable(level)) {
        return;
    }
    char text[4096];
    vsnprintf(text, sizeof(text), format != nullptr ? format : "", args);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(Line{level, tag != nullptr ? tag : "", text});
}

std::vector<RecordingLogger::Line> RecordingLogger::lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<RecordingLogger::Line> RecordingLogger::linesContaining(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Line> found;
    for (const Line &line : lines_) {
        if (line.text.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

void RecordingLogger::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

ScopedProcessLogger::ScopedProcessLogger(ILogger *logger) : previous_(processLogger.exchange(logger)) {}

ScopedProcessLogger::~ScopedProcessLogger() { processLogger.store(previous_); }
