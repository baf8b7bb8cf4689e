#include "record_walk.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <typeindex>
#include <utility>

#include "record_list.inc"

#include "config/json_binding.h"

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

struct KnownRecord {
    std::string name;
    // The record as a document that names none of its keys reads, written
    // out; null for a record that is only read.
    Json (*defaults)();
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

} // namespace

std::vector<RecordKeys> describeRecords(std::vector<std::string> &problems) {
    using namespace ConfigurationObjects;
    Registry registry;
#define TAVRIX_REGISTER_RECORD(C) registry.emplace(std::type_index(typeid(C)), KnownRecord{#C, &defaultsOf<C>});
    TAVRIX_REFERENCE_RECORDS(TAVRIX_REGISTER_RECORD)
#undef TAVRIX_REGISTER_RECORD
    std::vector<RecordKeys> records;
#define TAVRIX_DESCRIBE_RECORD(C) records.push_back(describe<C>(#C, registry, problems));
    TAVRIX_REFERENCE_RECORDS(TAVRIX_DESCRIBE_RECORD)
#undef TAVRIX_DESCRIBE_RECORD
    return records;
}

} // namespace ConfigReference
