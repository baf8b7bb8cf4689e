#pragma once

#include <string>
#include <utility>

// A value with its JSON key and whether it is present; absent values are
// left out of JSON.
template <class T> struct NamedOptional {
    std::string name;
    T value{};
    bool present = false;

    void set(T newValue) {
        value = std::move(newValue);
        present = true;
    }
    void reset() {
        value = T{};
        present = false;
    }
};

using NamedOptionalString = NamedOptional<std::string>;
