/*
 * Walks a path one part at a time, following links itself, then judges by owner and mode the
 * folders that the result depends on. resolve() works with two stacks, the parts still to take and
 * the real folders reached so far, and turns them into the real path and the list of deciding
 * folders once the walk ends. The two query methods go through that stored list but call stat
 * afresh, so they report the folders as they are at the time of the call. Both rely on the list
 * being deepest first.
 */
#include "platform/resolved_path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

// Links followed at most while a path is resolved, as the kernel's bound.
constexpr int kMaxLinksFollowed = 40;

// Empty parts are dropped, so leading, doubled and trailing slashes leave no trace: "//a/b/" gives
// "a" and "b", and "/" gives no parts.
std::vector<std::string> pathParts(const std::string &path) {
    std::vector<std::string> parts;
    size_t begin = 0;
    while (begin <= path.size()) {
        // After the last slash find returns npos, which min cuts to the size; begin then becomes
        // size + 1 and ends the loop.
        const size_t end = std::min(path.find('/', begin), path.size());
        if (end > begin) parts.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

// A smaller `count` names an ancestor: for {a, b}, 2 gives "/a/b", 1 gives "/a" and 0 gives "/".
std::string joinedPath(const std::vector<std::string> &parts, size_t count) {
    if (count == 0) return "/";
    std::string path;
    for (size_t i = 0; i < count; ++i) path += "/" + parts[i];
    return path;
}

// The link `link` (whose own status is `st`) in the folder `holder`, when
// the system would not follow it; none otherwise.
ResolvedPath::Fault linkNotFollowed(const std::string &holder, const std::string &link, const struct stat &st) {
    ResolvedPath::Fault fault;
    struct stat folder {};
    if (stat(holder.c_str(), &folder) != 0) return fault;
    // Both bits must be set: mode 1777 goes on to the owner test, while 0777 and 1755 return no
    // fault here.
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return fault;
    if (st.st_uid == geteuid() || st.st_uid == folder.st_uid) return fault;
    fault.kind = ResolvedPath::Fault::Kind::linkNotFollowed;
    fault.folder = holder;
    fault.folderOwner = folder.st_uid;
    fault.folderMode = folder.st_mode & 07777;
    fault.link = link;
    fault.linkOwner = st.st_uid;
    return fault;
}

// What lets another user rename what `folder` holds; none when nothing
// does, or when it is no folder (any more).
ResolvedPath::Fault openToRenames(const std::string &folder) {
    ResolvedPath::Fault fault;
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fault;
    // Mode is tested before owner: 0775 gives openToRenames whoever owns the folder. 1777 passes
    // this test, so it gives foreignOwner under a third user and no fault under root.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        fault.kind = ResolvedPath::Fault::Kind::openToRenames;
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        fault.kind = ResolvedPath::Fault::Kind::foreignOwner;
    } else {
        return fault;
    }
    fault.folder = folder;
    fault.folderOwner = st.st_uid;
    fault.folderMode = st.st_mode & 07777;
    return fault;
}

}  // namespace

ResolvedPath ResolvedPath::resolve(const std::string &path) {
    ResolvedPath result;
    std::vector<std::string> pending = pathParts(path);
    std::reverse(pending.begin(), pending.end());  // the next part at the back
    std::vector<std::string> current;
    if (path.empty() || path[0] != '/') {
        std::error_code error;
        const std::filesystem::path working = std::filesystem::current_path(error);
        if (error) {
            result.error_ = "cannot resolve '" + path + "' from the working directory: " + error.message();
            return result;
        }
        current = pathParts(working.string());
    }
    std::vector<std::vector<std::string>> linkHolders;
    int links = 0;
    while (!pending.empty()) {
        const std::string part = pending.back();
        if (part == ".") {
            pending.pop_back();
            continue;
        }
        if (part == "..") {
            // ".." at the root stays at the root. Since `current` holds real folders and no links,
            // dropping its last part gives the true parent.
            if (!current.empty()) current.pop_back();
            pending.pop_back();
            continue;
        }
        const std::string candidate = (current.empty() ? "" : joinedPath(current, current.size())) + "/" + part;
        struct stat st {};
        if (lstat(candidate.c_str(), &st) != 0) break;
        if (S_ISLNK(st.st_mode)) {
            const std::string holder = current.empty() ? "/" : joinedPath(current, current.size());
            // Judged before the link is read; a refusal returns with real_ and deciding_ still
            // empty.
            if (Fault refused = linkNotFollowed(holder, candidate, st); refused.found()) {
                result.linkFault_ = std::move(refused);
                return result;
            }
            std::vector<char> target(static_cast<size_t>(PATH_MAX) + 1);
            const ssize_t length = readlink(candidate.c_str(), target.data(), target.size() - 1);
            if (length <= 0 || ++links > kMaxLinksFollowed) break;
            const std::string text(target.data(), static_cast<size_t>(length));
            // Copied before an absolute target clears `current`, as the folder holding the link
            // still decides where the path leads.
            linkHolders.push_back(current);
            pending.pop_back();
            std::vector<std::string> targetParts = pathParts(text);
            // The target takes the link's place, reversed so that its first part is next: with "c"
            // pending after the link, target "x/y" leaves c, y, x, and x is popped first.
            pending.insert(pending.end(), targetParts.rbegin(), targetParts.rend());
            if (text[0] == '/') current.clear();
            continue;
        }
        // A file stays in `pending`, so `current` ends at the folder that holds it.
        if (!S_ISDIR(st.st_mode)) break;
        current.push_back(part);
        pending.pop_back();
    }
    result.real_ = joinedPath(current, current.size());
    // Appends what the walk did not enter: with "/a" reached and "b/./c" left, the result is
    // "/a/b/c". A ".." here stays as text, because there is no folder reached to take it from.
    for (auto part = pending.rbegin(); part != pending.rend(); ++part) {
        if (*part == ".") continue;
        result.real_ += (result.real_ == "/" ? "" : "/") + *part;
    }
    const auto addChain = [&result](const std::vector<std::string> &folder) {
        // Counts from the full depth down to 0, so {a, b} adds "/a/b", "/a" and "/". The root is
        // shared by every chain, hence the duplicate check.
        for (size_t count = folder.size() + 1; count-- > 0;) {
            const std::string chained = joinedPath(folder, count);
            if (std::find(result.deciding_.begin(), result.deciding_.end(), chained) == result.deciding_.end()) {
                result.deciding_.push_back(chained);
            }
        }
    };
    // Must come before the link holders: firstOpenToOthers takes the front entry as the deepest
    // folder of the real path.
    addChain(current);
    for (const std::vector<std::string> &holder : linkHolders) addChain(holder);
    return result;
}

ResolvedPath::Fault ResolvedPath::firstOpenToRenames() const {
    if (!resolved()) return {};
    for (const std::string &folder : deciding_) {
        if (Fault fault = openToRenames(folder); fault.found()) return fault;
    }
    return {};
}

ResolvedPath::Fault ResolvedPath::firstOpenToOthers() const {
    if (!resolved() || deciding_.empty()) return {};
    struct stat st {};
    const std::string &deepest = deciding_.front();
    if (stat(deepest.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Fault fault;
        fault.kind = Fault::Kind::openToNewNames;
        fault.folder = deepest;
        fault.folderOwner = st.st_uid;
        fault.folderMode = st.st_mode & 07777;
        return fault;
    }
    // Reached when the deepest folder is not writable by group or others; the full pass still
    // covers its owner and the folders above it.
    return firstOpenToRenames();
}
