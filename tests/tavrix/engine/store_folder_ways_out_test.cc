// The ways out the database stores offer for a folder or link that lets
// another user in: the safe one (a folder only the engine's user may write)
// first, and no change to the mode of a shared folder (sticky bit, as /tmp).

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tavrix/engine/store_folder_ways_out.h"

namespace {

PathResolver::Fault faultOf(PathResolver::Fault::Kind kind, unsigned mode, uid_t owner) {
    PathResolver::Fault fault;
    fault.kind = kind;
    // The folder need not exist. Its name occurs in none of the expected texts, so the advice is
    // expected to depend on the kind, mode, owner and store.
    fault.folder = "/shared";
    fault.folderMode = mode;
    fault.folderOwner = owner;
    return fault;
}

TEST(StoreFolderWaysOut, TheSafeWayFirstAndNoSharedFolderChanged) {
    using Kind = PathResolver::Fault::Kind;
    // Differs from the engine's user and, being above 0, from root too. No account with this id is
    // needed, as it is merely a number in the fault.
    const uid_t other = geteuid() + 1000;
    const struct {
        const char *name;
        // The kind decides which remedy follows the safe way: openToRenames offers the sticky bit
        // or chmod go-w, foreignOwner a chown, and linkNotFollowed a path without the link. A
        // foreignOwner fault gets the chown even with mode 01777.
        Kind kind;
        // Octal, where 01000 is the sticky bit. For openToNewNames it decides the advice: 01777
        // and 01770 say to leave the mode alone, while 0770 offers chmod go-w.
        unsigned mode;
        // Matters in a sticky folder: with root as owner, a private folder made inside it is
        // offered, but with another user as owner the file has to go outside, since a folder's
        // owner may rename or remove entries in it despite the sticky bit.
        uid_t owner;
        // Changes what the user is told to move: a fixedFile is named elsewhere, a pagedFolder
        // needs another data directory.
        DatabaseStore store;
        // The whole text, compared exactly, so a change of wording or order in the advice has to
        // be made here too. It is empty when there is no fault.
        std::string waysOut;
    } cases[] = {
        {"fixed file in a shared folder of root's, as /tmp", Kind::openToNewNames, 01777, 0, DatabaseStore::fixedFile,
         "name a file in a folder only this engine's user may write, such as one of its own made in this one "
         "(mkdir -m 0700); this folder is shared (sticky bit): leave its mode as it is"},
        {"fixed file in a shared folder of another user's", Kind::openToNewNames, 01777, other,
         DatabaseStore::fixedFile,
         "name a file in a folder only this engine's user may write, outside this one; this folder is shared "
         "(sticky bit): leave its mode as it is"},
        {"fixed file in a shared folder of its group's", Kind::openToNewNames, 01770, 0, DatabaseStore::fixedFile,
         "name a file in a folder only this engine's user may write, such as one of its own made in this one "
         "(mkdir -m 0700); this folder is shared (sticky bit): leave its mode as it is"},
        {"fixed file in a folder its group may write", Kind::openToNewNames, 0770, 0, DatabaseStore::fixedFile,
         "name a file in a folder only this engine's user may write, outside this one, or take the folder's write "
         "access from its group and others (chmod go-w)"},
        {"fixed file below a folder open to all", Kind::openToRenames, 0777, 0, DatabaseStore::fixedFile,
         "name a file in a folder only this engine's user may write, outside this one, or give the folder the "
         "sticky bit (chmod +t) or take its write access from its group and others (chmod go-w)"},
        {"fixed file below another user's folder", Kind::foreignOwner, 0755, other, DatabaseStore::fixedFile,
         "name a file in a folder only this engine's user may write, outside this one, or give the folder to root "
         "or to this engine's user (chown)"},
        {"fixed file through another user's link", Kind::linkNotFollowed, 01777, 0, DatabaseStore::fixedFile,
         "name the file by a path without the link, or replace the link with one of this engine's user"},
        {"paged database below a folder its group may write", Kind::openToRenames, 0770, 0,
         DatabaseStore::pagedFolder,
         "give the engine a data directory (\"dataDirectory\") only its user may write, outside this one, or give "
         "the folder the sticky bit (chmod +t) or take its write access from its group and others (chmod go-w)"},
        {"paged database below another user's folder", Kind::foreignOwner, 01777, other, DatabaseStore::pagedFolder,
         "give the engine a data directory (\"dataDirectory\") only its user may write, outside this one, or give "
         "the folder to root or to this engine's user (chown)"},
        {"paged database through another user's link", Kind::linkNotFollowed, 01777, 0, DatabaseStore::pagedFolder,
         "name the data directory by a path without the link, or replace the link with one of this engine's user"},
        {"no fault", Kind::none, 0700, 0, DatabaseStore::fixedFile, ""},
    };
    for (const auto &c : cases) {
        // Puts the case's name into a failure message, as several cases share the same mode and
        // owner.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(storeFolderWaysOut(faultOf(c.kind, c.mode, c.owner), c.store), c.waysOut);
    }
}

}  // namespace
