#pragma once

// The check of the inert marks against the sources, as far as a textual
// look can see.
//
// The members bound to keys are found in src/config, in the calls that name
// a key and a member ("field(\"key\", &Record::member)", and any helper
// called the same way) inside each record's table or naming the record.
// Every other source under src/ is then read for uses of those members:
// ".member", "->member" and "Record::member", outside comments and string
// literals, not followed by "(" (a call of a function of that name). A use
// followed by a plain "=" writes the member and is not a read.
//
// Which record a use is of is told, where it can be, by the name before it:
// in "policy.audio.aec.enabled" the use of "enabled" follows "aec", which
// only EnginePolicyAudio binds, holding an Aec; so it is Aec's. A use after
// any other name (a local variable, a call) counts for every record that
// binds a member of that name and whose class the source can see (its
// header is among those the source includes, directly or not).
//
// A member marked inert (or held only under inert keys) fails the check when
// a read of it can only be its record's; a member not marked inert fails it
// when no use of its name could be its record's. Both have stated exceptions
// (a read the check sees that is none, a key that acts without being named
// outside src/config), each of which fails the check once it is no longer
// needed.
//
// Blind spots: a use inside src/config (a comparison, a record reading
// another), a use through a copy whose name binds several records, a use
// through a pointer to member taken in src/config, a macro that builds the
// name, and a key whose entry names its member in no call with the key.

#include <cstddef>
#include <string>
#include <vector>

#include "reference_page.h"

namespace ConfigReference {

struct SourceFile {
    std::string path; // as it is named in a problem
    std::string text;
};

// A key the check is told about, with the reason it holds; "*" for every
// key of the record.
struct MarkException {
    std::string record;
    std::string key;
    std::string reason;
};

struct MarkExceptions {
    // Inert, although the check sees a read of it.
    std::vector<MarkException> readButInert;
    // Acting, although nothing outside src/config names its member.
    std::vector<MarkException> actsUnnamed;
};

// How much text a check walked, every pass counted: it grows with the
// sources, not with their square.
struct ScanStats {
    std::size_t charactersRead = 0;
};

// The problems, one line each; none when the marks and the sources agree.
// `sources` are every .cc and .h of the tree, each named as under src/
// ("src/config/tls.cc"), which is how includes name them.
std::vector<std::string> checkInertMarks(const std::vector<RecordKeys> &records, const std::vector<SourceFile> &sources,
                                         const MarkExceptions &exceptions, ScanStats *stats = nullptr);

// The same over the source tree `sourceDir` (src/). A folder that cannot be
// read is a problem too.
std::vector<std::string> checkInertMarks(const std::vector<RecordKeys> &records, const std::string &sourceDir,
                                         const MarkExceptions &exceptions);

// The exceptions of this code base.
MarkExceptions projectMarkExceptions();

} // namespace ConfigReference
