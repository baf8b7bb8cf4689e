#pragma once

#include <cstdint>
#include <string>

// Loading shared libraries that extend the process (external modules).
// dlopen(RTLD_NOW | RTLD_LOCAL) of one file, symbol lookup and unloading.

// Opens the file of a module, code that will run in this process, for a
// loader, through platformOpenRegularFile: what its name leads to is looked
// at first, so a FIFO or a device is refused unopened and cannot hold the
// caller; a regular file is opened without waiting, through no link another
// user made in a shared folder, and judged on its descriptor. Refused when it
// is not a regular file, when group or others may write it, when it is owned
// by neither root nor the effective user, or when a folder on its way (the one
// that holds it, one that holds a link followed to it, or any folder above
// those) may be changed by another user: one that group or others may write
// without the sticky bit, or one owned by neither root nor the effective
// user. Code loaded into the daemon must be no easier to change than the
// daemon. Returns the descriptor (close-on-exec; the caller owns it), or -1
// with *errorNumber (ENOENT, EACCES for a file refused for what it is or for
// who may change it, or the open's own) and *reason: the opener's ("no such
// file", "it is a FIFO (named pipe), not a regular file", "the link '<link>'
// is owned by uid N, ...", ...), "group or others may write it (mode
// 0775)", "it is owned by uid 1001, neither root nor this process's user
// (uid 1000)", "the folder '/opt/m' (mode 0775) may be written by other
// users and has no sticky bit, so another module could be put in its place"
// or "the folder '/opt/m' is owned by uid 1001, neither root nor this
// process's user (uid 0), so another module could be put in its place".
// errorNumber and reason may be null.
int platformOpenModuleFile(const char *path, uint32_t *errorNumber, std::string *reason);

// Loads the library at path (relative paths are taken from the current
// directory; there is no search path), opened and judged by
// platformOpenModuleFile before any of its code runs: it never waits for
// what the path names. Returns the handle, or null with *errorNumber set
// (as platformOpenModuleFile's, or ENOEXEC for a file the loader rejects)
// and *reason (platformOpenModuleFile's, or the loader's own text).
// errorNumber and reason may be null. The file's descriptor stays open
// (close-on-exec) until the library is unloaded, so two different libraries
// loaded at once never stand for each other.
void *platformLoadLibrary(const char *path, uint32_t *errorNumber, std::string *reason = nullptr);
// The address of symbol, or null with *errorNumber set (ENOENT when the
// library does not define it). errorNumber may be null.
void *platformGetProcAddress(void *library, const char *symbol, uint32_t *errorNumber);
// Unloads, closing the descriptors once the library is no longer mapped;
// null is ignored.
void platformFreeLibrary(void *library);
