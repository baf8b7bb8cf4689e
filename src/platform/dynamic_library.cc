#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void setError(uint32_t *errorNumber, int value) {
    if (errorNumber != nullptr) {
        *errorNumber = static_cast<uint32_t>(value);
    }
}

bool trustworthy(const struct stat &info) {
    if (!S_ISREG(info.st_mode)) {
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    return info.st_uid == 0 || info.st_uid == geteuid();
}

}  // namespace

void *platformLoadLibrary(const char *path, uint32_t *errorNumber) {
    setError(errorNumber, 0);
    if (path == nullptr || path[0] == '\0') {
        setError(errorNumber, ENOENT);
        return nullptr;
    }
    // The checks are made on an open descriptor, and the loader is given that
    // same file through /proc, so the file cannot be swapped in between.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setError(errorNumber, errno);
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        setError(errorNumber, errno);
        close(fd);
        return nullptr;
    }
    if (!trustworthy(info)) {
        setError(errorNumber, EACCES);
        close(fd);
        return nullptr;
    }
    char fdPath[64];
    snprintf(fdPath, sizeof(fdPath), "/proc/self/fd/%d", fd);
    errno = 0;
    void *library = dlopen(fdPath, RTLD_NOW | RTLD_LOCAL);
    int loadError = errno;
    close(fd);
    if (library == nullptr) {
        // dlopen reports through dlerror; errno is only a hint.
        setError(errorNumber, loadError != 0 ? loadError : ENOEXEC);
        return nullptr;
    }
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
    if (library != nullptr) {
        dlclose(library);
    }
}
