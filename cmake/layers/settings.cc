/*
 * Reads a settings file line by line into a Settings. Two tables lead from a key to the field it
 * fills: a single key overwrites, a repeated one appends, and the few others have branches of
 * their own. An unknown key ends the reading with nothing returned, so a new setting needs its
 * entry here before a file may hold it.
 */
#include "settings.h"

#include <fstream>
#include <iostream>
#include <sstream>

namespace layers {

namespace {

std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> names;
    std::istringstream in(text);
    for (std::string name; in >> name;) {
        names.push_back(name);
    }
    return names;
}

}  // namespace

std::optional<Settings> readSettings(const std::string &file) {
    std::ifstream in(file);
    if (!in) {
        std::cerr << "The layer check cannot read its settings " << file << "\n";
        return std::nullopt;
    }
    Settings settings;
    // Both tables point into the local settings, which must stay in place until the last line is
    // read.
    std::map<std::string, std::string *> single = {
        {"target", &settings.target},           {"source_dir", &settings.sourceDir},
        {"binary_dir", &settings.binaryDir},     {"compile_dir", &settings.compileDir},
        {"stamp", &settings.stamp},              {"record_suffix", &settings.recordSuffix},
        {"public_folder", &settings.publicFolder}, {"target_area", &settings.targetArea},
        {"source_base", &settings.sourceBase},
    };
    std::map<std::string, std::vector<std::string> *> repeated = {
        {"target_folder", &settings.targetFolders}, {"unlayered", &settings.unlayered},
        {"source", &settings.sources},              {"object", &settings.objects},
        {"generated_source", &settings.generatedSources},
    };
    for (std::string line; std::getline(in, line);) {
        // Only the first blank divides the line, so a value may hold blanks: "source a b.cc" gives
        // "a b.cc". A line without one is all key, with an empty value.
        size_t blank = line.find(' ');
        std::string key = line.substr(0, blank);
        std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (key.empty()) {
            continue;
        } else if (auto field = single.find(key); field != single.end()) {
            *field->second = value;
        } else if (key == "area") {
            std::vector<std::string> names = split(value);
            if (names.empty()) {
                std::cerr << "The layer check's settings " << file << " name an area without a name\n";
                return std::nullopt;
            }
            settings.areas.push_back(names[0]);
            // "area a b c" gives uses["a"] = {"b", "c"}; an area alone on its line gets an empty
            // list.
            settings.uses[names[0]].assign(names.begin() + 1, names.end());
        } else if (key == "only_if_in_src") {
            settings.onlyIfInSrc = value == "1";
        } else if (auto list = repeated.find(key); list != repeated.end()) {
            // A line a generator expression left empty names nothing.
            if (!value.empty()) {
                list->second->push_back(value);
            }
        } else {
            std::cerr << "The layer check does not know the setting '" << key << "' in " << file << "\n";
            return std::nullopt;
        }
    }
    return settings;
}

}  // namespace layers
