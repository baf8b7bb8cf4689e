// The JSON library's instantiations that json_library/nlohmann/json.hpp
// declares extern for every other object: compiled here once. No parser:
// only the one JSON reader (json_text_reader.cc) may hold one.
#define TAVRIX_JSON_INSTANCES_HERE
#include <nlohmann/json.hpp>

template class std::vector<nlohmann::json>;
template class std::map<std::string, nlohmann::json, nlohmann::json::object_comparator_t>;
template class nlohmann::detail::serializer<nlohmann::json>;
template std::string nlohmann::json::dump(int, char, bool, nlohmann::detail::error_handler_t) const;
