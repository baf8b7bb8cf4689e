#include "config/configuration_object_base.h"

#include <algorithm>
#include <cstring>

#include "config/json_binding.h"
#include "foundation/i_logger.h"

namespace ConfigurationObjects {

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

// Writing a value back is recursive, so texts nested deeper than the limit are
// refused before they are parsed. Brackets inside strings do not count;
// malformed text is left to the parser.
bool nestingWithinLimit(const char *data, std::size_t size) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > kMaxJsonDepth) {
                return false;
            }
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

bool isSecretKey(const std::string &key) {
    return key == "cryptoPassword" || key == "apiKey" || key == "certificateKey" || key == "key" ||
           key == "certStorePasswordHex";
}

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

bool parseJsonText(const char *data, std::size_t size, Json &out) noexcept {
    if (data == nullptr) {
        return false;
    }
    try {
        if (!nestingWithinLimit(data, size)) {
            return false;
        }
        Json parsed = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
        if (parsed.is_discarded()) {
            return false;
        }
        out = std::move(parsed);
        return true;
    } catch (...) {
        return false;
    }
}

std::string jsonTextError(const char *data, std::size_t size) noexcept {
    try {
        if (data == nullptr) {
            return "no text";
        }
        if (!nestingWithinLimit(data, size)) {
            return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        }
        const Json parsed = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/true,
                                        /*ignore_comments=*/false);
        return parsed.is_discarded() ? "not JSON" : "";
    } catch (const Json::parse_error &error) {
        // The parser counts the bytes it read, the offending one included.
        const std::size_t at = std::min(size, error.byte > 0 ? error.byte - 1 : 0);
        std::size_t line = 1;
        std::size_t lineStart = 0;
        for (std::size_t i = 0; i < at; ++i) {
            if (data[i] == '\n') {
                ++line;
                lineStart = i + 1;
            }
        }
        return "not JSON at line " + std::to_string(line) + " column " + std::to_string(at - lineStart + 1);
    } catch (...) {
        return "not JSON";
    }
}

bool parseJsonText(const char *text, Json &out) noexcept {
    if (text == nullptr) {
        return false;
    }
    return parseJsonText(text, std::strlen(text), out);
}

std::string dumpJsonText(const Json &value, int indent) noexcept {
    try {
        return value.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
    } catch (...) {
        return "{}";
    }
}

void redactSecrets(Json &value, const char *marker) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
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

thread_local int recordReadDepth = 0;
thread_local bool refusalPending = false;

} // namespace

bool valueRefused() noexcept {
    return refusalPending;
}

void refuseValue(const char *key, std::int64_t value, std::int64_t low, std::int64_t high) noexcept {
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
    if (value != nullptr) {
        record.attachedDocument().assign(*value);
    }
}

void writeAttachedJson(Json &json, const ConfigurationObjectBase &record) noexcept {
    try {
        if (record.attachedDocument().isNull()) {
            return;
        }
        if (json.is_null() || json.is_object()) {
            json["_attached"] = record.attachedDocument().value();
        }
    } catch (...) {
        // A value that cannot take the key is left as it was.
    }
}

} // namespace ConfigurationObjects
