// Every reader of a file read whole as a document, against files that are
// not documents: each is refused at once with its reason, no reader waits,
// and nothing is read past the reader's own bound.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge_server.h"
#include "bridge/bridging_document_loader.h"
#include "bridge/service_configuration_loader.h"
#include "fake_engine_api.h"
#include "foundation/utils_files.h"
#include "shared/cert_store.h"
#include "shared/crypto_keys.h"
#include "shared/crypto_setup.h"
#include "support/log_capture.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"
#include "tavrix/audio/cached_audio_resource.h"

namespace {

// Far beyond any refusal, which takes milliseconds: it only keeps a reader
// that blocks from blocking the suite.
constexpr std::chrono::seconds kBlockedAfter(30);
// The bound the growing file is read under: small, so that a reader of
// 2 GiB is tried without gigabytes.
constexpr uint64_t kGrowthBoundCap = 64 * 1024;

// Runs `read` on a thread of its own. When it has not returned in time it
// is released (a writer opens the FIFO, if one is named, so that a blocked
// open returns), and the result tells so.
bool endsInTime(const std::function<void()> &read, const std::string &fifo) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread reader([read, done] {
        read();
        done->set_value();
    });
    const bool inTime = ended.wait_for(kBlockedAfter) == std::future_status::ready;
    while (!fifo.empty() && ended.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    reader.join();
    return inTime;
}

// A reader as the daemon runs it: `read` reads the file and gives the line
// (or error text) that says why it was refused, empty when it was taken.
struct Reader {
    const char *name;
    const char *label;  // in the case's name
    uint64_t bound;
    // The name the reader looks for in a folder it is given, or null when
    // it is given the file's path. The case's file is then linked there.
    const char *fileName;
    std::function<std::string(const std::string &path)> read;
    // The line written for a refusal with that reason.
    std::function<std::string(const std::string &path, const std::string &reason)> line;
};

std::string loggedLine(LogCapture &capture, int32_t level, const std::string &tag, const std::string &start) {
    for (const RecordingLogger::Line &line : capture.lines()) {
        if (line.level == level && line.tag == tag && line.text.rfind(start, 0) == 0) return line.text;
    }
    return {};
}

// The bridging file's reader needs a running server; it reads on the
// caller's thread, as the watcher's.
class BridgingFileReader {
public:
    BridgingFileReader() {
        configuration_.id = "reader-node";
        configuration_.configurationCheckSignalName.clear();
        configuration_.internals.watchdog.enabled = false;
        server_ = std::make_unique<BridgeServer>(configuration_, std::make_unique<FakeEngineApi>());
        started_ = server_->start();
    }
    ~BridgingFileReader() { server_->stop(); }

    std::string read(const std::string &path) {
        if (!started_) return "the server did not start";
        LogCapture capture;
        server_->processBridgingConfigurationFileChange(path);
        server_->flushMainQueue();
        const std::string refused = loggedLine(capture, kLogError, "BridgeServer", "bridging configuration from ");
        return refused.empty() ? loggedLine(capture, kLogFatal, "BridgeServer", "could not read ") : refused;
    }

private:
    ConfigurationObjects::BridgingServerConfiguration configuration_;
    std::unique_ptr<BridgeServer> server_;
    bool started_ = false;
};

const std::vector<Reader> &readers() {
    static const std::vector<Reader> table = {
        {"the shared reader (timeline event files, readFileBytes)", "SharedReader", Utils::kMaxReadableFileBytes, nullptr,
         [](const std::string &path) {
             std::string bytes;
             return Utils::readDocumentFile(path.c_str(), Utils::kMaxReadableFileBytes, bytes).reason();
         },
         [](const std::string &, const std::string &reason) { return reason; }},
        {"the service configuration (-cfg:)", "ServiceConfiguration", Utils::kMaxReadableFileBytes, nullptr,
         [](const std::string &path) {
             LogCapture capture;
             ConfigurationObjects::BridgingServerConfiguration configuration;
             if (ServiceConfigurationLoader::loadConfiguration(path.c_str(), configuration, nullptr, nullptr, nullptr)) {
                 return std::string();
             }
             return loggedLine(capture, kLogError, "main", "configuration '");
         },
         [](const std::string &path, const std::string &reason) {
             return "configuration '" + path + "' cannot be loaded: " + reason;
         }},
        {"the relay override (-zp:)", "RelayOverride", Utils::kMaxReadableFileBytes, nullptr,
         [](const std::string &path) {
             LogCapture capture;
             std::optional<ConfigurationObjects::Zuvanpoint> zp;
             if (ServiceConfigurationLoader::loadZuvanpointOverrideFile(path.c_str(), zp)) return std::string();
             return loggedLine(capture, kLogError, "main", "relay override '");
         },
         [](const std::string &path, const std::string &reason) {
             return "relay override '" + path + "' cannot be loaded: " + reason;
         }},
        {"the bridging file", "BridgingFile", BridgingDocumentLoader::kMaxDocumentBytes, nullptr,
         [](const std::string &path) { return BridgingFileReader().read(path); },
         [](const std::string &path, const std::string &reason) {
             return "bridging configuration from file '" + path + "' refused: " + reason;
         }},
        {"the certificate store (-cs:)", "CertificateStore", Utils::kMaxReadableFileBytes, nullptr,
         [](const std::string &path) {
             LogCapture capture;
             CertStore store;
             if (store.load(path.c_str(), "")) return std::string();
             return loggedLine(capture, kLogError, "CertStore", "Cannot read certstore '");
         },
         [](const std::string &path, const std::string &reason) {
             return "Cannot read certstore '" + path + "': " + reason;
         }},
        {"a certificate file", "CertificateFile", Utils::kMaxReadableFileBytes, nullptr,
         [](const std::string &path) {
             std::string error;
             X509 *certificate = nullptr;
             const bool loaded =
                 Crypto::loadCertificateAndKey(("@" + path).c_str(), nullptr, &certificate, nullptr, nullptr, error);
             Crypto::freeX509(certificate);
             return loaded ? std::string() : error;
         },
         [](const std::string &path, const std::string &reason) {
             return "PEM_read_bio_X509() failed for '" + path + "' (" + reason + ")";
         }},
        {"a private key file", "PrivateKeyFile", Utils::kMaxReadableFileBytes, nullptr,
         [](const std::string &path) {
             static const TestCertificate identity = TestCertificate::selfSigned();
             std::string error;
             X509 *certificate = nullptr;
             EVP_PKEY *key = nullptr;
             const bool loaded = Crypto::loadCertificateAndKey(identity.certificatePem().c_str(), ("@" + path).c_str(),
                                                               &certificate, nullptr, &key, error);
             Crypto::freeX509(certificate);
             Crypto::freeKey(key);
             return loaded ? std::string() : error;
         },
         [](const std::string &path, const std::string &reason) {
             return "PEM_read_bio_PrivateKey() failed for '" + path + "' (" + reason + ")";
         }},
        {"the FIPS module's configuration (fipsmodule.cnf)", "FipsModuleConfiguration", Utils::kMaxReadableFileBytes,
         Crypto::kFipsModuleConfigFileName,
         [](const std::string &path) {
             LogCapture capture;
             const std::string directory = path.substr(0, path.rfind('/'));
             Crypto::testing::forgetFipsAttempt();
             const bool loaded = Crypto::initialize(nullptr, nullptr) &&
                                 Crypto::loadFipsProvider(directory.c_str(), false, nullptr, nullptr);
             Crypto::testing::forgetFipsAttempt();
             Crypto::shutdown();
             return loaded ? std::string() : loggedLine(capture, kLogFatal, "Crypto", "no module-mac in '");
         },
         [](const std::string &path, const std::string &reason) {
             return "no module-mac in '" + path + "' (" + reason + "): run 'openssl fipsinstall' for the fips module";
         }},
        {"a transmit's audio file (audioUri), as its loader reads raw PCM", "TransmitAudioFile",
         CachedAudioResource::kMaxFileBytes, nullptr,
         [](const std::string &path) {
             LogCapture capture;
             CachedAudioResource resource;
             if (resource.loadRaw(path, 8000, 1)) return std::string();
             const std::string refused = loggedLine(capture, kLogError, "CachedAudioResource", "cannot open file '");
             return refused.empty() ? loggedLine(capture, kLogError, "CachedAudioResource", "cannot read from file '")
                                    : refused;
         },
         [](const std::string &path, const std::string &reason) {
             const bool whileRead = reason.find("while it was read") != std::string::npos;
             return (whileRead ? "cannot read from file '" : "cannot open file '") + path + "' (" + reason + ")";
         }},
    };
    return table;
}

enum class FileCase { fifo, deviceZero, directory, pastTheBound, growsPastTheBound };

const char *caseName(FileCase c) {
    switch (c) {
        case FileCase::fifo:
            return "AFifoWithoutWriter";
        case FileCase::deviceZero:
            return "DevZero";
        case FileCase::directory:
            return "ADirectory";
        case FileCase::pastTheBound:
            return "AFilePastTheBound";
        case FileCase::growsPastTheBound:
            return "AFileThatGrowsPastTheBoundWhileRead";
    }
    return "?";
}

class DocumentFileReadersTest : public ::testing::TestWithParam<std::tuple<size_t, FileCase>> {
protected:
    void TearDown() override { Utils::setDocumentReadTestHook({}); }

    // Counts what each read of `path` took, and lets a case act before the
    // first byte is read.
    void watch(const std::string &path, uint64_t boundCap, std::function<void()> beforeRead = {}) {
        Utils::DocumentReadTestHook hook;
        hook.boundCap = boundCap;
        hook.beforeRead = [path, beforeRead](const char *read) {
            if (beforeRead && path == read) beforeRead();
        };
        hook.afterRead = [this, path](const char *read, uint64_t bytes) {
            if (path != read) return;
            std::lock_guard<std::mutex> lock(readsLock_);
            reads_.push_back(bytes);
        };
        Utils::setDocumentReadTestHook(hook);
    }
    std::vector<uint64_t> reads() {
        std::lock_guard<std::mutex> lock(readsLock_);
        return reads_;
    }

    ScopedTempDir directory_;

private:
    std::mutex readsLock_;
    std::vector<uint64_t> reads_;
};

TEST_P(DocumentFileReadersTest, IsRefusedAtOnceWithItsReasonAndNothingReadPastTheBound) {
    const Reader &reader = readers()[std::get<0>(GetParam())];
    const FileCase fileCase = std::get<1>(GetParam());
    std::string path;
    std::string fifo;
    std::string reason;
    uint64_t cap = 0;
    uint64_t mostRead = 0;
    std::function<void()> beforeRead;
    switch (fileCase) {
        case FileCase::fifo:
            path = fifo = directory_.file("document.fifo");
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            reason = "it is a FIFO (named pipe), not a regular file";
            break;
        case FileCase::deviceZero:
            path = "/dev/zero";
            reason = "it is a device, not a regular file";
            break;
        case FileCase::directory:
            path = directory_.file("folder");
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            reason = "it is a directory";
            break;
        case FileCase::pastTheBound:
            // Sparse: past a 2 GiB bound without 2 GiB of disk.
            path = directory_.file("large.json");
            ASSERT_TRUE(writeTextFile(path, "{}"));
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(reader.bound + 1)), 0);
            reason = "it holds " + std::to_string(reader.bound + 1) + " bytes, more than the limit of " +
                     std::to_string(reader.bound);
            break;
        case FileCase::growsPastTheBound:
            // Small when examined; far past the bound by the time it is read.
            path = directory_.file("growing.json");
            ASSERT_TRUE(writeTextFile(path, "{}"));
            cap = std::min(reader.bound, kGrowthBoundCap);
            beforeRead = [path, cap] { ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cap * 64)), 0); };
            reason = "it grew past the limit of " + std::to_string(cap) + " bytes while it was read";
            mostRead = cap + 1;
            break;
    }
    if (reader.fileName != nullptr) {
        const std::string folder = directory_.file("reader");
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const std::string link = folder + "/" + reader.fileName;
        ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
        path = link;
    }
    watch(path, cap, beforeRead);
    std::string said;
    const bool inTime = endsInTime([&] { said = reader.read(path); }, fifo);
    EXPECT_TRUE(inTime) << reader.name << " blocked on " << path;
    EXPECT_EQ(said, reader.line(path, reason)) << reader.name;
    const std::vector<uint64_t> taken = reads();
    ASSERT_FALSE(taken.empty()) << reader.name << " did not read through Utils::readDocumentFile";
    for (uint64_t bytes : taken) {
        EXPECT_LE(bytes, mostRead) << reader.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryReader, DocumentFileReadersTest,
    ::testing::Combine(::testing::Range<size_t>(0, readers().size()),
                       ::testing::Values(FileCase::fifo, FileCase::deviceZero, FileCase::directory,
                                         FileCase::pastTheBound, FileCase::growsPastTheBound)),
    [](const ::testing::TestParamInfo<std::tuple<size_t, FileCase>> &info) {
        return std::string(readers()[std::get<0>(info.param)].label) + "_" + caseName(std::get<1>(info.param));
    });

}  // namespace
