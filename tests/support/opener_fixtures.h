#pragma once

// Fixtures for tests of the openers of files named from outside: what a path
// may name besides a regular file, and what another user may plant in a
// folder others may write (a shared sticky folder, a link of their own).

#include <sys/types.h>

#include <string>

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

// The uid of a user who is neither root nor this process's user (nobody).
constexpr uid_t kAnotherUser = 65534;

// Makes a symbolic link at `link` to `target`, owned by `owner`, as that
// user would plant it; false, leaving nothing, when it cannot (chown of a
// link needs root).
bool plantLink(const std::string &link, const std::string &target, uid_t owner = kAnotherUser);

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

private:
    std::string path_;
};
