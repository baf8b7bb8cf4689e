#include "bridge/service_configuration_loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/document_reader.h"
#include "config/settings_without_effect.h"
#include "foundation/i_logger.h"
#include "foundation/network_utils.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_env.h"
#include "foundation/utils_files.h"
#include "foundation/utils_text.h"
#include "foundation/utils_uuid.h"
#include "platform/regular_file.h"
#include "shared/crypto_keys.h"
#include "shared/digester.h"

namespace {

constexpr const char *kTag = "main";

std::string expandWithId(const std::string &text, const std::string &id) {
    return Utils::expandEnvironmentReferences(Utils::replaceAll(text, "${id}", id).c_str());
}

// A file that holds secrets (a configuration, a private key, a certificate
// store) but that its group or others may read: named once per process, so
// a reload does not repeat it. Only a regular file (links followed) is
// judged by its mode, from its status alone: anything else (a device, a
// FIFO, a folder) is refused where it is read, and holds no secret of ours.
void warnIfReadableByOthers(const std::string &path) {
    if (path.empty() || !Utils::isReadableByGroupOrOthers(path.c_str())) {
        return;
    }
    static std::mutex namedLock;
    static std::set<std::string> named;
    {
        std::lock_guard<std::mutex> lock(namedLock);
        if (!named.insert(path).second) {
            return;
        }
    }
    ILogger *log = processLog();
    if (log != nullptr && log->isLoggable(kLogWarning)) {
        log->warning(kTag, "'%s' holds secrets but is readable by group or others - restrict it to its owner (chmod 600)",
                     path.c_str());
    }
}

// The files that private-key values refer to.
void collectKeyFiles(const nlohmann::json &value, std::vector<std::string> &files) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const nlohmann::json &child = it.value();
            if ((it.key() == "key" || it.key() == "certificateKey") && child.is_string()) {
                std::string file = Crypto::referencedFileName(child.get_ref<const std::string &>());
                if (!file.empty()) files.push_back(std::move(file));
            } else {
                collectKeyFiles(child, files);
            }
        }
    } else if (value.is_array()) {
        for (const nlohmann::json &child : value) {
            collectKeyFiles(child, files);
        }
    }
}

// Checks the file a record was read from and every key file the record
// names, as the record writes itself (`written`). A file named many times
// is looked at once.
void warnAboutExposedSecrets(const char *sourcePath, const nlohmann::json &written) {
    warnIfReadableByOthers(sourcePath);
    std::vector<std::string> keyFiles;
    collectKeyFiles(written, keyFiles);
    std::sort(keyFiles.begin(), keyFiles.end());
    keyFiles.erase(std::unique(keyFiles.begin(), keyFiles.end()), keyFiles.end());
    for (const std::string &file : keyFiles) {
        warnIfReadableByOthers(file);
    }
}

template <class R> void warnAboutExposedSecrets(const char *sourcePath, const R &read) {
    nlohmann::json written;
    to_json(written, read);
    warnAboutExposedSecrets(sourcePath, written);
}

// SHA-256 of the compact text of `written`, fed to the digest piece by piece
// as it is written: the text of a large configuration is never held whole.
std::string compactTextHash(const nlohmann::json &written) {
    Crypto::Digester digest;
    bool fed = digest.init();
    const bool whole = ConfigurationObjects::writeJsonText(written, -1, [&digest, &fed](const char *data, size_t size) {
        if (fed) fed = digest.update(data, size);
    });
    if (!whole) {
        // What the text writer gives for a value it cannot write.
        digest.reset();
        fed = digest.init() && digest.update("{}", 2);
    }
    return fed && digest.finish() ? digest.getHexDigest() : std::string();
}

// The daemon's own settings whose names promise a protection that nothing
// gives, each set one named in a warning. The engine policy's are named by
// the engine when it takes the policy, so none is named twice.
void warnAboutSettingsWithoutEffect(const char *path,
                                    const ConfigurationObjects::BridgingServerConfiguration &configuration) {
    const std::string document = "configuration '" + Utils::logSafe(path) + "'";
    ConfigurationObjects::warnSettingsWithoutEffect(
        ConfigurationObjects::settingsWithoutEffect(configuration.statusUpload.tls, "statusUpload.tls"), kTag,
        document);
    for (const auto &node : configuration.nsm.nodes) {
        ConfigurationObjects::warnSettingsWithoutEffect(
            ConfigurationObjects::settingsWithoutEffect(node), kTag,
            document + ", NSM node '" + Utils::logSafe(node.id) + "'");
    }
}

// Why a configuration file gives no text to read, or empty when `text`
// holds its contents.
// `piped` tells a FIFO (a pipe given as "-cfg:/dev/stdin" or "<(…)"): no
// content was read, so no exception line, and the way out is named.
std::string readConfigurationFile(const char *path, std::string &text, bool &piped) {
    const RegularFileRead read =
        platformReadRegularFile(path, ServiceConfigurationLoader::kMaxConfigurationBytes, text);
    piped = read.error == RegularFileReadError::notRegularFile && read.fileType == S_IFIFO;
    if (piped) {
        return read.reason() + ": write the configuration to a file and name that file";
    }
    if (!read.ok()) {
        return read.reason();
    }
    return text.empty() ? "the file is empty" : std::string();
}

}  // namespace

bool ServiceConfigurationLoader::loadConfiguration(const char *path,
                                                   ConfigurationObjects::BridgingServerConfiguration &configuration,
                                                   const char *idOverride, const char *certStoreOverride,
                                                   const char *certStorePasswordOverride, std::string *hash) {
    ILogger *log = processLog();
    configuration.clear();
    if (hash != nullptr) hash->clear();
    if (path == nullptr || path[0] == '\0') {
        if (log != nullptr && log->isLoggable(kLogFatal)) {
            log->fatal(kTag, "no configuration file - aborting");
        }
        return false;
    }
    try {
        std::string text;
        bool piped = false;
        std::string reason = readConfigurationFile(path, text, piped);
        if (reason.empty()) {
            // The text goes once it is parsed: a large file is not held
            // beside its parsed form and the record read from it.
            reason = ConfigurationObjects::readDocument(std::move(text), configuration, kTag,
                                                        "configuration '" + Utils::logSafe(path) + "'");
        }
        if (!reason.empty()) {
            if (log != nullptr && log->isLoggable(kLogError)) {
                if (!piped) log->error(kTag, "exception while loading configuration from '%s'", path);
                log->error(kTag, "configuration '%s' cannot be loaded: %s", Utils::logSafe(path).c_str(),
                           reason.c_str());
            }
            return false;
        }
        if (idOverride != nullptr) {
            configuration.id = idOverride;
        }
        if (configuration.id.empty()) {
            char host[256];
            std::memset(host, 0, sizeof(host));
            std::string id;
            if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') {
                id = std::string(host) + ".";
            }
            id += Utils::generateUuid();
            configuration.id = id;
            if (log != nullptr && log->isLoggable(kLogWarning)) {
                log->warning(kTag, "configuration did not specify an id - generated '%s'", id.c_str());
            }
        }
        configuration.id = Utils::makeSafeName(configuration.id.c_str());
        const std::string &id = configuration.id;
        configuration.statusReport.fileName = expandWithId(configuration.statusReport.fileName, id);
        configuration.statusUpload.baseUrl = expandWithId(configuration.statusUpload.baseUrl, id);
        configuration.statusUpload.apiKey = Utils::expandEnvironmentReferences(configuration.statusUpload.apiKey.c_str());
        if (certStoreOverride != nullptr) {
            configuration.certStoreFileName = certStoreOverride;
        }
        if (certStorePasswordOverride != nullptr) {
            configuration.certStorePasswordHex = certStorePasswordOverride;
        }
        const auto &shared = configuration.nsm.statusReport;
        for (auto &node : configuration.nsm.nodes) {
            if (node.id.empty()) {
                node.id = id;
            }
            if (shared.enabled || !shared.fileName.empty()) {
                node.statusReport = shared;
            }
            node.statusReport.fileName = expandWithId(node.statusReport.fileName, node.id);
        }
        {
            // The record as written, once: its key files, and the hash of
            // the configuration as it now stands.
            nlohmann::json written;
            to_json(written, configuration);
            warnAboutExposedSecrets(path, written);
            if (hash != nullptr) *hash = compactTextHash(written);
        }
        warnIfReadableByOthers(configuration.certStoreFileName);
        warnAboutSettingsWithoutEffect(path, configuration);
        const std::string &nic = configuration.enginePolicy.networking.defaultNic;
        if (!nic.empty()) {
            NicInfo info;
            if (!Utils::findNetworkInterface(nic.c_str(), AF_INET, info)) {
                if (log != nullptr && log->isLoggable(kLogFatal)) {
                    log->fatal(kTag, "interface '%s' not found - the following nics are present:", nic.c_str());
                }
                logNetworkInterfaces();
                if (hash != nullptr) hash->clear();
                return false;
            }
        }
    } catch (const std::exception &e) {
        if (log != nullptr && log->isLoggable(kLogError)) {
            log->error(kTag, "exception while loading configuration from '%s'", path);
            log->error(kTag, "configuration '%s' cannot be loaded: %s", Utils::logSafe(path).c_str(),
                       Utils::logSafe(e.what()).c_str());
        }
        if (hash != nullptr) hash->clear();
        return false;
    }
    return true;
}

std::string ServiceConfigurationLoader::chooseConfigurationPath(const std::string &given,
                                                                const std::string &defaultPath) {
    if (!given.empty()) {
        return given;
    }
    if (access(defaultPath.c_str(), R_OK) == 0) {
        return defaultPath;
    }
    const char *reason = errno == ENOENT ? "no such file" : std::strerror(errno);
    ILogger *log = processLog();
    if (log != nullptr && log->isLoggable(kLogFatal)) {
        log->fatal(kTag, "no -cfg: given and the default configuration '%s' cannot be read: %s",
                   Utils::logSafe(defaultPath).c_str(), reason);
    }
    return {};
}

std::string ServiceConfigurationLoader::parseZuvanpointOverride(ConfigurationObjects::Zuvanpoint &record,
                                                                const std::string &text, const std::string &document) {
    return ConfigurationObjects::readDocument(text, record, kTag, document);
}

bool ServiceConfigurationLoader::loadZuvanpointOverrideFile(const char *path,
                                                            std::optional<ConfigurationObjects::Zuvanpoint> &out) {
    out.emplace();
    const std::string document = "relay override '" + Utils::logSafe(path) + "'";
    std::string text;
    bool piped = false;
    std::string reason = readConfigurationFile(path, text, piped);
    if (reason.empty()) {
        reason = parseZuvanpointOverride(*out, text, document);
    }
    if (!reason.empty()) {
        ILogger *log = processLog();
        if (log != nullptr && log->isLoggable(kLogError)) {
            log->error(kTag, "%s cannot be loaded: %s", document.c_str(), reason.c_str());
        }
        out.reset();
        return false;
    }
    warnAboutExposedSecrets(path, *out);
    return true;
}

std::string ServiceConfigurationLoader::configurationToJsonText(
    const ConfigurationObjects::BridgingServerConfiguration &configuration, int indent) {
    return configuration.serialize(indent);
}

std::string ServiceConfigurationLoader::configurationHash(
    const ConfigurationObjects::BridgingServerConfiguration &configuration) {
    nlohmann::json written;
    try {
        to_json(written, configuration);
    } catch (...) {
        // As the text of a record that cannot be written: "{}".
        written = nlohmann::json::object();
    }
    return compactTextHash(written);
}

void ServiceConfigurationLoader::logNetworkInterfaces() {
    ILogger *log = processLog();
    if (log == nullptr || !log->isLoggable(kLogFatal)) {
        return;
    }
    for (const NicInfo &nic : Utils::enumerateNetworkInterfaces()) {
        std::string addresses = nic.address;
        const std::string more = nic.joinAddresses();
        if (!more.empty()) {
            addresses += (addresses.empty() ? "" : ", ") + more;
        }
        log->fatal(kTag,
                   "name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
                   "supportsMulticast=%d",
                   nic.name, nic.friendlyName, nic.description, nic.family, addresses.c_str(), nic.available ? 1 : 0,
                   nic.isLoopback ? 1 : 0, nic.supportsMulticast ? 1 : 0);
    }
}
