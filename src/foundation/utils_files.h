#pragma once

// Files, directories and paths. Paths are narrow strings, "/" their separator
// ("\\" is a file-name character like any other: a directory is made, listed
// and removed as written); the name helpers below also split at "\\".
// Stateless; callable from any thread. Failures show in the result (false,
// -1, 0, an empty text or list); only ensureDirectory logs.

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/regular_file.h"
#include "platform/replacing_file.h"

class HeldFolder;

namespace Utils {

// Longest directory path a listing accepts, and the limits beyond which a
// listing skips an entry (name length, directory + "/" + name + 2).
constexpr size_t kMaxDirectoryPathLength = 258;
constexpr size_t kMaxEntryNameLength = 256;
constexpr size_t kMaxEntryPathLength = 260;

struct DirectoryEntry {
    std::string name;
    bool isDirectory = false;  // a directory, or a symbolic link to one
    bool isRegularFile = false;  // a regular file, or a symbolic link to one
    bool isSymbolicLink = false;
    // The text after the last "."; empty when there is none.
    std::string extension() const;
};

// A walk through one directory: openDirectory yields the first entry,
// nextDirectoryEntry each further one.
struct DirectoryIterator {
    std::string path;  // without a trailing separator
    bool hasNext = false;
    DIR *handle = nullptr;
    DirectoryEntry entry;

    DirectoryIterator() = default;
    ~DirectoryIterator();
    DirectoryIterator(const DirectoryIterator &) = delete;
    DirectoryIterator &operator=(const DirectoryIterator &) = delete;
};

// 0 when the directory is open and `it.entry` holds its first entry; -1
// otherwise, with errno EINVAL (null or empty path), ENAMETOOLONG (258 or
// more characters) or what the system reported (ENOENT when nothing found).
int32_t openDirectory(DirectoryIterator &it, const char *path);
// Moves to the next entry: 0, or -1 at the end (hasNext becomes false).
int32_t nextDirectoryEntry(DirectoryIterator &it);
void closeDirectory(DirectoryIterator &it);

// Names (not paths) of the regular files whose extension equals one of the
// null-terminated `extensions` exactly; all regular files for a null list.
std::vector<std::string> listFilesWithExtension(const char *directory, const char *const *extensions);
// Names of every directory entry, "." and ".." included.
std::vector<std::string> listSubdirectories(const char *directory);
// False as soon as a regular file is found; sub-directories do not count. A
// directory that cannot be opened is empty.
bool isDirectoryEmpty(const char *directory);

// Creates the directory and every missing parent with `mode`; true when it
// exists afterwards. False for an empty path, and when the path leads
// through a link another user made in a shared folder (PathResolver): no
// folder is made there. The path is walked once (PathResolver::makeFolders),
// whatever its depth; a caller that makes files in the folder again and again
// holds it instead (HeldFolder).
bool makeDirectories(const char *path, int mode);

// Resolves a working directory. A path "$NAME" becomes the variable's value
// followed by `suffix` (a literal directory "$NAME" when it is unset). The
// directory is created; when that fails it is logged and the path falls back
// to the temporary directory followed by `suffix`, created private (0700).
// If that fallback is a symbolic link or belongs to another user, a fresh
// private directory is made with mkdtemp instead, with a warning. Ends with
// a non-empty path.
void ensureDirectory(std::string &path, const char *suffix);

// Removes the directory and everything below it without ever following a
// symbolic link (a link is removed, not what it points to). Returns the
// number of entries actually removed, the directory itself included; 0 when
// `path` is not a directory.
int32_t removeDirectoryRecursive(const char *path);
int32_t removeDirectory(const char *path);
int32_t removeFile(const char *path);

// The whole file up to its first zero byte; the empty text when
// platformReadRegularFile refuses it with kMaxWholeFileBytes as the bound.
// errno then tells why: the open's or read's own, EISDIR for a directory,
// EINVAL for another file that is not a regular file, EFBIG past the bound,
// EIO for a file that shrank while it was read, EAGAIN for one whose read
// waited too long. `outcome`, when given, receives the whole result, for a
// reader that names the reason.
std::string readFileToString(const char *path, RegularFileRead *outcome = nullptr);
// The same, every byte of it, zero bytes included: for a reader that must
// refuse a zero byte where it stands (JSON) rather than never see what
// follows it.
std::string readFileBytes(const char *path, RegularFileRead *outcome = nullptr);

// fopen for "r", "w" and "a" (with or without "b") through
// platformOpenRegularFileStream: only a regular file, opened without
// waiting, never through another user's link in a shared folder. Null with
// errno set when refused: the open's own, EISDIR for a directory, EINVAL for
// another file that is not regular or another mode.
FILE *openFile(const char *path, const char *mode);
// Writes text to a new temporary file and renames it over path, so that a
// reader of path sees the old or the new content, never a part
// (ReplacingFile). The temporary is temporaryPrefix, a random part and
// ".tmp"; the prefix must lie in path's directory. That folder is resolved
// once (PathResolver: never through another user's link in a shared folder)
// and the temporary is created in it exclusively by platformOpenRegularFileAt
// (createNew): never at a symbolic link (a name somebody planted is passed
// over), mode 0666 less the umask; it is renamed over path's last name in
// the same folder. `durability` says what is on the disk once it answers
// true: by default nothing is forced, for texts written again soon (status
// reports). False (and no temporary left behind, the earlier file whole)
// when any step fails.
bool writeFileReplacing(const std::string &path, const std::string &text, const std::string &temporaryPrefix,
                        ReplaceDurability durability = ReplaceDurability::none);
// The same in a held folder, nothing resolved again: `name` and the
// temporary (temporaryPrefix, a random part and ".tmp") are names in it,
// made with platformOpenRegularFileAt (createNew) and renamed with renameat.
// False, errno set, when a step fails (EINVAL: a name that is not one name;
// ENOENT: the folder was removed).
bool writeFileReplacing(const HeldFolder &folder, const std::string &name, const std::string &text,
                        const std::string &temporaryPrefix, ReplaceDurability durability = ReplaceDurability::none);
void closeFile(FILE *file);

// The machine-wide program data folder, followed by "/" and `relative` when
// it is not null.
std::string getProgramDataPath(const char *relative);
// The first set, non-empty one of TMP, TEMP, TMPDIR and USERPROFILE, else
// "/tmp"; at most 259 characters, without trailing "/".
std::string getTempDirectory();

// The text after the last "/" or "\\" (one in the first position does not
// count); the whole path when there is none.
std::string fileNameOfPath(const std::string &path);
// fileNameOfPath cut before its last "."; whole when that "." is the first
// character or there is none: "x/y.tar.gz" -> "y.tar".
std::string fileNameWithoutExtension(const std::string &path);
// The name of the directory holding the last component: "a/b/c.wav" -> "b",
// "c.wav" -> "", "a/b/" -> "a".
std::string parentDirectoryName(const std::string &path);

// True when the text can be used as one path component as it stands: no
// separator, no "..", no control character, and not ".".
bool isSafePathComponent(const std::string &text);
// The text when isSafePathComponent, else the upper-case hexadecimal of its
// bytes (which is always safe). `changed` (when not null) tells which.
std::string safePathComponent(const std::string &text, bool *changed);

// True when the path (links followed) names a regular file whose mode lets
// its group or others read it; false otherwise: for anything else (a device,
// a FIFO, a folder), and when it cannot be examined.
bool isReadableByGroupOrOthers(const char *path);

}  // namespace Utils
