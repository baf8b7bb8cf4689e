#include "config/settings_without_effect.h"

#include "config/group.h"
#include "config/json_binding.h"
#include "config/nsm_node.h"
#include "config/tls.h"
#include "config/zuvanpoint.h"
#include "foundation/i_logger.h"

namespace ConfigurationObjects {

namespace {

// The member under each marked key, written out, against the same written
// from a record as constructed.
template <class R> std::vector<std::string> setWithoutEffect(const R &record, const std::string &where) {
    std::vector<std::string> lines;
    const R &constructed = prototype<R>();
    for (const FieldEntry<R> &entry : recordTable<R>()) {
        if (entry.key == nullptr || entry.shape.withoutEffect == nullptr || !entry.value) {
            continue;
        }
        Json given = Json::object();
        Json standard = Json::object();
        entry.value(record, given);
        entry.value(constructed, standard);
        if (given != standard) {
            const std::string path = where.empty() ? entry.key : where + "." + entry.key;
            lines.push_back("key \"" + path + "\" is set but has no effect: " + entry.shape.withoutEffect);
        }
    }
    return lines;
}

} // namespace

std::vector<std::string> settingsWithoutEffect(const Tls &record, const std::string &where) {
    return setWithoutEffect(record, where);
}

std::vector<std::string> settingsWithoutEffect(const Zuvanpoint &record, const std::string &where) {
    return setWithoutEffect(record, where);
}

std::vector<std::string> settingsWithoutEffect(const NsmNetworking &record, const std::string &where) {
    return setWithoutEffect(record, where);
}

std::vector<std::string> settingsWithoutEffect(const NsmNode &record) {
    std::vector<std::string> lines = setWithoutEffect(record.statusUpload.tls, "statusUpload.tls");
    for (std::string &line : setWithoutEffect(record.stateMachine.networking, "stateMachine.networking")) {
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> settingsWithoutEffect(const Group &record) {
    std::vector<std::string> lines;
    auto add = [&lines](const std::vector<Zuvanpoint> &servers, const std::string &list) {
        for (std::size_t i = 0; i < servers.size(); ++i) {
            for (std::string &line : setWithoutEffect(servers[i], list + "[" + std::to_string(i) + "]")) {
                lines.push_back(std::move(line));
            }
        }
    };
    add(record.zuvanpoints, "zuvanpoints");
    add(record.zuvanpointCluster.zuvanpoints, "zuvanpointCluster.zuvanpoints");
    return lines;
}

void warnSettingsWithoutEffect(const std::vector<std::string> &lines, const char *tag, const std::string &document) {
    ILogger *log = processLog();
    if (log == nullptr || !log->isLoggable(kLogWarning)) {
        return;
    }
    for (const std::string &line : lines) {
        log->warning(tag, "%s: %s", document.c_str(), line.c_str());
    }
}

} // namespace ConfigurationObjects
