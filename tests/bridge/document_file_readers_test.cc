// Every opener of a file named from outside (by a host, a configuration, a
// bridging document or an environment variable), against files that are not
// what it wants: each reader is refused at once with its reason, no reader
// waits, and nothing is read past the reader's own bound; each writer is
// refused at once, never waits and writes nothing.
//
// One row per opener: a new opener is one more entry in readers() or
// writers().

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/bridge_server.h"
#include "bridge/bridging_document_loader.h"
#include "bridge/service_configuration_loader.h"
#include "fake_engine_api.h"
#include "foundation/utils_files.h"
#include "net/impairment_table.h"
#include "shared/cert_store.h"
#include "shared/crypto_keys.h"
#include "shared/crypto_setup.h"
#include "support/log_capture.h"
#include "support/io_counts.h"
#include "support/opener_fixtures.h"
#include "support/returned_in_time.h"
#include "support/test_certificates.h"
#include "support/test_engine_policy.h"
#include "support/wait_until.h"
#include "tavrix.h"
#include "tavrix/audio/cached_audio_resource.h"
#include "tavrix/audio/riff_reader_seam.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/capi/riff_reader_install.h"
#include "tavrix/codecs/audio_entity.h"
#include "tavrix/codecs/denoiser.h"
#include "tavrix/group/rtp_csv_log.h"
#include "timelines/riff_utils.h"

namespace {

// What the process may read besides the case's file while an opener runs
// (its own log lines, /proc/self/io itself): a refusal reads none of the
// file, and a reader that read a file past its bound read gigabytes.
constexpr uint64_t kOtherBytesRead = 1024 * 1024;

std::string loggedLine(LogCapture &capture, int32_t level, const std::string &tag, const std::string &start) {
    for (const RecordingLogger::Line &line : capture.lines()) {
        if (line.level == level && line.tag == tag && line.text.rfind(start, 0) == 0) return line.text;
    }
    return {};
}

// The daemon's own documents name the way out of a pipe given for them.
std::string withWayOutOfAPipe(const std::string &reason) {
    return reason == "it is a FIFO (named pipe), not a regular file"
               ? reason + ": write the configuration to a file and name that file"
               : reason;
}

// ---- readers ----

// A reader as the daemon or the library runs it: `read` reads the file and
// gives the line (or error text) that says why it was refused, empty when it
// was taken.
struct Reader {
    const char *name;
    const char *label;  // in the case's name
    // The most it reads; 0 for an opener that never reads the file (it has
    // no case of a file past its bound).
    uint64_t bound;
    // The name the reader looks for in a folder it is given, or null when
    // it is given the file's path. The case's file is then linked there.
    const char *fileName;
    // A folder is something it reads (no case of a directory).
    bool readsFolders;
    std::function<std::string(const std::string &path)> read;
    // The line written for a refusal with that reason.
    std::function<std::string(const std::string &path, const std::string &reason)> line;
};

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

// Sets the library up with a logger of its own when no test has: it keeps
// the process logger it finds then, which must outlive every row.
bool setUpLibrary() {
    static RecordingLogger libraryLogger;
    ScopedProcessLogger scope(&libraryLogger);
    return LibraryFrame::instance().ensureSetUp();
}

// The RIFF reader's refusal line, as the library's C calls meet it.
std::string riffRefusal(LogCapture &capture) { return loggedLine(capture, kLogError, "RiffUtils", "cannot open '"); }

// Every call a minute after the one before: each asks for a new root cache.
int64_t aMinuteLaterEachTime() {
    static std::atomic<int64_t> nowMs{0};
    return nowMs += 61000;
}

// The warning the root cache's rebuild writes for a refused file, reading
// `location` (a file or a hashed certificate folder) as a trusted root
// location, as TAVRIX_TRUSTED_ROOT_CERTIFICATE_LOCATIONS names them.
std::string trustedRootRefusal(const std::string &location) {
    LogCapture capture;
    // The library's crypto layer, when a row before set the library up,
    // stays as it was.
    const bool initializedBefore = Crypto::isInitialized();
    Crypto::initialize(nullptr, nullptr);
    Crypto::setOsTrustStoreEnabled(true);
    Crypto::testing::setClock(&aMinuteLaterEachTime);
    const std::vector<std::string> names{location};
    Crypto::setTrustedRootCertificateLocations(&names);
    X509_STORE *store = X509_STORE_new();
    Crypto::appendCachedCaCertificates(store);
    X509_STORE_free(store);
    Crypto::setTrustedRootCertificateLocations(nullptr);
    Crypto::testing::setClock(nullptr);
    if (!initializedBefore) Crypto::shutdown();
    return loggedLine(capture, kLogWarning, "Crypto", "trusted root certificate file ");
}

std::string riffLine(const std::string &path, const std::string &reason) {
    return "cannot open '" + path + "' for read: " + reason;
}

const std::vector<Reader> &readers() {
    static const std::vector<Reader> table = {
        {"the shared reader (timeline event files, readFileBytes)", "SharedReader", kMaxWholeFileBytes, nullptr,
         false,
         [](const std::string &path) {
             std::string bytes;
             return platformReadRegularFile(path.c_str(), kMaxWholeFileBytes, bytes).reason();
         },
         [](const std::string &, const std::string &reason) { return reason; }},
        // Loading a configuration takes several times its size in memory:
        // its own bound, far below the shared one.
        {"the service configuration (-cfg:)", "ServiceConfiguration", ServiceConfigurationLoader::kMaxConfigurationBytes,
         nullptr, false,
         [](const std::string &path) {
             LogCapture capture;
             ConfigurationObjects::BridgingServerConfiguration configuration;
             if (ServiceConfigurationLoader::loadConfiguration(path.c_str(), configuration, nullptr, nullptr, nullptr)) {
                 return std::string();
             }
             return loggedLine(capture, kLogError, "main", "configuration '");
         },
         [](const std::string &path, const std::string &reason) {
             return "configuration '" + path + "' cannot be loaded: " + withWayOutOfAPipe(reason);
         }},
        {"the relay override (-zp:)", "RelayOverride", ServiceConfigurationLoader::kMaxConfigurationBytes, nullptr,
         false,
         [](const std::string &path) {
             LogCapture capture;
             std::optional<ConfigurationObjects::Zuvanpoint> zp;
             if (ServiceConfigurationLoader::loadZuvanpointOverrideFile(path.c_str(), zp)) return std::string();
             return loggedLine(capture, kLogError, "main", "relay override '");
         },
         [](const std::string &path, const std::string &reason) {
             return "relay override '" + path + "' cannot be loaded: " + withWayOutOfAPipe(reason);
         }},
        {"the bridging file", "BridgingFile", BridgingDocumentLoader::kMaxDocumentBytes, nullptr, false,
         [](const std::string &path) { return BridgingFileReader().read(path); },
         [](const std::string &path, const std::string &reason) {
             return "bridging configuration from file '" + path + "' refused: " + reason;
         }},
        {"the certificate store (-cs:)", "CertificateStore", kMaxWholeFileBytes, nullptr, false,
         [](const std::string &path) {
             LogCapture capture;
             CertStore store;
             if (store.load(path.c_str(), "")) return std::string();
             return loggedLine(capture, kLogError, "CertStore", "Cannot read certstore '");
         },
         [](const std::string &path, const std::string &reason) {
             return "Cannot read certstore '" + path + "': " + reason;
         }},
        {"a certificate file", "CertificateFile", kMaxWholeFileBytes, nullptr, false,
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
        {"a private key file", "PrivateKeyFile", kMaxWholeFileBytes, nullptr, false,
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
        {"the FIPS module's configuration (fipsmodule.cnf)", "FipsModuleConfiguration", kMaxWholeFileBytes,
         Crypto::kFipsModuleConfigFileName, false,
         [](const std::string &path) {
             LogCapture capture;
             const std::string directory = path.substr(0, path.rfind('/'));
             Crypto::testing::forgetFipsAttempt();
             const bool initializedBefore = Crypto::isInitialized();
             const bool loaded = Crypto::initialize(nullptr, nullptr) &&
                                 Crypto::loadFipsProvider(directory.c_str(), false, nullptr, nullptr);
             Crypto::testing::forgetFipsAttempt();
             if (!initializedBefore) Crypto::shutdown();
             return loaded ? std::string() : loggedLine(capture, kLogFatal, "Crypto", "no module-mac in '");
         },
         [](const std::string &path, const std::string &reason) {
             return "no module-mac in '" + path + "' (" + reason + "): run 'openssl fipsinstall' for the fips module";
         }},
        {"the RIFF reader (.wav event files at the rebuild, a transmit's .wav file)", "RiffReader",
         RiffUtils::kMaxFileBytes, nullptr, false,
         [](const std::string &path) {
             LogCapture capture;
             int32_t channels = 0;
             char *metadata = nullptr;
             const bool read = RiffUtils::read(path.c_str(), &channels, nullptr, nullptr, nullptr, &metadata, nullptr,
                                               true, nullptr, nullptr);
             delete[] metadata;
             return read ? std::string() : riffRefusal(capture);
         },
         riffLine},
        {"tavrixVerifyRiff", "VerifyRiff", RiffUtils::kMaxFileBytes, nullptr, false,
         [](const std::string &path) {
             if (!setUpLibrary()) return std::string("the library did not set up");
             installRiffReader();
             LogCapture capture;
             const int32_t verified = tavrixVerifyRiff(path.c_str());
             return verified == 0 ? std::string() : riffRefusal(capture);
         },
         riffLine},
        {"tavrixGetRiffDescriptor", "RiffDescriptor", RiffUtils::kMaxFileBytes, nullptr, false,
         [](const std::string &path) {
             if (!setUpLibrary()) return std::string("the library did not set up");
             installRiffReader();
             LogCapture capture;
             const char *descriptor = tavrixGetRiffDescriptor(path.c_str());
             const std::string refusal = riffRefusal(capture);
             return descriptor == nullptr ? std::string("no descriptor") : refusal;
         },
         riffLine},
        {"the denoiser's model (audio.denoiser.model)", "DenoiserModel", 0, nullptr, false,
         [](const std::string &path) {
             LogCapture capture;
             AudioUtils::Denoiser denoiser(8000, 1, 1.0f, path.c_str(), 0.0f);
             return loggedLine(capture, kLogWarning, "AudioUtils", "Denoiser: cannot open model '");
         },
         [](const std::string &path, const std::string &reason) {
             return "Denoiser: cannot open model '" + path + "'; using built-in (" + reason + ")";
         }},
        {"a trusted root certificate file (TAVRIX_TRUSTED_ROOT_CERTIFICATE_LOCATIONS)", "TrustedRootFile",
         kMaxWholeFileBytes, nullptr, true, [](const std::string &path) { return trustedRootRefusal(path); },
         [](const std::string &path, const std::string &reason) {
             return "trusted root certificate file '" + path + "' refused: " + reason;
         }},
        {"the fixed-file engine database (\"database\".\"fixedFileName\")", "FixedDatabaseFile", 0, nullptr, false,
         [](const std::string &path) {
             static const TestEnginePolicy policy;
             nlohmann::json json = policy.json;
             json["dataDirectory"] = path.substr(0, path.rfind('/'));
             json["audio"] = {{"hardwareEnabled", false}};
             json["database"] = {{"type", 2}, {"fixedFileName", path}};
             if (!setUpLibrary()) return std::string("the library did not set up");
             LogCapture capture;
             if (tavrixInitialize(json.dump().c_str(), policy.identityText().c_str(), nullptr) != 0) {
                 return std::string("the engine did not initialize");
             }
             const int32_t started = tavrixStart();
             tavrixStop();
             tavrixShutdown();
             if (started != 0) return std::string("the engine did not start");
             return loggedLine(capture, kLogError, "Engine", "database: cannot open the database file '");
         },
         [](const std::string &path, const std::string &reason) {
             return "database: cannot open the database file '" + path + "': " + reason;
         }},
        {"an entry of a hashed certificate folder", "HashedCertificateFolderEntry", kMaxWholeFileBytes, "0123abcd.0",
         false,
         [](const std::string &path) { return trustedRootRefusal(path.substr(0, path.rfind('/'))); },
         [](const std::string &path, const std::string &reason) {
             return "trusted root certificate file '" + path + "' refused: " + reason;
         }},
        {"a transmit's audio file (audioUri), as its loader reads raw PCM", "TransmitAudioFile",
         CachedAudioResource::kMaxFileBytes, nullptr, false,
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

enum class FileCase { fifo, writtenFifo, deviceZero, directory, socket, pastTheBound };

const char *caseName(FileCase c) {
    switch (c) {
        case FileCase::fifo:
            return "AFifoWithoutWriter";
        case FileCase::writtenFifo:
            return "AFifoAProgramWrites";
        case FileCase::deviceZero:
            return "DevZero";
        case FileCase::directory:
            return "ADirectory";
        case FileCase::socket:
            return "ASocket";
        case FileCase::pastTheBound:
            return "AFilePastTheBound";
    }
    return "?";
}

class DocumentFileReadersTest : public ::testing::TestWithParam<std::tuple<size_t, FileCase>> {
protected:
    void TearDown() override {
        if (writer_ >= 0) ::close(writer_);
    }

    ScopedTempDir directory_;
    int writer_ = -1;
};

TEST_P(DocumentFileReadersTest, IsRefusedAtOnceWithItsReasonAndNothingReadPastTheBound) {
    const Reader &reader = readers()[std::get<0>(GetParam())];
    const FileCase fileCase = std::get<1>(GetParam());
    std::string path;
    std::string reason;
    std::unique_ptr<NotRegularFileAt> made;
    const auto make = [&](NotRegularFile kind, const std::string &name) {
        made = std::make_unique<NotRegularFileAt>(kind, directory_.file(name));
        path = made->path();
        reason = made->reason();
        return made->made();
    };
    switch (fileCase) {
        case FileCase::fifo:
        case FileCase::writtenFifo:
            ASSERT_TRUE(make(NotRegularFile::fifo, "document.fifo"));
            if (fileCase == FileCase::writtenFifo) {
                // A program holds it open and has written: a reader that
                // took it would wait for the rest for ever.
                writer_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(writer_, 0);
                ASSERT_EQ(::write(writer_, "{}", 2), 2);
            }
            break;
        case FileCase::deviceZero:
            ASSERT_TRUE(make(NotRegularFile::device, ""));
            break;
        case FileCase::directory:
            if (reader.readsFolders) GTEST_SKIP() << reader.name << " reads a folder it is given";
            ASSERT_TRUE(make(NotRegularFile::directory, "folder"));
            break;
        case FileCase::socket:
            ASSERT_TRUE(make(NotRegularFile::socket, "document.socket"));
            break;
        case FileCase::pastTheBound:
            if (reader.bound == 0) GTEST_SKIP() << reader.name << " never reads the file";
            // Sparse: past a 2 GiB bound without 2 GiB of disk.
            path = directory_.file("large.json");
            ASSERT_TRUE(writeTextFile(path, "{}"));
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(reader.bound + 1)), 0);
            reason = "it holds " + std::to_string(reader.bound + 1) + " bytes, more than the limit of " +
                     std::to_string(reader.bound);
            break;
    }
    const std::string fifo = fileCase == FileCase::fifo || fileCase == FileCase::writtenFifo ? path : "";
    if (reader.fileName != nullptr) {
        const std::string folder = directory_.file("reader");
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const std::string link = folder + "/" + reader.fileName;
        ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
        path = link;
    }
    // A reader blocked in its open is let go by a writer; one blocked in a
    // read by the end of what it reads.
    int &writer = writer_;
    const auto release = [fifo, &writer] {
        if (fifo.empty()) return;
        if (writer >= 0) {
            ::close(writer);
            writer = -1;
        }
        openFifoToWriteOnce(fifo);
    };
    const uint64_t readBefore = bytesReadByProcess();
    const std::optional<std::string> said =
        returnedInTime<std::string>([read = reader.read, path] { return read(path); }, release);
    const uint64_t read = bytesReadByProcess() - readBefore;
    ASSERT_TRUE(said.has_value()) << reader.name << " blocked on " << path;
    EXPECT_EQ(*said, reader.line(path, reason)) << reader.name;
    EXPECT_LE(read, kOtherBytesRead) << reader.name << " read the file it refused";
}

INSTANTIATE_TEST_SUITE_P(
    EveryReader, DocumentFileReadersTest,
    ::testing::Combine(::testing::Range<size_t>(0, readers().size()),
                       ::testing::Values(FileCase::fifo, FileCase::writtenFifo, FileCase::deviceZero,
                                         FileCase::directory, FileCase::socket, FileCase::pastTheBound)),
    [](const ::testing::TestParamInfo<std::tuple<size_t, FileCase>> &info) {
        return std::string(readers()[std::get<0>(info.param)].label) + "_" + caseName(std::get<1>(info.param));
    });

// ---- writers ----

struct Writer {
    const char *name;
    const char *label;
    // Whether it names the reason; one that does not says "refused".
    bool namesItsReason;
    // Opens path to write and gives why it was refused, empty when it was
    // opened (and then closes it).
    std::function<std::string(const std::string &path)> open;
};

class SaveFileEntity : public AudioEntity {
public:
    bool start() override { return true; }
    void stop() override {}
};

const std::vector<Writer> &writers() {
    static const std::vector<Writer> table = {
        {"the RTP CSV log (TAVRIX_RTP_CSV_LOG_BASE_NAME)", "RtpCsvLog", true,
         [](const std::string &path) {
             std::string refusal;
             return RtpCsvLog::forFile(path, &refusal) != nullptr ? std::string() : refusal;
         }},
        {"the audio save file (TAVRIX_SAVEINPUTPCM_FILE, TAVRIX_SAVEOUTPUTPCM_FILE)", "AudioSaveFile", true,
         [](const std::string &path) {
             SaveFileEntity entity;
             const bool opened = entity.openSaveFile(path.c_str());
             entity.closeSaveFile();
             return opened ? std::string() : entity.saveFileRefusal();
         }},
        {"Utils::openFile for writing", "OpenFile", false,
         [](const std::string &path) {
             FILE *file = Utils::openFile(path.c_str(), "wb");
             Utils::closeFile(file);
             return file != nullptr ? std::string() : std::string("refused");
         }},
        {"the impairment table (ZVT_IMPAIR_PATH)", "ImpairmentTable", false,
         [](const std::string &path) {
             ImpairmentTable table;
             return table.open(path) ? std::string() : std::string("refused");
         }},
    };
    return table;
}

// A writer case's name: the writer's label and the case's own name.
template <typename Case>
std::string writerCaseName(const ::testing::TestParamInfo<std::tuple<size_t, Case>> &info) {
    return std::string(writers()[std::get<0>(info.param)].label) + "_" + caseName(std::get<1>(info.param));
}

enum class WriteCase { fifoWithoutReader, fifoWithReader, directory, socket, device };

const char *caseName(WriteCase c) {
    switch (c) {
        case WriteCase::fifoWithoutReader:
            return "AFifoWithoutReader";
        case WriteCase::fifoWithReader:
            return "AFifoAProgramReads";
        case WriteCase::directory:
            return "ADirectory";
        case WriteCase::socket:
            return "ASocket";
        case WriteCase::device:
            return "ADevice";
    }
    return "?";
}

class FileWritersTest : public ::testing::TestWithParam<std::tuple<size_t, WriteCase>> {
protected:
    void SetUp() override {
        // A writer that took a FIFO whose reader then went would die of it.
        previousPipeAction_ = ::signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        if (reader_ >= 0) ::close(reader_);
        ::signal(SIGPIPE, previousPipeAction_);
    }

    ScopedTempDir directory_;
    int reader_ = -1;
    sighandler_t previousPipeAction_ = SIG_DFL;
};

TEST_P(FileWritersTest, IsRefusedAtOnceAndWritesNothing) {
    const Writer &writer = writers()[std::get<0>(GetParam())];
    const WriteCase writeCase = std::get<1>(GetParam());
    std::string path;
    std::string reason;
    std::unique_ptr<NotRegularFileAt> made;
    const auto make = [&](NotRegularFile kind, const std::string &name) {
        made = std::make_unique<NotRegularFileAt>(kind, directory_.file(name));
        path = made->path();
        reason = made->reason();
        return made->made();
    };
    switch (writeCase) {
        case WriteCase::fifoWithoutReader:
        case WriteCase::fifoWithReader:
            ASSERT_TRUE(make(NotRegularFile::fifo, "output.fifo"));
            if (writeCase == WriteCase::fifoWithReader) {
                reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(reader_, 0);
            }
            break;
        case WriteCase::directory:
            ASSERT_TRUE(make(NotRegularFile::directory, "folder"));
            break;
        case WriteCase::socket:
            ASSERT_TRUE(make(NotRegularFile::socket, "output.socket"));
            break;
        case WriteCase::device:
            ASSERT_TRUE(make(NotRegularFile::device, ""));
            break;
    }
    // A writer blocked in its open is let go by a reader, kept open so that
    // what it then writes is seen.
    const std::string fifo = writeCase == WriteCase::fifoWithoutReader ? path : "";
    int &reader = reader_;
    const auto release = [fifo, &reader] {
        if (!fifo.empty() && reader < 0) reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    };
    const std::optional<std::string> said =
        returnedInTime<std::string>([open = writer.open, path] { return open(path); }, release);
    ASSERT_TRUE(said.has_value()) << writer.name << " blocked on " << path;
    EXPECT_EQ(*said, writer.namesItsReason ? reason : std::string("refused")) << writer.name;
    if (reader_ >= 0) {
        char byte = 0;
        EXPECT_LE(::read(reader_, &byte, 1), 0) << writer.name << " wrote into the FIFO";
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryWriter, FileWritersTest,
    ::testing::Combine(::testing::Range<size_t>(0, writers().size()),
                       ::testing::Values(WriteCase::fifoWithoutReader, WriteCase::fifoWithReader,
                                         WriteCase::directory, WriteCase::socket, WriteCase::device)),
    writerCaseName<WriteCase>);

// What another user who may write in a shared folder (sticky and open to
// all, as /tmp) may have put at a writer's name: a link to a file that user
// may not write, a link to a name where that user may make no file, a link
// to a folder, a file of their own, a hard link to a file they may not
// write. Every writer refuses it, whatever fs.protected_symlinks says, and
// nothing changes where it pointed.
enum class PlantCase { linkToAFile, danglingLink, linkToAFolder, theirOwnFile, hardLink };

const char *caseName(PlantCase c) {
    switch (c) {
        case PlantCase::linkToAFile:
            return "ALinkToAFile";
        case PlantCase::danglingLink:
            return "ALinkToNothing";
        case PlantCase::linkToAFolder:
            return "ALinkToAFolder";
        case PlantCase::theirOwnFile:
            return "TheirOwnFile";
        case PlantCase::hardLink:
            return "AHardLink";
    }
    return "?";
}

class SharedFolderWritersTest : public ::testing::TestWithParam<std::tuple<size_t, PlantCase>> {
protected:
    SharedStickyFolder shared_;
    // Only this process's user may write here.
    ScopedTempDir private_;
};

std::string fileText(const std::string &path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST_P(SharedFolderWritersTest, NeverWritesWhereAnotherUserPointedIt) {
    const Writer &writer = writers()[std::get<0>(GetParam())];
    ASSERT_TRUE(shared_.made());
    const std::string precious = private_.file("precious");
    ASSERT_TRUE(writeTextFile(precious, "precious"));
    const std::string self = std::to_string(::geteuid());
    const std::string where = "the folder '" + shared_.path() + "' (mode 1777)";
    const auto linkRefused = [&](const std::string &link) {
        return "the link '" + link + "' is owned by uid 65534, neither this process's user (uid " + self +
               ") nor the owner (uid " + self + ") of " + where +
               " that holds it, which others may write: the system follows no such link, as that user could point "
               "it anywhere";
    };
    std::string path = shared_.file("output");
    std::string reason;
    switch (std::get<1>(GetParam())) {
        case PlantCase::linkToAFile:
            if (!plantLink(shared_.file("output"), precious)) GTEST_SKIP() << "planting another user's link needs root";
            reason = linkRefused(path);
            break;
        case PlantCase::danglingLink:
            if (!plantLink(shared_.file("output"), private_.file("made"))) GTEST_SKIP() << "needs root";
            reason = linkRefused(path);
            break;
        case PlantCase::linkToAFolder:
            if (!plantLink(shared_.file("folder"), private_.path())) GTEST_SKIP() << "needs root";
            path = shared_.file("folder") + "/output";
            reason = linkRefused(shared_.file("folder"));
            break;
        case PlantCase::theirOwnFile:
            ASSERT_TRUE(writeTextFile(path, "theirs"));
            if (::chown(path.c_str(), kAnotherUser, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "needs root";
            reason = "it is owned by uid 65534, neither this process's user (uid " + self + ") nor the owner (uid " +
                     self + ") of " + where +
                     " that holds it, which others may write: that user could have put it there to read what is "
                     "written";
            break;
        case PlantCase::hardLink:
            if (::link(precious.c_str(), path.c_str()) != 0) GTEST_SKIP() << "the folders lie on two file systems";
            reason = "it has 2 hard links and lies in " + where +
                     ", which others may write: this name may be another user's link to a file they may not write";
            break;
    }
    const std::optional<std::string> said =
        returnedInTime<std::string>([open = writer.open, path] { return open(path); });
    ASSERT_TRUE(said.has_value()) << writer.name << " blocked on " << path;
    EXPECT_EQ(*said, writer.namesItsReason ? reason : std::string("refused")) << writer.name;
    EXPECT_EQ(fileText(precious), "precious") << writer.name;
    EXPECT_NE(::access(private_.file("made").c_str(), F_OK), 0) << writer.name;
    EXPECT_NE(::access(private_.file("output").c_str(), F_OK), 0) << writer.name;
    if (std::get<1>(GetParam()) == PlantCase::theirOwnFile) {
        EXPECT_EQ(fileText(path), "theirs") << writer.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryWriter, SharedFolderWritersTest,
    ::testing::Combine(::testing::Range<size_t>(0, writers().size()),
                       ::testing::Values(PlantCase::linkToAFile, PlantCase::danglingLink, PlantCase::linkToAFolder,
                                         PlantCase::theirOwnFile, PlantCase::hardLink)),
    writerCaseName<PlantCase>);

// A file is made where it is missing, its folder is not: the refusal names
// the folder.
TEST(FileWritersFolderTest, AMissingFolderIsNamed) {
    ScopedTempDir directory;
    const std::string folder = directory.file("missing");
    for (const Writer &writer : writers()) {
        SCOPED_TRACE(writer.name);
        const std::string said = writer.open(folder + "/output");
        EXPECT_EQ(said, writer.namesItsReason ? "its folder '" + folder + "' does not exist" : "refused");
    }
    EXPECT_NE(::access(folder.c_str(), F_OK), 0);
}

// What holds audio (a save file, a recording written by the RIFF writer) is
// made readable by its owner and group only, as a packet capture is.
TEST(AudioFileWritersTest, MakeFilesOnlyTheirOwnerAndGroupMayRead) {
    const struct {
        const char *name;
        std::function<bool(const std::string &path)> write;
    } cases[] = {
        {"the audio save file",
         [](const std::string &path) {
             SaveFileEntity entity;
             const bool opened = entity.openSaveFile(path.c_str());
             entity.closeSaveFile();
             return opened;
         }},
        {"a recording (RiffUtils::write)",
         [](const std::string &path) {
             const int16_t samples[4] = {1, 2, 3, 4};
             return RiffUtils::write(path.c_str(), 1, 8000, samples, 4, nullptr, nullptr);
         }},
    };
    ScopedTempDir directory;
    // Whatever the umask lets through, the mode asked for is what shows.
    const mode_t previousMask = ::umask(0);
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory.file("audio" + std::to_string(index++));
        struct stat info {};
        EXPECT_TRUE(c.write(path) && ::stat(path.c_str(), &info) == 0);
        EXPECT_EQ(info.st_mode & 0777, 0640u);
    }
    ::umask(previousMask);
}

}  // namespace
