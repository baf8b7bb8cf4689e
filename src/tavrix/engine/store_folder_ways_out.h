#pragma once

// The ways out the engine's database stores offer when a folder or link on
// their path lets another user in (PathResolver::Fault), for the end of the
// refusal's line. The safe way comes first and needs nothing changed but the
// engine's own setting: a folder only the engine's user may write. Changing
// the folder in the way (its mode, its owner, the link) comes after it, and
// never for a shared folder (one with the sticky bit that others may write,
// such as /tmp), whose mode every user of the machine relies on.

#include <string>

#include "platform/path_resolver.h"

enum class DatabaseStore {
    // The file named by "fixedFileName" (database type 2).
    fixedFile,
    // The paged database's folder, made in the data directory (type 1).
    pagedFolder,
};

// The ways out of `fault` for `store`, as "name a file in a folder only this
// engine's user may write, …"; empty for no fault.
std::string storeFolderWaysOut(const PathResolver::Fault &fault, DatabaseStore store);
