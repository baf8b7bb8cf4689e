/*
 * Turns the field tables of the configuration records into rows for a reference page, and checks
 * each record's reader against its table. A registry maps a record's type to its name and to
 * functions instantiated for that type, so that code which holds only a type or a name can build
 * defaults, list keys or run a reader. describeRecords gathers the rows of the whole list first,
 * then spreads inertness from holders to the records they hold, then probes the readers, since
 * both later steps find a record's holders through those rows. checkExamples runs a page's JSON
 * blocks through the same readers.
 */
#include "record_walk.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <typeindex>
#include <utility>

#include "record_list.inc"

#include "reader_probe.h"

#include "config/json_binding.h"
#include "config/json_text_reader.h"
#include "config/read_audit.h"
#include "config/rtp_map_entry.h"

// Each record's table is an explicit specialization defined beside the
// record; declared here before it is used.
namespace ConfigurationObjects {
// The same list macro drives these declarations, the registry and the describing in
// describeRecords. That keeps the three in step, and the lookups by name with at() rely on it.
#define TAVRIX_DECLARE_TABLE(C) template <> const RecordTable<C> &recordTable<C>();
TAVRIX_REFERENCE_RECORDS(TAVRIX_DECLARE_TABLE)
#undef TAVRIX_DECLARE_TABLE
} // namespace ConfigurationObjects

namespace ConfigReference {

namespace {

using ConfigurationObjects::FieldShape;
using ConfigurationObjects::Json;

// One record with its type erased: the pointers are template functions instantiated for it in
// makeRegistry, so callers need no template argument.
struct KnownRecord {
    std::string name;
    // The record as a document that names none of its keys reads, written
    // out; null for a record that is only read.
    Json (*defaults)();
    // The record's keys with a sample value each.
    std::vector<ProbeKey> (*keys)();
    // Reads a document as the code reads the record.
    ProbeOutcome (*probe)(const Json &document);
    // The same, under whatever audit is watching: true when read.
    bool (*read)(const Json &document);
};

using Registry = std::map<std::type_index, KnownRecord>;

// Chosen by whether a to_json call for a const R compiles; a record without one falls back to
// false rather than failing the build.
template <class R, class = void> struct Writable : std::false_type {};
template <class R>
struct Writable<R, std::void_t<decltype(to_json(std::declval<Json &>(), std::declval<const R &>()))>>
    : std::true_type {};

// Without a to_json the result stays a default-constructed Json, which is null; defaultCell tells
// such a record by is_object() being false.
template <class R> Json defaultsOf() {
    Json json;
    if constexpr (Writable<R>::value) {
        to_json(json, readAtDefaults<R>());
    }
    return json;
}

// __cxa_demangle returns a buffer from malloc, hence the deleter std::free. The result is copied
// into the string before that buffer is released, and a failed demangling gives the mangled name.
std::string demangled(const std::type_info &type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                 std::free);
    return status == 0 && name ? name.get() : type.name();
}

// Null has two meanings here: the key holds no record, or it holds one the registry lacks.
// describe tells them apart by looking at shape.record. The pointer is into the registry and lives
// no longer than it.
const KnownRecord *nestedRecord(const FieldShape &shape, const Registry &registry) {
    if (shape.record == nullptr) {
        return nullptr;
    }
    const auto found = registry.find(std::type_index(*shape.record));
    return found == registry.end() ? nullptr : &found->second;
}

std::string link(const KnownRecord &record) {
    return "[" + record.name + "](#" + anchorOf(record.name) + ")";
}

// Needs a shape whose type is not null, which describe checks first. With a nested record, the
// type "object" becomes "object: " and a link, and any other type is worded as an array of that
// record.
std::string typeCell(const FieldShape &shape, const KnownRecord *nested) {
    std::string type = shape.type;
    if (nested != nullptr) {
        type = type == std::string("object") ? "object: " + link(*nested) : "array of " + link(*nested);
    }
    if (shape.ranged) {
        type += ", " + std::to_string(shape.low) + " to " + std::to_string(shape.high);
    }
    return type;
}

// The cases are tried in order: a required key has no default to show, a nested object is told by
// its differences from the record's own defaults, and the rest is the value as JSON text.
std::string defaultCell(const FieldShape &shape, const KnownRecord *nested, const Json &value) {
    if (shape.required) {
        return "required";
    }
    if (nested != nullptr && value.is_object()) {
        // An absent object is the record as constructed, which can differ
        // from one written {} (whose absent keys take the table's
        // fallbacks): each key that differs is named.
        const Json own = nested->defaults();
        // A nested record that cannot be written has null defaults, so there is nothing to compare
        // with and the value is printed whole below.
        if (own.is_object()) {
            std::string cell = "its keys' defaults";
            // The separator changes after its first use. With the value {"a":1,"b":2,"c":3} and
            // own defaults {"a":1,"b":5,"c":6} the cell reads "its keys' defaults, except `b`:
            // `2`, `c`: `3`".
            const char *separator = ", except ";
            for (const auto &item : value.items()) {
                const auto found = own.find(item.key());
                if (found == own.end() || *found != item.value()) {
                    cell += separator;
                    cell += "`" + item.key() + "`: `" + ConfigurationObjects::dumpJsonText(item.value(), -1) + "`";
                    separator = ", ";
                }
            }
            return cell;
        }
    }
    return "`" + ConfigurationObjects::dumpJsonText(value, -1) + "`";
}

// Walks R's table in its order and makes one row per entry that has a key and a type. The defaults
// are read once, before the loop, and each entry then writes its own value out of them.
template <class R>
RecordKeys describe(const std::string &name, const Registry &registry, std::vector<std::string> &problems) {
    RecordKeys described;
    described.name = name;
    const R defaults = readAtDefaults<R>();
    for (const auto &entry : ConfigurationObjects::recordTable<R>()) {
        if (entry.key == nullptr) {
            continue;
        }
        const FieldShape &shape = entry.shape;
        // typeCell builds a string from this pointer, so an entry without a type must be reported
        // and left out before it gets there.
        if (shape.type == nullptr) {
            problems.push_back(name + ": the table's entry for `" + entry.key +
                               "` tells no type (give it a shape: fieldShape<T>())");
            continue;
        }
        const KnownRecord *nested = nestedRecord(shape, registry);
        // The row is still made, only with the plain type and no link, so the page keeps the key
        // while the problem is reported.
        if (shape.record != nullptr && nested == nullptr) {
            problems.push_back(name + ": `" + entry.key + "` holds " + demangled(*shape.record) +
                               ", which has no field table in src/config");
        }
        KeyRow row;
        row.key = entry.key;
        row.type = typeCell(shape, nested);
        row.inert = shape.inert;
        // Whether the entry has a write function decides which of the two inert sentences the page
        // uses for this key.
        row.written = static_cast<bool>(entry.write);
        if (nested != nullptr) row.nested = nested->name;
        // The value goes into a scratch object and is looked up again by key. If the entry wrote
        // nothing there, a null Json stands in and shows as `null`; a required key needs no value
        // at all, and a key with neither gets the dash.
        if (entry.value || shape.required) {
            Json object = Json::object();
            if (entry.value) {
                entry.value(defaults, object);
            }
            const auto written = object.find(entry.key);
            row.defaultText = defaultCell(shape, nested, written == object.end() ? Json() : *written);
        } else {
            row.defaultText = "—";
        }
        described.rows.push_back(std::move(row));
    }
    return described;
}

// A record held only under inert keys is inert as a whole: its keys are
// marked so too, until nothing changes.
void inheritInertness(std::vector<RecordKeys> &records) {
    // Runs to a fixed point because a record may come before its holder in the list. If A holds B
    // under an inert key and B holds C, a pass that visits C before B marks only B, and the next
    // one marks C. Rows only ever turn inert, so the loop ends.
    for (bool changed = true; changed;) {
        changed = false;
        for (RecordKeys &record : records) {
            bool held = false;
            bool onlyUnderInert = true;
            for (const RecordKeys &holder : records) {
                for (const KeyRow &row : holder.rows) {
                    if (row.nested == record.name) {
                        held = true;
                        onlyUnderInert = onlyUnderInert && row.inert;
                    }
                }
            }
            // The flag for "only under inert" starts true, so a record that no row holds must be
            // excluded by `held`; otherwise the top-level records would be marked inert. One
            // holder row that is not inert is enough to keep a record live.
            if (!held || !onlyUnderInert) continue;
            for (KeyRow &row : record.rows) {
                if (!row.inert) {
                    row.inert = true;
                    changed = true;
                }
            }
        }
    }
}

// First probes the record by itself. Only when probeOwnReads says that the reader takes its keys
// from the holder's object does the second part run, with each key nested under each row that
// holds the record.
void probeReads(const KnownRecord &record, const std::vector<RecordKeys> &records, const Registry &registry,
                std::vector<std::string> &problems) {
    const std::vector<ProbeKey> keys = record.keys();
    bool fromHolder = false;
    const std::vector<std::string> own = probeOwnReads(record.name, keys, record.probe, fromHolder);
    problems.insert(problems.end(), own.begin(), own.end());
    if (!fromHolder) return;
    // Read from the holder's object: probe each key under each holder.
    std::map<std::string, const KnownRecord *> byName;
    for (const auto &item : registry) byName.emplace(item.second.name, &item.second);
    bool held = false;
    for (const RecordKeys &holder : records) {
        for (const KeyRow &row : holder.rows) {
            if (row.nested != record.name) continue;
            held = true;
            const KnownRecord &holderRecord = *byName.at(holder.name);
            const std::vector<ProbeKey> holderKeys = holderRecord.keys();
            // Only the key is set: documentOf is handed the sample separately, and that takes the
            // place of the probe key's own null sample.
            ProbeKey holding;
            holding.key = row.key;
            for (const ProbeKey &key : keys) {
                // For a holder's key `a` and this record's key `b`, the document has the holder's
                // required keys and "a": {"b": sample}, and the finding looked for is the one for
                // the path "a.b".
                const Json sample = Json::object({{key.key, key.sample}});
                const ProbeOutcome outcome = holderRecord.probe(documentOf(holderKeys, &holding, &sample));
                if (contains(outcome.findings, untaken(row.key + "." + key.key))) {
                    problems.push_back(record.name + ": its table lists `" + key.key + "`, which no reader takes under " +
                                       holder.name + "'s `" + row.key + "`");
                }
            }
        }
    }
    // No row on any record holds it, so there was no object to probe it under and its keys are
    // read by nobody.
    if (!held) {
        problems.push_back(record.name + ": its reader takes none of the keys its table lists");
    }
}

// The names are the spellings in the list, taken with #C. describeRecords takes them the same way,
// which is what lets a RecordKeys be matched to its KnownRecord by name.
Registry makeRegistry() {
    using namespace ConfigurationObjects;
    Registry registry;
#define TAVRIX_REGISTER_RECORD(C)                                                                                      \
    registry.emplace(std::type_index(typeid(C)), KnownRecord{#C, &defaultsOf<C>, &probeKeys<C>, &probeRecord<C>,            \
                                                             &readAsTheCodeDoes<C>});
    TAVRIX_REFERENCE_RECORDS(TAVRIX_REGISTER_RECORD)
#undef TAVRIX_REGISTER_RECORD
    return registry;
}

} // namespace

std::vector<RecordKeys> describeRecords(std::vector<std::string> &problems) {
    using namespace ConfigurationObjects;
    // Must outlive the name map and the pointers that the probing takes into it.
    const Registry registry = makeRegistry();
    std::vector<RecordKeys> records;
#define TAVRIX_DESCRIBE_RECORD(C) records.push_back(describe<C>(#C, registry, problems));
    TAVRIX_REFERENCE_RECORDS(TAVRIX_DESCRIBE_RECORD)
#undef TAVRIX_DESCRIBE_RECORD
    inheritInertness(records);
    std::map<std::string, const KnownRecord *> byName;
    for (const auto &item : registry) byName.emplace(item.second.name, &item.second);
    for (const RecordKeys &record : records) {
        probeReads(*byName.at(record.name), records, registry, problems);
    }
    return records;
}

// Each marker is handled on its own: a bad example adds its line and the loop goes on to the next,
// so one call reports them all. An empty result means that every marked example was read with no
// finding.
std::vector<std::string> checkExamples(const std::string &page) {
    const char *const marker = "<!-- example: ";
    const char *const besideMarker = ", each of ";
    std::vector<std::string> problems;
    std::map<std::string, const KnownRecord *> byName;
    const Registry registry = makeRegistry();
    for (const auto &item : registry) byName.emplace(item.second.name, &item.second);
    auto known = [&byName](const std::string &name) {
        const auto found = byName.find(name);
        return found == byName.end() ? nullptr : found->second;
    };
    for (std::size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, at + 1)) {
        const std::size_t start = at + std::strlen(marker);
        const std::size_t markerEnd = page.find(" -->", at);
        const std::size_t open = page.find("```json\n", at);
        // The 8 is the length of "```json\n". When no block opens, npos is carried into `close`,
        // so the one test below covers both a missing opening and a missing closing fence.
        const std::size_t close = open == std::string::npos ? open : page.find("\n```", open + 8);
        const std::string markedAs = markerEnd == std::string::npos ? "" : page.substr(start, markerEnd - start);
        // "Record" or "Record, each of list: Other": the elements of "list"
        // are read as Other too, as a loader beside Record's reader does.
        const std::size_t beside = markedAs.find(besideMarker);
        const std::string name = markedAs.substr(0, beside);
        std::string list;
        std::string besideName;
        if (beside != std::string::npos) {
            const std::string rest = markedAs.substr(beside + std::strlen(besideMarker));
            const std::size_t colon = rest.find(": ");
            // Without ": " the list is the whole rest and the second name is empty, which matches
            // no record and so is reported below.
            list = rest.substr(0, colon);
            besideName = colon == std::string::npos ? "" : rest.substr(colon + 2);
        }
        const KnownRecord *record = known(name);
        const KnownRecord *besideRecord = beside == std::string::npos ? nullptr : known(besideName);
        if (record == nullptr || (beside != std::string::npos && besideRecord == nullptr) ||
            close == std::string::npos) {
            problems.push_back("the example marked \"" + markedAs +
                               "\" names no record, or is followed by no JSON block");
            continue;
        }
        // The length keeps the newline before the closing fence. With `open` at 100 and `close` at
        // 120, the text is the 13 characters from 108 to 120.
        const std::string text = page.substr(open + 8, close + 1 - open - 8);
        Json document;
        if (!ConfigurationObjects::parseJsonText(text.data(), text.size(), document)) {
            problems.push_back("the example of " + name + " is not JSON: " +
                               ConfigurationObjects::jsonTextError(text.data(), text.size()));
            continue;
        }
        // Created before either reader runs and asked only after both, so that a key taken by the
        // second reader does not count as untaken.
        ConfigurationObjects::ReadAudit audit;
        bool read = record->read(document);
        if (besideRecord != nullptr && document.is_object()) {
            const auto elements = document.find(list);
            if (elements != document.end() && elements->is_array()) {
                // The reader stands to the left of && on purpose: turned round, one refusal would
                // stop the remaining elements from being read, and their keys would be reported as
                // untaken too.
                for (const Json &element : *elements) read = besideRecord->read(element) && read;
            }
        }
        if (!read) problems.push_back("the example of " + name + " is refused by its reader");
        for (const std::string &finding : audit.findings(document, std::numeric_limits<std::size_t>::max())) {
            problems.push_back("the example of " + name + ": " + finding);
        }
    }
    return problems;
}

std::vector<CodecRow> describeCodecs() {
    std::vector<CodecRow> codecs;
    for (const ConfigurationObjects::RtpMapEntry &entry : ConfigurationObjects::builtInRtpMap()) {
        codecs.push_back(CodecRow{entry.tavrixType, entry.name, entry.rtpPayloadType});
    }
    return codecs;
}

} // namespace ConfigReference
