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
    bool hasSourceInSrc() const { return hasSourceInSrc_; }

private:
    // The file that the record's next files count as opened by, and its area.
    struct Place {
        std::string named;
        std::string area;
        std::string note;  // " (in <batch>)" for a source a batch holds
    };

    // One object's record as it is read: first the files before the
    // object's source, then, once it is found, the files it opened.
    struct Reading {
        std::string object;  // as the faults name it
        bool sourceFound = false;
        // The file CMake writes that the record starts from: a unity batch,
        // the file that includes one public header, or (Clang) the
        // precompiled header's own.
        std::string batch;
        std::vector<const OpenedFile *> held;  // the sources a unity batch holds, in its order
        // What a public header's file opens counts as opened by that header.
        bool forPublicHeader = false;
        // Clang lists a precompiled header's files before the object's
        // source: they wait for it.
        bool precompiledFirst = false;
        std::vector<const OpenedFile *> waiting;
    };

    bool beforeSource(Reading &reading, const std::string &recorded, const OpenedFile &file);
    bool afterSource(Reading &reading, const OpenedFile &file);
    void noSourceCame(Reading &reading);
    bool enterSource(Reading &reading, const OpenedFile &source, const std::string &note);
    bool takePlace(const std::string &named, const std::string &area, const std::string &note);
    void judgeWaiting(Reading &reading);
    std::vector<const OpenedFile *> heldSources(const std::string &batch);
    void judgeFile(const OpenedFile &file);
    void judgeOpened(const OpenedFile &file, const std::string &opened);
    std::string areaOf(const std::string &path) const;
    std::string usesText(const std::string &area) const;
    bool mayUse(const std::string &area, const std::string &used) const;
    // One of the target's compiled sources, wherever it lies, told by the
    // name the target lists it by: a link elsewhere to the same file is not
    // that source.
    bool isSource(const OpenedFile &file) const { return sourceNames_.count(file.written) > 0; }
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
    std::set<std::string> sourceNames_;     // the target's compiled sources, as OpenedFile::written names them
    std::set<std::string> generatedNames_;  // those CMake generates
    std::string firstSource_;               // the name of its first in the source tree
    std::string targetArea_;                // the target's own area: that of its generated sources
    bool hasSourceInSrc_ = false;
    Place place_;
    std::vector<std::string> faults_;
};

Judge::Judge(const Settings &settings) : settings_(settings), files_(settings) {
    for (const std::string &source : settings.generatedSources) {
        generatedNames_.insert(files_.find(absolutePath(settings.sourceBase, source)).written);
    }
    // Without an area of its own, the target has the one all its sources in
    // the source tree share, if they share one.
    std::set<std::string> sourceAreas;
    for (const std::string &source : settings.sources) {
        const OpenedFile &file = files_.find(absolutePath(settings.sourceBase, source));
        sourceNames_.insert(file.written);
        if (file.kind != Kind::source || generatedNames_.count(file.written) > 0) {
            continue;
        }
        if (firstSource_.empty()) {
            firstSource_ = nameOf(file);
        }
        sourceAreas.insert(areaOf(nameOf(file)));
        hasSourceInSrc_ = hasSourceInSrc_ || nameOf(file).compare(0, 4, "src/") == 0;
    }
    targetArea_ = settings.targetArea;
    if (targetArea_.empty() && sourceAreas.size() == 1) {
        targetArea_ = *sourceAreas.begin();
    }
}

void Judge::object(const std::string &object, const std::vector<std::string> &record) {
    place_ = {};
    Reading reading;
    reading.object = object;
    for (const std::string &recorded : record) {
        const OpenedFile &file = files_.find(recorded);
        if (!(reading.sourceFound ? afterSource(reading, file) : beforeSource(reading, recorded, file))) {
            return;
        }
    }
    if (!reading.sourceFound) {
        noSourceCame(reading);
    }
}

// A file the record lists before the object's source is known; false when
// the rest of the record goes unjudged.
bool Judge::beforeSource(Reading &reading, const std::string &recorded, const OpenedFile &file) {
    bool source = isSource(file);
    if (file.kind == Kind::system && isAbsolute(recorded) && !source) {
        // A system header, or a file the compiler reads besides the source
        // (Clang's sanitizer ignore list comes first). A source of the
        // target outside both trees is the object's source.
        return true;
    }
    if (file.kind == Kind::own && !file.inTargetFolder) {
        // The file that includes one public header: the header, the first
        // file of the source tree it opens, takes the place.
        reading.batch = file.written;
        reading.forPublicHeader = true;
        reading.sourceFound = true;
        return true;
    }
    if (file.kind == Kind::own && !source) {
        std::vector<const OpenedFile *> held = heldSources(absolutePath(settings_.compileDir, recorded));
        if (held.empty()) {
            // A file of the precompiled header (Clang's record lists them
            // first): the object's source is a source of the target to come.
            if (!reading.precompiledFirst) {
                reading.batch = file.written;
                reading.precompiledFirst = true;
            }
            return true;
        }
        // A unity batch: what it opens counts as opened by the last of the
        // sources it holds that it included before.
        reading.batch = file.written;
        reading.held = std::move(held);
        return enterSource(reading, *reading.held.front(), " (in " + reading.batch + ")");
    }
    if (reading.precompiledFirst && !source) {
        reading.waiting.push_back(&file);
        return true;
    }
    // The object's source.
    return enterSource(reading, file, "");
}

// A file the record lists after the object's source; false when the rest of
// the record goes unjudged.
bool Judge::afterSource(Reading &reading, const OpenedFile &file) {
    for (const OpenedFile *source : reading.held) {
        if (source->written == file.written) {
            // The next source of the batch: it and what follows count as its own.
            return enterSource(reading, file, " (in " + reading.batch + ")");
        }
    }
    if (reading.forPublicHeader && place_.named.empty() && file.kind == Kind::source) {
        // The public header takes the place; its own file is judged from
        // there (a link in include/ to an area's header is that header).
        const std::string named = nameOf(file);
        if (!takePlace(named, areaOf(named), "")) {
            return false;
        }
    }
    judgeFile(file);
    return true;
}

// No source of the target came after the files that waited for one: they
// count as opened by the target's first source.
void Judge::noSourceCame(Reading &reading) {
    if (reading.waiting.empty()) {
        return;
    }
    bool placed = firstSource_.empty()
        ? takePlace(reading.batch, targetArea_, "")
        : takePlace(firstSource_, targetArea_.empty() ? areaOf(firstSource_) : targetArea_,
                    " (in " + reading.batch + ")");
    if (placed) {
        judgeWaiting(reading);
    }
}

// <source>, the object's source or the next a batch holds, becomes the
// place the next files count as opened by: where the record says it is (a
// linked file belongs to the folder that holds the link), and for a source
// CMake generates, the target's own area. A source that is a link to
// another file of the source tree is judged as the file it leads to, as an
// included one would be; the files that waited for it are judged from its
// place.
bool Judge::enterSource(Reading &reading, const OpenedFile &source, const std::string &note) {
    if (source.kind == Kind::system && isAbsolute(source.written)) {
        fault(reading.object + " is built from " + source.written + note + ", which lies outside the source tree");
        return false;
    }
    const std::string named = nameOf(source);
    bool generated =
        source.kind == Kind::build || source.kind == Kind::own || generatedNames_.count(source.written) > 0;
    if (generated && targetArea_.empty()) {
        fault(named + note + ", generated for " + settings_.target + ", lies in no area: " + settings_.target
              + " is no area's library, is declared outside src/, and its sources in src/ do not share one area");
        return false;
    }
    if (!takePlace(named, generated ? targetArea_ : areaOf(named), note)) {
        return false;
    }
    if (!generated && source.kind == Kind::source && source.real != named) {
        judgeOpened(source, named + note + ", built into " + settings_.target + ", leads to " + source.real);
    }
    if (!reading.sourceFound) {
        reading.sourceFound = true;
        judgeWaiting(reading);
    }
    return true;
}

// False (and a fault) when the place lies in no area: the rest of the
// record goes unjudged.
bool Judge::takePlace(const std::string &named, const std::string &area, const std::string &note) {
    place_ = {named, area, note};
    if (area.empty()) {
        fault(named + note + ", built into " + settings_.target + ", lies in no area");
        return false;
    }
    return true;
}

void Judge::judgeWaiting(Reading &reading) {
    for (const OpenedFile *file : reading.waiting) {
        judgeFile(*file);
    }
    reading.waiting.clear();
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
void Judge::judgeFile(const OpenedFile &file) {
    if (file.kind == Kind::system || file.kind == Kind::own || place_.named.empty()) {
        return;
    }
    const std::string opener = place_.named + place_.note;
    if (file.kind == Kind::missing) {
        fault(opener + " opens " + file.written + ", which is not there: the file is gone since it was "
              "compiled, or its name holds what a depfile cannot (a line break), so the check cannot tell "
              "which file the compiler opened: rename the file, or delete the object and build again");
        return;
    }
    std::string shown = file.written;
    if (!file.real.empty() && file.real != file.written) {
        shown += " (" + file.real + ")";
    }
    judgeOpened(file, opener + " opens " + shown);
}

// <file> (of the source or build tree) against the place's area; <opened>
// says who opened what, for the fault.
void Judge::judgeOpened(const OpenedFile &file, const std::string &opened) {
    const std::string &own = place_.area;
    if (file.kind == Kind::build) {
        fault(opened + ", a file of the build tree that is no file CMake writes for " + settings_.target + ": "
              + own + " may open no such file");
        return;
    }
    std::string used = areaOf(file.real);
    if (used.empty()) {
        fault(opened + ", which lies in no area: " + own + " may open only its own files, those of the areas it "
              "builds on, include/ and system headers (" + own + " builds on: " + usesText(own) + ")");
    } else if (!mayUse(own, used)) {
        fault(opened + ": " + own + " may not use " + used + " (" + own + " builds on: " + usesText(own) + ")");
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
    if (settings.onlyIfInSrc && !judge.hasSourceInSrc()) {
        return {};
    }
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
