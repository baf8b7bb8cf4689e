// One direct read of JSON text, in the form that TAVRIX_JSON_PROBE_FORM
// names, compiled with the flags of the build under test: the test
// json_parse_sites must find the JSON library's parser in each such object,
// or it would not find a direct read in the area libraries either. The
// build compiles this file once per form, through a wrapper that defines
// TAVRIX_JSON_PROBE_FORM as TAVRIX_JSON_PROBE_<form> and the function's name
// (tests/cmake/CMakeLists.txt).

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#define TAVRIX_JSON_PROBE_IS(form) (TAVRIX_JSON_PROBE_FORM == TAVRIX_JSON_PROBE_##form)
#define TAVRIX_JSON_PROBE_parse 1
#define TAVRIX_JSON_PROBE_accept 2
#define TAVRIX_JSON_PROBE_stream 3
#define TAVRIX_JSON_PROBE_literal 4
#define TAVRIX_JSON_PROBE_cbor 5
#define TAVRIX_JSON_PROBE_msgpack 6
#define TAVRIX_JSON_PROBE_bson 7
#define TAVRIX_JSON_PROBE_ubjson 8
#define TAVRIX_JSON_PROBE_bjdata 9
#define TAVRIX_JSON_PROBE_sax 10

#if TAVRIX_JSON_PROBE_IS(sax)
#include "config/ignoring_json_sax.h"
#endif

bool TAVRIX_JSON_PROBE_FUNCTION(const std::string &text, const std::vector<std::uint8_t> &bytes, std::istream &in) {
    (void)text;
    (void)bytes;
    (void)in;
#if TAVRIX_JSON_PROBE_IS(parse)
    return !nlohmann::json::parse(text, nullptr, false).is_discarded();
#elif TAVRIX_JSON_PROBE_IS(accept)
    return nlohmann::json::accept(text);
#elif TAVRIX_JSON_PROBE_IS(stream)
    nlohmann::json value;
    in >> value;
    return value.is_object();
#elif TAVRIX_JSON_PROBE_IS(literal)
    using namespace nlohmann::literals;
    return R"({"a":1})"_json.is_object();
#elif TAVRIX_JSON_PROBE_IS(cbor)
    return !nlohmann::json::from_cbor(bytes, true, false).is_discarded();
#elif TAVRIX_JSON_PROBE_IS(msgpack)
    return !nlohmann::json::from_msgpack(bytes, true, false).is_discarded();
#elif TAVRIX_JSON_PROBE_IS(bson)
    return !nlohmann::json::from_bson(bytes, true, false).is_discarded();
#elif TAVRIX_JSON_PROBE_IS(ubjson)
    return !nlohmann::json::from_ubjson(bytes, true, false).is_discarded();
#elif TAVRIX_JSON_PROBE_IS(bjdata)
    return !nlohmann::json::from_bjdata(bytes, true, false).is_discarded();
#elif TAVRIX_JSON_PROBE_IS(sax)
    ConfigurationObjects::IgnoringJsonSax sax;
    return nlohmann::json::sax_parse(text, &sax);
#else
#error "unknown TAVRIX_JSON_PROBE_FORM"
#endif
}
