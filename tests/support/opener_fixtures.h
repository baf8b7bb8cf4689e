#pragma once

// Fixtures for tests of the openers of files named from outside: what a path
// may name besides a regular file, how many bytes the process has read (to
// show a refusal read nothing), a link planted by another user in a shared
// folder, and a call run on a thread of its own with a deadline (to show an
// opener never waits).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

// What a path may name besides a regular file.
enum class NotRegularFile { fifo, device, directory, socket };

// One of them at a path, made for a case and gone with it.
class NotRegularFileAt {
public:
    // A FIFO (0600) or a directory (0700) made at path, a socket bound and
    // listening there (held open while this lives); the device is /dev/zero,
    // whatever path says.
    NotRegularFileAt(NotRegularFile kind, const std::string &path);
    ~NotRegularFileAt();
    NotRegularFileAt(const NotRegularFileAt &) = delete;
    NotRegularFileAt &operator=(const NotRegularFileAt &) = delete;

    bool made() const { return made_; }
    const std::string &path() const { return path_; }
    // The openers' reason for it: "it is a FIFO (named pipe), not a regular
    // file", "it is a device, not a regular file", "it is a directory", "it
    // is a socket, not a regular file".
    std::string reason() const;
    // For a case's name: "AFifo", "DevZero", "ADirectory", "ASocket".
    static const char *label(NotRegularFile kind);

private:
    NotRegularFile kind_;
    std::string path_;
    int socket_ = -1;
    bool made_ = false;
};

// The bytes read so far (rchar): by the whole process, its ended threads
// included, or by the calling thread.
uint64_t bytesReadByProcess();
uint64_t bytesReadByThisThread();

// The uid of a user who is neither root nor this process's user (nobody).
constexpr uid_t kAnotherUser = 65534;

// A sticky folder every user may write (1777, as /tmp), owned by this
// process's user, in the temporary folder; removed with what it holds when
// this goes.
class SharedStickyFolder {
public:
    SharedStickyFolder();
    ~SharedStickyFolder();
    SharedStickyFolder(const SharedStickyFolder &) = delete;
    SharedStickyFolder &operator=(const SharedStickyFolder &) = delete;

    bool made() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Makes a symbolic link `name` to target, owned by `owner`, as that user
    // would plant it; false when it cannot (chown of a link needs root).
    bool plantLink(const std::string &name, const std::string &target, uid_t owner = kAnotherUser) const;

private:
    std::string path_;
};

// Far beyond any refusal, which takes milliseconds: it only keeps an opener
// that blocks from blocking the suite.
constexpr std::chrono::seconds kOpenerBlockedAfter(30);

// Runs `call` on a thread of its own and gives what it returned, or nothing
// when it did not return within `limit`. A blocked call is then released
// where the case can (`release`, called every 10 ms until it returns or for
// as long again); one that cannot be released is left behind, holding only
// its own copies (so `call` must own what it uses).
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
