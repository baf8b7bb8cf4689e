/*
 * Holds the record handling that needs no particular record type: the base class, JSON text output
 * whole or in pieces, masking of secrets, and the refusal flag by which an out-of-range number
 * deep in a nested record fails the outer read. That flag is cleared when the outermost
 * RecordReadScope opens, so the scope must be open before refuseValue is called, and valueRefused
 * must be asked before the thread's next outermost read.
 */
#include "config/configuration_object_base.h"

#include <algorithm>
#include <memory>

#include "config/json_binding.h"
#include "foundation/i_logger.h"

namespace ConfigurationObjects {

// Named members of other are lvalues, so these initialisers copy. Keep noexcept: a derived
// record's default move is noexcept only if this one is, and std::vector copies its elements on
// growth when their move may throw.
ConfigurationObjectBase::ConfigurationObjectBase(ConfigurationObjectBase &&other) noexcept
    : attached_(other.attached_), example_(other.example_) {}

ConfigurationObjectBase &ConfigurationObjectBase::operator=(ConfigurationObjectBase &&other) noexcept {
    if (this != &other) {
        attached_ = other.attached_;
        example_ = other.example_;
    }
    return *this;
}

ConfigurationObjectBase::~ConfigurationObjectBase() = default;

void ConfigurationObjectBase::fillExample() {
    example_ = true;
}

std::string ConfigurationObjectBase::toString() const {
    return {};
}

bool ConfigurationObjectBase::isExample() const {
    return example_;
}

const char *RecordReadError::what() const noexcept {
    return "configuration record: required key missing or of a refused type";
}

namespace {

bool isSecretKey(const std::string &key) {
    return key == "cryptoPassword" || key == "apiKey" || key == "certificateKey" || key == "key" ||
           key == "certStorePasswordHex";
}

// Key names no longer matter from here down. Empty strings stay empty, so the output still shows
// that nothing was set.
void redactEveryString(Json &value, const char *marker) {
    if (value.is_string()) {
        if (!value.get_ref<const std::string &>().empty()) {
            value = marker;
        }
    } else if (value.is_structured()) {
        for (Json &child : value) {
            redactEveryString(child, marker);
        }
    }
}

} // namespace

std::string dumpJsonText(const Json &value, int indent) noexcept {
    try {
        // The strict handler throws on invalid UTF-8 instead of replacing the bytes; the catch
        // turns that into "{}".
        return value.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
    } catch (...) {
        return "{}";
    }
}

namespace {

// The JSON library's writer writes into this instead of a string: a buffer
// of one piece, handed on whenever it fills.
class PieceSink : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit PieceSink(const std::function<void(const char *, std::size_t)> &sink) : sink_(sink) {
        piece_.reserve(kJsonTextPieceBytes);
    }

    void write_character(char c) override {
        piece_.push_back(c);
        if (piece_.size() == kJsonTextPieceBytes) flush();
    }

    void write_characters(const char *s, std::size_t length) override {
        while (length > 0) {
            // With 65,000 of 65,536 bytes held, a write of 1,000 takes 536, flushes, then takes
            // the other 464. A full piece is flushed at once, so there is room on every pass and
            // the loop ends.
            const std::size_t taken = std::min(length, kJsonTextPieceBytes - piece_.size());
            piece_.append(s, taken);
            s += taken;
            length -= taken;
            if (piece_.size() == kJsonTextPieceBytes) flush();
        }
    }

    void flush() {
        if (!piece_.empty()) sink_(piece_.data(), piece_.size());
        piece_.clear();
    }

private:
    // Held by reference, so the caller's function must outlive this object.
    const std::function<void(const char *, std::size_t)> &sink_;
    std::string piece_;
};

} // namespace

bool writeJsonText(const Json &value, int indent,
                   const std::function<void(const char *data, std::size_t size)> &sink) noexcept {
    try {
        auto pieces = std::make_shared<PieceSink>(sink);
        nlohmann::detail::serializer<Json> writer(pieces, ' ', Json::error_handler_t::strict);
        // A negative indent must not reach the cast, where -1 would become a huge unsigned width.
        if (indent >= 0) {
            writer.dump(value, true, /*ensure_ascii=*/false, static_cast<unsigned int>(indent));
        } else {
            writer.dump(value, false, /*ensure_ascii=*/false, 0);
        }
        // Hands on the last, partly filled piece, which would otherwise be lost.
        pieces->flush();
        return true;
    } catch (...) {
        return false;
    }
}

void redactSecrets(Json &value, const char *marker) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A secret key masks its whole subtree: {"key":{"id":"a"}} becomes
            // {"key":{"id":"***"}} although "id" is no secret key.
            if (isSecretKey(it.key())) {
                redactEveryString(it.value(), marker);
            } else {
                redactSecrets(it.value(), marker);
            }
        }
    } else if (value.is_array()) {
        for (Json &child : value) {
            redactSecrets(child, marker);
        }
    }
}

namespace binding {
namespace {

// Both are per thread, so reads running in parallel cannot refuse each other's records.
thread_local int recordReadDepth = 0;
thread_local bool refusalPending = false;

} // namespace

bool valueRefused() noexcept {
    return refusalPending;
}

void refuseValue(const char *key, std::int64_t value, std::int64_t low, std::int64_t high) noexcept {
    // Only the first refusal within an outermost read is logged.
    if (refusalPending) {
        return;
    }
    refusalPending = true;
    ILogger *log = processLog();
    if (log != nullptr && log->isLoggable(kLogError)) {
        log->error("config", "\"%s\" is %lld, outside %lld to %lld - record refused", key,
                   static_cast<long long>(value), static_cast<long long>(low), static_cast<long long>(high));
    }
}

RecordReadScope::RecordReadScope() noexcept {
    // The test sees the depth before the increment: 0 for the outermost read, which clears the
    // flag. Nested reads see 1 or more and leave a pending refusal for the outer one.
    if (recordReadDepth++ == 0) {
        refusalPending = false;
    }
}

RecordReadScope::~RecordReadScope() {
    --recordReadDepth;
}

} // namespace binding

void to_json(Json &json, const JsonDocument &document) {
    json = document.value();
}

void readAttachedJson(const Json &json, ConfigurationObjectBase &record) {
    const Json *value = binding::findKey("_attached", json);
    // Without the key, the record keeps the document it already had.
    if (value != nullptr) {
        record.attachedDocument().assign(*value);
    }
}

void writeAttachedJson(Json &json, const ConfigurationObjectBase &record) noexcept {
    try {
        if (record.attachedDocument().isNull()) {
            return;
        }
        // A null value turns into an object when given a key; other types would throw.
        if (json.is_null() || json.is_object()) {
            json["_attached"] = record.attachedDocument().value();
        }
    } catch (...) {
        // A value that cannot take the key is left as it was.
    }
}

} // namespace ConfigurationObjects
