/*
 * Holds an optional JSON value on the heap, where null is either an empty pointer or an allocated
 * null. Reads go through value(), which hides the difference, while assign() writes through
 * mutableValue(), which allocates when nothing is held. Copying turns either form into the empty
 * pointer.
 */
#include "config/json_document.h"

#include <nlohmann/json.hpp>

namespace ConfigurationObjects {

namespace {
const nlohmann::json &sharedNull() noexcept {
    static const nlohmann::json null;
    return null;
}
} // namespace

JsonDocument::JsonDocument() noexcept = default;

JsonDocument::JsonDocument(const nlohmann::json &value) {
    if (!value.is_null()) {
        value_ = std::make_unique<nlohmann::json>(value);
    }
}

JsonDocument::JsonDocument(const JsonDocument &other) {
    if (!other.isNull()) {
        value_ = std::make_unique<nlohmann::json>(*other.value_);
    }
}

JsonDocument::JsonDocument(JsonDocument &&other) noexcept : value_(std::move(other.value_)) {}

JsonDocument &JsonDocument::operator=(const JsonDocument &other) {
    if (this != &other) {
        if (other.isNull()) {
            value_.reset();
        } else {
            // The copy is built before the old value is released, so a throwing allocation leaves
            // this object unchanged.
            value_ = std::make_unique<nlohmann::json>(*other.value_);
        }
    }
    return *this;
}

JsonDocument &JsonDocument::operator=(JsonDocument &&other) noexcept {
    if (this != &other) {
        value_ = std::move(other.value_);
    }
    return *this;
}

// Defined here because unique_ptr needs the complete JSON type to delete it.
JsonDocument::~JsonDocument() = default;

bool JsonDocument::isNull() const noexcept {
    return !value_ || value_->is_null();
}

const nlohmann::json &JsonDocument::value() const noexcept {
    return value_ ? *value_ : sharedNull();
}

nlohmann::json &JsonDocument::mutableValue() {
    if (!value_) {
        value_ = std::make_unique<nlohmann::json>();
    }
    return *value_;
}

void JsonDocument::assign(const nlohmann::json &value) {
    mutableValue() = value;
}

void JsonDocument::assign(nlohmann::json &&value) {
    mutableValue() = std::move(value);
}

void JsonDocument::reset() noexcept {
    value_.reset();
}

bool JsonDocument::operator==(const JsonDocument &other) const noexcept {
    // An empty document equals one holding an allocated null.
    return value() == other.value();
}

} // namespace ConfigurationObjects
