/*
 * Holds the process-wide logger pointer and the default settings operations of ILogger, kept in
 * atomics so that threads can share them without a lock.
 */
#include "foundation/i_logger.h"

std::atomic<ILogger *> processLogger{nullptr};

ILogger::~ILogger() = default;

// Smaller numbers are more severe: at level 2 an error (1) passes and an info (3) does not. A
// disabled logger passes nothing, fatal lines included.
bool ILogger::isLoggable(int32_t level) { return isEnabled() && getLevel() >= level; }
void ILogger::setLevel(int32_t level) { level_.store(level); }
int32_t ILogger::getLevel() { return level_.load(); }
void ILogger::setUseSyslog(bool use) { useSyslog_.store(use); }
bool ILogger::getUseSyslog() { return useSyslog_.load(); }
void ILogger::forceSyslogOff() {
    useSyslog_.store(false);
    syslogForcedOff_.store(true);
}
bool ILogger::isSyslogForcedOff() { return syslogForcedOff_.load(); }
void ILogger::enable() { enabled_.store(true); }
void ILogger::disable() { enabled_.store(false); }
bool ILogger::isEnabled() { return enabled_.load(); }
void ILogger::setOutputFd(int32_t fd) { outputFd_.store(fd); }
int32_t ILogger::getOutputFd() { return outputFd_.load(); }
void ILogger::flush() {}
