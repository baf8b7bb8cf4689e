#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/recording_logger.h"

// Records every log line (debug level) as the process logger while it lives.
class LogCapture {
public:
    LogCapture() { logger_.setLevel(kLogDebug); }

    std::vector<RecordingLogger::Line> lines() { return logger_.lines(); }
    // True when a line of that level and tag has exactly that text.
    bool has(int32_t level, const std::string &tag, const std::string &text) {
        for (const RecordingLogger::Line &line : logger_.lines()) {
            if (line.level == level && line.tag == tag && line.text == text) return true;
        }
        return false;
    }

private:
    RecordingLogger logger_;
    ScopedProcessLogger scope_{&logger_};
};
