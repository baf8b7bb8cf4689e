#pragma once

// Opening a file at a path the process was given from outside (by a host, a
// configuration, a bridging document or an environment variable), to read or
// to write it. One step serves every such opener, so that none of them can be
// held or led by what the path names:
//  - the path is resolved by PathResolver: a link in a sticky folder that
//    others may write is followed only when it belongs to this process's
//    user or to the folder's owner, whatever fs.protected_symlinks says;
//  - what the last name leads to is looked at first (fstatat, no link
//    followed), and anything but a regular file is refused there, unopened:
//    a driver may act on the open itself, so a device named there is never
//    opened;
//  - the last name is then opened without following a link (O_NOFOLLOW), and
//    a file is created only where nothing is (O_CREAT | O_EXCL), so a name
//    put there since the look is looked at again rather than followed;
//  - the open never waits: O_NONBLOCK, so a FIFO or a device put there since
//    the look answers at once (a FIFO with no reader, and a socket, refuse
//    the open itself with ENXIO; the name is then looked at again to name
//    what it is);
//  - what was opened is judged again on its descriptor, never by the name,
//    so what is read or written is what was judged: anything but a regular
//    file is refused there too, nothing read from it or written to it;
//  - an existing file opened to write in a sticky folder that others may
//    write is refused when it belongs to neither this process's user nor the
//    folder's owner (as fs.protected_regular would), or when it has another
//    hard link (which another user may have made there to a file they may
//    not write);
//  - a file opened to write is truncated only once it has been judged, so a
//    device or FIFO is never truncated.
// platformReadRegularFile reads such a file whole, no further than a bound.
// Stateless; callable from any thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

enum class RegularFileAccess {
    read,
    writeTruncate,  // created when missing, emptied when judged
    writeAppend,    // created when missing, written at its end
    readWrite,      // created when missing, neither emptied nor appended to
    createNew,      // created; EEXIST when anything is at the name
};

// What the open does with a link that is the path's last name: follow it
// under the rule above, or refuse it as a link (fileType S_IFLNK).
enum class RegularFileLink { follow, refuse };

class PathResolver;

struct RegularFileOpen {
    // Open (close-on-exec) when ok(); -1 otherwise. The caller owns it. To
    // read it stays non-blocking: a file whose read waits (a /proc file such
    // as kmsg) answers EAGAIN instead of holding the reader; to write it is
    // blocking again.
    int fd = -1;
    // errno of the step that failed: the resolution, the open, fstat, the
    // truncation or the clearing of O_NONBLOCK (EACCES for a link or file
    // refused by the rule, `refusal` then says why); 0 when the file was
    // opened and refused for what it is.
    int systemError = 0;
    // Why it was refused, when more than systemError says: a link or a file
    // another user may have put in a shared folder, and to write, a missing
    // folder ("its folder '<folder>' does not exist").
    std::string refusal;
    // st_mode & S_IFMT of what was opened or, when the open failed, of what
    // the path names where that can be told; 0 when unknown.
    uint32_t fileType = 0;
    // Its size when opened.
    uint64_t size = 0;
    // Its owner and permission bits when opened, for a caller that must
    // judge more than the type (a module that will run in the process).
    uid_t owner = 0;
    uint32_t permissions = 0;

    bool ok() const { return fd >= 0; }
    // The path names something that is not a regular file.
    bool notRegularFile() const { return fd < 0 && fileType != 0 && fileType != S_IFREG; }
    // Why it was refused, for a log line: `refusal`, "no such file",
    // "permission denied", "it is a directory", "it is a FIFO (named pipe),
    // not a regular file", "it is a device, not a regular file", "it is a
    // socket, not a regular file", "it is a symbolic link", or the system's
    // text; empty when ok().
    std::string reason() const;
};

// Opens path as a regular file (see above). A null path is refused with
// EINVAL, an empty one with ENOENT. createMode is the mode of a file made by
// a write access (less the umask).
RegularFileOpen platformOpenRegularFile(const char *path, RegularFileAccess access, mode_t createMode = 0666,
                                        RegularFileLink link = RegularFileLink::follow);
// The same for a path `resolver` has resolved (whether or not that
// succeeded), for an opener that judges the folders it went through as well
// (the module loader). A last name that is a link is followed when the
// resolver follows one.
RegularFileOpen platformOpenResolvedRegularFile(PathResolver &resolver, RegularFileAccess access,
                                                mode_t createMode = 0666);

// Opens `name`, one name in the folder `folder` (a descriptor of a folder
// its holder judged already: O_PATH will do), as platformOpenRegularFile
// opens a path's last name, with nothing resolved again: a link at the name
// is refused (fileType S_IFLNK), never followed. A name that is empty, ".",
// ".." or holds a "/" is refused with EINVAL. folderText names the folder in
// a refusal. createNew makes the file with O_CREAT | O_EXCL, which opens
// nothing that is there (EEXIST), without a look first; the file it makes
// is judged on its descriptor like any other.
RegularFileOpen platformOpenRegularFileAt(int folder, const char *name, const std::string &folderText,
                                          RegularFileAccess access, mode_t createMode = 0666);
// Whether the text is one name a folder may hold: not empty, ".", ".." and
// without "/".
bool platformIsSingleName(const char *name);

// A stream on a file opened by platformOpenRegularFile: "rb" for read,
// "wb" for writeTruncate and createNew, "ab" for writeAppend, "r+b" for
// readWrite. Null when refused; `outcome`, when given, then tells why.
FILE *platformOpenRegularFileStream(const char *path, RegularFileAccess access, RegularFileOpen *outcome = nullptr,
                                    mode_t createMode = 0666);

// What a file named from outside is, judged as platformOpenRegularFile judges
// it to read, without keeping it open: for a caller that only names why a
// file was refused, or one that judges a file that a library then opens by
// its name (and so cannot read what was judged).
struct RegularFileJudgement {
    // errno of the open or fstat that failed; 0 when it was opened.
    int systemError = 0;
    // As RegularFileOpen's.
    std::string refusal;
    // As RegularFileOpen's.
    uint32_t fileType = 0;
    uint64_t size = 0;
    uint64_t bound = 0;
    uid_t owner = 0;
    uint32_t permissions = 0;

    // A regular file, whatever its size.
    bool regular() const { return systemError == 0 && fileType == S_IFREG; }
    // A regular file of at most `bound` bytes.
    bool ok() const { return regular() && size <= bound; }
    // Nothing is at the path (ENOENT).
    bool missing() const;
    // Why it was refused: RegularFileOpen::reason's texts and "it holds N
    // bytes, more than the limit of M"; empty when ok().
    std::string reason() const;
};

// Opens path to read with platformOpenRegularFile, judges it and closes it.
RegularFileJudgement platformJudgeRegularFile(const char *path, uint64_t maxBytes = UINT64_MAX);

// The reason texts of RegularFileOpen::reason and RegularFileRead::reason,
// for an opener that keeps its own result: the text for a file of fileType
// that is not a regular file, the text for a system error, and "it holds N
// bytes, more than the limit of M".
std::string platformNotRegularFileReason(uint32_t fileType);
std::string platformFileErrorReason(int systemError);
std::string platformTooLargeReason(uint64_t size, uint64_t bound);

// The most a file read whole may hold unless its reader says less: one byte
// less than 2 GiB.
constexpr uint64_t kMaxWholeFileBytes = 0x7FFFFFFFull;

// Why a file read whole gave no bytes (RegularFileRead::error).
enum class RegularFileReadError : int32_t {
    none = 0,
    cannotOpen,       // systemError tells why (ENOENT, EACCES, ...)
    notRegularFile,   // a directory, FIFO, device or socket: never read
    tooLarge,         // its size was past the bound when opened: never read
    grewPastBound,    // it went on past the bound while it was read
    shrank,           // it ended before the size it had when opened
    readFailed,       // systemError tells why
    waitedPastBound,  // its reads waited longer, all told, than the wait bound
};

struct RegularFileRead {
    RegularFileReadError error = RegularFileReadError::none;
    int systemError = 0;    // errno of the open, fstat or read that failed
    std::string refusal;    // RegularFileOpen::refusal, for cannotOpen
    uint32_t fileType = 0;  // st_mode & S_IFMT of what the path named
    uint64_t size = 0;      // its size when opened
    uint64_t bound = 0;     // the most it may hold
    int waitBoundMs = 0;    // the longest its reads may wait, all told
    bool ok() const { return error == RegularFileReadError::none; }
    // Not read for what the system did at that moment, not for what the file
    // is: it could not be opened (no descriptor free, access or a link
    // refused, gone since it was looked at, ...), its read failed, or it
    // changed or waited past the bound while it was read. Such a read judges
    // nothing of the file: a holder of what a file gave reads it again at
    // its next use. Not a regular file, or too large, is a judgement.
    bool failedForNow() const {
        return !ok() && error != RegularFileReadError::notRegularFile && error != RegularFileReadError::tooLarge;
    }
    // Why it was refused, for a log line: the texts of RegularFileOpen::reason,
    // "it holds N bytes, more than the limit of M", "it grew past the limit
    // of M bytes while it was read", "it shrank while it was read", "its read
    // waited past the limit of N ms"; empty when read.
    std::string reason() const;
};

// How long, all told, platformReadRegularFile waits for a file whose read
// waits (a /proc or tracing file that gives its bytes as they come) unless
// its reader says otherwise.
constexpr int kMaxWholeFileReadWaitMs = 2000;

// Reads a whole regular file of at most maxBytes, opened and judged by
// platformOpenRegularFile: anything but a regular file, and one that holds
// more than maxBytes when opened, is refused unread. Whatever the file does
// meanwhile, no more than maxBytes + 1 bytes are read (the one past the bound
// only to tell that the file goes on, which refuses it), and the buffer that
// holds them never takes more than maxBytes + 1 bytes: it is sized once by
// the file's size when opened, and grows (to at most that, never by the
// string's own doubling) only for a file that reads longer than it said (a
// file the system gives no size, as in /proc, or one that grows; one that
// says by then that it holds more than maxBytes is refused there, unread any
// further). While it grows, the smaller buffer it replaces is held beside it
// for the copy. `bytes` holds the file when the result is ok(), and is empty
// otherwise. UINT64_MAX is taken as the largest bound a string can hold.
// A read that would wait is waited for (poll), for no longer than waitMs all
// told; past that the file is refused.
RegularFileRead platformReadRegularFile(const char *path, uint64_t maxBytes, std::string &bytes,
                                        int waitMs = kMaxWholeFileReadWaitMs);
// The same for `name` in a held folder, opened by platformOpenRegularFileAt.
RegularFileRead platformReadRegularFileAt(int folder, const char *name, const std::string &folderText,
                                          uint64_t maxBytes, std::string &bytes,
                                          int waitMs = kMaxWholeFileReadWaitMs);
