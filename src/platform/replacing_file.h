#pragma once

// A file written under a temporary name beside its final one and renamed over
// it only once complete: a reader of the name sees the earlier file whole or
// the new one whole, never a part, and a write that fails part-way leaves the
// earlier file as it was and no temporary behind.
//
// Everything happens in one folder held by a descriptor (O_PATH will do), so
// the folder's path is never walked again. The temporary is
// "<temporaryPrefix>.<16 random hexadecimal digits>.tmp", made there by
// platformOpenRegularFileAt with createNew (never at a link, nothing that is
// at the name opened; a name taken is passed over for another, a few times)
// with createMode less the umask. commit renames it over the final name with
// renameat (a link at that name is replaced, never followed); a file never
// committed is removed when this goes.
//
// One thread at a time. It does not own the folder's descriptor, which must
// stay open until it goes: an uncommitted temporary is removed through it.

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

// What must be on the disk when commit answers true, against a crash of the
// machine (a crash of the process alone loses nothing written either way).
enum class ReplaceDurability {
    // Nothing is forced: after a crash the name may hold the earlier file,
    // the new one or, on some file systems, an empty or partial file. For
    // what is written again soon anyway (status reports).
    none,
    // The new file's bytes are forced out before the rename: after a crash
    // the name holds the earlier file or the new one, each whole, but the
    // rename itself may be lost.
    contentBeforeName,
    // As contentBeforeName, and the folder is forced out after the rename,
    // so that the new file is the one at the name once commit answered.
    contentAndName,
};

// What commit does when a file is at the name by then.
enum class ExistingFile {
    replace,
    // The commit fails with EEXIST and removes the temporary (renameat2's
    // RENAME_NOREPLACE); where the file system cannot rename so, it
    // replaces, and the caller's own look before must do.
    keep,
};

class ReplacingFile {
public:
    // Makes the temporary in `folder` for the final `name` (one name in it);
    // ok() tells whether it was made, error() why not (EINVAL for a name or
    // prefix that is not one name, EEXIST when every name tried was taken,
    // else the open's own). folderText names the folder in the open's
    // judgement.
    ReplacingFile(int folder, const std::string &folderText, const std::string &name,
                  const std::string &temporaryPrefix, mode_t createMode = 0666);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile &) = delete;
    ReplacingFile &operator=(const ReplacingFile &) = delete;

    bool ok() const { return fd_ >= 0; }
    // The errno of the step that failed last; 0 while none has.
    int error() const { return error_; }
    // The temporary's descriptor (-1 when it was not made, or once closed).
    int fd() const { return fd_; }
    const std::string &temporaryName() const { return temporaryName_; }

    // Writes all `length` bytes at the descriptor's position; false (error()
    // set) when a write fails or writes nothing.
    bool write(const void *bytes, size_t length);
    // A stdio stream on the temporary ("wb"), made at the first call and
    // owned here; null (error() set) when it cannot be made. Once made,
    // every write goes through it.
    FILE *stream();

    // Flushes the stream, forces out what `durability` asks, closes the
    // temporary and renames it over the final name. False (error() set,
    // errno too) when a step fails; the temporary is then removed and the
    // earlier file at the name is left as it was, except after a rename
    // whose folder could not be forced out (contentAndName): the new file is
    // at the name then, but may not be after a crash. Once only.
    bool commit(ReplaceDurability durability, ExistingFile existing = ExistingFile::replace);

private:
    // Closes the stream or descriptor; false when the close reported an
    // error (a write that failed late).
    bool close();
    bool fail(int error);
    // renameat (renameat2 to keep a file at the name); errno set on false.
    bool rename(ExistingFile existing);

    int folder_;
    std::string name_;
    std::string temporaryName_;
    int fd_ = -1;
    FILE *stream_ = nullptr;
    int error_ = 0;
    bool committed_ = false;
};
