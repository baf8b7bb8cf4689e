// What a file the compiler opened is: a file of the source tree, one CMake
// writes for the judged target, another file of the build tree, a file that
// is not there, or a system header (anything outside both trees).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "settings.h"

namespace layers {

enum class Kind { source, own, build, missing, system };

struct OpenedFile {
    Kind kind = Kind::system;
    // source: its real path below the source root; build: its real path,
    // shown below the source root when the build tree lies in it; system:
    // its real path.
    std::string real;
    // The name as the record gives it, with its ".." shortened where that
    // names the same file, below the source root where it lies there. It
    // tells a source of the target, wherever that lies, from a link to it.
    std::string written;
    // own: in a folder CMake writes the target's files in (a unity batch,
    // the precompiled header), not among the files that include a public
    // header.
    bool inTargetFolder = false;
};

class OpenedFiles {
public:
    explicit OpenedFiles(const Settings &settings);

    // The file the record names <recorded> (relative to the folder the
    // compiler ran in), found once however many objects list it.
    const OpenedFile &find(const std::string &recorded);

private:
    OpenedFile classify(const std::string &recorded) const;

    const Settings &settings_;
    std::string sourceRoot_;
    std::string binaryRoot_;
    std::vector<std::string> targetRoots_;
    std::string publicRoot_;
    // A build in the source folder itself (or around it) has no files of its
    // own to tell apart from the sources but those CMake writes for the target.
    bool buildHoldsSources_ = false;
    std::map<std::string, OpenedFile> found_;
};

}  // namespace layers
