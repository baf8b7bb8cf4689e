#pragma once

// A path named from outside, taken as the system reaches it, and the
// folders that decide where it leads: for a caller that makes or opens files
// there and must know whether another user could change what it finds.
//
// The real path is what exists of the path with links followed and each ".."
// taken from the folder reached (not from the text), the rest as given. The
// deciding folders are, deepest first, each folder of the real path, then
// each folder that holds a link followed on the way and the folders of its
// own real path; a folder only passed through (left again by "..") decides
// nothing. The path resolves only through links the system would follow
// under Linux's protected_symlinks rule, whatever that setting says: in a
// folder with the sticky bit that others may write, a link is followed only
// when its owner is this process's effective user or the folder's owner, as
// anyone else who may write there could have pointed it anywhere. Resolving
// the path here, that check is the caller's to make.
//
// Stateless apart from what resolve() found; callable from any thread. What
// it judged holds while nobody who may change those folders (root, their
// owners) does: a caller opens what lies there without following a link.

#include <sys/types.h>

#include <string>
#include <vector>

class ResolvedPath {
public:
    // The first thing found that lets another user change where the path
    // leads or what its deepest folder holds.
    struct Fault {
        enum class Kind {
            none,
            // Its group or others may write it and it has no sticky bit: any
            // of them may rename what it holds.
            openToRenames,
            // The deepest folder (see openToOthers): its group or others may
            // write it, sticky bit or not, so any of them may put a name of
            // their own in it.
            openToNewNames,
            // Owned by neither root nor this process's effective user, who
            // may rename in it whatever its mode.
            foreignOwner,
            // A link the system would not follow (see above).
            linkNotFollowed,
        };
        Kind kind = Kind::none;
        // The folder judged; for linkNotFollowed the one that holds the link.
        std::string folder;
        uid_t folderOwner = 0;
        // Its permission bits and the sticky bit (mode & 07777).
        unsigned folderMode = 0;
        // linkNotFollowed only: the link and its owner.
        std::string link;
        uid_t linkOwner = 0;

        bool found() const { return kind != Kind::none; }
    };

    // Resolves `path` (relative to the working directory unless absolute).
    static ResolvedPath resolve(const std::string &path);

    // Empty when resolved; otherwise why not: a relative path with no
    // working directory to start from ("cannot resolve '<path>' from the
    // working directory: <reason>"). A link not followed is linkFault().
    const std::string &error() const { return error_; }
    // A link on the way the system would not follow; none when resolved.
    const Fault &linkFault() const { return linkFault_; }
    bool resolved() const { return error_.empty() && !linkFault_.found(); }

    const std::string &real() const { return real_; }
    const std::vector<std::string> &deciding() const { return deciding_; }

    // The first deciding folder that lets another user rename what it holds
    // (openToRenames or foreignOwner); none for a path that did not resolve.
    // Enough for a folder the caller makes anew inside and keeps to itself.
    Fault firstOpenToRenames() const;
    // As firstOpenToRenames, and before it the deepest folder (where a file
    // named by the path lies, or the deepest that exists of a path that
    // does not yet) judged more strictly: a folder its group or others may
    // write is refused even with the sticky bit (openToNewNames), since a
    // name another user makes there first (a library's journal beside a
    // file, a missing folder of the path) is found by its name: the usual
    // rule for the folder of a file a privileged program trusts.
    Fault firstOpenToOthers() const;

private:
    std::string real_;
    std::vector<std::string> deciding_;
    std::string error_;
    Fault linkFault_;
};
