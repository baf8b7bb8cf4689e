/*
 * Creates a uniquely named temporary in a held folder, gathers bytes into it, and moves it onto
 * the final name on commit. Bytes go straight to the descriptor until a stream is requested, and
 * through that stream afterwards. An empty temporaryName_ means there is nothing to remove, and
 * committed_ means the temporary has become the final file; the destructor relies on both. Failing
 * steps leave their errno in error_, which commit copies back to errno.
 */
#include "platform/replacing_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include "platform/regular_file.h"

namespace {

// A clash with a fresh random name means somebody planted files with guessed
// names: a few tries, then give up.
constexpr int kNameAttempts = 8;

}  // namespace

ReplacingFile::ReplacingFile(int folder, const std::string &folderText, const std::string &name,
                             const std::string &temporaryPrefix, mode_t createMode)
    : folder_(folder), name_(name) {
    if (!platformIsSingleName(name.c_str()) || !platformIsSingleName(temporaryPrefix.c_str())) {
        error_ = EINVAL;
        return;
    }
    std::random_device source;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const uint64_t value = (static_cast<uint64_t>(source()) << 32) ^ source();
        // Holds a dot, 16 digits and the terminating NUL: the value 0x1f gives
        // ".000000000000001f".
        char suffix[18];
        std::snprintf(suffix, sizeof(suffix), ".%016llx", static_cast<unsigned long long>(value));
        temporaryName_ = temporaryPrefix + suffix + ".tmp";
        const RegularFileOpen created = platformOpenRegularFileAt(folder, temporaryName_.c_str(), folderText,
                                                                  RegularFileAccess::createNew, createMode);
        if (created.ok()) {
            fd_ = created.fd;
            error_ = 0;
            return;
        }
        // systemError is 0 when a file was opened but refused for its type, so EINVAL keeps the
        // failure from reading as success.
        error_ = created.systemError != 0 ? created.systemError : EINVAL;
        if (error_ != EEXIST) break;
    }
    // No file was made here, so the destructor must not unlink whatever holds the last name tried.
    temporaryName_.clear();
}

ReplacingFile::~ReplacingFile() {
    if (committed_ || temporaryName_.empty()) return;
    close();
    ::unlinkat(folder_, temporaryName_.c_str(), 0);
}

bool ReplacingFile::fail(int error) {
    error_ = error != 0 ? error : EIO;
    return false;
}

bool ReplacingFile::write(const void *bytes, size_t length) {
    if (fd_ < 0) return fail(error_ != 0 ? error_ : EBADF);
    if (stream_ != nullptr) {
        return std::fwrite(bytes, 1, length, stream_) == length || fail(errno);
    }
    const char *at = static_cast<const char *>(bytes);
    // A write may take only part: if 4 of 10 bytes go out, the next round starts 4 further on with
    // 6 left.
    while (length > 0) {
        const ssize_t n = ::write(fd_, at, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? errno : ENOSPC);
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

FILE *ReplacingFile::stream() {
    if (stream_ == nullptr && fd_ >= 0) {
        stream_ = ::fdopen(fd_, "wb");
        if (stream_ == nullptr) fail(errno);
    }
    return stream_;
}

bool ReplacingFile::close() {
    bool closed = true;
    if (stream_ != nullptr) {
        closed = std::fclose(stream_) == 0;
        if (!closed) fail(errno);
        stream_ = nullptr;
        // fclose has closed the descriptor too; closing that number again could hit a file opened
        // since.
        fd_ = -1;
    } else if (fd_ >= 0) {
        closed = ::close(fd_) == 0;
        if (!closed) fail(errno);
        fd_ = -1;
    }
    return closed;
}

bool ReplacingFile::rename(ExistingFile existing) {
    if (existing == ExistingFile::keep) {
        if (::renameat2(folder_, temporaryName_.c_str(), folder_, name_.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno != EINVAL && errno != ENOSYS) return false;
    }
    return ::renameat(folder_, temporaryName_.c_str(), folder_, name_.c_str()) == 0;
}

bool ReplacingFile::commit(ReplaceDurability durability, ExistingFile existing) {
    if (committed_ || fd_ < 0) {
        fail(error_ != 0 ? error_ : EBADF);
        errno = error_;
        return false;
    }
    // fsync covers only what has reached the kernel, so the stream's buffer is flushed first.
    bool ok = stream_ == nullptr || std::fflush(stream_) == 0 || fail(errno);
    // The bytes must be on the disk before the rename makes them the file at
    // the name.
    if (ok && durability != ReplaceDurability::none && ::fsync(fd_) != 0) ok = fail(errno);
    // close() stands first so that it runs even after a failed step.
    ok = close() && ok;
    if (ok && !rename(existing)) ok = fail(errno);
    if (!ok) {
        ::unlinkat(folder_, temporaryName_.c_str(), 0);
        temporaryName_.clear();
        errno = error_;
        return false;
    }
    committed_ = true;
    if (durability != ReplaceDurability::contentAndName) return true;
    // The rename reaches the disk with its folder. The new file is at the
    // name already; a folder that cannot be forced out is still reported,
    // since the file may not be there after a crash.
    const int folder = ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = folder >= 0 && ::fsync(folder) == 0;
    if (!synced) fail(errno);
    if (folder >= 0) ::close(folder);
    if (!synced) errno = error_;
    return synced;
}
