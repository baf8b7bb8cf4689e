/*
 * Rewrites the generated blocks of a Markdown page from the code's records and lists where the
 * page differed. The page is split into lines; regenerate copies ordinary lines through and
 * replaces each block from its start marker to its end marker. In a record's table only the
 * descriptions are written by hand: they are read from the old rows, kept by key, and put into the
 * new table, while the other cells come from the code. Text and problems are gathered in one pass,
 * so a caller can check the page or write it. Records that have no table are appended at the end.
 */
#include "reference_page.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <map>
#include <set>
#include <utility>

namespace ConfigReference {

namespace {

// The markers are both written and recognised from these strings, so changing one makes the blocks
// already on a page unknown to the tool.
const char *const kKeysStart = "<!-- keys: ";
const char *const kFieldsStart = "<!-- fields: ";
const char *const kMarkerClose = " -->";
const char *const kEnd = "<!-- end of table -->";
const char *const kIndexMarker = "<!-- index of records -->";
const char *const kCodecsMarker = "<!-- codecs -->";
// What marks a description as saying the key does nothing.
const char *const kInertWords = "nothing acts on it";

// Keys and Fields are tables of one record, the first with a column for defaults; Index and Codecs
// are blocks with no text of the page's own to keep.
enum class Kind { Keys, Fields, Index, Codecs };

// The cells as the page spells them, with "\|" still escaped; only the key loses its backquotes.
// Comparisons must therefore escape the code's side first.
struct PageRow {
    std::string key;
    std::string type;
    std::string defaultText;
    std::string description;
};

// compare() clamps the length to the text, so a line shorter than the prefix just compares
// unequal.
bool startsWith(const std::string &text, const char *prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The casts matter: isspace is undefined for a negative char, which a byte of UTF-8 text can be.
// Text that is all space gives "".
std::string trim(const std::string &text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give "a" and "b". As regenerate
// ends each line with a newline, a page without the last one comes out different.
std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        if (newline == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, newline - start));
        start = newline + 1;
    }
    return lines;
}

// The record a start marker names, or "" when the line is no start marker.
// The blocks made whole from the code are named by their marker.
std::string markerRecord(const std::string &line, Kind &kind) {
    // These two return the marker itself as the name, which is not empty, so regenerate takes the
    // line as the start of a block.
    if (line == kIndexMarker) {
        kind = Kind::Index;
        return kIndexMarker;
    }
    if (line == kCodecsMarker) {
        kind = Kind::Codecs;
        return kCodecsMarker;
    }
    const char *prefix = nullptr;
    if (startsWith(line, kKeysStart)) {
        prefix = kKeysStart;
        kind = Kind::Keys;
    } else if (startsWith(line, kFieldsStart)) {
        prefix = kFieldsStart;
        kind = Kind::Fields;
    } else {
        return "";
    }
    const std::size_t begin = std::char_traits<char>::length(prefix);
    const std::size_t close = line.rfind(kMarkerClose);
    // The marker must end the line, and " -->" is 4 characters. In "<!-- keys: Abc -->" the name
    // begins at 11 and the close is at 14, and 14 + 4 is the line's 18. A close at or before the
    // beginning means there is no name, and would make the length below wrap round. `kind` may
    // already be set when "" is returned, so it counts only with a name.
    if (close == std::string::npos || close <= begin || close + 4 != line.size()) {
        return "";
    }
    return trim(line.substr(begin, close - begin));
}

// A table row's cells; a "|" escaped with a backslash stays in its cell.
std::vector<std::string> splitCells(const std::string &line) {
    std::vector<std::string> cells;
    std::string cell;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // The backslash is kept in the cell, so that a cell has the same form as escapeCell gives
        // and can be written back unchanged.
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
            cell += "\\|";
            ++i;
        } else if (line[i] == '|') {
            cells.push_back(trim(cell));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    cells.push_back(trim(cell));
    // "| a | b |" splits into "", "a", "b", "".
    if (!cells.empty() && cells.front().empty()) cells.erase(cells.begin());
    // Only one empty cell goes from each end, the one outside the outer bars. A row "| `a` | t |
    // |" still has three cells, the last an empty description.
    if (!cells.empty() && cells.back().empty()) cells.pop_back();
    return cells;
}

// The size test keeps a lone backquote, which is both front and back, as it is.
std::string unquoteKey(const std::string &cell) {
    if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') {
        return cell.substr(1, cell.size() - 2);
    }
    return cell;
}

// The rows of a table as the page has them: lines that start "| `".
std::vector<PageRow> readRows(const std::vector<std::string> &lines, std::size_t first, std::size_t last, Kind kind) {
    std::vector<PageRow> rows;
    for (std::size_t i = first; i < last; ++i) {
        // This also passes over the heading, the column titles and the dashes, none of which
        // starts with a backquoted cell.
        if (!startsWith(lines[i], "| `")) continue;
        const std::vector<std::string> cells = splitCells(lines[i]);
        PageRow row;
        row.key = cells.empty() ? "" : unquoteKey(cells[0]);
        // The description is the fourth cell of a keys table and the third of a fields table. A
        // row with fewer cells leaves the rest empty, and compareTable then reports them.
        const std::size_t described = kind == Kind::Keys ? 4 : 3;
        if (cells.size() > 1) row.type = cells[1];
        if (kind == Kind::Keys && cells.size() > 2) row.defaultText = cells[2];
        if (cells.size() >= described) row.description = cells[described - 1];
        rows.push_back(std::move(row));
    }
    return rows;
}

// A bar that already has a backslash is not escaped again, and a newline becomes a space because a
// table row must stay on one line: "a|b" gives "a\|b".
std::string escapeCell(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '|' && (i == 0 || text[i - 1] != '\\')) out += '\\';
        if (text[i] == '\n') {
            out += ' ';
            continue;
        }
        out += text[i];
    }
    return out;
}

// A description without the inert sentence (either form) it may start with.
std::string withoutInertSentence(const std::string &description) {
    // Both forms are tried, not just the one the key has now, so that a key which has since become
    // written, or stopped being so, does not keep its old sentence.
    for (const bool written : {true, false}) {
        KeyRow row;
        row.written = written;
        const std::string sentence = inertSentence(row);
        if (description.compare(0, sentence.size(), sentence) == 0) {
            return trim(description.substr(sentence.size()));
        }
    }
    return description;
}

// The description as the code's mark wants it: an inert key's starts with
// the sentence, no other key's does.
std::string markedDescription(const KeyRow &row, const std::string &description) {
    // Taking the old sentence off first keeps it from piling up when the page is regenerated
    // again, and removes it from a key that is no longer inert.
    const std::string rest = withoutInertSentence(description);
    if (!row.inert) {
        return rest;
    }
    return rest.empty() ? inertSentence(row) : inertSentence(row) + " " + rest;
}

// Writes the table in the exact form readRows takes apart. Rows follow the record's order, and a
// key with no entry in `descriptions` gets an empty cell, or just the sentence if it is inert.
std::string renderTable(const RecordKeys &record, Kind kind, const std::map<std::string, std::string> &descriptions) {
    std::string text;
    text += (kind == Kind::Keys ? kKeysStart : kFieldsStart) + record.name + kMarkerClose + "\n";
    // A heading, so that links to the table are links to a heading.
    text += "###### Record `" + record.name + "`\n\n";
    if (kind == Kind::Keys) {
        text += "| Key | Type | Default | What it does |\n| --- | --- | --- | --- |\n";
    } else {
        text += "| Field | Type | What it holds |\n| --- | --- | --- |\n";
    }
    for (const KeyRow &row : record.rows) {
        const auto described = descriptions.find(row.key);
        const std::string description =
            markedDescription(row, described == descriptions.end() ? "" : described->second);
        text += "| `" + row.key + "` | " + escapeCell(row.type) + " | ";
        if (kind == Kind::Keys) text += escapeCell(row.defaultText) + " | ";
        // Not passed through escapeCell: a description comes from a page cell, where splitCells
        // left the escapes in place.
        text += description + " |\n";
    }
    text += "\n";
    text += kEnd;
    text += "\n";
    return text;
}

std::string keyList(const std::vector<std::string> &keys) {
    std::string text;
    for (const std::string &key : keys) {
        if (!text.empty()) text += ", ";
        text += "`" + key + "`";
    }
    return text;
}

// The differences between one table as the page has it and the record.
void compareTable(const RecordKeys &record, Kind kind, const std::vector<PageRow> &pageRows,
                  std::vector<std::string> &problems) {
    const std::string &name = record.name;
    // The first of two rows with the same key is the one compared, which is also the one whose
    // description regenerate keeps. The pointers are into pageRows.
    std::map<std::string, const PageRow *> onPage;
    std::vector<std::string> pageOrder;
    for (const PageRow &row : pageRows) {
        if (!onPage.emplace(row.key, &row).second) {
            problems.push_back(name + ": the page gives `" + row.key + "` twice");
        } else {
            pageOrder.push_back(row.key);
        }
    }
    std::set<std::string> inCode;
    std::vector<std::string> codeOrder;
    for (const KeyRow &row : record.rows) {
        inCode.insert(row.key);
        const auto found = onPage.find(row.key);
        if (found == onPage.end()) {
            problems.push_back(name + ": `" + row.key + "` is read by the code but not on the page");
            continue;
        }
        // Keys missing from the page never get here, so they are reported once as missing and do
        // not also upset the comparison of order.
        codeOrder.push_back(row.key);
        const PageRow &given = *found->second;
        if (given.type != escapeCell(row.type)) {
            problems.push_back(name + ": `" + row.key + "`: the page gives the type \"" + given.type +
                               "\", the code reads " + row.type);
        }
        if (kind == Kind::Keys && given.defaultText != escapeCell(row.defaultText)) {
            problems.push_back(name + ": `" + row.key + "`: the page gives the default \"" + given.defaultText +
                               "\", the code's is " + row.defaultText);
        }
        // One chain, so a row gets at most one finding about its description; an inert key with an
        // empty one is reported only as undescribed.
        if (given.description.empty()) {
            problems.push_back(name + ": `" + row.key + "` has no description");
        } else if (row.inert && given.description.compare(0, inertSentence(row).size(), inertSentence(row)) != 0) {
            problems.push_back(name + ": `" + row.key + "`: nothing acts on it, but the page does not say so (its "
                                      "description starts \"" + inertSentence(row) + "\")");
        } else if (!row.inert && given.description.find(kInertWords) != std::string::npos) {
            problems.push_back(name + ": `" + row.key + "`: the page says " + kInertWords +
                               ", but the code does not mark it inert");
        }
    }
    std::vector<std::string> keptOrder;
    for (const std::string &key : pageOrder) {
        if (inCode.count(key) == 0) {
            problems.push_back(name + ": the page gives `" + key + "`, which the code no longer reads");
        } else {
            keptOrder.push_back(key);
        }
    }
    // Both lists now hold just the keys found on both sides, so only their order can differ. With
    // a, b, c in the code and c, a, d on the page, the lists are c, a and a, c, and the order is
    // reported.
    if (keptOrder != codeOrder) {
        problems.push_back(name + ": the rows are not in the order the code reads the keys");
    }
}

// Sorts a copy of the names, leaving the records in their own order, and puts all the links on one
// line.
std::string renderIndex(const std::vector<RecordKeys> &records) {
    std::vector<std::string> names;
    for (const RecordKeys &record : records) names.push_back(record.name);
    std::sort(names.begin(), names.end());
    std::string text = std::string(kIndexMarker) + "\n";
    std::string line;
    for (const std::string &name : names) {
        if (!line.empty()) line += ", ";
        line += "[`" + name + "`](#" + anchorOf(name) + ")";
    }
    text += line + "\n" + kEnd + "\n";
    return text;
}

// regenerateBlock compares this text character for character, so the blank line before the end
// marker is part of the layout.
std::string renderCodecs(const std::vector<CodecRow> &codecs) {
    std::string text = std::string(kCodecsMarker) + "\n";
    text += "| \"encoder\" | Codec | RTP payload type |\n| --- | --- | --- |\n";
    for (const CodecRow &codec : codecs) {
        text += "| " + std::to_string(codec.number) + " | `" + codec.name + "` | " +
                std::to_string(codec.rtpPayloadType) + " |\n";
    }
    text += "\n";
    text += kEnd;
    text += "\n";
    return text;
}

// A block made whole from the code: named as a problem when the page's
// differs, and written as the code gives it.
void regenerateBlock(const std::string &rendered, const std::vector<std::string> &lines, std::size_t first,
                     std::size_t end, const char *what, PageOutcome &outcome) {
    // Both `first` and `end` are included, so `end` must be the index of a real line; regenerate
    // makes sure of that before calling.
    std::string given;
    for (std::size_t kept = first; kept <= end; ++kept) given += lines[kept] + "\n";
    if (given != rendered) {
        outcome.problems.push_back(std::string("the ") + what + " is not the code's");
    }
    outcome.text += rendered;
}

// Declared here for the two public functions, and defined in the second unnamed namespace below,
// which is the same namespace within one source file.
PageOutcome regenerate(const std::string &page, const std::vector<RecordKeys> &records,
                       const std::vector<CodecRow> *codecs);

} // namespace

// The exact words are also how an old sentence is found and removed, and both forms must contain
// kInertWords. A change of wording would leave the old sentences in the descriptions already on a
// page.
std::string inertSentence(const KeyRow &row) {
    return row.written ? "Read and written back; nothing acts on it." : "Read; nothing acts on it.";
}

// With no codecs given, a codec block on the page is copied as it stands and not checked.
PageOutcome regeneratePage(const std::string &page, const std::vector<RecordKeys> &records) {
    return regenerate(page, records, nullptr);
}

PageOutcome regeneratePage(const std::string &page, const std::vector<RecordKeys> &records,
                           const std::vector<CodecRow> &codecs) {
    return regenerate(page, records, &codecs);
}

// Must give what the heading in renderTable is linked by: the heading "Record `NsmSettings`" is
// reached as "record-nsmsettings".
std::string anchorOf(const std::string &record) {
    std::string anchor = "record-";
    for (char c : record) anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return anchor;
}

namespace {

PageOutcome regenerate(const std::string &page, const std::vector<RecordKeys> &records,
                       const std::vector<CodecRow> *codecs) {
    PageOutcome outcome;
    std::map<std::string, const RecordKeys *> byName;
    for (const RecordKeys &record : records) byName.emplace(record.name, &record);

    const std::vector<std::string> lines = splitLines(page);
    std::set<std::string> placed;
    std::string &text = outcome.text;
    std::size_t i = 0;
    while (i < lines.size()) {
        Kind kind = Kind::Keys;
        const std::string name = markerRecord(lines[i], kind);
        if (name.empty()) {
            // A complete block is consumed together with its end marker further down, so one met
            // here closes nothing. It is reported and copied.
            if (startsWith(lines[i], kEnd)) {
                outcome.problems.push_back("line " + std::to_string(i + 1) + ": an end marker with no table begun");
            }
            text += lines[i] + "\n";
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        Kind next = Kind::Keys;
        while (end < lines.size() && lines[end] != kEnd && markerRecord(lines[end], next).empty()) ++end;
        // Only the start line is copied before going on, so the lines after it, and the next
        // table, are still handled in the usual way. The record does not count as placed, and if
        // the code has it, a fresh table is also added at the end.
        if (end == lines.size() || lines[end] != kEnd) {
            outcome.problems.push_back("line " + std::to_string(i + 1) + ": the table of " + name +
                                       " has no end marker \"" + kEnd + "\" before the next table");
            text += lines[i] + "\n";
            ++i;
            continue;
        }
        if (kind == Kind::Index) {
            regenerateBlock(renderIndex(records), lines, i, end, "index of records", outcome);
            i = end + 1;
            continue;
        }
        if (kind == Kind::Codecs) {
            if (codecs != nullptr) {
                regenerateBlock(renderCodecs(*codecs), lines, i, end, "table of built-in codecs", outcome);
            } else {
                for (std::size_t kept = i; kept <= end; ++kept) text += lines[kept] + "\n";
            }
            i = end + 1;
            continue;
        }
        const std::vector<PageRow> rows = readRows(lines, i + 1, end, kind);
        const auto record = byName.find(name);
        // The table is kept as it is, since its descriptions exist nowhere else and may belong to
        // a record that was renamed.
        if (record == byName.end()) {
            std::vector<std::string> keys;
            for (const PageRow &row : rows) keys.push_back(row.key);
            outcome.problems.push_back("the page has a table for " + name + ", a record the code does not have" +
                                       (keys.empty() ? std::string() : "; no record reads its keys " + keyList(keys)));
            for (std::size_t kept = i; kept <= end; ++kept) text += lines[kept] + "\n";
        } else if (!placed.insert(name).second) {
            outcome.problems.push_back("the page has two tables for " + name + ": the second is left as it is");
            for (std::size_t kept = i; kept <= end; ++kept) text += lines[kept] + "\n";
        } else {
            compareTable(*record->second, kind, rows, outcome.problems);
            // emplace keeps the first description of a repeated key. One whose key the code no
            // longer has is collected but never written, so that row drops out of the new table.
            std::map<std::string, std::string> descriptions;
            for (const PageRow &row : rows) descriptions.emplace(row.key, row.description);
            text += renderTable(*record->second, kind, descriptions);
        }
        i = end + 1;
    }

    // The section's heading is written once, before the first record that needs it. On a later run
    // over this text the tables below it are found by their markers like any others and are not
    // added again.
    bool headed = false;
    for (const RecordKeys &record : records) {
        if (placed.count(record.name) != 0) continue;
        std::vector<std::string> keys;
        for (const KeyRow &row : record.rows) keys.push_back(row.key);
        outcome.problems.push_back(record.name + ": no table on the page" +
                                   (keys.empty() ? std::string() : "; the code reads " + keyList(keys)));
        if (!headed) {
            text += "\n## Records not yet placed\n\nMove each table below into its section, as a record an operator "
                    "or a host writes (keys) or one only the engine writes (fields), and describe each key.\n\n";
            headed = true;
        }
        // No descriptions are passed, so the next run reports each key that is not inert as having
        // none until someone writes it.
        text += renderTable(record, Kind::Keys, {}) + "\n";
    }
    // Catches what the comparisons above cannot name, such as a blank line too many inside a
    // table. It is left out when there are other problems, since those may already explain the
    // difference.
    if (outcome.problems.empty() && text != page) {
        outcome.problems.push_back("the tables are not laid out as the tool writes them");
    }
    return outcome;
}

} // namespace

} // namespace ConfigReference
