#pragma once

// A handler of the JSON library's event parser (SAX) that builds nothing:
// it takes every event, and stops at the first fault. A reader that wants
// only where a text goes wrong derives from it and overrides parse_error.
// It holds the full JSON header, so only a source that runs the parser
// includes it: config/json_text_reader.cc, and the probe of the test
// json_parse_sites, which runs the parser this way in an object of its own.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace ConfigurationObjects {

class IgnoringJsonSax : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t &) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string &, const nlohmann::json::exception &) override { return false; }
};

}  // namespace ConfigurationObjects
