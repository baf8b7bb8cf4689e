#pragma once

// Configuration records: the base class and the JSON binding every record
// shares.
//
// HOW TO DECLARE A RECORD
//
// 1. The header (only this header and <nlohmann/json_fwd.hpp> are included):
//
//        #include "config/configuration_object_base.h"
//        namespace ConfigurationObjects {
//        class Bridge : public ConfigurationObjectBase {
//        public:
//            std::string id;                   // defaults are the member
//            std::vector<std::string> groups;  // initialisers: construction
//            bool enabled = true;              // never touches the table
//
//            void clear();                     // defined by the table macro
//            std::string serialize(int indent = -1) const;   // optional
//            bool deserialize(const char *text);             // optional
//        };
//        TAVRIX_DECLARE_RECORD_JSON(Bridge)    // to_json, from_json, readRecord
//        } // namespace ConfigurationObjects
//
//    Enumerations held by records are declared with a fixed signed 32-bit
//    underlying type (`enum Mode : int32_t {...}`): readers store any number.
//
// 2. The source declares the fields once, in reading order, inside the
//    namespace:
//
//        #include "config/bridge.h"
//        #include "config/json_binding.h"
//        namespace ConfigurationObjects {
//        TAVRIX_RECORD_TABLE(Bridge) {
//            return {
//                field("id", &Bridge::id),
//                field("groups", &Bridge::groups),
//                field("enabled", &Bridge::enabled).orDefault(true),
//            };
//        }
//        std::string Bridge::serialize(int indent) const { return serializeRecord(*this, indent); }
//        bool Bridge::deserialize(const char *text) { return deserializeRecord(text, *this); }
//        } // namespace ConfigurationObjects
//
//    The macro defines clear(), to_json, from_json, readRecord and the text
//    functions below for the class.
//
// WHAT A TABLE ENTRY MEANS
//
//  - Reset (clear(), and the first step of every read): the member takes the
//    value it has in a default-constructed record; a nested record is reset
//    by its own clear(); vectors are emptied. `.noReset()` leaves the member
//    alone. The base part (attached document, example flag) is never reset.
//  - Read: entries run in table order. By default a key that is absent or of
//    a refused type keeps the reset value (getOptional). `.orDefault(d)`
//    gives d instead (getOptionalOrDefault). `.required()` makes the whole
//    read fail (readRecord returns false, from_json throws RecordReadError,
//    deserialize returns false). A nested record whose key is present is
//    reset and read in place; a failure inside it is swallowed. A vector
//    changes all or nothing: one bad element keeps the member as it was.
//  - Write: every entry writes its key unless `.notWritten()`; keys come out
//    in byte order whatever the table order.
//  - Anything else (conditional keys, linked defaults, odd required keys) is
//    a FieldEntry<C> whose reset/read/write are lambdas; start from field()
//    and replace the part that differs:
//
//        FieldEntry<Group> cluster = field("zuvanpointCluster", &Group::zuvanpointCluster);
//        cluster.write = [](const Group &g, Json &object) {
//            if (!g.zuvanpointCluster.zuvanpoints.empty()) {
//                to_json(object["zuvanpointCluster"], g.zuvanpointCluster);
//            }
//        };
//
//    Inside such lambdas use getOptional(key, member, json),
//    getOptionalOrDefault(key, member, json, fallback) and
//    getRequired(key, member, json) from json_binding.h; a read lambda
//    returns false only to fail the whole record.
//  - docs/configuration.md is made from the tables (tools/config-reference;
//    the CTest test configuration_page fails when they part). field() gives
//    an entry its shape (JSON type, nested record, required, range) and the
//    writer of its default; an entry built by hand with a key keeps field()'s
//    or sets `shape = fieldShape<T>()`. A key read outside any keyed entry
//    (by a neighbouring entry's lambda, or a record's own reader) is named
//    for the page by listedOnly(field(...)) or listedKey<R, T>("key"), which
//    reset, read and write nothing.
//
// READERS AND WRITERS
//
//  - deserializeRecord(text, record): null or empty text, or text that is not
//    strict JSON (no comments, nothing after the value, nesting at most
//    kMaxJsonDepth), gives false and leaves the record untouched; otherwise
//    the record is reset and read, and a failing required key gives false.
//  - serializeRecord(record, indent): compact text for indent -1, "{}" when
//    the record cannot be written (a string that is not valid UTF-8).
//  - serializeRedacted(record, indent): the same text with every non-empty
//    string under a secret key replaced by "***". Use it for every log line
//    and console dump of a record.
//  - `.inRange(low, high)` on an integer member (every port: 0..kMaxPort):
//    a present value outside the range fails the read of the record and of
//    every record that holds it, at any depth, and is the one thing a read
//    logs (an error line naming the key and the value).
//  - Otherwise records never log; callers report a failed read from the
//    result. A caller that wants the keys a read did not take named (unknown
//    keys, values of a refused type) reads under a ReadAudit
//    (read_audit.h), or through readDocument (document_reader.h).
//
// COPY AND MOVE
//
// Records copy and move member by member (the compiler's defaults). The base
// part is copied even by a move: the source keeps its attached document and
// example flag. Do not move-assign a record to itself: like the standard
// containers it holds, it is left valid but with empty strings and lists.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "config/json_document.h"
#include "config/json_text_reader.h"

namespace ConfigurationObjects {

class ConfigurationObjectBase {
public:
    ConfigurationObjectBase() noexcept = default;
    ConfigurationObjectBase(const ConfigurationObjectBase &other) = default;
    // The base part is copied, not moved (see above).
    ConfigurationObjectBase(ConfigurationObjectBase &&other) noexcept;
    ConfigurationObjectBase &operator=(const ConfigurationObjectBase &other) = default;
    ConfigurationObjectBase &operator=(ConfigurationObjectBase &&other) noexcept;
    virtual ~ConfigurationObjectBase();

    // Sets the example flag; classes may override it with sample values.
    virtual void fillExample();
    virtual std::string toString() const;
    virtual bool isExample() const;

    // Carried under "_attached" by the records that read and write it.
    const JsonDocument &attachedDocument() const noexcept { return attached_; }
    JsonDocument &attachedDocument() noexcept { return attached_; }

private:
    JsonDocument attached_;
    bool example_ = false;
};

// Thrown by from_json when a required key is missing or of a refused type.
// Never leaves readRecord, deserialize or a getter.
class RecordReadError : public std::exception {
public:
    const char *what() const noexcept override;
};

// Record texts are read by parseJsonText (config/json_text_reader.h).

// Compact for indent -1, else one member per line indented `indent` spaces;
// non-ASCII written as is; "{}" when the value holds invalid UTF-8.
std::string dumpJsonText(const nlohmann::json &value, int indent) noexcept;

// The text dumpJsonText gives, handed to `sink` in pieces of at most
// kJsonTextPieceBytes as it is written, without the whole text ever being
// held: for a reader of a large value's text (a digest) that needs it only
// once. False, after some pieces perhaps, when the value holds invalid UTF-8
// (the whole text is then "{}", which the caller must take instead) or the
// sink threw.
constexpr std::size_t kJsonTextPieceBytes = 64 * 1024;
bool writeJsonText(const nlohmann::json &value, int indent,
                   const std::function<void(const char *data, std::size_t size)> &sink) noexcept;

// Replaces every non-empty string below "cryptoPassword", "apiKey",
// "certificateKey", "key" or "certStorePasswordHex" with marker, at any depth.
void redactSecrets(nlohmann::json &value, const char *marker = "***");

// Generic text forms; instantiated for every record class by its table macro
// (or TAVRIX_RECORD_TEXT), so callers need only the record's header.
template <class R> std::string serializeRecord(const R &record, int indent = -1) noexcept;
template <class R> std::string serializeRedacted(const R &record, int indent = -1) noexcept;
template <class R> bool deserializeRecord(const char *text, R &record) noexcept;

} // namespace ConfigurationObjects

// Declares the JSON functions of a record class; use after the class, inside
// namespace ConfigurationObjects.
#define TAVRIX_DECLARE_RECORD_JSON(C)                                                                                  \
    void to_json(nlohmann::json &json, const C &record);                                                               \
    void from_json(const nlohmann::json &json, C &record);                                                             \
    bool readRecord(const nlohmann::json &json, C &record) noexcept;
