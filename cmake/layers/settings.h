// What the check knows of the build, read from the settings file that
// tavrix_add_layer_check (cmake/TavrixLayerCheck.cmake) writes for each
// judged target: one setting a line, a key, a blank and its value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace layers {

struct Settings {
    std::string target;
    std::string sourceDir;   // the source tree as CMake names it
    std::string binaryDir;   // the build tree's top
    std::string compileDir;  // where the compiler ran: relative names start there
    std::string stamp;       // written when the target passes
    // What follows an object's name in the name of its record: ".d", the
    // depfile the compiler writes (Makefiles), or ".d.kept", the copy that
    // `tavrix_layer_tool keep-record` keeps of it (Ninja, which deletes the
    // depfile once read).
    std::string recordSuffix;
    // The folders CMake writes the target's files in: its own, with its
    // unity batches and precompiled header, and that of the target whose
    // precompiled header it reuses. Then the folder of the files that include
    // one public header each (no such folder for an area).
    std::vector<std::string> targetFolders;
    std::string publicFolder;
    std::vector<std::string> areas;  // in the order they are declared
    std::map<std::string, std::vector<std::string>> uses;  // area -> the areas it builds on
    std::vector<std::string> unlayered;  // folders under src/ that are no area but hold sources
    // The target's own area: the area whose library it is, else the area
    // (or unlayered folder) of the CMakeLists.txt that declares it; "" when
    // neither, and the judge takes the area all its sources in src/ share.
    // A generated source counts as lying in it.
    std::string targetArea;
    // The target's compiled sources (C and C++, not header-only), as CMake
    // names them, wherever they lie; a relative one (a generator expression
    // CMake keeps as written) is taken from sourceBase, the folder of the
    // CMakeLists.txt that declares the target.
    std::vector<std::string> sources;
    std::string sourceBase;
    // Those of them CMake generates (its GENERATED property): they count as
    // lying in the target's area wherever they lie, an in-source build's
    // too.
    std::vector<std::string> generatedSources;
    // The target's sources are known only from generator expressions: it is
    // judged only when one of them lies under src/, and passes unjudged
    // otherwise.
    bool onlyIfInSrc = false;
    std::vector<std::string> objects;
};

// The settings in <file>, or nothing (and a line on stderr) when it cannot be read.
std::optional<Settings> readSettings(const std::string &file);

}  // namespace layers
