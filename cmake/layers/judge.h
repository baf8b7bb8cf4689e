// The judging: each object of the target by the files its compiler opened,
// as its record lists them. An object built from a source under src/<area>/
// may open the files of its own area, of the areas it builds on, the public
// headers in include/ (judged as the area "include", which builds on
// nothing) and system headers; each file counts as the file it really is,
// every link resolved. Any other file of the source tree fails it, and so
// does any file of the build tree but those CMake writes for the target; an
// object built from a source outside both trees fails whatever it opens. A
// source CMake generates, or one in the build tree, counts as lying in the
// target's own area (Settings::targetArea); any other source counts as lying
// where it is listed, and one that is a link to another file of the source
// tree is judged as that file, as an included one would be.
#pragma once

#include <string>
#include <vector>

#include "settings.h"

namespace layers {

// The faults found, one line each, none when the target passes.
std::vector<std::string> judgeTarget(const Settings &settings);

}  // namespace layers
