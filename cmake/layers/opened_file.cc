/*
 * Sorts each recorded path by the folder its real path lies in, and remembers the answer under the
 * recorded name. The constructor resolves the links in the root folders once, since classify
 * compares them with resolved paths. There the first test that fits decides, so the order of the
 * tests matters.
 */
#include "opened_file.h"

#include "paths.h"

namespace layers {

OpenedFiles::OpenedFiles(const Settings &settings) : settings_(settings) {
    sourceRoot_ = realPath(settings.sourceDir).value_or(settings.sourceDir);
    binaryRoot_ = realPath(settings.binaryDir).value_or(settings.binaryDir);
    for (const std::string &folder : settings.targetFolders) {
        targetRoots_.push_back(realPath(folder).value_or(folder));
    }
    if (!settings.publicFolder.empty()) {
        publicRoot_ = realPath(settings.publicFolder).value_or(settings.publicFolder);
    }
    // With the sources in /b/code and the build in /b, each source also lies below the build root;
    // classify then skips its build test.
    buildHoldsSources_ = sourceRoot_ == binaryRoot_ || below(binaryRoot_, sourceRoot_).has_value();
}

// Judge keeps pointers to these results, so entries must stay in place while found_ grows.
const OpenedFile &OpenedFiles::find(const std::string &recorded) {
    auto known = found_.find(recorded);
    if (known == found_.end()) {
        known = found_.emplace(recorded, classify(recorded)).first;
    }
    return known->second;
}

OpenedFile OpenedFiles::classify(const std::string &recorded) const {
    OpenedFile file;
    std::string opened = absolutePath(settings_.compileDir, recorded);
    std::optional<std::string> real = realPath(opened);
    // Shown with its ".." shortened where that names the same file.
    std::string shown = normalPath(opened);
    // If /a/link leads to /c/d, "/a/link/../x.h" opens /c/x.h, not /a/x.h: the unshortened name
    // stays.
    if (shown != opened && real && realPath(shown) != real) {
        shown = opened;
    }
    file.written = below(sourceRoot_, shown).value_or(below(settings_.sourceDir, shown).value_or(shown));
    if (!real) {
        file.kind = Kind::missing;
        // <real> stays empty here, as for the own files below.
        return file;
    }
    for (const std::string &root : targetRoots_) {
        if (below(root, *real)) {
            file.kind = Kind::own;
            file.inTargetFolder = true;
            return file;
        }
    }
    if (!publicRoot_.empty() && below(publicRoot_, *real)) {
        file.kind = Kind::own;
        return file;
    }
    if (below(binaryRoot_, *real) && !buildHoldsSources_) {
        file.kind = Kind::build;
        file.real = below(sourceRoot_, *real).value_or(*real);
        return file;
    }
    if (std::optional<std::string> inside = below(sourceRoot_, *real)) {
        file.kind = Kind::source;
        file.real = *inside;
        return file;
    }
    file.kind = Kind::system;
    file.real = *real;
    return file;
}

}  // namespace layers
