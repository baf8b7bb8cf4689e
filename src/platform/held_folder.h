#pragma once

// A folder named from outside (a store's folder in a configuration), judged
// once and held: its path is resolved under PathResolver's link rule (a
// link in a sticky folder others may write is followed only when it belongs
// to this process's user or to the folder's owner), missing folders made on
// the way, and the folder reached is kept as an O_PATH | O_DIRECTORY
// descriptor. Every later step names one name relative to that descriptor:
// files are opened by platformOpenRegularFileAt (O_NOFOLLOW, O_EXCL to
// create, judged on their descriptor), renamed with renameat, removed with
// unlinkat and looked at with fstatat without following a link. The path is
// never walked again, whatever its depth, and a name changed on it since the
// judgement cannot lead anywhere unjudged.
//
// What a change behind the held folder does:
//  - renamed or moved: it stays the folder used, under its new name; the
//    path, which now names something else or nothing, is not looked at
//    again (path() and pathOf() still give the text judged, for lines and
//    records);
//  - removed (rmdir once empty): nothing can be made in it any more (the
//    system answers ENOENT); removed() tells so (st_nlink 0, or, on NFS
//    where another client removed it, a look that fails with ESTALE), and
//    its holder judges the path once more (hold() again), which makes the
//    folder anew.
//
// Immutable once made: any thread may use it, several at once.

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/regular_file.h"

class HeldFolder {
public:
    // Resolves path, makes each missing folder with makeMode (less the
    // umask) and holds the folder reached. Null when it cannot; *reason
    // (when given) then says why: the rule's text, or "cannot make the
    // folder '<folder>': <system text>", or "cannot resolve '<path>':
    // <system text>"; *systemError (when given) is the errno of the step
    // that failed (EACCES for the rule's refusal; platformLacksResources()
    // tells a system short of descriptors or memory, which says nothing of
    // the path), 0 once held.
    static std::unique_ptr<HeldFolder> hold(const std::string &path, mode_t makeMode, std::string *reason = nullptr,
                                            int *systemError = nullptr);
    // Resolves path and holds the folder it names, making nothing: null
    // when it is missing, no folder, reached only through a link the rule
    // refuses, or when the system cannot (*reason as above; *systemError,
    // when given, and errno the failure's errno: ENOENT for a folder that
    // is not there, EACCES for the rule's refusal).
    static std::unique_ptr<HeldFolder> open(const std::string &path, std::string *reason = nullptr,
                                            int *systemError = nullptr);

    ~HeldFolder();
    HeldFolder(const HeldFolder &) = delete;
    HeldFolder &operator=(const HeldFolder &) = delete;

    // The held descriptor (O_PATH): for *at calls, never to read or write.
    int fd() const { return fd_; }
    // The path as judged, and the text of a name in it, for lines and
    // records.
    const std::string &path() const { return path_; }
    std::string pathOf(const std::string &name) const;

    // The folder `name` holds, entered without following a link: null when
    // it cannot be, and *systemError (when given) and errno say why.
    // noFolderAt() tells a name that leads to no folder to enter (missing,
    // a link, no folder, not one name) from a folder there that could not
    // be entered (EMFILE, ENFILE, ENOMEM, EACCES, EIO, ESTALE, ...).
    std::unique_ptr<HeldFolder> child(const std::string &name, int *systemError = nullptr) const;
    // Whether a child() that failed with this errno found no folder at the
    // name, rather than one it could not enter.
    static bool noFolderAt(int systemError);
    // The held folder has been removed: no name leads to it any more. Only
    // a look that says so counts (goneByLook): one that fails for a passing
    // reason says nothing, and the folder is kept.
    bool removed() const;
    // What a look at a held folder (fstat: 0 or its errno, and the status
    // it gave) says: gone when no links are left, or when the look fails
    // with ESTALE (NFS: another client removed it) or ENOENT (a file system
    // that answers so for a folder it dropped); every other failure (EINTR,
    // ENOMEM, EIO, ...) passes, and says nothing.
    static bool goneByLook(int lookError, const struct stat &status);
    // For tests: removed() looks through `look` in place of fstat; null
    // restores fstat.
    using StatusLook = int (*)(int fd, struct stat *status);
    static void setStatusLookForTesting(StatusLook look);

    // platformOpenRegularFileAt on the held folder.
    RegularFileOpen openFile(const std::string &name, RegularFileAccess access, mode_t createMode = 0666) const;
    // platformReadRegularFileAt on the held folder.
    RegularFileRead readFile(const std::string &name, uint64_t maxBytes, std::string &bytes) const;
    // renameat within the held folder (what is at `to` is replaced; a link
    // at either name is renamed, never followed); unlinkat of a file or of
    // an empty folder. 0, or the errno of the failure (EINVAL for a name
    // that is not one name).
    int rename(const std::string &from, const std::string &to) const;
    int removeFile(const std::string &name) const;
    int removeFolder(const std::string &name) const;
    // fstatat of the name, no link followed; false (errno set) when it
    // cannot be looked at.
    bool look(const std::string &name, struct stat &status) const;

    struct Entry {
        std::string name;
        // S_IFREG, S_IFDIR, S_IFLNK, ... of the name itself (no link
        // followed); 0 when it could not be told.
        mode_t type = 0;
    };
    struct Listing {
        std::vector<Entry> entries;
        // 0 when entries holds every name of the folder. Otherwise the errno
        // of the step that failed: the folder could not be opened to read
        // (EMFILE, ENFILE, ENOMEM, EACCES, EIO, ESTALE, ...), or reading it
        // stopped part way (EIO, ENOMEM, ...), and entries holds only the
        // names read before: never to be taken for the whole folder.
        int systemError = 0;
        bool whole() const { return systemError == 0; }
    };
    // Every name the folder holds but "." and "..", in the order the system
    // gives them. A folder removed while held holds nothing, and reads as
    // empty and whole.
    Listing list() const;
    // For tests: open(), child(), list(), openFile() and readFile() first
    // ask `fault`, which names the step and the path of the folder (the one
    // entered, or the one listed) or of the file; an errno it gives fails
    // the step with it as the system would, 0 lets it run. Null restores
    // the system alone.
    enum class FolderStep { open, enter, list, openFile };
    using FolderFault = int (*)(FolderStep step, const std::string &path);
    static void setFolderFaultForTesting(FolderFault fault);

private:
    HeldFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int injectedFileFault(const std::string &name) const;

    int fd_;
    std::string path_;
};
