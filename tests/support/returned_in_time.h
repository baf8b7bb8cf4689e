#pragma once

// A call run on a thread of its own with a deadline, for a test that shows a
// call never waits for what a path names (a FIFO with no program at its
// other end, a device, a file whose read waits), and that must end even when
// the call does wait.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

// Far beyond any refusal, which takes milliseconds: it only keeps a call
// that blocks from blocking the suite.
constexpr std::chrono::seconds kOpenerBlockedAfter(30);

// Runs `call` on a thread of its own and gives what it returned, or nothing
// when it did not return within `limit`. A blocked call is then released
// where the case can (`release`, called every 10 ms until it returns or for
// as long again); one that cannot be released is left behind, holding only
// its own copies (so `call` must own what it uses, or be one `release` is
// sure to let go).
template <typename T>
std::optional<T> returnedInTime(const std::function<T()> &call, const std::function<void()> &release = {},
                                std::chrono::milliseconds limit = kOpenerBlockedAfter) {
    auto result = std::make_shared<std::promise<T>>();
    std::future<T> answer = result->get_future();
    std::thread([call, result] { result->set_value(call()); }).detach();
    if (answer.wait_for(limit) == std::future_status::ready) return answer.get();
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (release && std::chrono::steady_clock::now() < giveUp &&
           answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        release();
    }
    return std::nullopt;
}

// A release for a call that waits in the open of the FIFO at `fifo` to
// read: opens it to write, without waiting, and closes it again, which lets
// each open waiting for a writer go on. Nothing when `fifo` is empty.
inline void openFifoToWriteOnce(const std::string &fifo) {
    if (fifo.empty()) return;
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
}
