#pragma once

#include <string>
#include <vector>

#include "reference_page.h"

namespace ConfigReference {

// Every record that src/config defines a field table for, each key as its
// table gives it (in reading order): the JSON type, nested records linked by
// anchorOf, and the default, which is what the member holds when the key is
// absent from the object read (the reset value, or the table's fallback).
// A key whose entry tells no type, and a nested record with no table, each
// add a line to `problems`.
// Each key's row also says whether it is inert (marked so, or held only under
// keys marked so), and each record's reader is probed, one document per key:
// a key its table lists that the reader does not take, and a key the reader
// looks up that its table does not list, each add a line to `problems`.
std::vector<RecordKeys> describeRecords(std::vector<std::string> &problems);

// Every example of `page` read as the code reads it: a JSON block (```json)
// after a line "<!-- example: Record -->" is read by Record's reader under an
// audit ("<!-- example: Record, each of list: Other -->" reads each element
// of the document's "list" as Other too, as a loader beside Record's reader
// does); a block that is refused, or holds a key no reader takes or a value
// of a type its reader refuses, adds a line.
std::vector<std::string> checkExamples(const std::string &page);

// The engine's built-in codecs, in their table's order.
std::vector<CodecRow> describeCodecs();

} // namespace ConfigReference
