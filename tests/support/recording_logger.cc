#include "support/recording_logger.h"

#include <cstdio>

RecordingLogger::RecordingLogger() : previous_(processLogger.exchange(this)) {}

RecordingLogger::~RecordingLogger() { processLogger.store(previous_); }

#define TAVRIX_RECORD_LEVEL(method, level)                        \
    void RecordingLogger::method(const char *tag, const char *format, ...) { \
        if (!isLoggable(level)) return;                           \
        va_list args;                                             \
        va_start(args, format);                                   \
        record(level, tag, format, args);                         \
        va_end(args);                                             \
    }

TAVRIX_RECORD_LEVEL(debug, kLogDebug)
TAVRIX_RECORD_LEVEL(info, kLogInfo)
TAVRIX_RECORD_LEVEL(warning, kLogWarning)
TAVRIX_RECORD_LEVEL(error, kLogError)
TAVRIX_RECORD_LEVEL(fatal, kLogFatal)

#undef TAVRIX_RECORD_LEVEL

void RecordingLogger::record(int32_t level, const char *tag, const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        vsnprintf(&text[0], text.size() + 1, format, args);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(Line{level, tag != nullptr ? tag : "", std::move(text)});
}

std::vector<RecordingLogger::Line> RecordingLogger::lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
}

bool RecordingLogger::has(int32_t level, const std::string &tag, const std::string &text) const {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const Line &line : lines_) {
        if (line.level == level && line.tag == tag && line.text == text) {
            return true;
        }
    }
    return false;
}

void RecordingLogger::clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
}
