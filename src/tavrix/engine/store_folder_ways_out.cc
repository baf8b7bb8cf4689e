/*
 * Picks the advice that ends a refusal, by the kind of fault and worded for the store concerned.
 * Two phrases are built first and shared by the cases: one names another folder, the other also
 * demands that it lie outside the faulty one. Apart from its arguments, the result depends only on
 * the effective user.
 */
#include "tavrix/engine/store_folder_ways_out.h"

#include <sys/stat.h>
#include <unistd.h>

std::string storeFolderWaysOut(const PathResolver::Fault &fault, DatabaseStore store) {
    const bool file = store == DatabaseStore::fixedFile;
    const std::string elsewhere = file ? "name a file in a folder only this engine's user may write"
                                       : "give the engine a data directory (\"dataDirectory\") only its user may write";
    // For faults that a new folder below this one would not cure, since its path would still lead
    // through this one.
    const std::string outside = elsewhere + ", outside this one";
    switch (fault.kind) {
        case PathResolver::Fault::Kind::linkNotFollowed:
            return std::string(file ? "name the file" : "name the data directory") +
                   " by a path without the link, or replace the link with one of this engine's user";
        case PathResolver::Fault::Kind::openToNewNames: {
            // Mode 0777 gets the chmod advice; mode 1777 goes on to the shared-folder text, which
            // leaves the mode alone.
            if ((fault.folderMode & S_ISVTX) == 0) {
                return outside + ", or take the folder's write access from its group and others (chmod go-w)";
            }
            // A private folder below a shared one is judged safe, where the
            // shared one's owner is root or this user (else that owner is
            // the next fault).
            const bool trustedOwner = fault.folderOwner == 0 || fault.folderOwner == geteuid();
            return (trustedOwner ? elsewhere + ", such as one of its own made in this one (mkdir -m 0700)" : outside) +
                   "; this folder is shared (sticky bit): leave its mode as it is";
        }
        case PathResolver::Fault::Kind::openToRenames:
            return outside + ", or give the folder the sticky bit (chmod +t) or take its write access from its group "
                             "and others (chmod go-w)";
        case PathResolver::Fault::Kind::foreignOwner:
            return outside + ", or give the folder to root or to this engine's user (chown)";
        // Nothing to advise: the result is empty.
        case PathResolver::Fault::Kind::unjudged:
        case PathResolver::Fault::Kind::none:
            break;
    }
    return {};
}
