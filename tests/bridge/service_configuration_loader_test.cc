#include "bridge/service_configuration_loader.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/network_utils.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_files.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using ConfigurationObjects::BridgingServerConfiguration;

class ServiceConfigurationLoaderTest : public ::testing::Test {
protected:
    ServiceConfigurationLoaderTest() {
        char pattern[] = "/tmp/d1-svc-XXXXXX";
        directory = mkdtemp(pattern);
    }
    ~ServiceConfigurationLoaderTest() override { Utils::removeDirectoryRecursive(directory.c_str()); }

    std::string write(const std::string &text, const std::string &name = "svc.json") {
        const std::string path = directory + "/" + name;
        std::ofstream(path, std::ios::trunc) << text;
        return path;
    }
    bool load(const std::string &text, BridgingServerConfiguration &cfg, const char *id = nullptr,
              const char *cs = nullptr, const char *csp = nullptr) {
        const std::string path = write(text);
        return ServiceConfigurationLoader::loadConfiguration(path.c_str(), cfg, id, cs, csp);
    }

    std::string directory;
};

TEST_F(ServiceConfigurationLoaderTest, AMissingIdIsGeneratedFromTheHostNameAndAUuid) {
    LogCapture capture;
    BridgingServerConfiguration cfg;
    ASSERT_TRUE(load(R"({"enginePolicy":{},"statusReport":{"fileName":"status-${id}.json"}})", cfg));
    const std::string host = Utils::getHostName();
    ASSERT_FALSE(host.empty());
    const std::string prefix = host + ".";
    ASSERT_EQ(cfg.id.rfind(prefix, 0), 0u) << cfg.id;
    const std::string uuid = cfg.id.substr(prefix.size());
    EXPECT_TRUE(std::regex_match(uuid, std::regex(R"(\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\})")))
        << uuid;
    EXPECT_EQ(cfg.statusReport.fileName, "status-" + cfg.id + ".json");
    EXPECT_TRUE(capture.has(kLogWarning, "main", "configuration did not specify an id - generated '" + cfg.id + "'"));
}

// The daemon's own settings whose names promise a protection nothing gives
// are each named once, as set, when the file is loaded; the engine policy's
// are left to the engine, which names them when it takes the policy.
TEST_F(ServiceConfigurationLoaderTest, ProtectionsThatNothingGivesAreNamedOncePerKeySet) {
    LogCapture capture;
    BridgingServerConfiguration cfg;
    ASSERT_TRUE(load(R"({"id":"svc","enginePolicy":{"discovery":{"vennoril":{"tls":{"crlSerials":["01"]}}}},
        "statusUpload":{"tls":{"crlSerials":["0A"],"subjectRestrictions":{"type":1},"useOsTrustStore":false}},
        "nsm":{"nodes":[{"id":"n1","stateMachine":{"networking":{"cryptoPassword":"AB"}}},{"id":"n2"}]}})",
                     cfg));
    const std::string document = "configuration '" + directory + "/svc.json'";
    const std::vector<std::string> expected = {
        document + ": key \"statusUpload.tls.subjectRestrictions\" is set but has no effect: no server "
                   "certificate's subject is checked against it",
        document + ": key \"statusUpload.tls.crlSerials\" is set but has no effect: no server certificate is "
                   "checked against these serial numbers",
        document + ": key \"statusUpload.tls.useOsTrustStore\" is set but has no effect: the system's roots are "
                   "trusted as the engine policy's \"security\".\"useOsTrustStore\" says",
        document + ", NSM node 'n1': key \"stateMachine.networking.cryptoPassword\" is set but has no effect: the "
                   "election's messages travel unencrypted, whatever this says",
    };
    std::vector<std::string> named;
    for (const auto &line : capture.lines()) {
        if (line.text.find("has no effect") != std::string::npos) {
            EXPECT_EQ(line.level, kLogWarning) << line.text;
            EXPECT_EQ(line.tag, "main") << line.text;
            named.push_back(line.text);
        }
    }
    EXPECT_EQ(named, expected);
}

TEST_F(ServiceConfigurationLoaderTest, IdsAreMadeSafeAndTextsExpanded) {
    ScopedEnv env("D1_UPLOAD_HOST", "upload.example");
    BridgingServerConfiguration cfg;
    ASSERT_TRUE(load(R"({"id":"a b/c","enginePolicy":{},
        "statusUpload":{"baseUrl":"https://$@{D1_UPLOAD_HOST}/${id}","apiKey":"${id}-$@{D1_UPLOAD_HOST}"},
        "nsm":{"statusReport":{"enabled":true,"fileName":"nsm-${id}.json"},"nodes":[{"id":""},{"id":"n2"}]}})",
                     cfg));
    EXPECT_EQ(cfg.id, "a_b_c");
    EXPECT_EQ(cfg.statusUpload.baseUrl, "https://upload.example/a_b_c");
    EXPECT_EQ(cfg.statusUpload.apiKey, "${id}-upload.example");
    ASSERT_EQ(cfg.nsm.nodes.size(), 2u);
    EXPECT_EQ(cfg.nsm.nodes[0].id, "a_b_c");
    EXPECT_EQ(cfg.nsm.nodes[0].statusReport.fileName, "nsm-a_b_c.json");
    EXPECT_EQ(cfg.nsm.nodes[1].statusReport.fileName, "nsm-n2.json");
}

TEST_F(ServiceConfigurationLoaderTest, OverridesReplaceTheFileValues) {
    BridgingServerConfiguration cfg;
    ASSERT_TRUE(load(R"({"id":"x","certStoreFileName":"a","certStorePasswordHex":"00","enginePolicy":{}})", cfg,
                     "override-id", "store.cs", "ABCD"));
    EXPECT_EQ(cfg.id, "override-id");
    EXPECT_EQ(cfg.certStoreFileName, "store.cs");
    EXPECT_EQ(cfg.certStorePasswordHex, "ABCD");
}

// A pipe (a FIFO, as "-cfg:/dev/stdin" fed by one names) holds no file that
// failed to parse: one line says so and names the way out.
TEST_F(ServiceConfigurationLoaderTest, APipeIsRefusedWithTheWayOut) {
    const std::string fifo = directory + "/piped.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    LogCapture capture;
    BridgingServerConfiguration cfg;
    EXPECT_FALSE(ServiceConfigurationLoader::loadConfiguration(fifo.c_str(), cfg, nullptr, nullptr, nullptr));
    std::vector<std::string> errors;
    for (const auto &line : capture.lines()) {
        if (line.level <= kLogError) errors.push_back(line.text);
    }
    EXPECT_EQ(errors, std::vector<std::string>{"configuration '" + fifo +
                                               "' cannot be loaded: it is a FIFO (named pipe), not a regular file: "
                                               "write the configuration to a file and name that file"});
}

// Each refusal logs "exception while loading configuration from '<path>'"
// and right after it the reason; the daemon's "failed to load" line follows.
TEST_F(ServiceConfigurationLoaderTest, BadFilesAreRefusedWithTheirLines) {
    struct Case {
        const char *what;
        std::string path;  // written from text when empty
        std::string text;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"missing", directory + "/no-such.json", "", "no such file"},
        {"a directory", directory, "", "it is a directory"},
        {"not json", "", "{\n  \"id\": nope\n}", "not JSON at line 2 column 10"},
        {"empty", "", "", "the file is empty"},
        {"top-level array", "", R"([{"enginePolicy":{}}])", "expected an object at the top level, found an array"},
        {"no engine policy", "", R"({"id":"x"})", "key \"enginePolicy\" is missing"},
        {"engine policy as text", "", R"({"id":"x","enginePolicy":"{}"})", "key \"enginePolicy\" has the wrong type"},
        {"port out of range", "", R"({"enginePolicy":{"discovery":{"ssdp":{"address":{"port":70000}}}}})",
         "a value is outside its range"},
        // Every byte is read: what follows a NUL is not passed over unseen.
        {"a NUL after a valid document", "", std::string("{\n  \"enginePolicy\": {}\n}") + '\0' + R"({"junk":1})",
         "not JSON at line 3 column 2"},
        {"a NUL alone", "", std::string(1, '\0'), "not JSON at line 1 column 1"},
    };
    if (geteuid() != 0) {
        cases.push_back({"unreadable", write("{}", "unreadable.json"), "", "permission denied"});
        ASSERT_EQ(::chmod(cases.back().path.c_str(), 0), 0);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        BridgingServerConfiguration cfg;
        const std::string path = c.path.empty() ? write(c.text) : c.path;
        EXPECT_FALSE(ServiceConfigurationLoader::loadConfiguration(path.c_str(), cfg, nullptr, nullptr, nullptr));
        const auto lines = capture.lines();
        auto first = std::find_if(lines.begin(), lines.end(), [&](const RecordingLogger::Line &line) {
            return line.text == "exception while loading configuration from '" + path + "'";
        });
        ASSERT_NE(first, lines.end());
        ASSERT_NE(first + 1, lines.end());
        EXPECT_EQ(first->level, kLogError);
        EXPECT_EQ((first + 1)->level, kLogError);
        EXPECT_EQ((first + 1)->tag, "main");
        EXPECT_EQ((first + 1)->text, "configuration '" + path + "' cannot be loaded: " + c.reason);
    }
    LogCapture capture;
    BridgingServerConfiguration cfg;
    EXPECT_FALSE(ServiceConfigurationLoader::loadConfiguration("", cfg, nullptr, nullptr, nullptr));
    EXPECT_TRUE(capture.has(kLogFatal, "main", "no configuration file - aborting"));
}

// Root reads every file, so the table above meets "permission denied" only
// when the tests run as another user. As root the load runs in a child that
// has become nobody, and sends back the line it logged.
TEST_F(ServiceConfigurationLoaderTest, AnUnreadableFileIsRefusedAsPermissionDeniedEvenWhenRunAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "not root: the table of bad files covers an unreadable one";
    const std::string path = write("{}", "unreadable.json");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        ::close(channel[0]);
        std::string said;
        int status = 0;
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            said = std::string("cannot become nobody: ") + std::strerror(errno);
            status = 2;
        } else {
            LogCapture capture;
            BridgingServerConfiguration cfg;
            if (ServiceConfigurationLoader::loadConfiguration(path.c_str(), cfg, nullptr, nullptr, nullptr)) {
                status = 1;
            }
            for (const RecordingLogger::Line &line : capture.lines()) {
                if (line.level == kLogError && line.tag == "main") said = line.text;
            }
        }
        const ssize_t written = ::write(channel[1], said.data(), said.size());
        ::_exit(written == static_cast<ssize_t>(said.size()) ? status : 3);
    }
    ::close(channel[1]);
    std::string said;
    char chunk[256];
    for (ssize_t n; (n = ::read(channel[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << said;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the load did not fail as nobody";
    EXPECT_EQ(said, "configuration '" + path + "' cannot be loaded: permission denied");
}

TEST_F(ServiceConfigurationLoaderTest, WithoutAGivenFileTheDefaultIsTriedAndNamed) {
    LogCapture capture;
    const std::string missing = directory + "/tavrixbridged_conf.json";
    EXPECT_EQ(ServiceConfigurationLoader::chooseConfigurationPath("", missing), "");
    EXPECT_TRUE(capture.has(kLogFatal, "main",
                            "no -cfg: given and the default configuration '" + missing +
                                "' cannot be read: no such file"));
    EXPECT_EQ(ServiceConfigurationLoader::chooseConfigurationPath("given.json", missing), "given.json");
    const std::string present = write("{}", "tavrixbridged_conf.json");
    EXPECT_EQ(ServiceConfigurationLoader::chooseConfigurationPath("", present), present);
    EXPECT_EQ(capture.lines().size(), 1u);
}

// Keys the readers do not take are named by path; what is read is unchanged.
TEST_F(ServiceConfigurationLoaderTest, KeysNobodyTakesAreNamedByPath) {
    LogCapture capture;
    BridgingServerConfiguration cfg;
    const std::string text = R"({"id":"x","enginePolicy":{},"statusReport":{"enabled":true,"intervalSecs":"5"},
        "nsmNode":{"id":"n"},"nsm":{"nodes":[{"id":"n1","networking":{"port":9000}}]}})";
    const std::string path = write(text);
    ASSERT_TRUE(ServiceConfigurationLoader::loadConfiguration(path.c_str(), cfg, nullptr, nullptr, nullptr));
    EXPECT_TRUE(cfg.statusReport.enabled);
    EXPECT_EQ(cfg.statusReport.intervalSecs, 60);
    BridgingServerConfiguration plain;
    ASSERT_TRUE(plain.deserialize(text.c_str()));
    EXPECT_EQ(ConfigurationObjects::serializeRecord(cfg.nsm), ConfigurationObjects::serializeRecord(plain.nsm));
    const std::string document = "configuration '" + path + "': ";
    for (const std::string &finding :
         {std::string("unknown key \"nsm.nodes[0].networking\" ignored"), std::string("unknown key \"nsmNode\" ignored"),
          std::string("key \"statusReport.intervalSecs\" has the wrong type (a string where a number belongs) - "
                      "using the default 60")}) {
        EXPECT_TRUE(capture.has(kLogWarning, "main", document + finding)) << finding;
    }
}

// Reading stops at a failed required key: the keys after it were never read,
// so they are not called unknown; a key no reader knows still is.
TEST_F(ServiceConfigurationLoaderTest, KeysAfterAFailedEnginePolicyAreNotCalledUnknown) {
    for (const char *policy : {"", R"("enginePolicy":"{}",)"}) {
        SCOPED_TRACE(policy);
        LogCapture capture;
        BridgingServerConfiguration cfg;
        const std::string path = write(std::string(R"({"id":"x","nsmNode":{},)") + policy +
                                       R"("configurationCheckSignalName":"s","fipsCrypto":{},"statusUpload":{},
            "nsm":{"nodes":[]}})");
        EXPECT_FALSE(ServiceConfigurationLoader::loadConfiguration(path.c_str(), cfg, nullptr, nullptr, nullptr));
        std::vector<std::string> unknown;
        for (const auto &line : capture.lines()) {
            if (line.text.find("unknown key") != std::string::npos) unknown.push_back(line.text);
        }
        EXPECT_EQ(unknown, std::vector<std::string>{"configuration '" + path + "': unknown key \"nsmNode\" ignored"});
    }
}

TEST_F(ServiceConfigurationLoaderTest, AnUnknownDefaultNicListsThePresentOnes) {
    LogCapture capture;
    BridgingServerConfiguration cfg;
    EXPECT_FALSE(load(R"({"id":"x","enginePolicy":{"networking":{"defaultNic":"no-such-nic0"}}})", cfg));
    EXPECT_TRUE(capture.has(kLogFatal, "main",
                            "interface 'no-such-nic0' not found - the following nics are present:"));
    size_t listed = 0;
    for (const auto &line : capture.lines()) listed += line.text.rfind("name='", 0) == 0 ? 1 : 0;
    EXPECT_EQ(listed, Utils::enumerateNetworkInterfaces().size());

    BridgingServerConfiguration loopback;
    EXPECT_TRUE(load(R"({"id":"x","enginePolicy":{"networking":{"defaultNic":"lo"}}})", loopback));
}

TEST_F(ServiceConfigurationLoaderTest, TheHashFollowsTheWholeConfiguration) {
    BridgingServerConfiguration a;
    BridgingServerConfiguration b;
    ASSERT_TRUE(load(R"({"id":"same","enginePolicy":{}})", a));
    ASSERT_TRUE(load(R"({"id":"same","enginePolicy":{}})", b));
    const std::string hash = ServiceConfigurationLoader::configurationHash(a);
    EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9A-F]{64}")));
    EXPECT_EQ(hash, ServiceConfigurationLoader::configurationHash(b));
    b.bridgingConfigurationFileCheckSecs += 1;
    EXPECT_NE(hash, ServiceConfigurationLoader::configurationHash(b));
}

// The daemon takes the instance lock's hash from the load, which writes the
// record out once for the key files and the hash alike: the same hash as the
// record's compact text gives, for a small configuration and a larger one
// (its text digested piece by piece as it is written), and none for a
// refused file.
TEST_F(ServiceConfigurationLoaderTest, TheLoadGivesTheHashOfTheCompactText) {
    std::string large = R"({"id":"big","nsm":{"nodes":[{"id":"n1","domainId":"d1"}]},"enginePolicy":{"security":)"
                        R"({"caCertificates":[)";
    for (int i = 0; i < 300; ++i) {
        large += (i == 0 ? "\"" : ",\"") + std::string("-----BEGIN CERTIFICATE-----\\n") + std::to_string(i) +
                 std::string(1500, 'Q') + "\\n-----END CERTIFICATE-----\\n\"";
    }
    large += "]}}}";
    const std::pair<const char *, std::string> texts[] = {
        {"small", R"({"id":"caf\u00e9","statusReport":{"fileName":"s-${id}.json"},"enginePolicy":{}})"},
        {"about 450 KB, written in several pieces", large},
    };
    for (const auto &[what, text] : texts) {
        SCOPED_TRACE(what);
        BridgingServerConfiguration cfg;
        std::string hash = "stale";
        const std::string path = write(text);
        ASSERT_TRUE(ServiceConfigurationLoader::loadConfiguration(path.c_str(), cfg, nullptr, nullptr, nullptr, &hash));
        EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9A-F]{64}")));
        EXPECT_EQ(hash, Utils::sha256Hex(ServiceConfigurationLoader::configurationToJsonText(cfg, -1)));
        EXPECT_EQ(hash, ServiceConfigurationLoader::configurationHash(cfg));
    }
    LogCapture capture;
    BridgingServerConfiguration cfg;
    std::string hash = "stale";
    const std::string refused = write("{oops");
    EXPECT_FALSE(ServiceConfigurationLoader::loadConfiguration(refused.c_str(), cfg, nullptr, nullptr, nullptr, &hash));
    EXPECT_TRUE(hash.empty());
}

TEST_F(ServiceConfigurationLoaderTest, RelayOverrideFiles) {
    std::optional<ConfigurationObjects::Zuvanpoint> zp;
    const std::string good = write(R"({"host":{"address":"relay.example","port":7443}})", "zp.json");
    EXPECT_TRUE(ServiceConfigurationLoader::loadZuvanpointOverrideFile(good.c_str(), zp));
    ASSERT_TRUE(zp.has_value());
    EXPECT_EQ(zp->host.address, "relay.example");
    EXPECT_EQ(zp->host.port, 7443);
    // The forms that left the server's address empty are named.
    LogCapture capture;
    const std::string text = write(R"({"host":"tcp://127.0.0.1:17443"})", "zp-text.json");
    EXPECT_TRUE(ServiceConfigurationLoader::loadZuvanpointOverrideFile(text.c_str(), zp));
    EXPECT_TRUE(capture.has(kLogWarning, "main",
                            "relay override '" + text +
                                "': key \"host\" has the wrong type (a string where an object belongs) - using the "
                                "defaults of its keys"));
    const std::string split = write(R"({"host":"127.0.0.1","port":17443})", "zp-split.json");
    EXPECT_TRUE(ServiceConfigurationLoader::loadZuvanpointOverrideFile(split.c_str(), zp));
    EXPECT_TRUE(capture.has(kLogWarning, "main", "relay override '" + split + "': unknown key \"port\" ignored"));
    // A refused file says why, as the service configuration does.
    const std::pair<std::string, std::string> refused[] = {
        {write("", "empty.json"), "the file is empty"},
        {write("{oops", "broken.json"), "not JSON at line 1 column 2"},
        {directory + "/missing", "no such file"},
        {directory, "it is a directory"},
        {write(R"({"port":17443})", "no-host.json"), "key \"host\" is missing"},
        {write(std::string(R"({"host":{"address":"relay.example","port":7443}})") + '\0' + R"({"junk":1})",
               "nul.json"),
         "not JSON at line 1 column 49"},
    };
    for (const auto &[bad, reason] : refused) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ServiceConfigurationLoader::loadZuvanpointOverrideFile(bad.c_str(), zp));
        EXPECT_FALSE(zp.has_value());
        EXPECT_TRUE(capture.has(kLogError, "main", "relay override '" + bad + "' cannot be loaded: " + reason));
    }
}

// Warning lines that name `path`.
size_t exposureWarnings(LogCapture &capture, const std::string &path) {
    size_t count = 0;
    for (const auto &line : capture.lines()) {
        if (line.level == kLogWarning && line.text.find("'" + path + "'") != std::string::npos) ++count;
    }
    return count;
}

// Files that hold secrets (the configuration, the relay override, the key
// files and the certificate store they name) are named once when group or
// others may read them, and never when only their owner may. Only a regular
// file is named: a device or a FIFO given for a key or the store is refused
// where it is read, and its mode says nothing of a secret.
TEST_F(ServiceConfigurationLoaderTest, SecretsFilesOpenToOthersAreNamedOnce) {
    enum class Kind { regular, fifo, device };
    struct Case {
        const char *name;
        // What the key files and the store are; the documents are regular.
        Kind referenced;
        mode_t mode;
        // Warnings for each file named inside the documents.
        size_t referencedWarnings;
    };
    const Case cases[] = {
        {"private.json", Kind::regular, 0600, 0},
        {"group.json", Kind::regular, 0640, 1},
        {"world.json", Kind::regular, 0604, 1},
        {"fifo.json", Kind::fifo, 0644, 0},
        {"device.json", Kind::device, 0644, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        const auto referenced = [&](const std::string &text, const std::string &name) {
            if (c.referenced == Kind::device) return std::string("/dev/zero");
            if (c.referenced == Kind::regular) return write(text, name);
            const std::string fifo = directory + "/" + name;
            EXPECT_EQ(::mkfifo(fifo.c_str(), c.mode), 0) << std::strerror(errno);
            return fifo;
        };
        const std::string key = referenced("-----BEGIN PRIVATE KEY-----", std::string("key-") + c.name);
        const std::string store = referenced("store", std::string("store-") + c.name);
        const std::string zpKey = referenced("-----BEGIN PRIVATE KEY-----", std::string("zpkey-") + c.name);
        const std::string path = write(R"({"id":"x","certStoreFileName":")" + store +
                                           R"(","enginePolicy":{"security":{"certificate":{"key":"@file://)" + key +
                                           R"("}}}})",
                                       c.name);
        const std::string zp = write(R"({"host":{"address":"relay.example"},"certificateKey":"@)" + zpKey + R"("})",
                                     std::string("zp-") + c.name);
        for (const std::string &file : {path, zp}) ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        if (c.referenced != Kind::device) {
            for (const std::string &file : {key, store, zpKey}) ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        }
        for (int round = 0; round < 2; ++round) {
            BridgingServerConfiguration cfg;
            ASSERT_TRUE(ServiceConfigurationLoader::loadConfiguration(path.c_str(), cfg, nullptr, nullptr, nullptr));
            std::optional<ConfigurationObjects::Zuvanpoint> override;
            ASSERT_TRUE(ServiceConfigurationLoader::loadZuvanpointOverrideFile(zp.c_str(), override));
        }
        for (const std::string &file : {key, store, zpKey}) {
            EXPECT_EQ(exposureWarnings(capture, file), c.referencedWarnings) << file;
        }
        const size_t documentWarnings = (c.mode & (S_IRGRP | S_IROTH)) != 0 ? 1 : 0;
        for (const std::string &file : {path, zp}) EXPECT_EQ(exposureWarnings(capture, file), documentWarnings) << file;
    }
}

}  // namespace
