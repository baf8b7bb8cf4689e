#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/bridging_server_configuration.h"
#include "config/zuvanpoint.h"

// Reads the daemon's service configuration file and its optional relay
// override, and gives the configuration's identity hash. Main thread, before
// the bridge server exists. Log lines carry the tag "main".
class ServiceConfigurationLoader {
public:
    // The largest configuration or relay override file read: a larger one
    // is refused unread ("it holds N bytes, more than the limit of
    // 268435456"). Four times the largest configuration met in use (64 MiB,
    // a large certificate store); loading one takes about five times its
    // size in memory, and a file of records written out sparsely more.
    static constexpr uint64_t kMaxConfigurationBytes = 256ull * 1024 * 1024;

    // Resets the record and fills it from the file: the id (override,
    // generated when empty, made safe), "${id}" and "$@{NAME}" expansion,
    // certificate store overrides, NSM node inheritance, and a check that the
    // default interface exists. Overrides may be null. Keys the readers do
    // not take are warned about by path (ReadAudit). A refused file gives
    // "exception while loading configuration from '<path>'" and then
    // "configuration '<path>' cannot be loaded: <reason>"; a FIFO (a pipe
    // given as "/dev/stdin") only the second line, its reason naming the way
    // out: "…: write the configuration to a file and name that file". (No such file,
    // permission denied, it is a directory, it is a FIFO (named pipe) / a
    // device / a socket, not a regular file, it holds N bytes, more than the
    // limit of 268435456 (kMaxConfigurationBytes), it grew past that limit or
    // shrank while it was read, the file is empty, not JSON at line L column
    // C, expected an object at the top level, key "K" is missing, ...). The
    // text is let go once parsed. The file is opened
    // without blocking and never read past its bound (platformReadRegularFile),
    // so no file stops the daemon before its signals are heard. The file, the
    // certificate store and every private-key file it names ("@file://…" or
    // "@path") get one warning per process when group or others may read them.
    // A set "crlSerials", "subjectRestrictions", "issuerRestrictions" or
    // "useOsTrustStore" of the status upload's "tls" (the service's or an NSM
    // node's), and a set
    // "cryptoPassword" of an NSM node's election networking, is named in a
    // warning saying it has no effect (settingsWithoutEffect).
    // With `hash`, a loaded configuration's configurationHash is written
    // there (empty on failure), from the same writing of the record that
    // the key files are found in.
    static bool loadConfiguration(const char *path, ConfigurationObjects::BridgingServerConfiguration &configuration,
                                  const char *idOverride, const char *certStoreOverride,
                                  const char *certStorePasswordOverride, std::string *hash = nullptr);

    // The configuration file to load: `given` (the -cfg: option) when not
    // empty, else `defaultPath` when it can be read, else empty; the empty
    // result has first been explained by the line "no -cfg: given and the
    // default configuration '<defaultPath>' cannot be read: <reason>".
    static std::string chooseConfigurationPath(const std::string &given, const std::string &defaultPath);

    // Reads a relay server record from JSON text, every byte of it: empty
    // when read, otherwise why not ("the text is empty", or the reader's
    // reason). Keys it does not take are warned about by path, in lines that
    // begin with `document`.
    static std::string parseZuvanpointOverride(ConfigurationObjects::Zuvanpoint &record, const std::string &text,
                                               const std::string &document = "relay override");
    // Reads the override file into out; out is reset on failure, after the
    // error line "relay override '<path>' cannot be loaded: <reason>" (the
    // reasons of loadConfiguration). Warns as loadConfiguration does about
    // the file and the key file it names.
    static bool loadZuvanpointOverrideFile(const char *path,
                                           std::optional<ConfigurationObjects::Zuvanpoint> &out);

    // The configuration's own JSON text (indent -1: compact); "{}" on failure.
    // Holds secrets: never log it.
    static std::string configurationToJsonText(const ConfigurationObjects::BridgingServerConfiguration &configuration,
                                               int indent);
    // SHA-256 of the compact text, 64 upper-case hexadecimal digits. The
    // text is digested as it is written, never held whole.
    static std::string configurationHash(const ConfigurationObjects::BridgingServerConfiguration &configuration);

    // One fatal line per host interface.
    static void logNetworkInterfaces();
};
