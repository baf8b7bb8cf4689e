/*
 * Makes the unusual file system objects that tests hand to file openers: entries that are not
 * regular files, links owned by another user, and a world-writable sticky folder. Constructors do
 * not throw on a failed system call; they leave made() false, which a test should check first. One
 * table supplies both the expected reasons and the case labels.
 */
#include "support/opener_fixtures.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/utils_files.h"

namespace {

// The openers' reason for each kind, and its label for a case's name.
struct KindTexts {
    NotRegularFile kind;
    const char *reason;
    const char *label;
};

constexpr KindTexts kKindTexts[] = {
    {NotRegularFile::fifo, "it is a FIFO (named pipe), not a regular file", "AFifo"},
    {NotRegularFile::device, "it is a device, not a regular file", "DevZero"},
    {NotRegularFile::directory, "it is a directory", "ADirectory"},
    {NotRegularFile::socket, "it is a socket, not a regular file", "ASocket"},
};

// A kind missing from the table gets an empty reason and the label "?", so a new enumerator needs
// a row there.
const KindTexts &textsOf(NotRegularFile kind) {
    for (const KindTexts &texts : kKindTexts) {
        if (texts.kind == kind) return texts;
    }
    static constexpr KindTexts kUnknown{NotRegularFile::fifo, "", "?"};
    return kUnknown;
}

}  // namespace

NotRegularFileAt::NotRegularFileAt(NotRegularFile kind, const std::string &path) : kind_(kind), path_(path) {
    switch (kind) {
        case NotRegularFile::fifo:
            made_ = ::mkfifo(path.c_str(), 0600) == 0;
            break;
        case NotRegularFile::device:
            // Replaces the path given, so path() names the device and nothing is created.
            path_ = "/dev/zero";
            made_ = true;
            break;
        case NotRegularFile::directory:
            made_ = ::mkdir(path.c_str(), 0700) == 0;
            break;
        case NotRegularFile::socket: {
            socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // A path that fills sun_path would leave no room for the terminating zero. It is
            // refused, and made_ stays false.
            if (socket_ < 0 || path.size() >= sizeof(address.sun_path)) break;
            // Copies no terminator; the zeroed address supplies it.
            path.copy(address.sun_path, path.size());
            made_ = ::bind(socket_, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0 &&
                    ::listen(socket_, 1) == 0;
            break;
        }
    }
}

NotRegularFileAt::~NotRegularFileAt() {
    if (socket_ >= 0) ::close(socket_);
}

std::string NotRegularFileAt::reason() const { return textsOf(kind_).reason; }

const char *NotRegularFileAt::label(NotRegularFile kind) { return textsOf(kind).label; }

SharedStickyFolder::SharedStickyFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrix-shared-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    // mkdtemp creates the folder with mode 0700, and chmod, unlike a creation mode, is not reduced
    // by the umask.
    if (::chmod(pattern.c_str(), 01777) != 0) {
        ::rmdir(pattern.c_str());
        return;
    }
    // Set only when every step has worked, so made() and the destructor never see a half-prepared
    // folder.
    path_ = pattern;
}

SharedStickyFolder::~SharedStickyFolder() {
    if (!path_.empty()) Utils::removeDirectoryRecursive(path_.c_str());
}

bool plantLink(const std::string &link, const std::string &target, uid_t owner) {
    // Fails if something already exists at link, and leaves that in place.
    if (::symlink(target.c_str(), link.c_str()) != 0) return false;
    // lchown changes the link itself, not its target, and a group of -1 leaves the group as it is.
    if (::lchown(link.c_str(), owner, static_cast<gid_t>(-1)) == 0) return true;
    ::unlink(link.c_str());
    return false;
}
