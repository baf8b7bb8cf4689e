#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

class StopRequest;

// What the console shows of the bridge server; each writes to the given
// stream. A null entry shows nothing.
struct ConsoleViews {
    std::function<void(FILE *)> showConfiguration;  // "cfg"
    std::function<void(FILE *)> showStats;          // "s": returns once shown
    std::function<void(FILE *)> showBridges;        // "b"
};

// The interactive console: prompts "tavrixbridge> " and runs one command per
// input line until "q" or a stop from elsewhere (a stop signal). Runs on the
// thread that calls run (the main thread).
class Console {
public:
    Console(StopRequest &quitRequested, int inputFd, FILE *out, ConsoleViews views);

    // Returns once quitRequested is set. When the input ends or fails, stops
    // reading and waits for the stop without prompting again.
    void run();

    static constexpr const char *kPrompt = "tavrixbridge> ";
    // Longer lines are read whole and ignored.
    static constexpr size_t kMaxLineLength = 1023;
    static constexpr int64_t kEmptyLinePauseMs = 10;

private:
    enum class Read : int32_t { line, ignored, ended };

    Read readLine(std::string &line);
    // Takes the next whole line out of what was read; false when none.
    bool takeBufferedLine(std::string &line, bool &ignored);
    void handle(const std::string &line);

    StopRequest &quitRequested_;
    int inputFd_;
    FILE *out_;
    ConsoleViews views_;
    std::string pending_;      // read, not yet a whole line
    bool discarding_ = false;  // inside a line that is already too long
    bool inputEnded_ = false;
};
