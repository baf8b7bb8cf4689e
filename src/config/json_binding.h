#pragma once

// The getters, conversions and field tables behind every record's reader and
// writer. Included by record sources (and tests), never by record headers:
// it pulls in the full JSON library. See configuration_object_base.h for how
// a record is declared.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/configuration_object_base.h"
#include "config/read_audit.h"
#include "foundation/utils_text.h"

namespace ConfigurationObjects {

using Json = nlohmann::json;

void to_json(Json &json, const JsonDocument &document);

namespace binding {

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T> constexpr bool kIsRecord = std::is_base_of_v<ConfigurationObjectBase, T>;

template <class T> struct Identity {
    using type = T;
};

// The one classification of a member's type by the JSON it takes. The audit's
// line about a refused value and the configuration reference's type column
// both say it, each in its own words (expectedKind, jsonTypeName).
enum class JsonKind {
    boolean,
    integer,
    number,
    string,
    object,
    anyJson,
    arrayOfBooleans,
    arrayOfIntegers,
    arrayOfNumbers,
    arrayOfStrings,
    arrayOfObjects,
    arrayOfAnyJson,
};

template <class T> constexpr JsonKind scalarKind() {
    if constexpr (std::is_same_v<T, bool>) {
        return JsonKind::boolean;
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        return JsonKind::integer;
    } else if constexpr (std::is_floating_point_v<T>) {
        return JsonKind::number;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return JsonKind::string;
    } else if constexpr (kIsRecord<T>) {
        return JsonKind::object;
    } else {
        return JsonKind::anyJson;
    }
}

template <class T> constexpr JsonKind jsonKindOf() {
    if constexpr (IsVector<T>::value) {
        switch (scalarKind<typename T::value_type>()) {
        case JsonKind::boolean:
            return JsonKind::arrayOfBooleans;
        case JsonKind::integer:
            return JsonKind::arrayOfIntegers;
        case JsonKind::number:
            return JsonKind::arrayOfNumbers;
        case JsonKind::string:
            return JsonKind::arrayOfStrings;
        case JsonKind::object:
            return JsonKind::arrayOfObjects;
        default:
            return JsonKind::arrayOfAnyJson;
        }
    } else {
        return scalarKind<T>();
    }
}

// The kind as the audit's line names what belongs ("a string where a number
// belongs"): in JSON's own terms, where integers are numbers.
constexpr const char *expectationOf(JsonKind kind) {
    switch (kind) {
    case JsonKind::boolean:
        return "a boolean";
    case JsonKind::integer:
    case JsonKind::number:
        return "a number";
    case JsonKind::string:
        return "a string";
    case JsonKind::object:
        return "an object";
    case JsonKind::arrayOfBooleans:
        return "an array of booleans";
    case JsonKind::arrayOfIntegers:
    case JsonKind::arrayOfNumbers:
        return "an array of numbers";
    case JsonKind::arrayOfStrings:
        return "an array of strings";
    case JsonKind::arrayOfObjects:
        return "an array of objects";
    case JsonKind::arrayOfAnyJson:
        return "an array";
    case JsonKind::anyJson:
        break;
    }
    return "another type";
}

// The kind as the configuration page's type column gives it.
constexpr const char *typeNameOf(JsonKind kind) {
    switch (kind) {
    case JsonKind::boolean:
        return "boolean";
    case JsonKind::integer:
        return "integer";
    case JsonKind::number:
        return "number";
    case JsonKind::string:
        return "string";
    case JsonKind::object:
        return "object";
    case JsonKind::arrayOfBooleans:
        return "array of booleans";
    case JsonKind::arrayOfIntegers:
        return "array of integers";
    case JsonKind::arrayOfNumbers:
        return "array of numbers";
    case JsonKind::arrayOfStrings:
        return "array of strings";
    case JsonKind::arrayOfObjects:
        return "array of objects";
    case JsonKind::arrayOfAnyJson:
        return "array";
    case JsonKind::anyJson:
        break;
    }
    return "any JSON";
}

// What a member of type T accepts, for the audit's line about a refused value.
template <class T> constexpr const char *expectedKind() { return expectationOf(jsonKindOf<T>()); }

// What a key holding a T takes, for the configuration reference.
template <class T> constexpr const char *jsonTypeName() { return typeNameOf(jsonKindOf<T>()); }

// What a refused member holds instead, for the same line.
template <class T> std::string describeStandIn(const T &member) {
    if constexpr (kIsRecord<T>) {
        return "using the defaults of its keys";
    } else {
        try {
            Json shown = member;
            return "using the default " + Utils::logSafe(dumpJsonText(shown, -1), 80);
        } catch (...) {
            return "using its default";
        }
    }
}

// Notes a present value that a member of type T refused; `standIn` is what
// the member holds instead.
template <class T> void noteRefused(const Json &value, const T &standIn) {
    if (ReadAudit *audit = activeReadAudit()) {
        audit->noteRefusedType(value, expectedKind<T>(), describeStandIn(standIn));
    }
}

// A required key's refused value fails the whole record.
template <class T> void noteRequiredRefused(const Json &value) {
    if (ReadAudit *audit = activeReadAudit()) {
        audit->noteRefusedType(value, expectedKind<T>(), "the record holding it is refused", true);
    }
}

// A float into an integer: truncated toward zero and range-checked, since the
// plain cast is undefined outside the target's range. Negative floats are
// refused by unsigned targets.
template <class T> bool integerFromFloat(double value, T &out) {
    if (!std::isfinite(value)) {
        return false;
    }
    const double truncated = std::trunc(value);
    const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits); // exclusive upper bound
    if constexpr (std::is_unsigned_v<T>) {
        if (value < 0 || truncated >= limit) {
            return false;
        }
    } else {
        if (truncated < -limit || truncated >= limit) {
            return false;
        }
    }
    out = static_cast<T>(truncated);
    return true;
}

// Keeps the low bits of a 64-bit integer (two's complement).
template <class T> T wrapInteger(std::uint64_t bits) {
    using Unsigned = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<Unsigned>(bits));
}

// Whether T holds the whole number `number` as it is.
template <class T, class N> bool holdsInteger(N number) {
    if constexpr (std::is_signed_v<N>) {
        if (number < 0) {
            return std::is_signed_v<T> && number >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
        }
    }
    return static_cast<std::uint64_t>(number) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
}

// Tells a watching audit that `value` did not fit and `kept`, its low bits,
// is what the member now holds.
template <class T> void noteLowBitsKept(const Json &value, T kept) {
    if (ReadAudit *audit = activeReadAudit()) {
        const std::string shown = std::is_signed_v<T> ? std::to_string(static_cast<long long>(kept))
                                                      : std::to_string(static_cast<unsigned long long>(kept));
        audit->noteKeptLowBits(value, std::is_signed_v<T>, std::numeric_limits<std::make_unsigned_t<T>>::digits,
                               shown);
    }
}

// A whole number T cannot hold keeps its low bits, as every integer member
// always took it (-1 for an unsigned limit is "no limit" to some documents),
// but never silently: 4294967297 for a signed 32-bit budget is 1. Without
// `noteLowBits` nothing is told (a look at the number before the member
// takes it).
template <class T> bool convertInteger(const Json &value, T &out, bool acceptBoolean, bool noteLowBits = true) {
    switch (value.type()) {
    case Json::value_t::number_integer: {
        const Json::number_integer_t number = value.get_ref<const Json::number_integer_t &>();
        out = wrapInteger<T>(static_cast<std::uint64_t>(number));
        if (noteLowBits && !holdsInteger<T>(number)) {
            noteLowBitsKept(value, out);
        }
        return true;
    }
    case Json::value_t::number_unsigned: {
        const Json::number_unsigned_t number = value.get_ref<const Json::number_unsigned_t &>();
        out = wrapInteger<T>(number);
        if (noteLowBits && !holdsInteger<T>(number)) {
            noteLowBitsKept(value, out);
        }
        return true;
    }
    case Json::value_t::number_float:
        return integerFromFloat(value.get_ref<const Json::number_float_t &>(), out);
    case Json::value_t::boolean:
        if (!acceptBoolean) {
            return false;
        }
        out = value.get_ref<const Json::boolean_t &>() ? 1 : 0;
        return true;
    default:
        return false;
    }
}

inline bool numberAsDouble(const Json &value, double &out) {
    switch (value.type()) {
    case Json::value_t::number_integer:
        out = static_cast<double>(value.get_ref<const Json::number_integer_t &>());
        return true;
    case Json::value_t::number_unsigned:
        out = static_cast<double>(value.get_ref<const Json::number_unsigned_t &>());
        return true;
    case Json::value_t::number_float:
        out = value.get_ref<const Json::number_float_t &>();
        return true;
    default:
        return false;
    }
}

// Converts one JSON value by the conversion table; `out` changes only on
// success. Vectors are built fresh and handed over whole.
template <class T> bool convert(const Json &value, T &out);

template <class T> bool convertVector(const Json &value, std::vector<T> &out) {
    if (!value.is_array()) {
        return false;
    }
    std::vector<T> fresh;
    fresh.reserve(value.size());
    for (const Json &element : value) {
        T item{};
        if constexpr (kIsRecord<T>) {
            if (!readRecord(element, item)) {
                return false;
            }
            if (!element.is_object()) {
                // Read as a record at its defaults, as if written {}.
                noteRefused(element, item);
            }
        } else if (!convert(element, item)) {
            return false;
        }
        fresh.push_back(std::move(item));
    }
    out = std::move(fresh);
    return true;
}

template <class T> bool convert(const Json &value, T &out) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) {
            return false;
        }
        out = value.get_ref<const Json::boolean_t &>();
        return true;
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(std::is_same_v<std::underlying_type_t<T>, std::int32_t>,
                      "record enumerations hold any signed 32-bit number");
        std::int32_t number = 0;
        if (!convertInteger(value, number, false)) {
            return false;
        }
        out = static_cast<T>(number);
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        // Booleans count as 0/1 for integers narrower than 64 bits only.
        return convertInteger(value, out, sizeof(T) < 8);
    } else if constexpr (std::is_same_v<T, float>) {
        double number = 0;
        if (value.is_boolean()) {
            number = value.get_ref<const Json::boolean_t &>() ? 1.0 : 0.0;
        } else if (!numberAsDouble(value, number)) {
            return false;
        }
        // Outside float's range the cast is undefined: a refused type.
        if (!std::isfinite(number) || std::fabs(number) > std::numeric_limits<float>::max()) {
            return false;
        }
        out = static_cast<float>(number);
        return true;
    } else if constexpr (std::is_same_v<T, double>) {
        return numberAsDouble(value, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) {
            return false;
        }
        out = value.get_ref<const std::string &>();
        return true;
    } else if constexpr (std::is_same_v<T, JsonDocument>) {
        out.assign(value);
        return true;
    } else if constexpr (std::is_same_v<T, Json>) {
        out = value;
        return true;
    } else if constexpr (IsVector<T>::value) {
        return convertVector(value, out);
    } else {
        static_assert(!std::is_same_v<T, T>, "no JSON conversion for this member type");
        return false;
    }
}

// A refused value (a number outside its field's range) fails the read of its
// record and of every record around it, although an enclosing record
// otherwise swallows a nested failure: reading on with a default would bind
// or send somewhere nobody configured. A refusal stays pending on its thread
// until the outermost read of the next record starts (RecordReadScope).
bool valueRefused() noexcept;
// Marks a value refused and logs one error line naming the key; further
// refusals within the same read are not logged.
void refuseValue(const char *key, std::int64_t value, std::int64_t low, std::int64_t high) noexcept;

// Lives for one readRecord call; the outermost one clears a pending refusal.
class RecordReadScope {
public:
    RecordReadScope() noexcept;
    ~RecordReadScope();
    RecordReadScope(const RecordReadScope &) = delete;
    RecordReadScope &operator=(const RecordReadScope &) = delete;
};

// Every reader takes its keys through here, which is what lets a ReadAudit
// tell the keys nobody took.
inline const Json *findKey(const char *key, const Json &json) {
    if (!json.is_object()) {
        return nullptr;
    }
    const auto it = json.find(key);
    const Json *found = it == json.end() ? nullptr : &*it;
    if (ReadAudit *audit = activeReadAudit()) {
        audit->noteLookup(json, key, found);
    }
    return found;
}

} // namespace binding

// If `json` is an object holding `key` and the value converts, `member` takes
// it and the result is true; otherwise `member` is left exactly as it was.
// For a nested record a present key resets the record and reads it in place;
// the result is then whether that read succeeded.
template <class T> bool getOptional(const char *key, T &member, const Json &json) {
    const Json *value = binding::findKey(key, json);
    if (value == nullptr) {
        return false;
    }
    if constexpr (binding::kIsRecord<T>) {
        const bool read = readRecord(*value, member);
        if (!value->is_object()) {
            binding::noteRefused(*value, member);
        }
        return read;
    } else {
        if (binding::convert(*value, member)) {
            return true;
        }
        binding::noteRefused(*value, member);
        return false;
    }
}

// As getOptional, but `member` takes `fallback` whenever the key is absent or
// refused.
template <class T>
void getOptionalOrDefault(const char *key, T &member, const Json &json,
                          const typename binding::Identity<T>::type &fallback) {
    static_assert(!binding::kIsRecord<T>, "nested records have no default value");
    const Json *value = binding::findKey(key, json);
    if (value != nullptr && binding::convert(*value, member)) {
        return;
    }
    member = fallback;
    if (value != nullptr) {
        binding::noteRefused(*value, member);
    }
}

// A required key: false when `json` is not an object, lacks `key`, or the
// value is refused; the reader that asked then fails.
template <class T> bool getRequired(const char *key, T &member, const Json &json) {
    const Json *value = binding::findKey(key, json);
    if (value == nullptr) {
        if (ReadAudit *audit = binding::activeReadAudit()) {
            audit->noteMissingRequired(key);
        }
        return false;
    }
    if constexpr (binding::kIsRecord<T>) {
        const bool read = readRecord(*value, member);
        if (!value->is_object()) {
            binding::noteRefused(*value, member);
        }
        return read;
    } else {
        if (binding::convert(*value, member)) {
            return true;
        }
        binding::noteRequiredRefused<T>(*value);
        return false;
    }
}

// "_attached": the reader copies it when present (otherwise keeps what the
// record had); the writer adds it when the document is not null.
void readAttachedJson(const Json &json, ConfigurationObjectBase &record);
void writeAttachedJson(Json &json, const ConfigurationObjectBase &record) noexcept;

// ---------------------------------------------------------------------------
// Field tables

// What a key holds, as the configuration reference (tools/config-reference)
// tells it. Reading and writing never look at it.
struct FieldShape {
    // The JSON a reader takes: "boolean", "integer", "number", "string",
    // "object", "any JSON", "array of integers" and so on; null for an entry
    // without a key.
    const char *type = nullptr;
    // The record an object, or each element of an array, is read as.
    const std::type_info *record = nullptr;
    bool required = false;
    // A present value outside low..high refuses the read (inRange).
    bool ranged = false;
    std::int64_t low = 0;
    std::int64_t high = 0;
    // Nothing outside the record acts on the key: it is read and written
    // back, and that is all (inert()). The reference says so in the key's
    // description, and checks the mark against the sources.
    bool inert = false;
    // For an inert key whose name promises a protection: why setting it
    // protects nothing, for the warning that names it when it is set to
    // anything but its default (warnedWhenSet(), warnSettingsWithoutEffect).
    const char *withoutEffect = nullptr;
};

// The shape of a key that holds a T.
template <class T> FieldShape fieldShape() {
    FieldShape shape;
    shape.type = binding::jsonTypeName<T>();
    if constexpr (binding::kIsRecord<T>) {
        shape.record = &typeid(T);
    } else if constexpr (binding::IsVector<T>::value) {
        if constexpr (binding::kIsRecord<typename T::value_type>) {
            shape.record = &typeid(typename T::value_type);
        }
    }
    return shape;
}

// One step of a record's reset, read and write. Any of the three may be
// empty: nothing to reset, nothing to read (always succeeds), not written.
template <class R> struct FieldEntry {
    const char *key = nullptr;
    std::function<void(R &record, const R &prototype)> reset;
    // False when a required key failed: the whole read fails.
    std::function<bool(R &record, const Json &json)> read;
    std::function<void(const R &record, Json &object)> write;
    // For the configuration reference only: what the key holds, and a writer
    // of the member under its key whatever `write` does (a key that is not
    // written, or written only when set, still shows its default).
    FieldShape shape;
    std::function<void(const R &record, Json &object)> value;
};

// An entry the configuration reference lists but that resets, reads and
// writes nothing: a key that a neighbouring entry or the record's own reader
// takes. Start from field() for a member (its default is then shown), or
// from listedKey for a key with no member of its own.
template <class R> FieldEntry<R> listedOnly(FieldEntry<R> entry) {
    entry.reset = nullptr;
    entry.read = nullptr;
    entry.write = nullptr;
    return entry;
}

template <class R, class T> FieldEntry<R> listedKey(const char *key) {
    FieldEntry<R> entry;
    entry.key = key;
    entry.shape = fieldShape<T>();
    return entry;
}

template <class R> using RecordTable = std::vector<FieldEntry<R>>;

// Defined for each record by TAVRIX_RECORD_TABLE.
template <class R> const RecordTable<R> &recordTable();

// A default-constructed record: the reset values of its members. Like the
// tables below it is never destroyed: engine threads of a host that exits
// without shutting the engine down still read records while static objects
// go away.
template <class R> const R &prototype() {
    static const R *instance = new R{};
    return *instance;
}

// Builds a FieldEntry for a plain member; see configuration_object_base.h.
template <class Owner, class T> class FieldSpec {
public:
    FieldSpec(const char *key, T Owner::*member) : key_(key), member_(member) {}

    FieldSpec &orDefault(T fallback) {
        static_assert(!binding::kIsRecord<T>, "nested records have no default value");
        fallback_ = std::move(fallback);
        hasFallback_ = true;
        return *this;
    }
    // A present value outside low..high (after the conversion to a whole
    // number, before any narrowing to the member's type) refuses the read;
    // see binding::refuseValue.
    FieldSpec &inRange(std::int64_t low, std::int64_t high) {
        static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "ranges are for integer members");
        low_ = low;
        high_ = high;
        hasRange_ = true;
        return *this;
    }
    FieldSpec &required() {
        required_ = true;
        return *this;
    }
    FieldSpec &notWritten() {
        written_ = false;
        return *this;
    }
    // Written only when the value is not the fallback: a key of our own
    // stays out of the documents that do not use it, yet what a host gave
    // survives a write and a read.
    FieldSpec &writtenUnlessDefault() {
        static_assert(std::is_arithmetic_v<T> || std::is_same_v<T, std::string>, "for plain values");
        writtenUnlessDefault_ = true;
        return *this;
    }
    FieldSpec &noReset() {
        reset_ = false;
        return *this;
    }
    // Nothing outside the record acts on the member: the code reads it and
    // writes it back, no more. Say so here rather than with words on the
    // configuration page, which takes its sentence from this mark.
    FieldSpec &inert() {
        inert_ = true;
        return *this;
    }
    // inert(), for a key whose name promises a protection the code does not
    // give: set to anything but its default, it is named in a warning line
    // saying `why` (see warnSettingsWithoutEffect).
    FieldSpec &warnedWhenSet(const char *why) {
        inert_ = true;
        withoutEffect_ = why;
        return *this;
    }

    // R may be a class derived from Owner (a derived record reusing its base's
    // members with other defaults).
    template <class R> operator FieldEntry<R>() const {
        static_assert(std::is_base_of_v<Owner, R>, "field of another record");
        FieldEntry<R> entry;
        entry.key = key_;
        T Owner::*member = member_;
        const char *key = key_;
        if (reset_) {
            entry.reset = [member](R &record, const R &proto) {
                if constexpr (binding::kIsRecord<T>) {
                    (record.*member).clear();
                } else if constexpr (binding::IsVector<T>::value) {
                    (record.*member).clear();
                } else {
                    record.*member = proto.*member;
                }
            };
        }
        if (required_) {
            entry.read = [member, key](R &record, const Json &json) {
                return getRequired(key, record.*member, json);
            };
        } else if (hasFallback_) {
            if constexpr (!binding::kIsRecord<T>) {
                entry.read = [member, key, fallback = fallback_](R &record, const Json &json) {
                    getOptionalOrDefault(key, record.*member, json, fallback);
                    return true;
                };
            }
        } else {
            entry.read = [member, key](R &record, const Json &json) {
                getOptional(key, record.*member, json);
                return true;
            };
        }
        if constexpr (std::is_integral_v<T>) {
            if (hasRange_) {
                entry.read = [plain = entry.read, key, low = low_, high = high_](R &record, const Json &json) {
                    const Json *value = binding::findKey(key, json);
                    std::int64_t wide = 0;
                    if (value != nullptr && binding::convertInteger(*value, wide, sizeof(T) < 8, false) &&
                        (wide < low || wide > high)) {
                        binding::refuseValue(key, wide, low, high);
                        return false;
                    }
                    return plain(record, json);
                };
            }
        }
        entry.value = [member, key](const R &record, Json &object) { object[key] = record.*member; };
        if (written_ && writtenUnlessDefault_) {
            if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
                entry.write = [member, key, fallback = fallback_](const R &record, Json &object) {
                    if (!(record.*member == fallback)) object[key] = record.*member;
                };
            }
        } else if (written_) {
            entry.write = entry.value;
        }
        entry.shape = fieldShape<T>();
        entry.shape.required = required_;
        entry.shape.ranged = hasRange_;
        entry.shape.low = low_;
        entry.shape.high = high_;
        entry.shape.inert = inert_;
        entry.shape.withoutEffect = withoutEffect_;
        return entry;
    }

private:
    const char *key_;
    T Owner::*member_;
    T fallback_{};
    bool hasFallback_ = false;
    bool required_ = false;
    bool written_ = true;
    bool writtenUnlessDefault_ = false;
    bool reset_ = true;
    bool inert_ = false;
    const char *withoutEffect_ = nullptr;
    bool hasRange_ = false;
    std::int64_t low_ = 0;
    std::int64_t high_ = 0;
};

// The range of every port a record holds.
constexpr std::int64_t kMaxPort = 65535;

template <class Owner, class T> FieldSpec<Owner, T> field(const char *key, T Owner::*member) {
    return FieldSpec<Owner, T>(key, member);
}

template <class R> void resetFields(R &record) {
    const R &proto = prototype<R>();
    for (const FieldEntry<R> &entry : recordTable<R>()) {
        if (entry.reset) {
            entry.reset(record, proto);
        }
    }
}

template <class R> bool readFields(const Json &json, R &record) {
    const RecordTable<R> &table = recordTable<R>();
    for (auto entry = table.begin(); entry != table.end(); ++entry) {
        if ((entry->read && !entry->read(record, json)) || binding::valueRefused()) {
            // The keys after the failed one are never read; looked up for a
            // watching audit, they are not called unknown.
            if (binding::activeReadAudit() != nullptr) {
                for (++entry; entry != table.end(); ++entry) {
                    if (entry->read && entry->key != nullptr) {
                        binding::findKey(entry->key, json);
                    }
                }
            }
            return false;
        }
    }
    return true;
}

template <class R> void writeFields(Json &json, const R &record) {
    json = Json::object();
    for (const FieldEntry<R> &entry : recordTable<R>()) {
        if (entry.write) {
            entry.write(record, json);
        }
    }
}

// ---------------------------------------------------------------------------
// Text forms

template <class R> std::string serializeRecord(const R &record, int indent) noexcept {
    try {
        Json json;
        to_json(json, record);
        return dumpJsonText(json, indent);
    } catch (...) {
        return "{}";
    }
}

template <class R> std::string serializeRedacted(const R &record, int indent) noexcept {
    try {
        Json json;
        to_json(json, record);
        redactSecrets(json);
        return dumpJsonText(json, indent);
    } catch (...) {
        return "{}";
    }
}

template <class R> bool deserializeRecord(const char *text, R &record) noexcept {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    Json json;
    if (!parseJsonText(text, json)) {
        return false;
    }
    return readRecord(json, record);
}

} // namespace ConfigurationObjects

// Instantiates the text forms for a record class whose to_json/readRecord
// exist; use inside namespace ConfigurationObjects.
#define TAVRIX_RECORD_TEXT(C)                                                                                          \
    template std::string serializeRecord<C>(const C &, int) noexcept;                                                 \
    template std::string serializeRedacted<C>(const C &, int) noexcept;                                               \
    template bool deserializeRecord<C>(const char *, C &) noexcept;

// Defines a record's table and, from it, clear(), to_json, from_json,
// readRecord and the text forms. Follow it with the body of a function that
// returns the table; use inside namespace ConfigurationObjects.
#define TAVRIX_RECORD_TABLE(C)                                                                                         \
    static RecordTable<C> tavrixMakeRecordTable_##C();                                                                 \
    template <> const RecordTable<C> &recordTable<C>() {                                                               \
        static const RecordTable<C> *table = new RecordTable<C>(tavrixMakeRecordTable_##C());                          \
        return *table;                                                                                                 \
    }                                                                                                                  \
    void C::clear() { resetFields(*this); }                                                                            \
    void to_json(nlohmann::json &json, const C &record) { writeFields(json, record); }                                 \
    bool readRecord(const nlohmann::json &json, C &record) noexcept {                                                  \
        try {                                                                                                          \
            binding::RecordReadScope scope;                                                                            \
            record.clear();                                                                                            \
            return readFields(json, record);                                                                           \
        } catch (...) {                                                                                                \
            return false;                                                                                              \
        }                                                                                                              \
    }                                                                                                                  \
    void from_json(const nlohmann::json &json, C &record) {                                                            \
        if (!readRecord(json, record)) {                                                                               \
            throw RecordReadError();                                                                                   \
        }                                                                                                              \
    }                                                                                                                  \
    TAVRIX_RECORD_TEXT(C)                                                                                              \
    static RecordTable<C> tavrixMakeRecordTable_##C()
