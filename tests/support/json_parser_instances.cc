// The JSON text parser as the test programs use it (Json::parse of a
// std::string or of a range of chars, the _json literal), compiled once:
// every test object that includes the JSON library declares it extern
// (src/config/json_library/nlohmann/json.hpp, TAVRIX_JSON_SHARED_PARSER).
// This object compiles whatever else it needs itself, so that it depends on
// no library a test may not link.
#define TAVRIX_JSON_INSTANCES_HERE
#include <nlohmann/json.hpp>

#include <string>

template class nlohmann::detail::lexer<nlohmann::json,
    nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
template class nlohmann::detail::parser<nlohmann::json,
    nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
template class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char *>>;
template class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char *>>;
template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
