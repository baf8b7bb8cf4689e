#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/path_resolver.h"
#include "platform/regular_file.h"

namespace {

// The loader knows a library by the name it was opened under, and that name is
// "/proc/self/fd/N". Were N closed after the load, the next module opened would
// get the same N, the same name, and the first module's handle back. So every
// descriptor a library was opened through stays open while that library is
// mapped; several loads of one file share one handle and keep all of theirs.
std::mutex openedThroughMutex;
std::map<void *, std::vector<int>> &openedThrough() {
    static std::map<void *, std::vector<int>> byLibrary;
    return byLibrary;
}

void descriptorPath(int fd, char (&path)[64]) { snprintf(path, sizeof(path), "/proc/self/fd/%d", fd); }

void setError(uint32_t *errorNumber, int value) {
    if (errorNumber != nullptr) {
        *errorNumber = static_cast<uint32_t>(value);
    }
}

void setReason(std::string *reason, std::string text) {
    if (reason != nullptr) {
        *reason = std::move(text);
    }
}

}  // namespace

int platformOpenModuleFile(const char *path, uint32_t *errorNumber, std::string *reason) {
    setError(errorNumber, 0);
    setReason(reason, {});
    if (path == nullptr) {
        path = "";
    }
    // Never waits: a FIFO or a device at the path is refused at once, so a
    // user who may place one there, but not a trusted module, holds no start.
    // Never through another user's link in a shared folder either.
    PathResolver resolver;
    resolver.resolve(path, PathResolver::LastLink::follow);
    const RegularFileOpen opened = platformOpenResolvedRegularFile(resolver, RegularFileAccess::read);
    if (!opened.ok()) {
        setError(errorNumber, opened.notRegularFile() ? EACCES : opened.systemError);
        setReason(reason, opened.reason());
        return -1;
    }
    char text[160];
    std::string refused;
    if ((opened.permissions & (S_IWGRP | S_IWOTH)) != 0) {
        snprintf(text, sizeof(text), "group or others may write it (mode %04o)", opened.permissions);
        refused = text;
    } else if (opened.owner != 0 && opened.owner != geteuid()) {
        snprintf(text, sizeof(text), "it is owned by uid %u, neither root nor this process's user (uid %u)",
                 static_cast<unsigned>(opened.owner), static_cast<unsigned>(geteuid()));
        refused = text;
    } else {
        // A folder on its way that another user may change lets that user
        // put another file (another module, or a link) at the name.
        const PathResolver::Fault fault = resolver.firstOpenToRenames();
        refused = fault.text();
        if (fault.found() && fault.kind != PathResolver::Fault::Kind::unjudged) {
            refused += ", so another module could be put in its place";
        }
    }
    if (refused.empty()) return opened.fd;
    close(opened.fd);
    setError(errorNumber, EACCES);
    setReason(reason, refused);
    return -1;
}

void *platformLoadLibrary(const char *path, uint32_t *errorNumber, std::string *reason) {
    // The checks are made on an open descriptor, and the loader is given that
    // same file through /proc, so the file cannot be swapped in between.
    const int fd = platformOpenModuleFile(path, errorNumber, reason);
    if (fd < 0) {
        return nullptr;
    }
    char fdPath[64];
    descriptorPath(fd, fdPath);
    std::lock_guard<std::mutex> lock(openedThroughMutex);
    errno = 0;
    void *library = dlopen(fdPath, RTLD_NOW | RTLD_LOCAL);
    int loadError = errno;
    if (library == nullptr) {
        const char *loaderText = dlerror();
        setReason(reason, loaderText != nullptr ? loaderText : "the loader refused it");
        close(fd);
        // dlopen reports through dlerror; errno is only a hint.
        setError(errorNumber, loadError != 0 ? loadError : ENOEXEC);
        return nullptr;
    }
    openedThrough()[library].push_back(fd);
    return library;
}

void *platformGetProcAddress(void *library, const char *symbol, uint32_t *errorNumber) {
    setError(errorNumber, 0);
    if (library == nullptr || symbol == nullptr) {
        setError(errorNumber, EINVAL);
        return nullptr;
    }
    dlerror();
    void *address = dlsym(library, symbol);
    if (address == nullptr) {
        setError(errorNumber, ENOENT);
        return nullptr;
    }
    return address;
}

void platformFreeLibrary(void *library) {
    if (library == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(openedThroughMutex);
    dlclose(library);
    auto entry = openedThrough().find(library);
    if (entry == openedThrough().end() || entry->second.empty()) {
        return;
    }
    // A library still mapped (other loads of it, or one the loader never
    // unloads) still answers to its names: their descriptors stay reserved.
    char fdPath[64];
    descriptorPath(entry->second.front(), fdPath);
    void *stillMapped = dlopen(fdPath, RTLD_NOW | RTLD_NOLOAD);
    if (stillMapped != nullptr) {
        dlclose(stillMapped);
        return;
    }
    for (int fd : entry->second) {
        close(fd);
    }
    openedThrough().erase(entry);
}
