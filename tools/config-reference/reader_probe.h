#pragma once

// What a record's reader really reads, found by reading: a document per key
// the record's table lists, each holding that key (and the record's required
// keys), read as the code reads the record under a ReadAudit that notes the
// keys the reader looks up at the document's top and the ones it leaves
// untaken. A table and its reader part when the reader takes a key under
// another name than the table gives, whether the table names the key with
// field() or only lists it.

#include <cstddef>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/json_binding.h"
#include "config/read_audit.h"

namespace ConfigReference {

using ConfigurationObjects::Json;

// What a reader asked a probe document for: the keys it looked up at the
// top, and the audit's findings (the keys it did not take among them).
struct ProbeOutcome {
    bool read = false;
    std::vector<std::string> lookedUp;
    std::vector<std::string> findings;
};

// A key as a probe document gives it: a value of its type.
struct ProbeKey {
    std::string key;
    Json sample;
    bool required = false;
};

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

template <class R, class = void> struct HasRecordReader : std::false_type {};
template <class R>
struct HasRecordReader<R, std::void_t<decltype(readRecord(std::declval<const Json &>(), std::declval<R &>()))>>
    : std::true_type {};

template <class R, class = void> struct HasOwnReader : std::false_type {};
template <class R>
struct HasOwnReader<R, std::void_t<decltype(std::declval<R &>().deserialize(std::declval<const Json &>()))>>
    : std::true_type {};

// Reads `document` into a fresh R as the code does (readRecord, or the
// record's own reader), under whatever audit is watching. True when read.
template <class R> bool readAsTheCodeDoes(const Json &document) {
    R record;
    if constexpr (HasRecordReader<R>::value) {
        return readRecord(document, record);
    } else if constexpr (HasOwnReader<R>::value) {
        return record.deserialize(document);
    } else {
        return false;
    }
}

// Reads `document` as R's reader does, under an audit of its own.
template <class R> ProbeOutcome probeRecord(const Json &document) {
    ProbeOutcome outcome;
    ConfigurationObjects::ReadAudit audit;
    audit.recordLookupsIn(document);
    outcome.read = readAsTheCodeDoes<R>(document);
    outcome.lookedUp = audit.recordedLookups();
    outcome.findings = audit.findings(document, std::numeric_limits<std::size_t>::max());
    return outcome;
}

// A value of the JSON type a key takes, for a key whose member cannot give
// one.
Json sampleOfType(const ConfigurationObjects::FieldShape &shape);

// Each key R's table names, with the value R's writer gives it at its
// defaults, or one of its type.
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

bool contains(const std::vector<std::string> &items, const std::string &item);

// The audit's finding for a key at `path` that no reader took.
std::string untaken(const std::string &path);

// A probe document: the required keys, and `probed` with `sample` (or its
// own sample when null).
Json documentOf(const std::vector<ProbeKey> &keys, const ProbeKey *probed, const Json *sample);

// Reads one document per key: each key the table lists must be taken, and
// the reader may look up no key the table does not list; one line per
// difference, naming the record. A reader that looks up none of its own
// keys at all takes its record from its holder's object (NsmSettings from
// the service configuration's top): it gives no line, sets `fromHolder`, and
// its keys are to be probed under each holder.
std::vector<std::string> probeOwnReads(const std::string &name, const std::vector<ProbeKey> &keys,
                                       ProbeOutcome (*probe)(const Json &document), bool &fromHolder);

} // namespace ConfigReference
