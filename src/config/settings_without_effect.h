#pragma once

#include <string>
#include <vector>

namespace ConfigurationObjects {

class Group;
class NsmNetworking;
class NsmNode;
class Tls;
class Zuvanpoint;

// The keys of a record whose names promise a protection that the code does
// not give (marked warnedWhenSet in the record's table), each set to anything
// but its default: one line per key, "key \"<where>.<key>\" is set but has
// no effect: <why>". `where` is the record's path in its document
// ("statusUpload.tls"); empty for a record at the top.
std::vector<std::string> settingsWithoutEffect(const Tls &record, const std::string &where);
std::vector<std::string> settingsWithoutEffect(const Zuvanpoint &record, const std::string &where);
std::vector<std::string> settingsWithoutEffect(const NsmNetworking &record, const std::string &where);
// Those of an election node: its status upload's "tls" and its election's
// "networking" ("statusUpload.tls", "stateMachine.networking").
std::vector<std::string> settingsWithoutEffect(const NsmNode &record);
// Those of each relay server a group names ("zuvanpoints[0]",
// "zuvanpointCluster.zuvanpoints[0]").
std::vector<std::string> settingsWithoutEffect(const Group &record);

// Writes each line as a warning "<document>: <line>" under `tag`, through
// the process logger. `document` names where the record came from
// ("configuration '/etc/x.json'", "group 'G'") and must be fit for a log line.
void warnSettingsWithoutEffect(const std::vector<std::string> &lines, const char *tag, const std::string &document);

} // namespace ConfigurationObjects
