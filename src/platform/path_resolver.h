#pragma once

// Resolving a path given from outside one name at a time, as the system
// would, under the rule of Linux's protected_symlinks applied whatever that
// setting says (many containers turn it off): in a folder with the sticky bit
// that others may write, a link is followed only when it belongs to this
// process's effective user or to the folder's owner. Anyone else who may
// write there could have pointed it anywhere: at a root-owned file a writer
// would empty, or at a name in a folder that user may not write, which the
// writer would create. Every opener of a path named from outside resolves it
// here (platformOpenRegularFile, the module loader, the engine's database
// stores, a HeldFolder, which judges a folder once for the files made in it
// again and again), so the rule has one implementation.
//
// Each step is taken from the descriptor of the folder reached (O_PATH),
// never from the path's text again, so a name changed behind the walk cannot
// lead it anywhere the rule did not judge. A link in /proc (whose text may
// not say what it leads to: an open file, a process's root) is followed by
// the system itself; no user but the system makes one there.
//
// The folders that decide where the path leads are the folder reached last,
// and each folder that held a link followed on the way; what they hold, and
// what each folder above them holds, decides it. A folder only passed
// through (left again by "..") decides nothing. What was judged holds while
// nobody who may change those folders (root, their owners) does: a caller
// opens what lies there without following a link.
//
// One object per resolution, used by one thread at a time.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

class PathResolver {
public:
    // Whether resolve() follows a link that is the path's last name.
    enum class LastLink { follow, keep };

    // The first thing found that lets another user change where the path
    // leads or what a folder on its way holds.
    struct Fault {
        enum class Kind {
            none,
            // A link the rule refuses (see above).
            linkNotFollowed,
            // Its group or others may write it and it has no sticky bit: any
            // of them may rename what it holds.
            openToRenames,
            // The deepest folder (firstOpenToOthers): its group or others may
            // write it, sticky bit or not, so any of them may put a name of
            // their own in it.
            openToNewNames,
            // Owned by neither root nor this process's effective user, who
            // may rename in it whatever its mode.
            foreignOwner,
            // It could not be looked at (systemError says why: the system
            // out of descriptors or memory, most often), so nothing tells
            // that no other user may change it.
            unjudged,
        };
        Kind kind = Kind::none;
        // The folder judged, as reached (links followed); for
        // linkNotFollowed the one that holds the link.
        std::string folder;
        uid_t folderOwner = 0;
        // Its permission bits and the sticky bit (mode & 07777).
        unsigned folderMode = 0;
        // linkNotFollowed only: the link and its owner.
        std::string link;
        uid_t linkOwner = 0;
        // unjudged only: errno of the look that failed.
        int systemError = 0;

        bool found() const { return kind != Kind::none; }
        // The fault for a log line, naming this process's effective user as
        // `user` ("this engine's user" where the engine refuses): "the link
        // '/tmp/x' is owned by uid N, neither <user> (uid E) nor the owner
        // (uid F) of the folder '/tmp' (mode 1777) that holds it, which
        // others may write: the system follows no such link, as that user
        // could point it anywhere", "the folder '/opt/m' (mode 0775) may be
        // written by other users and has no sticky bit", "the folder
        // '/var/x' (mode 1777) may be written by its group or by others",
        // "the folder '/opt/m' is owned by uid N, neither root nor <user>
        // (uid E)", "the folder '/var/x' cannot be judged: Too many open
        // files"; empty for none.
        std::string text(const std::string &user = "this process's user") const;
    };

    PathResolver() = default;
    ~PathResolver();
    PathResolver(const PathResolver &) = delete;
    PathResolver &operator=(const PathResolver &) = delete;

    // Resolves every name of path but the last, and the last as well while
    // it is a link and lastLink is follow. False when the path is null
    // (EINVAL) or empty (ENOENT), when a folder on the way is missing
    // (folderMissing()) or is no folder (ENOTDIR), when a link is refused
    // by the rule (EACCES, linkFault() and refusal() say why) or past 40
    // links (ELOOP), or when a step fails otherwise (systemError(): the
    // system out of descriptors or memory is a failure of every walk,
    // never taken for something the path holds). A last name that does not
    // exist is no failure: it may be created.
    bool resolve(const char *path, LastLink lastLink);
    // The last name was found to be a link when it was opened (one put
    // there since it was resolved): resolves on through it as resolve()
    // would.
    bool followLastName();
    // Resolves what exists of path, for a caller that judges where a path
    // leads before it makes what is missing there (a database's folder or
    // file): every name, the last one too, while it leads to a folder,
    // links followed under the rule; the walk stops at the first name that
    // is missing, no folder, or cannot be reached (its folder may not be
    // searched, past 40 links), and keeps that name and the rest as text
    // (realPath()). folder() is then the deepest folder reached, name() is
    // empty. False when a link is refused by the rule (linkFault()), when
    // the path is empty or a relative path's working folder cannot be named
    // ("cannot resolve '<path>' from the working directory: <reason>"), or
    // when the system has no descriptor or memory for a step (EMFILE,
    // ENFILE, ENOMEM: "cannot resolve '<path>': Too many open files"),
    // which says nothing of where the path leads; refusal() says why.
    bool resolveExisting(const char *path);

    // Resolves path as resolveExisting() does, then makes each folder that
    // is missing where the walk stopped (mkdirat with `mode`, less the
    // umask, in the folder reached) and walks on into it under the same
    // rule, so that none is made through a link the rule refuses: one walk
    // of the path, whatever its depth. True when the whole path leads to a
    // folder: folder() then holds it and name() is empty. False when
    // resolveExisting() fails, or when a name cannot be made or leads to
    // no folder (systemError(); refusal() names the folder and why).
    bool makeFolders(const char *path, mode_t mode);
    // Hands folder() to the caller, who closes it; the resolver holds
    // nothing after it. -1 when it holds no folder.
    int takeFolder();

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
    // After a successful resolveExisting(): the path as the system reaches
    // it, folderText() and the names not reached ("." left out), to be used
    // in its place.
    std::string realPath() const;

    // Why resolve() failed: errno of the step, and for a refused link a
    // whole text (linkFault().text()).
    int systemError() const { return systemError_; }
    const std::string &refusal() const { return refusal_; }
    // The link the rule refused (kind linkNotFollowed); none otherwise.
    const Fault &linkFault() const { return linkFault_; }
    // A folder on the way does not exist; missingFolder() is its text.
    bool folderMissing() const { return !missingFolder_.empty(); }
    const std::string &missingFolder() const { return missingFolder_; }

    // After a successful resolution: the first deciding folder, or folder
    // above one, that lets a user other than root and this process's user
    // rename what it holds (openToRenames or foreignOwner), or that cannot
    // be looked at (unjudged); none when every folder was judged and none
    // does. Enough for a file the caller only opens, and for a folder
    // it makes anew inside and keeps to itself.
    Fault firstOpenToRenames() const;
    // As firstOpenToRenames, and before it the folder reached last (where
    // the named file lies, or the deepest that exists of a path that does
    // not yet) judged more strictly: its group or others may not write it
    // even with the sticky bit (openToNewNames), since a name another user
    // makes there first (a library's journal beside a file, a missing
    // folder of the path) is found by its name: the usual rule for the
    // folder of a file a privileged program trusts.
    Fault firstOpenToOthers() const;

private:
    // A folder whose entries decided where the path led, and its text as
    // reached, for a message. The descriptor (O_PATH) belongs to the
    // resolver.
    struct Folder {
        int fd = -1;
        std::string text;
    };
    enum class Step { followed, refused, failed };

    bool begin(const char *path, LastLink lastLink);
    bool walk();
    // `walked` as it is; a failure with no refusal of its own is given one
    // that names the path and the system's reason.
    bool explained(const char *path, bool walked);
    Step throughLink(int linkFd, const struct stat &link, const std::string &part, bool last);
    void enter(int fd, std::string text);
    void fail(int error, const std::string &missing = {});
    std::vector<Folder> decidingFolders() const;

    std::vector<std::string> pending_;  // the next name at the back
    int current_ = -1;
    std::string currentText_;
    std::string name_;
    bool followLast_ = true;
    // resolveExisting(): every name is entered while it is a folder, and the
    // walk stops rather than fails at one that is not.
    bool existingOnly_ = false;
    bool systemLink_ = false;
    int linksFollowed_ = 0;
    int systemError_ = 0;
    std::string refusal_;
    Fault linkFault_;
    std::string missingFolder_;
    std::vector<Folder> linkFolders_;
    // Folders entered so far: the walk made progress when it changed.
    unsigned entered_ = 0;
};

// The system had no descriptor or memory to spare (EMFILE, ENFILE, ENOMEM):
// a step that failed so says nothing of the path it was for, and may succeed
// a moment later.
bool platformLacksResources(int systemError);

// Opens the folder at path (O_RDONLY | O_DIRECTORY, close-on-exec; O_PATH in
// place of O_RDONLY with pathOnly, for a holder that only names files in
// it), resolved by a PathResolver: -1 when it is missing or no folder, or
// is reached only through a link the rule refuses; *reason (when given)
// then says why (the rule's text, or the system's for errno).
int platformOpenFolder(const char *path, std::string *reason = nullptr, bool pathOnly = false);
