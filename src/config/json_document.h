#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace ConfigurationObjects {

// A JSON value held inside a record (the attached document, free-form module
// configuration). Record headers see only the JSON forward declarations, so
// the value lives behind a pointer; a document that was never set costs no
// allocation and reads as null.
//
// Copies are deep. A move leaves the source null.
class JsonDocument {
public:
    JsonDocument() noexcept;
    explicit JsonDocument(const nlohmann::json &value);
    JsonDocument(const JsonDocument &other);
    JsonDocument(JsonDocument &&other) noexcept;
    JsonDocument &operator=(const JsonDocument &other);
    JsonDocument &operator=(JsonDocument &&other) noexcept;
    ~JsonDocument();

    bool isNull() const noexcept;
    // A shared null value when nothing is held.
    const nlohmann::json &value() const noexcept;
    // Creates a null value on first use.
    nlohmann::json &mutableValue();
    void assign(const nlohmann::json &value);
    void assign(nlohmann::json &&value);
    // Back to null.
    void reset() noexcept;

    bool operator==(const JsonDocument &other) const noexcept;
    bool operator!=(const JsonDocument &other) const noexcept { return !(*this == other); }

private:
    std::unique_ptr<nlohmann::json> value_;
};

} // namespace ConfigurationObjects
