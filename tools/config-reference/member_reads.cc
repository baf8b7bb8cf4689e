/*
 * Compares the inert mark of each bound key with how the sources use the member behind it, and
 * returns the mismatches as one-line strings. Source text is first blanked of comments and
 * literals; bindings are then taken from the .cc files directly in src/config, and the code
 * outside that folder is scanned for uses of the bound members. Bindings and uses hold pointers
 * into the caller's records and sources, so both inputs must outlive a run. The overload that
 * takes a folder loads the tree from disk and hands it to the in-memory overload.
 */
#include "member_reads.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

namespace ConfigReference {

namespace {

// The cast is needed because std::isalnum is undefined for a negative char, which a non-ASCII byte
// can be.
bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool endsWith(const std::string &text, const char *suffix) {
    const std::size_t length = std::strlen(suffix);
    // The size test has to come first: for a text shorter than the suffix the subtraction would
    // wrap around.
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// `text` with every comment blanked and, unless `keepStrings`, every string
// and character literal too; newlines stay, so lines keep their numbers.
std::string blanked(const std::string &text, bool keepStrings, ScanStats &stats) {
    // The output is a copy overwritten in place, so an offset in it is the same offset in `text`.
    // Literals are stepped over whole even when they are kept, so the slashes in "a//b" do not
    // start a comment.
    std::string out = text;
    stats.charactersRead += text.size();
    std::size_t i = 0;
    auto blank = [&out](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to && k < out.size(); ++k) {
            if (out[k] != '\n') out[k] = ' ';
        }
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            const std::size_t end = text.find('\n', i);
            const std::size_t stop = end == std::string::npos ? text.size() : end;
            blank(i, stop);
            i = stop;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const std::size_t end = text.find("*/", i + 2);
            const std::size_t stop = end == std::string::npos ? text.size() : end + 2;
            blank(i, stop);
            i = stop;
        } else if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
                   (i == 0 || !isIdentifierChar(text[i - 1]))) {
            // A raw string: R"delimiter( ... )delimiter"
            const std::size_t open = text.find('(', i + 2);
            if (open == std::string::npos) break;
            // The closing mark is built from the delimiter: for R"re(x)re" the two characters
            // between the quote and the parenthesis give `)re"`. Quotes and backslashes inside the
            // literal therefore have no effect on where it ends.
            const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            const std::size_t end = text.find(close, open);
            const std::size_t stop = end == std::string::npos ? text.size() : end + close.size();
            if (!keepStrings) blank(i, stop);
            i = stop;
        } else if (c == '"' || (c == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
            // A quote after a hexadecimal digit is a digit separator.
            std::size_t k = i + 1;
            // A backslash takes the next character with it, so an escaped quote does not close the
            // literal. That step of two can pass the end of the text, hence the clamp on `stop`
            // below. An unclosed literal ends at the newline, which `blank` leaves in place.
            while (k < text.size() && text[k] != c && text[k] != '\n') {
                k += text[k] == '\\' ? 2 : 1;
            }
            const std::size_t stop = std::min(text.size(), k + 1);
            if (!keepStrings) blank(i, stop);
            i = stop;
        } else {
            ++i;
        }
    }
    return out;
}

// A source as the check reads it: without comments, with and without its
// string literals.
struct Source {
    const SourceFile *file;
    // Keys and include paths are themselves string literals, so the patterns for them run on this
    // version. The search for member uses runs on `code`, where a name inside a message cannot be
    // mistaken for a use.
    std::string withStrings;
    std::string code;
};

// The line of each position asked for, positions asked in increasing order:
// the text is walked once, however many are asked.
class LineCounter {
public:
    LineCounter(const std::string &text, ScanStats &stats) : text_(text), stats_(stats) {}

    std::size_t lineAt(std::size_t position) {
        for (; counted_ < position && counted_ < text_.size(); ++counted_) {
            if (text_[counted_] == '\n') ++line_;
        }
        // Only the advance past the furthest position is charged, so asking again for the same
        // place adds nothing to the statistics.
        stats_.charactersRead += position > reached_ ? position - reached_ : 0;
        reached_ = std::max(reached_, position);
        return line_;
    }

private:
    // Held by reference: the text and the statistics must outlive the counter.
    const std::string &text_;
    ScanStats &stats_;
    std::size_t counted_ = 0;
    std::size_t reached_ = 0;
    std::size_t line_ = 1;
};

struct Binding {
    std::string record;
    std::string key;
    std::string member;
    // Points into the rows of the caller's records and is set for each binding that findBindings
    // makes; later steps read the inert mark and the nested record through it without a null test.
    const KeyRow *row = nullptr;
};

// The member each key of each record is bound to, where a call names both.
std::vector<Binding> findBindings(const std::vector<RecordKeys> &records, const std::vector<const Source *> &tables,
                                  ScanStats &stats) {
    std::map<std::string, const RecordKeys *> byName;
    // emplace keeps the first entry, so of two records with one name the earlier one is used.
    for (const RecordKeys &record : records) byName.emplace(record.name, &record);
    // Group 1 is filled by the macro form and group 2 by the function form, which must be followed
    // by its opening brace, so a mere declaration or call does not start a table.
    static const std::regex kTableStart(
        R"re(TAVRIX_RECORD_TABLE\(\s*(\w+)\s*\)|recordTable<\s*(\w+)\s*>\s*\(\s*\)\s*\{)re");
    // Captures key, owner and member: `field("port", &C::bindPort` gives "port", "C" and
    // "bindPort". The name of the called function is not captured, so a helper called the same way
    // is matched too.
    static const std::regex kCall(R"re(\w+\s*(?:<[\w\s,:]*>)?\s*\(\s*"(\w+)"\s*,\s*&\s*(\w+)\s*::\s*(\w+))re");
    std::vector<Binding> bindings;
    std::set<std::pair<std::string, std::string>> seen;
    for (const Source *source : tables) {
        const std::string &text = source->withStrings;
        stats.charactersRead += 2 * text.size();
        std::vector<std::pair<std::size_t, std::string>> starts;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), kTableStart); it != std::sregex_iterator(); ++it) {
            starts.emplace_back(static_cast<std::size_t>(it->position(0)), (*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
        }
        for (auto it = std::sregex_iterator(text.begin(), text.end(), kCall); it != std::sregex_iterator(); ++it) {
            const std::string key = (*it)[1].str();
            const std::string owner = (*it)[2].str();
            std::string record;
            if (byName.count(owner) != 0) {
                record = owner;
            } else {
                // An alias ("using C = Group;"): the record whose table it is in.
                const auto position = static_cast<std::size_t>(it->position(0));
                // The starts are in text order, so the last one assigned is the nearest before the
                // call. With tables at offsets 100 and 500, a call at 620 belongs to the second
                // and one at 300 to the first. Before the first start the name stays empty.
                for (const auto &start : starts) {
                    if (start.first <= position) record = start.second;
                }
            }
            const auto found = byName.find(record);
            if (found == byName.end()) continue;
            for (const KeyRow &row : found->second->rows) {
                // The key is compared first, so a pair enters `seen` only when the record really
                // lists that key. The first call naming a pair decides its member; later ones are
                // ignored.
                if (row.key == key && seen.emplace(record, key).second) {
                    bindings.push_back(Binding{record, key, (*it)[3].str(), &row});
                }
            }
        }
    }
    return bindings;
}

// Which sources each source reads through its includes ("#include \"a/b.h\""
// names src/a/b.h), itself among them.
class IncludeGraph {
public:
    IncludeGraph(const std::vector<Source> &sources, ScanStats &stats) {
        static const std::regex kInclude(R"re(#\s*include\s*"([^"]+)")re");
        for (const Source &source : sources) {
            const std::string &text = source.withStrings;
            stats.charactersRead += text.size();
            // The entry is created even for a source without includes. The reference stays valid
            // while the loop below fills it, as nothing else is added to the map meanwhile.
            std::vector<std::string> &named = includes_[source.file->path];
            for (auto it = std::sregex_iterator(text.begin(), text.end(), kInclude); it != std::sregex_iterator();
                 ++it) {
                named.push_back("src/" + (*it)[1].str());
            }
        }
    }

    // Walks the includes with a work list and caches the result per starting path. The returned
    // reference stays good after later calls, because a std::map does not move its elements when
    // it grows.
    const std::set<std::string> &reachedFrom(const std::string &path) {
        const auto known = reached_.find(path);
        if (known != reached_.end()) return known->second;
        std::set<std::string> reached;
        std::vector<std::string> pending{path};
        while (!pending.empty()) {
            // Copied, not referenced, since pop_back destroys the element.
            const std::string next = pending.back();
            pending.pop_back();
            // A path met before is not expanded again, which is what ends the walk when headers
            // include each other.
            if (!reached.insert(next).second) continue;
            const auto named = includes_.find(next);
            // An included path that is not among the sources still counts as reached, but leads no
            // further.
            if (named == includes_.end()) continue;
            pending.insert(pending.end(), named->second.begin(), named->second.end());
        }
        return reached_.emplace(path, std::move(reached)).first->second;
    }

private:
    std::map<std::string, std::vector<std::string>> includes_;
    std::map<std::string, std::set<std::string>> reached_;
};

// The header of src/config that defines each record's class.
std::map<std::string, std::string> recordHeaders(const std::vector<const Source *> &headers, ScanStats &stats) {
    // The opening brace is required, after an optional `final` and base list, so a forward
    // declaration such as `class Tls;` does not claim a record for the wrong header.
    static const std::regex kClass(R"re(\b(?:class|struct)\s+(\w+)\s*(?:final\s*)?(?::[^{;]*)?\{)re");
    std::map<std::string, std::string> found;
    for (const Source *header : headers) {
        const std::string &text = header->code;
        stats.charactersRead += text.size();
        for (auto it = std::sregex_iterator(text.begin(), text.end(), kClass); it != std::sregex_iterator(); ++it) {
            found.emplace((*it)[1].str(), header->file->path);
        }
    }
    return found;
}

struct Use {
    const SourceFile *file;
    std::size_t line;
    std::string operatorText;
    std::set<std::string> records; // the records it may be a use of
    // False only when a plain `=` follows the name. Such a use cannot contradict an inert mark,
    // yet it does count as naming the member of a key that acts.
    bool read;
};

std::string where(const Use &use) { return use.file->path + ":" + std::to_string(use.line); }

// Every use of a bound member's name in the sources. A use that names no
// holder counts only for the records whose class the source can see.
std::map<std::string, std::vector<Use>> findUses(const std::vector<Binding> &bindings,
                                                 const std::vector<const Source *> &sources,
                                                 const std::map<std::string, std::string> &headers,
                                                 IncludeGraph &includes, ScanStats &stats) {
    // `bindersOf` answers whose member a name may be; `heldUnder` answers which record a member of
    // that name contains. If a key bound to member `tls` nests record Tls, then `x.tls.port` looks
    // up "tls" in the second map and "port" in the first.
    std::map<std::string, std::set<std::string>> bindersOf; // member name -> records binding it
    std::map<std::string, std::set<std::string>> heldUnder; // member name -> records held under it
    for (const Binding &binding : bindings) {
        bindersOf[binding.member].insert(binding.record);
        if (!binding.row->nested.empty()) heldUnder[binding.member].insert(binding.row->nested);
    }
    std::map<std::string, std::vector<Use>> uses;
    for (const Source *source : sources) {
        const std::string &text = source->code;
        LineCounter lines(text, stats);
        for (std::size_t i = 0; i + 1 < text.size(); ++i) {
            ++stats.charactersRead;
            std::size_t after = 0;
            std::string op;
            // A dot beside another dot is part of an ellipsis, not a member access. The loop stops
            // one short of the end, so reading `i + 1` is in range.
            if (text[i] == '.' && (i == 0 || text[i - 1] != '.') && text[i + 1] != '.') {
                after = i + 1;
                op = ".";
            } else if (text[i] == '-' && text[i + 1] == '>') {
                after = i + 2;
                op = "->";
            } else if (text[i] == ':' && text[i + 1] == ':') {
                after = i + 2;
                op = "::";
            } else {
                continue;
            }
            std::size_t start = after;
            while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
            // A digit here means a number such as 1.5, and a character that cannot be in a name
            // means that no member follows.
            if (start >= text.size() || std::isdigit(static_cast<unsigned char>(text[start])) ||
                !isIdentifierChar(text[start])) {
                continue;
            }
            std::size_t end = start;
            while (end < text.size() && isIdentifierChar(text[end])) ++end;
            const auto binders = bindersOf.find(text.substr(start, end - start));
            if (binders == bindersOf.end()) continue;
            std::size_t next = end;
            while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next]))) ++next;
            if (next < text.size() && text[next] == '(') continue; // a call of a function of that name
            // Testing the character after `=` keeps `a.b == c` a read. A compound assignment such
            // as `a.b += c` also stays a read, because the next character is then `+`.
            const bool written = next + 1 < text.size() && text[next] == '=' && text[next + 1] != '=';
            // The name before the operator.
            std::size_t before = i;
            while (before > 0 && std::isspace(static_cast<unsigned char>(text[before - 1]))) --before;
            std::size_t first = before;
            while (first > 0 && isIdentifierChar(text[first - 1])) --first;
            // Empty when the operator follows something other than a name, as in `find(x).port` or
            // `list[0].port`. Such a use falls through to the test by visible headers.
            const std::string previous = text.substr(first, before - first);
            std::set<std::string> records;
            if (op == "::") {
                if (binders->second.count(previous) != 0) records.insert(previous);
            } else if (const auto held = heldUnder.find(previous); held != heldUnder.end()) {
                // A holder's name may contain different records in different places, so only those
                // that also bind this member are kept.
                for (const std::string &record : held->second) {
                    if (binders->second.count(record) != 0) records.insert(record);
                }
            }
            // Reached when the name before the operator settles nothing, including a `::` after an
            // alias or a holder whose records do not bind the member. Each binder whose header is
            // visible then stays a candidate, and a binder with no known header is kept too, since
            // it cannot be ruled out.
            if (records.empty()) {
                const std::set<std::string> &visible = includes.reachedFrom(source->file->path);
                for (const std::string &record : binders->second) {
                    const auto header = headers.find(record);
                    if (header == headers.end() || visible.count(header->second) != 0) records.insert(record);
                }
            }
            if (records.empty()) continue;
            // `i` only grows within a source, which meets the forward-only rule of the line
            // counter. The use is filed under the member's name, so bindings of different records
            // with that member share one list.
            uses[binders->first].push_back(Use{source->file, lines.lineAt(i), op, std::move(records), !written});
        }
    }
    return uses;
}

// Besides answering, it notes the index of the exception that matched, so the caller can report
// those never needed. It stops at the first match: with a "*" entry ahead of an entry for one key,
// only the "*" entry is marked as used.
bool listed(const std::vector<MarkException> &exceptions, const Binding &binding, std::set<std::size_t> &used) {
    for (std::size_t i = 0; i < exceptions.size(); ++i) {
        if (exceptions[i].record == binding.record && (exceptions[i].key == binding.key || exceptions[i].key == "*")) {
            used.insert(i);
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<std::string> checkInertMarks(const std::vector<RecordKeys> &records, const std::vector<SourceFile> &sources,
                                         const MarkExceptions &exceptions, ScanStats *statsOut) {
    ScanStats stats;
    std::vector<std::string> problems;
    std::vector<Source> read;
    read.reserve(sources.size());
    for (const SourceFile &file : sources) {
        // `read` must be complete before the loop below takes addresses of its elements, as a
        // later push_back could move them.
        read.push_back(Source{&file, blanked(file.text, true, stats), blanked(file.text, false, stats)});
    }
    std::vector<const Source *> tables;
    std::vector<const Source *> configHeaders;
    std::vector<const Source *> others;
    for (const Source &source : read) {
        const std::string &path = source.file->path;
        const bool underConfig = path.rfind("src/config/", 0) == 0;
        // "src/config/" is 11 characters long, so a further slash from there on means a subfolder.
        // src/config/tls.cc is in the folder itself; src/config/x/a.cc is not and joins none of
        // the three lists, though the include graph still follows it.
        const bool inConfig = underConfig && path.find('/', 11) == std::string::npos;
        if (inConfig && endsWith(path, ".cc")) {
            tables.push_back(&source);
        } else if (inConfig && endsWith(path, ".h")) {
            configHeaders.push_back(&source);
        } else if (!underConfig) {
            others.push_back(&source);
        }
    }
    IncludeGraph includes(read, stats);
    const std::vector<Binding> bindings = findBindings(records, tables, stats);
    const std::map<std::string, std::vector<Use>> uses =
        findUses(bindings, others, recordHeaders(configHeaders, stats), includes, stats);
    std::set<std::pair<std::string, std::string>> bound;
    for (const Binding &binding : bindings) bound.emplace(binding.record, binding.key);

    std::set<std::size_t> readButInertUsed;
    std::set<std::size_t> actsUnnamedUsed;
    const std::vector<Use> none;
    for (const Binding &binding : bindings) {
        const auto found = uses.find(binding.member);
        const std::vector<Use> &memberUses = found == uses.end() ? none : found->second;
        if (binding.row->inert) {
            for (const Use &use : memberUses) {
                // The set must hold this record and nothing else. A read that could be of either A
                // or B proves nothing against the mark of A and is passed over.
                if (!use.read || use.records != std::set<std::string>{binding.record}) continue;
                if (!listed(exceptions.readButInert, binding, readButInertUsed)) {
                    problems.push_back(binding.record + ": `" + binding.key + "` is inert (nothing acts on it), but " +
                                       where(use) + " reads it (`" + use.operatorText + binding.member + "`)");
                }
                // One certain read is enough, so an inert key gives at most one such problem, and
                // the loop ends whether or not an exception covers it.
                break;
            }
        } else {
            // The demand is weaker here than for inert keys: a write counts, and so does a use
            // that may belong to several records, as long as this one is among them.
            const bool named = std::any_of(memberUses.begin(), memberUses.end(),
                                           [&binding](const Use &use) { return use.records.count(binding.record) != 0; });
            // The exceptions are consulted only when no use was found. An exception for a key that
            // is named therefore stays out of `actsUnnamedUsed` and is reported as stale below.
            if (!named && !listed(exceptions.actsUnnamed, binding, actsUnnamedUsed)) {
                problems.push_back(binding.record + ": `" + binding.key + "`: nothing outside src/config uses `" +
                                   binding.member +
                                   "`; mark the key inert() if nothing acts on it, or name the way it acts among the "
                                   "check's exceptions");
            }
        }
    }
    // Runs after the loop over the bindings, since only then is it known which exceptions were
    // needed. An entry whose record or key matches no binding is reported here as well.
    for (std::size_t i = 0; i < exceptions.readButInert.size(); ++i) {
        if (readButInertUsed.count(i) == 0) {
            const MarkException &e = exceptions.readButInert[i];
            problems.push_back(e.record + ": `" + e.key + "` is excepted as read but inert (" + e.reason +
                               "), but the check sees no such read of an inert key: drop the exception");
        }
    }
    for (std::size_t i = 0; i < exceptions.actsUnnamed.size(); ++i) {
        if (actsUnnamedUsed.count(i) == 0) {
            const MarkException &e = exceptions.actsUnnamed[i];
            problems.push_back(e.record + ": `" + e.key + "` is excepted as acting unnamed (" + e.reason +
                               "), but the check sees it named, or marked inert: drop the exception");
        }
    }

    for (const RecordKeys &record : records) {
        // Starts false for a record without keys, which would otherwise count as wholly inert and
        // have its mentions reported.
        bool allInert = !record.rows.empty();
        for (const KeyRow &row : record.rows) {
            allInert = allInert && row.inert;
            // Without a binding there is no member name to search for, so the mark could not be
            // checked; the key is reported instead of passing unnoticed.
            if (row.inert && bound.count({record.name, row.key}) == 0) {
                problems.push_back(record.name + ": `" + row.key +
                                   "` is inert, but the check finds no member bound to it in src/config");
            }
        }
        if (!allInert) continue;
        // Nothing acts on any of its keys: no code outside src/config may
        // hold one of its own either.
        const std::string qualified = "ConfigurationObjects::" + record.name;
        for (const Source *source : others) {
            const std::string &text = source->code;
            stats.charactersRead += text.size();
            for (std::size_t at = text.find(qualified); at != std::string::npos; at = text.find(qualified, at + 1)) {
                const std::size_t end = at + qualified.size();
                // The match must end where the name ends: a search for `ConfigurationObjects::Tls`
                // also stops at `ConfigurationObjects::TlsServer`, which is another record.
                if (end < text.size() && isIdentifierChar(text[end])) continue;
                LineCounter lines(text, stats);
                problems.push_back(record.name + ": nothing acts on any of its keys, but " + source->file->path + ":" +
                                   std::to_string(lines.lineAt(at)) + " names the record");
                // Each source is reported once per record, at its first mention, and the scan goes
                // on with the next source.
                break;
            }
        }
    }
    // Written once at the end, so the caller's object is replaced, not added to.
    if (statsOut != nullptr) *statsOut = stats;
    return problems;
}

namespace {

bool readText(const std::string &path, std::string &text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream contents;
    // For an empty file this inserts nothing and sets the fail bit of `contents`, but str() still
    // gives an empty text and the file counts as read.
    contents << in.rdbuf();
    text = contents.str();
    return true;
}

// Every .cc and .h below `folder`, named from `shownAs`, in name order.
bool collectSources(const std::string &folder, const std::string &shownAs, std::vector<SourceFile> &files,
                    std::vector<std::string> &problems) {
    DIR *directory = opendir(folder.c_str());
    if (directory == nullptr) {
        problems.push_back("cannot read the folder " + folder + ": " + std::strerror(errno));
        return false;
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // Closed before the descent below, so the recursion holds no more than one folder open at a
    // time.
    closedir(directory);
    // readdir promises no order; sorting keeps the order of the problems the same from run to run.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = folder + "/" + name;
        struct stat status {};
        if (stat(path.c_str(), &status) != 0) continue;
        if (S_ISDIR(status.st_mode)) {
            // The result is not needed here: a subfolder that cannot be opened has already added
            // its problem, and the walk goes on with its siblings.
            collectSources(path, shownAs + "/" + name, files, problems);
        } else if (endsWith(name, ".cc") || endsWith(name, ".h")) {
            SourceFile file;
            file.path = shownAs + "/" + name;
            if (!readText(path, file.text)) {
                problems.push_back("cannot read " + path);
                continue;
            }
            files.push_back(std::move(file));
        }
    }
    return true;
}

} // namespace

std::vector<std::string> checkInertMarks(const std::vector<RecordKeys> &records, const std::string &sourceDir,
                                         const MarkExceptions &exceptions) {
    std::vector<std::string> problems;
    std::vector<SourceFile> all;
    // Without the root there is nothing to compare, and checking an empty list would report each
    // exception as stale. The one reading problem is returned alone.
    if (!collectSources(sourceDir, "src", all, problems)) return problems;
    std::vector<std::string> found = checkInertMarks(records, all, exceptions);
    problems.insert(problems.end(), found.begin(), found.end());
    return problems;
}

// Each entry is record, key and reason; the reason is quoted in the message that asks to drop the
// entry. A "*" entry stays in use as long as at least one key of its record needs it.
MarkExceptions projectMarkExceptions() {
    MarkExceptions exceptions;
    const char *const zeroed = "the engine sets it to 0 in its copy of the policy before it reads it";
    const char *const carried = "the node's presence descriptor is sent whole, as its JSON";
    exceptions.readButInert = {
        {"FipsCryptoSettings", "debug", "handed to Crypto::loadFipsProvider, which never looks at it"},
        {"TuningSettings", "maxPooledRtpObjects", zeroed},
        {"TuningSettings", "maxPooledBlobObjects", zeroed},
        {"TuningSettings", "maxPooledBufferObjects", zeroed},
    };
    exceptions.actsUnnamed = {
        {"Location", "*", carried},
        {"Connectivity", "*", carried},
        {"Power", "*", carried},
        {"EnginePolicyTimelines", "maxStorageMb", "the default of maxMemMb and maxDiskMb, taken in the record's reader"},
    };
    return exceptions;
}

} // namespace ConfigReference
