// <nlohmann/json.hpp> as the project's code includes it (tavrix_json puts
// this folder on the include path ahead of the library's own): the JSON
// library's header, then explicit instantiation declarations of what
// nearly every object that writes or holds JSON would otherwise compile for
// itself. Under the sanitizers one object's copy of the writer alone took
// seconds to compile, and some eighty objects had one; now json_instances.cc
// (tavrix_config) compiles them once and every other object calls them.
//
// The parser is declared so only where TAVRIX_JSON_SHARED_PARSER is defined:
// in the test programs, whose support library compiles it once
// (tests/support/json_parser_instances.cc). An area's object keeps its own
// copy of any parser it uses, so that the test json_parse_sites sees it:
// only the one JSON reader may hold one.
//
// A source that compiles the instances defines TAVRIX_JSON_INSTANCES_HERE
// before it includes the library, and sees none of these declarations.
#pragma once

#include_next <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#ifndef TAVRIX_JSON_INSTANCES_HERE

// The value's storage and the writer (dump).
extern template class std::vector<nlohmann::json>;
extern template class std::map<std::string, nlohmann::json, nlohmann::json::object_comparator_t>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template std::string nlohmann::json::dump(int, char, bool, nlohmann::detail::error_handler_t) const;

#ifdef TAVRIX_JSON_SHARED_PARSER
// The text parser, for a std::string and for a range of chars
// (Json::parse(text), Json::parse(begin, end), the _json literal).
extern template class nlohmann::detail::lexer<nlohmann::json,
    nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
extern template class nlohmann::detail::parser<nlohmann::json,
    nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
extern template class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char *>>;
extern template class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char *>>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
#endif

#endif
