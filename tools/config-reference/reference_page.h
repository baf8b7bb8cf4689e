#pragma once

// The configuration page (docs/configuration.md) and the tables in it that
// the records' own field tables make.
//
// The page is written by hand but for its tables: each one stands between a
// start marker naming a record and an end marker,
//
//     <!-- keys: Group -->            (a record an operator or a host writes:
//     ...                              key, type, default, what it does)
//     <!-- end of table -->
//
//     <!-- fields: GroupStats -->      (a record only the engine writes: field,
//     ...                              type, what it holds)
//     <!-- end of table -->
//
// and everything between the two is made from the code but the last column
// of each row, the one-line description, which is kept by key. A regenerated
// page is therefore the page as it was with each table brought in line with
// the code: a key the code reads gets a row with an empty description (which
// the check refuses until someone writes one), and a key the code no longer
// reads loses its row. The description of a key the code marks inert starts
// with the sentence inertSentence() gives, which the tool writes; no other
// key's description may say "nothing acts on it".
//
// Two more blocks are made whole from the code:
//
//     <!-- index of records -->        (a link to every record's table)
//     <!-- end of table -->
//
//     <!-- codecs -->                  (the built-in codecs: the number a
//     <!-- end of table -->             group's "encoder" takes, the name,
//                                       the RTP payload type)

#include <string>
#include <utility>
#include <vector>

namespace ConfigReference {

// One key as the code reads it: cells of the page's row, as Markdown.
struct KeyRow {
    KeyRow() = default;
    KeyRow(std::string key, std::string type, std::string defaultText)
        : key(std::move(key)), type(std::move(type)), defaultText(std::move(defaultText)) {}

    std::string key;
    std::string type;
    std::string defaultText; // "required", a value in backticks, "—" for none
    // Nothing outside the record acts on the key (marked so, or held only
    // under keys marked so).
    bool inert = false;
    // The record writes the key back (it is not only read).
    bool written = true;
    // The record the key's object, or each element of its array, is read as;
    // empty for a plain value.
    std::string nested;
};

// One built-in codec: the number a group's "encoder" names it by.
struct CodecRow {
    int number = 0;
    std::string name;
    int rtpPayloadType = 0;
};

// The sentence an inert key's description starts with.
std::string inertSentence(const KeyRow &row);

struct RecordKeys {
    std::string name; // the record's class name, as the markers name it
    std::vector<KeyRow> rows;
};

// The anchor of a record's table, for links between tables: that of the
// heading "Record `Name`" each table starts with.
std::string anchorOf(const std::string &record);

struct PageOutcome {
    std::string text;                  // the regenerated page
    std::vector<std::string> problems; // what the page, as given, gets wrong
};

// Regenerates every table of `page` from `records` and lists, one line each,
// every difference between the page as given and the code: a key the code
// reads that the page does not give, a key the page gives that the code no
// longer reads, a row whose type or default is not the code's, a key without
// a description, a description that says wrongly whether anything acts on
// its key, a record without a table, a table of no record, an index of
// records that is not the code's, a broken marker. A record without a table
// gets one at the end of the page, under a
// heading that says it still has to be placed. No problems: the page is right.
PageOutcome regeneratePage(const std::string &page, const std::vector<RecordKeys> &records);
// The same, with the built-in codecs for the page's codec block. (Without
// them a codec block is left as it stands.)
PageOutcome regeneratePage(const std::string &page, const std::vector<RecordKeys> &records,
                           const std::vector<CodecRow> &codecs);

} // namespace ConfigReference
