#include "bridge/console.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/utils_text.h"

Console::Console(std::atomic<bool> &quitRequested, int inputFd, FILE *out)
    : quitRequested_(quitRequested), inputFd_(inputFd), out_(out) {}

void Console::run() {
    std::string line;
    bool prompted = false;
    while (!quitRequested_.load()) {
        if (!prompted) {
            fputs(kPrompt, out_);
            fflush(out_);
            prompted = true;
        }
        pollfd entry{inputFd_, POLLIN, 0};
        if (::poll(&entry, 1, kPollMs) <= 0) {
            continue;
        }
        char byte = 0;
        ssize_t got = ::read(inputFd_, &byte, 1);
        if (got <= 0) {
            waitForQuit(quitRequested_);
            return;
        }
        if (byte != '\n') {
            line.push_back(byte);
            continue;
        }
        Utils::trim(line);
        handle(line.c_str());
        line.clear();
        prompted = false;
    }
}

void Console::handle(const char *command) {
    if (std::string(command) == "q") {
        quitRequested_.store(true);
    }
}

void waitForQuit(std::atomic<bool> &quitRequested) {
    while (!quitRequested.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(Console::kPollMs));
    }
}
