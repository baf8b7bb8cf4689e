#include "judge.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include "depfile.h"
#include "opened_file.h"
#include "paths.h"

namespace layers {

namespace {

bool isAbsolute(const std::string &path) { return !path.empty() && path[0] == '/'; }

class Judge {
public:
    explicit Judge(const Settings &settings);

    void object(const std::string &object, const std::vector<std::string> &record);
    void missingRecord(const std::string &object) {
        fault(object + " has no record of the files its compiler opened: delete it and build again");
    }
    std::vector<std::string> faults() const { return faults_; }

private:
    // The file that the record's next files count as opened by, and its area.
    struct Place {
        std::string named;
        std::string area;
        std::string note;  // " (in <batch>)" for a source a batch includes
    };

    bool takePlace(const std::string &named, const std::string &note);
    std::vector<const OpenedFile *> heldSources(const std::string &batch);
    void judgeFile(const std::string &recorded, const OpenedFile &file);
    std::string areaOf(const std::string &path) const;
    std::string usesText(const std::string &area) const;
    bool mayUse(const std::string &area, const std::string &used) const;
    // One of the target's compiled sources, wherever it lies.
    bool isSource(const OpenedFile &file) const { return !file.real.empty() && sources_.count(file.real) > 0; }
    // The name a place is given: below the source root where it lies there.
    static std::string nameOf(const OpenedFile &file) {
        return isAbsolute(file.written) && !file.real.empty() ? file.real : file.written;
    }
    void fault(const std::string &line) {
        // Once: the C and the C++ object of a public header open the same files.
        if (std::find(faults_.begin(), faults_.end(), line) == faults_.end()) {
            faults_.push_back(line);
        }
    }

    const Settings &settings_;
    OpenedFiles files_;
    std::set<std::string> sources_;  // the real paths of the target's compiled sources
    std::string firstSource_;        // the name of its first in the source tree
    Place place_;
    std::set<std::pair<std::string, std::string>> passed_;  // (area, recorded name)
    std::vector<std::string> faults_;
};

Judge::Judge(const Settings &settings) : settings_(settings), files_(settings) {
    for (const std::string &source : settings.sources) {
        const OpenedFile &file = files_.find(source);
        if (!file.real.empty() && sources_.insert(file.real).second && firstSource_.empty()
            && file.kind == Kind::source) {
            firstSource_ = nameOf(file);
        }
    }
}

// Where the record says a file is (a linked file belongs to the folder that
// holds the link) becomes the place the next files count as opened by; false
// (and a fault) when it lies in no area, and the rest of the record goes
// unjudged.
bool Judge::takePlace(const std::string &named, const std::string &note) {
    place_ = {named, areaOf(named), note};
    if (place_.area.empty()) {
        fault(named + note + ", built into " + settings_.target + ", lies in no area");
        return false;
    }
    return true;
}

void Judge::object(const std::string &object, const std::vector<std::string> &record) {
    place_ = {};
    std::string batch;
    std::vector<const OpenedFile *> held;  // the sources the batch holds
    // Clang lists a precompiled header's files before the object's source:
    // they wait for it.
    bool sourceToCome = false;
    std::vector<std::pair<const std::string *, const OpenedFile *>> waiting;
    bool first = true;
    for (const std::string &recorded : record) {
        if (!first && batch.empty() && passed_.count({place_.area, recorded})) {
            continue;
        }
        const OpenedFile &file = files_.find(recorded);
        bool objectSource = (first || sourceToCome) && isSource(file);
        if (file.kind == Kind::system && isAbsolute(recorded) && !objectSource) {
            // A system header, or a file the compiler reads besides the
            // source (Clang's sanitizer ignore list comes first). A source of
            // the target outside both trees is the object's source.
            continue;
        }
        std::string named = nameOf(file);
        if (std::exchange(first, false)) {
            // The object's source comes first.
            if (file.kind == Kind::own) {
                // A file CMake writes for the target. What a unity batch
                // opens counts as opened by the last of the sources it holds
                // that it included before; what a file that holds none opens
                // (Clang's record of a precompiled header), as opened by the
                // object's source that comes after. What the file that
                // includes a public header opens counts as opened by that
                // header.
                batch = file.written;
                if (file.inTargetFolder) {
                    held = heldSources(absolutePath(settings_.compileDir, recorded));
                    for (const OpenedFile *source : held) {
                        if (source->kind == Kind::system && isAbsolute(source->written)) {
                            fault(object + " is built from " + source->written + " (in " + batch
                                  + "), which lies outside the source tree");
                            return;
                        }
                    }
                    sourceToCome = held.empty();
                    if (!held.empty() && !takePlace(nameOf(*held.front()), " (in " + batch + ")")) {
                        return;
                    }
                }
                continue;
            }
            if (file.kind == Kind::system && isAbsolute(file.written)) {
                fault(object + " is built from " + file.written + ", which lies outside the source tree");
                return;
            }
            if (!takePlace(named, "")) {
                return;
            }
        } else if (sourceToCome) {
            if (!objectSource) {
                waiting.emplace_back(&recorded, &file);
                continue;
            }
            if (file.kind == Kind::system && isAbsolute(file.written)) {
                fault(object + " is built from " + file.written + ", which lies outside the source tree");
                return;
            }
            sourceToCome = false;
            if (!takePlace(named, "")) {
                return;
            }
            for (const auto &[waitingName, waitingFile] : waiting) {
                judgeFile(*waitingName, *waitingFile);
            }
        } else if (std::any_of(held.begin(), held.end(),
                               [&](const OpenedFile *source) { return source->real == file.real; })) {
            // The next source of the batch: it and what follows count as its own.
            if (!takePlace(named, " (in " + batch + ")")) {
                return;
            }
        } else if (!batch.empty() && file.kind == Kind::source && place_.named.empty()) {
            // The header that a public header's object opens: it and what
            // follows count as its own.
            if (!takePlace(named, "")) {
                return;
            }
        }
        judgeFile(recorded, file);
    }
    if (sourceToCome && !waiting.empty()) {
        // No source of the target came after them: they count as opened by
        // the target's first source.
        if (!(firstSource_.empty() ? takePlace(batch, "") : takePlace(firstSource_, " (in " + batch + ")"))) {
            return;
        }
        for (const auto &[waitingName, waitingFile] : waiting) {
            judgeFile(*waitingName, *waitingFile);
        }
    }
}

// The target's compiled sources that the unity batch <batch> includes, in
// its order: CMake writes each as an #include of its full name on a line of
// its own. Any other file the batch names is no source it holds.
std::vector<const OpenedFile *> Judge::heldSources(const std::string &batch) {
    std::vector<const OpenedFile *> held;
    std::ifstream in(batch);
    std::string folder = batch.substr(0, batch.rfind('/'));
    const std::string head = "#include \"";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + 2 || line.back() != '"') {
            continue;
        }
        std::string name = line.substr(head.size(), line.size() - head.size() - 1);
        const OpenedFile &file = files_.find(absolutePath(folder, name));
        if (isSource(file)) {
            held.push_back(&file);
        }
    }
    return held;
}

// A file counts as the file it really is: a link to another area's header is
// that area's header.
void Judge::judgeFile(const std::string &recorded, const OpenedFile &file) {
    if (file.kind == Kind::system || file.kind == Kind::own) {
        passed_.insert({place_.area, recorded});
        return;
    }
    if (place_.named.empty()) {
        return;
    }
    const std::string opener = place_.named + place_.note;
    const std::string &own = place_.area;
    std::string shown = file.written;
    if (!file.real.empty() && file.real != file.written) {
        shown += " (" + file.real + ")";
    }
    switch (file.kind) {
    case Kind::missing:
        fault(opener + " opens " + file.written + ", which is not there: the file is gone since it was "
              "compiled, or its name holds what a depfile cannot (a line break), so the check cannot tell "
              "which file the compiler opened: rename the file, or delete the object and build again");
        return;
    case Kind::build:
        fault(opener + " opens " + shown + ", a file of the build tree that is no file CMake writes for "
              + settings_.target + ": " + own + " may open no such file");
        return;
    default:
        break;
    }
    std::string used = areaOf(file.real);
    if (used.empty()) {
        fault(opener + " opens " + shown + ", which lies in no area: " + own + " may open only its own files, "
              "those of the areas it builds on, include/ and system headers (" + own + " builds on: "
              + usesText(own) + ")");
    } else if (mayUse(own, used)) {
        passed_.insert({own, recorded});
    } else {
        fault(opener + " opens " + shown + ": " + own + " may not use " + used + " (" + own + " builds on: "
              + usesText(own) + ")");
    }
}

// "include" for the public headers, else the longest area or unlayered
// folder under src/ the path starts with, or "" when it is none of them.
std::string Judge::areaOf(const std::string &path) const {
    if (path.compare(0, 8, "include/") == 0) {
        return "include";
    }
    std::string best;
    for (const auto *list : {&settings_.areas, &settings_.unlayered}) {
        for (const std::string &area : *list) {
            std::string head = "src/" + area + "/";
            if (path.compare(0, head.size(), head) == 0 && area.size() > best.size()) {
                best = area;
            }
        }
    }
    return best;
}

bool Judge::mayUse(const std::string &area, const std::string &used) const {
    if (used == area || used == "include") {
        return true;
    }
    auto uses = settings_.uses.find(area);
    return uses != settings_.uses.end()
        && std::find(uses->second.begin(), uses->second.end(), used) != uses->second.end();
}

// What <area> builds on, for the messages.
std::string Judge::usesText(const std::string &area) const {
    auto uses = settings_.uses.find(area);
    if (uses == settings_.uses.end() || uses->second.empty()) {
        return "none";
    }
    std::string text;
    for (const std::string &used : uses->second) {
        text += (text.empty() ? "" : ", ") + used;
    }
    return text;
}

}  // namespace

std::vector<std::string> judgeTarget(const Settings &settings) {
    Judge judge(settings);
    for (const std::string &object : settings.objects) {
        std::string shown = below(settings.binaryDir, object).value_or(object);
        std::ifstream in(object + settings.recordSuffix, std::ios::binary);
        std::optional<std::vector<std::string>> record;
        if (in) {
            record = depfileFiles(std::string(std::istreambuf_iterator<char>(in), {}));
        }
        if (!record || record->empty()) {
            judge.missingRecord(shown);
        } else {
            judge.object(shown, *record);
        }
    }
    return judge.faults();
}

}  // namespace layers
