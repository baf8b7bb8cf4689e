#pragma once

#include <cstdint>

// Loading shared libraries that extend the process (external modules).
// dlopen(RTLD_NOW | RTLD_LOCAL) of one file, symbol lookup and unloading.

// Loads the library at path (relative paths are taken from the current
// directory; there is no search path). Refused with EACCES, before any of its
// code runs, when the file is not a regular file, is writable by group or
// others, or is owned by neither root nor the effective user: code loaded
// into the daemon must be no easier to change than the daemon. Returns the
// handle, or null with *errorNumber set (ENOENT, EACCES, ENOEXEC for a file
// the loader rejects, ...). errorNumber may be null. The file's descriptor
// stays open (close-on-exec) until the library is unloaded, so two different
// libraries loaded at once never stand for each other.
void *platformLoadLibrary(const char *path, uint32_t *errorNumber);
// The address of symbol, or null with *errorNumber set (ENOENT when the
// library does not define it). errorNumber may be null.
void *platformGetProcAddress(void *library, const char *symbol, uint32_t *errorNumber);
// Unloads, closing the descriptors once the library is no longer mapped;
// null is ignored.
void platformFreeLibrary(void *library);
