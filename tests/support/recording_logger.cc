#include "support/recording_logger.h"

#include <cstdio>

RecordingLogger::RecordingLogger() { setLevel(kLogDebug); }

RecordingLogger::~RecordingLogger() {
    if (installed_) {
        processLogger.store(previous_);
    }
}

void RecordingLogger::install() {
    if (!installed_) {
        previous_ = processLogger.exchange(this);
        installed_ = true;
    }
}

void RecordingLogger::record(int32_t level, const char *tag, const char *format, va_list args) {
    if (!isLoggable(level)) {
        return;
    }
    char buffer[4096];
    vsnprintf(buffer, sizeof(buffer), format, args);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(Line{level, tag != nullptr ? tag : "", buffer});
}

#define RECORDING_LOGGER_LEVEL(name, level)                       \
    void RecordingLogger::name(const char *tag, const char *format, ...) { \
        va_list args;                                             \
        va_start(args, format);                                   \
        record(level, tag, format, args);                         \
        va_end(args);                                             \
    }
RECORDING_LOGGER_LEVEL(debug, kLogDebug)
RECORDING_LOGGER_LEVEL(info, kLogInfo)
RECORDING_LOGGER_LEVEL(warning, kLogWarning)
RECORDING_LOGGER_LEVEL(error, kLogError)
RECORDING_LOGGER_LEVEL(fatal, kLogFatal)
#undef RECORDING_LOGGER_LEVEL

std::vector<RecordingLogger::Line> RecordingLogger::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

size_t RecordingLogger::count(const std::string &text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Line &l : lines_) {
        if (l.text == text) {
            ++n;
        }
    }
    return n;
}

bool RecordingLogger::contains(int32_t level, const std::string &tag, const std::string &text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Line &l : lines_) {
        if (l.level == level && l.tag == tag && l.text == text) {
            return true;
        }
    }
    return false;
}

void RecordingLogger::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}
