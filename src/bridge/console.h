#pragma once

#include <atomic>
#include <cstdio>

// The interactive console: prompts "tavrixbridge> " and reads commands from
// a descriptor until "q" or until quit is set from elsewhere (a stop signal).
class Console {
public:
    Console(std::atomic<bool> &quitRequested, int inputFd, FILE *out);

    // Returns when quitRequested is set. End of input leaves the loop
    // waiting for quitRequested without reading.
    void run();

    static constexpr const char *kPrompt = "tavrixbridge> ";
    static constexpr int kPollMs = 100;

private:
    void handle(const char *command);

    std::atomic<bool> &quitRequested_;
    int inputFd_;
    FILE *out_;
};

// The non-interactive run: returns when quitRequested is set.
void waitForQuit(std::atomic<bool> &quitRequested);
