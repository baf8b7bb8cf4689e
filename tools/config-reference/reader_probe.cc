/*
 * Tests a record's reader by running it on small documents and comparing the keys it looks up with
 * the keys its table lists. Each document holds the required keys and the key under test, so a
 * missing required key does not disturb the outcome. The lookups of all runs are merged before
 * they are judged.
 */
#include "reader_probe.h"

#include <algorithm>

namespace ConfigReference {

Json sampleOfType(const ConfigurationObjects::FieldShape &shape) {
    const std::string type = shape.type;
    if (type == "boolean") return false;
    if (type == "integer") return 0;
    if (type == "number") return 0.5;
    if (type == "string") return "";
    // Matches by prefix, so a longer type text that begins with "array" also gives an empty array.
    if (type.rfind("array", 0) == 0) return Json::array();
    return Json::object();
}

bool contains(const std::vector<std::string> &items, const std::string &item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

std::string untaken(const std::string &path) { return "unknown key \"" + path + "\" ignored"; }

Json documentOf(const std::vector<ProbeKey> &keys, const ProbeKey *probed, const Json *sample) {
    Json document = Json::object();
    for (const ProbeKey &key : keys) {
        if (key.required) document[key.key] = key.sample;
    }
    // Assigned last, so for a required key the given sample replaces the usual one.
    if (probed != nullptr) document[probed->key] = sample != nullptr ? *sample : probed->sample;
    return document;
}

std::vector<std::string> probeOwnReads(const std::string &name, const std::vector<ProbeKey> &keys,
                                       ProbeOutcome (*probe)(const Json &document), bool &fromHolder) {
    fromHolder = false;
    std::vector<std::string> problems;
    if (keys.empty()) return problems;
    std::vector<std::string> listed;
    for (const ProbeKey &key : keys) listed.push_back(key.key);
    std::vector<std::string> lookedUp;
    std::vector<std::string> notTaken;
    for (const ProbeKey &key : keys) {
        const ProbeOutcome outcome = probe(documentOf(keys, &key, nullptr));
        for (const std::string &looked : outcome.lookedUp) {
            if (!contains(lookedUp, looked)) lookedUp.push_back(looked);
        }
        // The whole finding is compared, so the wording in `untaken` must equal the reader's
        // message exactly.
        if (contains(outcome.findings, untaken(key.key))) notTaken.push_back(key.key);
    }
    bool readsOwnKeys = false;
    for (const std::string &looked : lookedUp) readsOwnKeys = readsOwnKeys || contains(listed, looked);
    // With keys {a, b} listed, lookups of only {x} set `fromHolder` and report nothing, while {a,
    // x} reports x.
    if (!readsOwnKeys && !lookedUp.empty()) {
        fromHolder = true;
        return problems;
    }
    for (const std::string &looked : lookedUp) {
        if (!contains(listed, looked)) {
            problems.push_back(name + ": its reader looks up `" + looked + "`, which its table does not list");
        }
    }
    for (const std::string &key : notTaken) {
        problems.push_back(name + ": its table lists `" + key + "`, which its reader does not take");
    }
    return problems;
}

} // namespace ConfigReference
