#pragma once

// The folder where a process keeps the marks that nobody but its own user may
// touch (the instance guard's lock files). A folder that another user made or
// may write is passed over, never used and never a reason to stay down: the
// next candidate is tried, and the start says what it found.

#include <sys/types.h>

#include <string>
#include <vector>

class RuntimeDirectory {
public:
    // Root's folder when started by hand. A unit that says
    // RuntimeDirectory=tavrix gets the same folder, so that a daemon started
    // by hand and one started by systemd still see each other's marks.
    static constexpr const char *kMachineDirectory = "/run/tavrix";

    struct Candidate {
        std::string path;
        std::string origin;  // for the start's log line: where the path came from
    };

    // In order: the first entry of $RUNTIME_DIRECTORY (systemd sets it from
    // the unit's RuntimeDirectory=); kMachineDirectory for root, or
    // $XDG_RUNTIME_DIR/tavrix for another user; last `tempDirectory` +
    // "/tavrix-" + the user id.
    static std::vector<Candidate> defaultCandidates(const std::string &tempDirectory);

    // The first candidate that is, or can be made (mode 0700), a directory of
    // this user's that is not a symbolic link and that nobody else may write.
    // Each one passed over adds a line to `notes` saying what was found.
    // Null when none will do.
    static const Candidate *choose(const std::vector<Candidate> &candidates, std::vector<std::string> &notes);

    // Whether `path` will do, creating it (0700) when missing; `why` says
    // what was found when it will not.
    static bool prepare(const std::string &path, std::string &why);

    // The folder `name` (one path component) inside the open folder
    // `parentFd`, made with `mode` when missing, opened without following a
    // link and checked as prepare checks, on the handle: a descriptor the
    // caller closes, or -1 with `why` saying what was found. Whatever later
    // happens to the names above it, the handle stays that folder.
    static int openBelow(int parentFd, const std::string &name, mode_t mode, std::string &why);
};
