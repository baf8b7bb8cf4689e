/*
 * Reads commands from a descriptor and runs them one at a time until a stop is requested. readLine
 * collects bytes in pending_, takeBufferedLine cuts lines out of them, and handle matches a line
 * to an action or a view. The wait covers both the input and the stop request's wake descriptor,
 * so a stop from elsewhere ends a prompt nobody answers.
 */
#include "bridge/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "foundation/i_logger.h"
#include "platform/stop_request.h"

namespace {

const char *const kHelp[] = {
    "?.....................help",
    "q.....................quit",
    "cfg...................show configuration",
    "lm....................log mute",
    "lu....................log unmute",
    "s.....................show stats",
    "b.....................show bridges",
};

void setLogging(int32_t level, bool useSyslog) {
    if (ILogger *log = processLog()) {
        log->setLevel(level);
        log->setUseSyslog(useSyslog);
    }
}

}  // namespace

Console::Console(StopRequest &quitRequested, int inputFd, FILE *out, ConsoleViews views)
    : quitRequested_(quitRequested), inputFd_(inputFd), out_(out), views_(std::move(views)) {}

void Console::run() {
    std::string line;
    while (!quitRequested_.isRequested()) {
        fputs(kPrompt, out_);
        fflush(out_);
        switch (readLine(line)) {
            case Read::line:
                handle(line);
                break;
            case Read::ignored:
                break;
            case Read::ended:
                // Nothing more will come in: wait as the non-interactive run
                // does instead of prompting into the void.
                quitRequested_.waitFor(-1);
                return;
        }
    }
}

bool Console::takeBufferedLine(std::string &line, bool &ignored) {
    const size_t end = pending_.find('\n');
    if (end == std::string::npos) {
        // Dropping an overlong start keeps the buffer small: at most 1023 bytes remain before a
        // read adds up to 4096. discarding_ remembers that the rest of the line is still to come.
        if (pending_.size() > kMaxLineLength) {
            discarding_ = true;
            pending_.clear();
        }
        return false;
    }
    // Covers both ways to be too long: the tail of a line whose start was dropped, and a whole
    // line that arrived in one read. 1023 characters are accepted, 1024 are not.
    ignored = discarding_ || end > kMaxLineLength;
    line.assign(pending_, 0, end);
    pending_.erase(0, end + 1);
    discarding_ = false;
    return true;
}

Console::Read Console::readLine(std::string &line) {
    for (;;) {
        bool ignored = false;
        if (takeBufferedLine(line, ignored)) return ignored ? Read::ignored : Read::line;
        if (inputEnded_) {
            // A last line without its line end still counts.
            if (pending_.empty() || discarding_) return Read::ended;
            line.swap(pending_);
            pending_.clear();
            return Read::line;
        }
        if (quitRequested_.isRequested()) return Read::ended;
        pollfd entries[2] = {{inputFd_, POLLIN, 0}, {quitRequested_.wakeFd(), POLLIN, 0}};
        // Without a wake descriptor poll cannot be woken by a stop, so it times out at intervals
        // and the loop asks isRequested again.
        const nfds_t count = entries[1].fd >= 0 ? 2 : 1;
        const int ready = ::poll(entries, count, count == 2 ? -1 : StopRequest::kFallbackPollMs);
        if (ready < 0 && errno != EINTR) {
            inputEnded_ = true;
            continue;
        }
        // A time-out, an interruption or a wake-up by the stop alone goes back to the checks
        // above. A hang-up sets revents too and is left for read to report as the end.
        if (ready <= 0 || entries[0].revents == 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(inputFd_, buffer, sizeof(buffer));
        if (got > 0) {
            pending_.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            inputEnded_ = true;
        }
    }
}

void Console::handle(const std::string &line) {
    if (line == "?") {
        for (const char *help : kHelp) fprintf(out_, "%s\n", help);
    } else if (line == "q") {
        // Sets the request and nothing more; run leaves at its next check, so lines already
        // buffered behind "q" are not run.
        quitRequested_.request();
    } else if (line == "cfg") {
        if (views_.showConfiguration) views_.showConfiguration(out_);
    } else if (line == "lm") {
        setLogging(kLogError, false);
    } else if (line == "lu") {
        // Sets fixed values and does not restore what was in force before "lm".
        setLogging(kLogDebug, true);
    } else if (line == "l") {
        fprintf(out_, "%s\n", std::string(58, '-').c_str());
    } else if (line == "s") {
        if (views_.showStats) views_.showStats(out_);
    } else if (line == "b") {
        if (views_.showBridges) views_.showBridges(out_);
    } else if (line.empty()) {
        // Holds a flood of empty lines to about 100 prompts a second, while a stop still ends the
        // pause.
        quitRequested_.waitFor(kEmptyLinePauseMs);
    }
    fflush(out_);
}
