#include "record_walk.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <typeindex>
#include <utility>

#include "record_list.inc"

#include "config/json_binding.h"
#include "config/read_audit.h"
#include "config/rtp_map_entry.h"

// Each record's table is an explicit specialization defined beside the
// record; declared here before it is used.
namespace ConfigurationObjects {
#define TAVRIX_DECLARE_TABLE(C) template <> const RecordTable<C> &recordTable<C>();
TAVRIX_REFERENCE_RECORDS(TAVRIX_DECLARE_TABLE)
#undef TAVRIX_DECLARE_TABLE
} // namespace ConfigurationObjects

namespace ConfigReference {

namespace {

using ConfigurationObjects::FieldShape;
using ConfigurationObjects::Json;

// What a reader asked a probe document for: the keys it looked up at the
// top, and the audit's findings (the keys it did not take among them).
struct ProbeOutcome {
    std::vector<std::string> lookedUp;
    std::vector<std::string> findings;
};

// A key as a probe document gives it: a value of its type.
struct ProbeKey {
    std::string key;
    Json sample;
    bool required = false;
};

struct KnownRecord {
    std::string name;
    // The record as a document that names none of its keys reads, written
    // out; null for a record that is only read.
    Json (*defaults)();
    // The record's keys with a sample value each.
    std::vector<ProbeKey> (*keys)();
    // Reads a document as the code reads the record.
    ProbeOutcome (*probe)(const Json &document);
};

using Registry = std::map<std::type_index, KnownRecord>;

// The record with every key absent: default-constructed, then each entry
// read from an empty object, which gives each fallback (or a default that
// depends on a key read before it). A required key fails and changes
// nothing.
template <class R> R readAtDefaults() {
    R record;
    const Json empty = Json::object();
    for (const auto &entry : ConfigurationObjects::recordTable<R>()) {
        if (entry.read) {
            entry.read(record, empty);
        }
    }
    return record;
}

template <class R, class = void> struct Writable : std::false_type {};
template <class R>
struct Writable<R, std::void_t<decltype(to_json(std::declval<Json &>(), std::declval<const R &>()))>>
    : std::true_type {};

template <class R> Json defaultsOf() {
    Json json;
    if constexpr (Writable<R>::value) {
        to_json(json, readAtDefaults<R>());
    }
    return json;
}

template <class R, class = void> struct HasRecordReader : std::false_type {};
template <class R>
struct HasRecordReader<R, std::void_t<decltype(readRecord(std::declval<const Json &>(), std::declval<R &>()))>>
    : std::true_type {};

template <class R, class = void> struct HasOwnReader : std::false_type {};
template <class R>
struct HasOwnReader<R, std::void_t<decltype(std::declval<R &>().deserialize(std::declval<const Json &>()))>>
    : std::true_type {};

// Reads `document` as R's reader does, under an audit that notes what it
// looked up at the top of the document and what it left untaken.
template <class R> ProbeOutcome probeRecord(const Json &document) {
    ProbeOutcome outcome;
    ConfigurationObjects::ReadAudit audit;
    audit.recordLookupsIn(document);
    R record;
    if constexpr (HasRecordReader<R>::value) {
        readRecord(document, record);
    } else if constexpr (HasOwnReader<R>::value) {
        record.deserialize(document);
    }
    outcome.lookedUp = audit.recordedLookups();
    outcome.findings = audit.findings(document, std::numeric_limits<std::size_t>::max());
    return outcome;
}

// A value of the JSON type a key takes, for a key whose member cannot give
// one.
Json sampleOfType(const FieldShape &shape) {
    const std::string type = shape.type;
    if (type == "boolean") return false;
    if (type == "integer") return 0;
    if (type == "number") return 0.5;
    if (type == "string") return "";
    if (type.rfind("array", 0) == 0) return Json::array();
    return Json::object();
}

template <class R> std::vector<ProbeKey> probeKeys() {
    std::vector<ProbeKey> keys;
    const R defaults = readAtDefaults<R>();
    for (const auto &entry : ConfigurationObjects::recordTable<R>()) {
        if (entry.key == nullptr || entry.shape.type == nullptr) {
            continue;
        }
        ProbeKey key;
        key.key = entry.key;
        key.required = entry.shape.required;
        if (entry.value) {
            Json object = Json::object();
            entry.value(defaults, object);
            const auto written = object.find(entry.key);
            if (written != object.end()) key.sample = *written;
        }
        if (key.sample.is_null()) key.sample = sampleOfType(entry.shape);
        keys.push_back(std::move(key));
    }
    return keys;
}

std::string demangled(const std::type_info &type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                 std::free);
    return status == 0 && name ? name.get() : type.name();
}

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

std::string defaultCell(const FieldShape &shape, const KnownRecord *nested, const Json &value) {
    if (shape.required) {
        return "required";
    }
    if (nested != nullptr && value.is_object()) {
        // An absent object is the record as constructed, which can differ
        // from one written {} (whose absent keys take the table's
        // fallbacks): each key that differs is named.
        const Json own = nested->defaults();
        if (own.is_object()) {
            std::string cell = "its keys' defaults";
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
        if (shape.type == nullptr) {
            problems.push_back(name + ": the table's entry for `" + entry.key +
                               "` tells no type (give it a shape: fieldShape<T>())");
            continue;
        }
        const KnownRecord *nested = nestedRecord(shape, registry);
        if (shape.record != nullptr && nested == nullptr) {
            problems.push_back(name + ": `" + entry.key + "` holds " + demangled(*shape.record) +
                               ", which has no field table in src/config");
        }
        KeyRow row;
        row.key = entry.key;
        row.type = typeCell(shape, nested);
        row.inert = shape.inert;
        row.written = static_cast<bool>(entry.write);
        if (nested != nullptr) row.nested = nested->name;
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

bool contains(const std::vector<std::string> &items, const std::string &item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

std::string untaken(const std::string &path) { return "unknown key \"" + path + "\" ignored"; }

Json documentOf(const std::vector<ProbeKey> &keys, const ProbeKey *probed, const Json *sample) {
    Json document = Json::object();
    for (const ProbeKey &key : keys) {
        if (key.required) document[key.key] = key.sample;
    }
    if (probed != nullptr) document[probed->key] = sample != nullptr ? *sample : probed->sample;
    return document;
}

// Reads one document per key, holding the record's required keys and that
// key: each key its table lists must be taken, and its reader may look up
// no key its table does not list. A reader that looks up none of its own
// keys takes its record from its holder's object (NsmSettings from the
// service configuration's top): its keys are probed there instead.
void probeReads(const KnownRecord &record, const std::vector<RecordKeys> &records, const Registry &registry,
                std::vector<std::string> &problems) {
    const std::vector<ProbeKey> keys = record.keys();
    if (keys.empty()) return;
    std::vector<std::string> listed;
    for (const ProbeKey &key : keys) listed.push_back(key.key);
    std::vector<std::string> lookedUp;
    std::vector<std::string> notTaken;
    for (const ProbeKey &key : keys) {
        const ProbeOutcome outcome = record.probe(documentOf(keys, &key, nullptr));
        for (const std::string &name : outcome.lookedUp) {
            if (!contains(lookedUp, name)) lookedUp.push_back(name);
        }
        if (contains(outcome.findings, untaken(key.key))) notTaken.push_back(key.key);
    }
    bool readsOwnKeys = false;
    for (const std::string &name : lookedUp) readsOwnKeys = readsOwnKeys || contains(listed, name);
    if (readsOwnKeys || lookedUp.empty()) {
        for (const std::string &name : lookedUp) {
            if (!contains(listed, name)) {
                problems.push_back(record.name + ": its reader looks up `" + name + "`, which its table does not list");
            }
        }
        for (const std::string &key : notTaken) {
            problems.push_back(record.name + ": its table lists `" + key + "`, which its reader does not take");
        }
        return;
    }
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
            ProbeKey holding;
            holding.key = row.key;
            for (const ProbeKey &key : keys) {
                const Json sample = Json::object({{key.key, key.sample}});
                const ProbeOutcome outcome = holderRecord.probe(documentOf(holderKeys, &holding, &sample));
                if (contains(outcome.findings, untaken(row.key + "." + key.key))) {
                    problems.push_back(record.name + ": its table lists `" + key.key + "`, which no reader takes under " +
                                       holder.name + "'s `" + row.key + "`");
                }
            }
        }
    }
    if (!held) {
        problems.push_back(record.name + ": its reader takes none of the keys its table lists");
    }
}

} // namespace

std::vector<RecordKeys> describeRecords(std::vector<std::string> &problems) {
    using namespace ConfigurationObjects;
    Registry registry;
#define TAVRIX_REGISTER_RECORD(C)                                                                                      \
    registry.emplace(std::type_index(typeid(C)), KnownRecord{#C, &defaultsOf<C>, &probeKeys<C>, &probeRecord<C>});
    TAVRIX_REFERENCE_RECORDS(TAVRIX_REGISTER_RECORD)
#undef TAVRIX_REGISTER_RECORD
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

std::vector<CodecRow> describeCodecs() {
    std::vector<CodecRow> codecs;
    for (const ConfigurationObjects::RtpMapEntry &entry : ConfigurationObjects::builtInRtpMap()) {
        codecs.push_back(CodecRow{entry.tavrixType, entry.name, entry.rtpPayloadType});
    }
    return codecs;
}

} // namespace ConfigReference
