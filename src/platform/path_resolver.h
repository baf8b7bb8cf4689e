#pragma once

// Resolving a path given from outside one name at a time, as the system
// would, under the rule of Linux's protected_symlinks applied whatever that
// setting says (many containers turn it off): in a folder with the sticky bit
// that others may write, a link is followed only when it belongs to this
// process's effective user or to the folder's owner. Anyone else who may
// write there could have pointed it anywhere: at a root-owned file a writer
// would empty, or at a name in a folder that user may not write, which the
// writer would create. Every opener of a path named from outside resolves it
// here (platformOpenRegularFile, the module loader), so the rule has one
// implementation.
//
// Each step is taken from the descriptor of the folder reached (O_PATH),
// never from the path's text again, so a name changed behind the walk cannot
// lead it anywhere the rule did not judge. A link in /proc (whose text may
// not say what it leads to: an open file, a process's root) is followed by
// the system itself; no user but the system makes one there.
//
// One object per resolution, used by one thread at a time.

#include <sys/stat.h>

#include <string>
#include <vector>

class PathResolver {
public:
    // Whether resolve() follows a link that is the path's last name.
    enum class LastLink { follow, keep };

    // A folder whose entries decided where the path led, and its text as
    // reached (links followed), for a message. The descriptor (O_PATH)
    // belongs to the resolver.
    struct Folder {
        int fd = -1;
        std::string text;
    };

    PathResolver() = default;
    ~PathResolver();
    PathResolver(const PathResolver &) = delete;
    PathResolver &operator=(const PathResolver &) = delete;

    // Resolves every name of path but the last, and the last as well while
    // it is a link and lastLink is follow. False when the path is null
    // (EINVAL) or empty (ENOENT), when a folder on the way is missing
    // (folderMissing()) or is no folder (ENOTDIR), when a link is refused
    // by the rule (EACCES, refusal() says why) or past 40 links (ELOOP).
    // A last name that does not exist is no failure: it may be created.
    bool resolve(const char *path, LastLink lastLink);
    // The last name was found to be a link when it was opened (one put
    // there since it was resolved): resolves on through it as resolve()
    // would.
    bool followLastName();

    // After a successful resolve(): the folder that holds the last name (an
    // O_PATH descriptor that belongs to the resolver), and that name ("." or
    // ".." when the path names a folder: "/", "a/", "a/.."). The name is a
    // link only when lastLink was keep, or when it lies in /proc
    // (lastIsSystemLink()): such a link is opened following it.
    int folder() const { return current_; }
    const std::string &name() const { return name_; }
    bool lastIsSystemLink() const { return systemLink_; }
    bool followsLastLink() const { return followLast_; }
    // The folder's text as reached, links followed ("." for a relative path
    // whose working folder is gone).
    const std::string &folderText() const { return currentText_; }

    // Why resolve() failed: errno of the step, and for a refused link a
    // whole text ("the link '/tmp/x' is owned by uid 1001, neither ...").
    int systemError() const { return systemError_; }
    const std::string &refusal() const { return refusal_; }
    // A folder on the way does not exist; missingFolder() is its text.
    bool folderMissing() const { return !missingFolder_.empty(); }
    const std::string &missingFolder() const { return missingFolder_; }

    // Each folder whose entries decided where the path led: the folder that
    // holds the last name, then each folder that held a link followed.
    std::vector<Folder> decidingFolders() const;
    // Why one of the deciding folders, or a folder above one, lets a user
    // other than root and this process's user change what it holds, or
    // empty: one that users other than its owner may write and that has no
    // sticky bit ("the folder '/opt/m' (mode 0775) may be written by other
    // users and has no sticky bit"), or one owned by a user who is neither
    // root nor this process's effective user ("the folder '/opt/m' is owned
    // by uid 1001, neither root nor this process's user (uid 0)").
    std::string folderOthersMayChange() const;

private:
    bool walk();
    bool throughLink(int linkFd, const struct stat &link, const std::string &part, bool last);
    void enter(int fd, std::string text);
    void fail(int error, const std::string &missing = {});

    std::vector<std::string> pending_;  // the next name at the back
    int current_ = -1;
    std::string currentText_;
    std::string name_;
    bool followLast_ = true;
    bool systemLink_ = false;
    int linksFollowed_ = 0;
    int systemError_ = 0;
    std::string refusal_;
    std::string missingFolder_;
    std::vector<Folder> linkFolders_;
};

// The rule on its own: why the system would not follow the link at
// `linkText` (whose own status is `link`) in the folder at `folderText`
// (status `folder`), or empty. "the link '<link>' is owned by uid N,
// neither this process's user (uid E) nor the owner (uid F) of the folder
// '<folder>' (mode 1777) that holds it, which others may write: the system
// follows no such link, as that user could point it anywhere".
std::string platformRefusedLink(const struct stat &folder, const std::string &folderText, const struct stat &link,
                                const std::string &linkText);

// Opens the folder at path (O_RDONLY | O_DIRECTORY, close-on-exec), resolved
// by a PathResolver: -1 when it is missing or no folder, or is reached only
// through a link the rule refuses; *reason (when given) then says why (the
// rule's text, or the system's for errno).
int platformOpenFolder(const char *path, std::string *reason = nullptr);
