/*
 * Formats printf-style log calls into strings kept in a mutex-guarded vector, which the query
 * methods search or copy. The level methods are made by one macro and share record(). Both classes
 * here swap a logger into the global processLogger and later store back the pointer they found, so
 * overlapping installations must end in reverse order.
 */
#include "support/recording_logger.h"

#include <cstdio>

#include "foundation/repeated_line_throttle.h"

RecordingLogger::RecordingLogger() { setLevel(kLogDebug); }

RecordingLogger::~RecordingLogger() {
    // Without an installation previous_ is still null, and storing it would wipe out a logger that
    // someone else published.
    if (installed_) {
        processLogger.store(previous_);
    }
}

void RecordingLogger::install() {
    // A second exchange would return this object itself as the previous logger, and the destructor
    // would then publish a dying object.
    if (!installed_) {
        // Held-back lines are judged afresh for the test that reads them.
        processLineThrottle().clear();
        previous_ = processLogger.exchange(this);
        installed_ = true;
    }
}

#define RECORDING_LOGGER_LEVEL(method, levelValue)                           \
    void RecordingLogger::method(const char *tag, const char *format, ...) { \
        va_list args;                                                        \
        va_start(args, format);                                              \
        record(levelValue, tag, format, args);                               \
        va_end(args);                                                        \
    }

RECORDING_LOGGER_LEVEL(debug, kLogDebug)
RECORDING_LOGGER_LEVEL(info, kLogInfo)
RECORDING_LOGGER_LEVEL(warning, kLogWarning)
RECORDING_LOGGER_LEVEL(error, kLogError)
RECORDING_LOGGER_LEVEL(fatal, kLogFatal)

#undef RECORDING_LOGGER_LEVEL

void RecordingLogger::record(int32_t level, const char *tag, const char *format, va_list args) {
    if (!recordEverything_.load() && !isLoggable(level)) {
        return;
    }
    // Lines are kept whole, however long.
    va_list copy;
    // Formatting uses up a va_list, so the measuring pass runs on a copy and args stays fresh for
    // the writing pass.
    va_copy(copy, args);
    const char *fmt = format != nullptr ? format : "";
    const int needed = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // For "id %d" with 42, needed is 5 and text gets five characters. A negative result, which
    // means a format error, leaves the text empty but the line is still kept.
    std::string text(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
    if (needed > 0) {
        // The extra one is for the terminating null, which lands on the string's own terminator.
        vsnprintf(text.data(), text.size() + 1, fmt, args);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(Line{level, tag != nullptr ? tag : "", std::move(text)});
}

std::vector<RecordingLogger::Line> RecordingLogger::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<RecordingLogger::Line> RecordingLogger::linesContaining(const std::string &text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty search text matches each line.
    std::vector<Line> found;
    for (const Line &line : lines_) {
        if (line.text.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

size_t RecordingLogger::count(const std::string &text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Line &line : lines_) {
        if (line.text == text) {
            ++n;
        }
    }
    return n;
}

bool RecordingLogger::contains(int32_t level, const std::string &tag, const std::string &text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Line &line : lines_) {
        if (line.level == level && line.tag == tag && line.text == text) {
            return true;
        }
    }
    return false;
}

void RecordingLogger::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

ScopedProcessLogger::ScopedProcessLogger(ILogger *logger) : previous_(processLogger.exchange(logger)) {
    processLineThrottle().clear();
}

// The logger passed in is not owned: it is unpublished here, not deleted.
ScopedProcessLogger::~ScopedProcessLogger() { processLogger.store(previous_); }
