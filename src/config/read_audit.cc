#include "config/read_audit.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/json_binding.h"
#include "foundation/i_logger.h"
#include "foundation/utils_text.h"

namespace ConfigurationObjects {

namespace {

using Json = nlohmann::json;

thread_local ReadAudit *activeAudit = nullptr;

// A path may name keys from outside; escaped and cut like any outside text.
constexpr std::size_t kMaxPathBytes = 200;

const char *describeType(const Json &value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::object:
        return "an object";
    case Json::value_t::array:
        return "an array";
    case Json::value_t::string:
        return "a string";
    case Json::value_t::boolean:
        return "a boolean";
    default:
        return "a number";
    }
}

// What the refused value is, said so that it differs from what was expected
// even when the JSON type matches (a number too large, an array with an
// element of another type).
std::string describeFound(const Json &value, const char *expected) {
    const char *found = describeType(value);
    if (std::strncmp(expected, found, std::strlen(found)) != 0) {
        return found;
    }
    if (value.is_array()) {
        return "an array with an element of another type";
    }
    if (value.is_number()) {
        return "a number it cannot hold";
    }
    return found;
}

template <class T> bool sortedHas(const std::vector<T> &sorted, const T &item) {
    return std::binary_search(sorted.begin(), sorted.end(), item);
}

template <class T> void sortUnique(std::vector<T> &items) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
}

} // namespace

// One pass over the document. The path is kept as the chain of keys and
// indexes that leads to the current value and spelled out only for a line.
struct ReadAudit::Walk {
    struct Step {
        const std::string *key; // null for an array element
        std::size_t index;
    };

    const ReadAudit &audit;
    std::size_t maxLines;
    std::vector<std::string> lines;
    std::size_t held = 0;
    std::vector<Step> steps;
    std::string firstRequired;

    bool full() const { return lines.size() >= maxLines; }

    void emit(std::string line) {
        if (!full()) {
            lines.push_back(std::move(line));
        } else {
            ++held;
        }
    }

    std::string path() const {
        std::string text;
        for (const Step &step : steps) {
            if (step.key == nullptr) {
                text += '[' + std::to_string(step.index) + ']';
            } else {
                if (!text.empty()) {
                    text += '.';
                }
                text += *step.key;
            }
        }
        return text;
    }

    std::string shownPath() const { return "\"" + Utils::logSafe(path(), kMaxPathBytes) + "\""; }

    const Refusal *refusalOf(const Json &value) const {
        const auto &refusals = audit.refusals_;
        if (refusals.empty()) {
            return nullptr;
        }
        auto it = std::lower_bound(refusals.begin(), refusals.end(), &value,
                                   [](const Refusal &refusal, const Json *key) { return refusal.value < key; });
        return it != refusals.end() && it->value == &value ? &*it : nullptr;
    }

    // False when the value was refused (and reported): nothing below it was read.
    bool reportRefusal(const Json &value) {
        const Refusal *refusal = refusalOf(value);
        if (refusal == nullptr) {
            return false;
        }
        if (refusal->required && firstRequired.empty()) {
            firstRequired = path();
        }
        if (full()) {
            ++held;
        } else if (refusal->expected == nullptr) {
            emit("key " + shownPath() + " " + refusal->outcome);
        } else {
            emit("key " + shownPath() + " has the wrong type (" + describeFound(value, refusal->expected) + " where " +
                 refusal->expected + " belongs) - " + refusal->outcome);
        }
        return true;
    }

    void visit(const Json &value) {
        if (value.is_object()) {
            const bool read = sortedHas(audit.readObjects_, &value);
            for (auto it = value.begin(); it != value.end(); ++it) {
                steps.push_back(Step{&it.key(), 0});
                const Json &child = it.value();
                if (!read) {
                    // Free-form JSON held as it is, or a part no reader
                    // looked at; a read object may still lie below.
                    visit(child);
                } else if (!sortedHas(audit.taken_, &child)) {
                    if (full()) {
                        ++held;
                    } else {
                        emit("unknown key " + shownPath() + " ignored");
                    }
                } else if (!reportRefusal(child)) {
                    visit(child);
                }
                steps.pop_back();
            }
        } else if (value.is_array()) {
            std::size_t index = 0;
            for (const Json &element : value) {
                steps.push_back(Step{nullptr, index++});
                if (!reportRefusal(element)) {
                    visit(element);
                }
                steps.pop_back();
            }
        }
    }
};

ReadAudit::ReadAudit() noexcept : suspended_(activeAudit) {
    activeAudit = this;
}

ReadAudit::~ReadAudit() {
    if (activeAudit == this) {
        activeAudit = suspended_;
    }
}

void ReadAudit::recordLookupsIn(const Json &object) {
    recordedObject_ = &object;
    recordedLookups_.clear();
}

void ReadAudit::noteLookup(const Json &object, const char *key, const Json *found) {
    // A reader looks up every key of its table in the same object one after
    // the other: most lookups repeat the last object.
    if (readObjects_.empty() || readObjects_.back() != &object) {
        readObjects_.push_back(&object);
    }
    if (found != nullptr) {
        taken_.push_back(found);
    }
    if (&object == recordedObject_ &&
        std::find(recordedLookups_.begin(), recordedLookups_.end(), key) == recordedLookups_.end()) {
        recordedLookups_.emplace_back(key);
    }
}

void ReadAudit::noteRefusedType(const Json &value, const char *expected, std::string outcome, bool required) {
    refusals_.push_back(Refusal{&value, expected, std::move(outcome), required});
}

void ReadAudit::noteKeptLowBits(const Json &value, bool memberSigned, int bits, const std::string &kept) {
    std::string outcome;
    if (!memberSigned && value.type() == Json::value_t::number_integer &&
        value.get_ref<const Json::number_integer_t &>() < 0) {
        outcome = "holds the negative number " + value.dump() + " where an unsigned number belongs";
    } else {
        outcome = "holds the number " + value.dump() + ", outside the range of " +
                  (memberSigned ? "a signed " : "an unsigned ") + std::to_string(bits) + "-bit number";
    }
    refusals_.push_back(Refusal{&value, nullptr, outcome + " - using its low bits, " + kept, false});
}

void ReadAudit::noteMissingRequired(const char *key) {
    if (missingRequired_ == nullptr) {
        missingRequired_ = key;
    }
}

std::string ReadAudit::failureReason(const Json &root) {
    if (!walked_) {
        findings(root, 0);
    }
    if (!root.is_object()) {
        return std::string("expected an object at the top level, found ") + describeType(root);
    }
    if (!refusedRequiredPath_.empty()) {
        return "key \"" + Utils::logSafe(refusedRequiredPath_, kMaxPathBytes) + "\" has the wrong type";
    }
    if (missingRequired_ != nullptr) {
        return std::string("key \"") + missingRequired_ + "\" is missing";
    }
    if (binding::valueRefused()) {
        return "a value is outside its range";
    }
    return "a value is refused";
}

std::vector<std::string> ReadAudit::findings(const Json &root, std::size_t maxLines) {
    sortUnique(readObjects_);
    sortUnique(taken_);
    // Stable: of two refusals of one value the first read is reported.
    std::stable_sort(refusals_.begin(), refusals_.end(),
                     [](const Refusal &a, const Refusal &b) { return a.value < b.value; });
    Walk walk{*this, maxLines, {}, 0, {}, {}};
    if (!walk.reportRefusal(root)) {
        walk.visit(root);
    }
    refusedRequiredPath_ = std::move(walk.firstRequired);
    walked_ = true;
    if (walk.held > 0) {
        walk.lines.push_back(std::to_string(walk.held) + " more unknown or wrongly typed keys not shown");
    }
    return std::move(walk.lines);
}

void ReadAudit::report(const Json &root, const char *tag, const std::string &document, std::size_t maxLines) {
    ILogger *log = processLog();
    if (log == nullptr || !log->isLoggable(kLogWarning)) {
        return;
    }
    for (const std::string &line : findings(root, maxLines)) {
        log->warning(tag, "%s: %s", document.c_str(), line.c_str());
    }
}

namespace binding {

ReadAudit *activeReadAudit() noexcept {
    return activeAudit;
}

} // namespace binding

} // namespace ConfigurationObjects
