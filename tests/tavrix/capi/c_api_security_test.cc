/*
 * Tests the library's C exports for password encryption, the FIPS switch, signatures, certificate
 * descriptions, the certificate store, RIFF files and mission generation, judging them by return
 * codes, returned texts and log lines. The base fixture sets the library up without starting an
 * engine, sends its log lines into a vector that tests search, and owns a temporary directory; the
 * RIFF and mission fixtures build on it. The open store, the log override and the RIFF reader
 * belong to the process and not to a test, so TearDown resets them for the next one.
 */
#include <openssl/evp.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/console_logger.h"
#include "foundation/i_logger.h"
#include "foundation/repeated_line_throttle.h"
#include "platform/regular_file.h"
#include "shared/crypto_keys.h"
#include "shared/crypto_password.h"
#include "shared/crypto_setup.h"
#include "shared/signer.h"
#include "support/child_test_case.h"
#include "support/descriptors_used_up.h"
#include "support/test_certificates.h"
#include "support/test_engine_policy.h"
#include "support/wait_until.h"
#include "tavrix.h"
#include "tavrix/audio/riff_reader_seam.h"
#include "tavrix/capi/api_lifecycle.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/capi/riff_reader_install.h"
#include "timelines/i_signer.h"
#include "timelines/riff_utils.h"

namespace {

using Json = nlohmann::json;

constexpr char kPassword[] = "00112233445566778899AABBCCDDEEFF";
// As well formed as kPassword, so a refusal with it comes from the wrong key and not from the form
// of the password.
constexpr char kOtherPassword[] = "FFEEDDCCBBAA99887766554433221100";

// Guards capturedLines, which captureLine appends to on whichever thread writes the log line.
std::mutex linesMutex;
std::vector<std::string> capturedLines;

// A free function has no fixture at hand, so the lines live at namespace scope. A null line is
// stored as "", since a std::string must not be built from null.
void captureLine(int32_t, const char *, const char *line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    capturedLines.emplace_back(line != nullptr ? line : "");
}

// Captures the library's log lines as they are written.
class SecurityExportsTest : public ::testing::Test {
protected:
    // Old lines are dropped before the override goes in, so a test cannot find a line that an
    // earlier test caused.
    void SetUp() override {
        ASSERT_TRUE(LibraryFrame::instance().ensureSetUp());
        console_ = LibraryFrame::instance().consoleLogger();
        ASSERT_NE(console_, nullptr);
        console_->enable();
        ASSERT_EQ(tavrixSetLogLevel(4), 0);
        {
            std::lock_guard<std::mutex> lock(linesMutex);
            capturedLines.clear();
        }
        console_->setOutputOverride(&captureLine);
    }
    // Shutdown runs while its log lines still go to captureLine. The store is closed here because
    // its file lies in dir_, which is removed with the fixture, after TearDown. The reader is
    // taken away for RiffExportsTest, which installs one and has no TearDown of its own.
    void TearDown() override {
        tavrixShutdown();
        console_->setOutputOverride(nullptr);
        tavrixCloseCertStore();
        setRiffReader(nullptr);
    }

    // The first captured line that contains the text, or "".
    static std::string lineWith(const std::string &text) {
        // The line is returned as a copy: once the lock is released, another log line may make the
        // vector move its strings.
        std::lock_guard<std::mutex> lock(linesMutex);
        for (const std::string &line : capturedLines) {
            if (line.find(text) != std::string::npos) return line;
        }
        return "";
    }

    // A store file in the temporary directory holding `certificate` as "signer".
    void openStoreWith(const TestCertificate &certificate, const char *tags = "") {
        // Creating a store also leaves it open, so the certificate can be added at once. The file
        // name and password are fixed, which lets a test reopen the same store later.
        ASSERT_EQ(tavrixCreateCertStore(dir_.file("library.store").c_str(), kPassword), 0);
        ASSERT_EQ(tavrixSetCertStoreCertificatePem("signer", certificate.certificatePem().c_str(),
                                                   certificate.privateKeyPem().c_str(), tags),
                  0);
    }

    // Borrowed from the library frame; the fixture does not delete it.
    ConsoleLogger *console_ = nullptr;
    ScopedTempDir dir_;
};

// ---- encryption ----

std::vector<uint8_t> bytesOf(size_t size) {
    // Gives 3, 10, 17 and so on, wrapping at 256. As 7 is odd, the first 256 bytes all differ, so
    // a shifted or swapped block would show in a comparison.
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

TEST_F(SecurityExportsTest, EncryptWritesExactlyTheStatedSizeAndDecryptsBack) {
    // Fills the buffers beforehand, so that a write past the stated size shows as a changed byte.
    constexpr uint8_t kGuard = 0xA5;
    // Covers the empty message, both sides of the 16-byte block boundary and a message of several
    // blocks.
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 100u}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> clear = bytesOf(size);
        // One block for the IV, then the message padded up to the next full block, where a message
        // that already ends on a boundary gains a whole block. So 0 and 15 bytes give 32, 16 and
        // 17 give 48, and 100 gives 16 * (6 + 2) = 128.
        const size_t blobSize = 16 * (size / 16 + 2);
        std::vector<uint8_t> blob(blobSize + 16, kGuard);
        ASSERT_EQ(tavrixEncrypt(clear.data(), size, blob.data(), kPassword), static_cast<int64_t>(blobSize));
        for (size_t i = blobSize; i < blob.size(); ++i) EXPECT_EQ(blob[i], kGuard);

        // Room for the blob without its IV, which is the message with its padding, and then 16
        // guard bytes. For a 17-byte message that is 32 bytes plus the guard.
        std::vector<uint8_t> back(blobSize - 16 + 16, kGuard);
        ASSERT_EQ(tavrixDecrypt(blob.data(), blobSize, back.data(), kPassword), static_cast<int64_t>(size));
        EXPECT_TRUE(std::equal(clear.begin(), clear.end(), back.begin()));
        // The check starts behind the padded length and not behind the message: what decryption
        // leaves in the padding's place is not laid down.
        for (size_t i = blobSize - 16; i < back.size(); ++i) EXPECT_EQ(back[i], kGuard);
    }
    // The stated case: 16 bytes become 48 and come back.
    const std::vector<uint8_t> sixteen = bytesOf(16);
    uint8_t blob[48];
    ASSERT_EQ(tavrixEncrypt(sixteen.data(), 16, blob, kPassword), 48);
    // 32 bytes are the 48 of the blob without the IV, though only 16 of them are the message.
    uint8_t back[32];
    ASSERT_EQ(tavrixDecrypt(blob, 48, back, kPassword), 16);
    EXPECT_EQ(std::memcmp(back, sixteen.data(), 16), 0);
}

// A blob made with a fixed IV, so that what a wrong key decrypts to is the
// same in every run.
std::vector<uint8_t> fixedBlob(const char *password, const std::vector<uint8_t> &clear) {
    // Builds the layout that tavrixDecrypt reads: 16 bytes of IV, followed by the AES-256-CBC
    // output with its padding.
    std::unique_ptr<unsigned char[]> key;
    EXPECT_TRUE(Crypto::keyFromHexPassword(password, key));
    std::vector<uint8_t> blob(16 * (clear.size() / 16 + 2));
    // The IV is 0x40 to 0x4F. It is written straight into the blob, and the cipher is then started
    // from those same bytes.
    for (int i = 0; i < 16; ++i) blob[i] = static_cast<uint8_t>(0x40 + i);
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    int updated = 0, finished = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key.get(), blob.data()), 1);
    // Update puts out full blocks only, and the final call adds the padded last one behind them.
    // For 16 bytes of clear text each writes 16, which with the IV makes 48.
    EXPECT_EQ(EVP_EncryptUpdate(context, blob.data() + 16, &updated, clear.data(), static_cast<int>(clear.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(context, blob.data() + 16 + updated, &finished), 1);
    EVP_CIPHER_CTX_free(context);
    EXPECT_EQ(static_cast<size_t>(16 + updated + finished), blob.size());
    return blob;
}

TEST_F(SecurityExportsTest, WrongOrMissingPasswordsAndDamagedBlobsAreRefused) {
    const std::vector<uint8_t> clear = bytesOf(16);
    const std::vector<uint8_t> blob = fixedBlob(kPassword, clear);
    std::vector<uint8_t> out(64);
    // The blob is what tavrixDecrypt reads.
    ASSERT_EQ(tavrixDecrypt(blob.data(), blob.size(), out.data(), kPassword), 16);
    // The blob holds nothing but the IV and the padded message, so a wrong key is noticed by its
    // padding. Some wrong keys would by chance give valid padding; with a fixed blob and fixed
    // passwords the outcome cannot change between runs.
    EXPECT_EQ(tavrixDecrypt(blob.data(), blob.size(), out.data(), kOtherPassword), -4);

    // The cast gives the null entry the same type as the strings; a bare nullptr would keep the
    // list's element type from being deduced.
    for (const char *password : {"", "ABC", "not hex!", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(password != nullptr ? password : "null");
        EXPECT_EQ(tavrixEncrypt(clear.data(), clear.size(), out.data(), password), -4);
        EXPECT_EQ(tavrixDecrypt(blob.data(), blob.size(), out.data(), password), -4);
    }
    // Sizes that no blob has, and absent buffers.
    for (uint64_t size : {0u, 16u, 31u, 33u}) {
        // The smallest blob is 32 bytes, an IV and one block, and each blob is a multiple of 16.
        // So 0, 16 and 31 are too short and 33 is no multiple. The real blob has 48 bytes, so
        // these sizes stay inside it.
        EXPECT_EQ(tavrixDecrypt(blob.data(), size, out.data(), kPassword), -4) << size;
    }
    EXPECT_EQ(tavrixDecrypt(nullptr, 48, out.data(), kPassword), -4);
    // Null input is refused because 16 bytes are claimed; with a size of 0 it is accepted, as the
    // next test shows.
    EXPECT_EQ(tavrixEncrypt(nullptr, 16, out.data(), kPassword), -4);
    EXPECT_EQ(tavrixEncrypt(clear.data(), 16, nullptr, kPassword), -4);
}

TEST_F(SecurityExportsTest, AnEmptyMessageDecryptsToNothing) {
    uint8_t blob[32];
    // Even an empty message takes 16 * (0 + 2) = 32 bytes: the IV and one block of padding.
    ASSERT_EQ(tavrixEncrypt(nullptr, 0, blob, kPassword), 32);
    // A result of 0 is a success with no bytes, and failures are negative. With nothing to hand
    // back, the output buffer may be null.
    EXPECT_EQ(tavrixDecrypt(blob, 32, nullptr, kPassword), 0);
    uint8_t out[16];
    EXPECT_EQ(tavrixDecrypt(blob, 32, out, kPassword), 0);
}

// ---- FIPS ----

TEST_F(SecurityExportsTest, FipsSwitch) {
    // Text that is not JSON gives -1, while a provider that cannot be loaded gives -4 below.
    EXPECT_EQ(tavrixSetFipsCrypto("{"), -1);
    EXPECT_NE(lineWith("cannot deserialize crypto engine parameters"), "");
    // Switched off: nothing is loaded, the default provider stays.
    EXPECT_EQ(tavrixSetFipsCrypto(R"({"enabled":false,"path":"/nowhere"})"), 0);
    EXPECT_EQ(tavrixIsCryptoFipsValidated(), 0);
    // No provider module in that directory.
    EXPECT_EQ(tavrixSetFipsCrypto(R"({"enabled":true,"path":"/nowhere"})"), -4);
    // The failed switch leaves the process as it was, not reported as validated.
    EXPECT_EQ(tavrixIsCryptoFipsValidated(), 0);
    // The failed attempt must not carry over into later tests of the same process.
    Crypto::testing::forgetFipsAttempt();
}

// ---- signatures ----

TEST_F(SecurityExportsTest, SignaturesFromStoreReferencesVerifyAndDetectChanges) {
    const TestCertificate signer = TestCertificate::selfSigned();
    openStoreWith(signer);
    const std::string data = "the bytes that are signed";
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.data());

    const std::string signatureText =
        tavrixGenerateSignature(bytes, data.size(), R"({"certificate":"@certstore://signer","key":"@certstore://signer"})");
    ASSERT_FALSE(signatureText.empty());
    Json signature = Json::parse(signatureText);
    // The result carries the certificate itself and not the reference it was requested by. The
    // verifier needs this, as it accepts no references.
    EXPECT_EQ(signature["certificate"], signer.certificatePem());
    const std::string hex = signature["signature"];
    ASSERT_FALSE(hex.empty());
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);

    EXPECT_EQ(tavrixVerifySignature(bytes, data.size(), signatureText.c_str()), 0);
    // The signature is intact, but the data is one byte shorter than what was signed.
    EXPECT_EQ(tavrixVerifySignature(bytes, data.size() - 1, signatureText.c_str()), -4);

    Json changed = signature;
    std::string changedHex = hex;
    // Swaps one hex digit for another valid one, so the text still decodes and only the
    // signature's value is wrong.
    changedHex[10] = changedHex[10] == '0' ? '1' : '0';
    changed["signature"] = changedHex;
    EXPECT_EQ(tavrixVerifySignature(bytes, data.size(), changed.dump().c_str()), -4);
    changed["signature"] = hex.substr(1);  // odd length: no signature bytes
    EXPECT_EQ(tavrixVerifySignature(bytes, data.size(), changed.dump().c_str()), -4);

    // Readable JSON without a certificate gives -1, the code for a signature text that cannot be
    // used; -4 stands for one that does not match the data.
    EXPECT_EQ(tavrixVerifySignature(bytes, data.size(), "{}"), -1);
    EXPECT_NE(lineWith("verifier cannot open certificate from '{}'"), "");
    // A certificate given by reference, even to the very signer, is refused:
    // the signature's sender would name a file for this process to open.
    for (const char *reference : {"@certstore://signer", "@file:///dev/null"}) {
        // Starts from the signature that verified above and changes the certificate alone, so the
        // reference is the only possible cause of the refusal.
        Json byReference = signature;
        byReference["certificate"] = reference;
        EXPECT_EQ(tavrixVerifySignature(bytes, data.size(), byReference.dump().c_str()), -1) << reference;
    }
    EXPECT_EQ(tavrixVerifySignature(bytes, data.size(), ""), -1);
    EXPECT_NE(lineWith("cannot deserialize ''"), "");
    EXPECT_EQ(tavrixVerifySignature(bytes, data.size(), nullptr), -1);
}

TEST_F(SecurityExportsTest, UnreadableSigningRequestsGiveNothingAndHideTheKey) {
    const TestCertificate signer = TestCertificate::selfSigned();
    const std::string data = "x";
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.data());
    // The closing brace is left out, so parsing fails although the key is already in the text. The
    // log line about it must not repeat the key.
    const std::string unreadable = "{\"certificate\":\"c\",\"key\":\"SECRET-KEY-MATERIAL\"";
    EXPECT_STREQ(tavrixGenerateSignature(bytes, 1, unreadable.c_str()), "");
    const std::string line = lineWith("cannot deserialize '");
    EXPECT_NE(line, "");
    // The search above ends at the opening quote, so it finds the line whatever is quoted, and
    // this checks the rest of it.
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;

    // Readable but with a key that cannot sign.
    Json request = {{"certificate", signer.certificatePem()}, {"key", "SECRET-KEY-MATERIAL"}};
    // A request that parses but cannot sign gives the same "" as one that does not parse.
    EXPECT_STREQ(tavrixGenerateSignature(bytes, 1, request.dump().c_str()), "");
    // Inline PEM texts work without any store.
    request["key"] = signer.privateKeyPem();
    const std::string signature = tavrixGenerateSignature(bytes, 1, request.dump().c_str());
    ASSERT_FALSE(signature.empty());
    EXPECT_EQ(tavrixVerifySignature(bytes, 1, signature.c_str()), 0);
}

// A host signing with the same file references again and again: the files
// are read and decoded for the first request only; files replaced between
// two requests sign the second.
TEST_F(SecurityExportsTest, SigningRequestsWithTheSameTextsDecodeTheIdentityOnce) {
    constexpr int kRequests = 200;
    const TestCertificate first = TestCertificate::selfSigned();
    const TestCertificate second = TestCertificate::selfSigned();
    ScopedTempDir dir;
    const std::string certificatePath = dir.file("cert.pem");
    const std::string keyPath = dir.file("key.pem");
    // Each file is written under another name and then renamed over the old one, so the path holds
    // either the whole old file or the whole new one. Between the two renames certificate and key
    // belong to different identities, so no request may run until both are done.
    const auto replaceFilesWith = [&](const TestCertificate &identity) {
        ASSERT_TRUE(writeTextFile(dir.file("new"), identity.certificatePem()));
        ASSERT_EQ(::rename(dir.file("new").c_str(), certificatePath.c_str()), 0);
        ASSERT_TRUE(writeTextFile(dir.file("new"), identity.privateKeyPem()));
        ASSERT_EQ(::rename(dir.file("new").c_str(), keyPath.c_str()), 0);
    };
    replaceFilesWith(first);
    const std::string request = Json{{"certificate", "@file://" + certificatePath}, {"key", "@" + keyPath}}.dump();
    const uint8_t bytes[] = {1, 2, 3};

    // The counter runs for the whole process, so only its growth during this test counts.
    const uint64_t decodesBefore = Crypto::pemDecodeCount();
    std::string signature;
    for (int i = 0; i < kRequests; ++i) {
        signature = tavrixGenerateSignature(bytes, sizeof bytes, request.c_str());
        ASSERT_FALSE(signature.empty());
    }
    // One decode for the certificate and one for the key, over all 200 requests.
    EXPECT_EQ(Crypto::pemDecodeCount() - decodesBefore, 2u);
    EXPECT_EQ(Json::parse(signature)["certificate"], first.certificatePem());
    EXPECT_EQ(tavrixVerifySignature(bytes, sizeof bytes, signature.c_str()), 0);

    // The request text stays the same, so an identity kept by that text alone would go on signing
    // as the first one.
    replaceFilesWith(second);
    signature = tavrixGenerateSignature(bytes, sizeof bytes, request.c_str());
    EXPECT_EQ(Json::parse(signature)["certificate"], second.certificatePem());
    EXPECT_EQ(tavrixVerifySignature(bytes, sizeof bytes, signature.c_str()), 0);
    // With the key file gone, the identity decoded earlier must not be used any more, though the
    // request has just worked.
    ASSERT_EQ(::unlink(keyPath.c_str()), 0);
    EXPECT_STREQ(tavrixGenerateSignature(bytes, sizeof bytes, request.c_str()), "");
}

// A request made while no descriptor is free cannot read the identity's
// files: it gives "" with a line naming the system's cause, and holds
// nothing of the read, so the next request signs. A key that is not the
// certificate's signs nothing, its line written once for a run of requests.
TEST_F(SecurityExportsTest, ARequestAfterAFailedReadSignsAndAKeyNotTheCertificatesSignsNothing) {
    const TestCertificate first = TestCertificate::selfSigned();
    const TestCertificate second = TestCertificate::selfSigned();
    ScopedTempDir dir;
    const std::string certificatePath = dir.file("cert.pem");
    ASSERT_TRUE(writeTextFile(certificatePath, first.certificatePem()));
    ASSERT_TRUE(writeTextFile(dir.file("key.pem"), first.privateKeyPem()));
    const std::string request =
        Json{{"certificate", "@file://" + certificatePath}, {"key", "@" + dir.file("key.pem")}}.dump();
    const uint8_t bytes[] = {1, 2, 3};
    // The sanitizer's first check of an object's type opens a pipe: the
    // request's path is walked once before no descriptor is free, through a
    // read and a failure of files of another request.
    ASSERT_TRUE(writeTextFile(dir.file("other-cert.pem"), first.certificatePem()));
    ASSERT_TRUE(writeTextFile(dir.file("other-key.pem"), first.privateKeyPem()));
    const std::string other =
        Json{{"certificate", "@file://" + dir.file("other-cert.pem")}, {"key", "@" + dir.file("other-key.pem")}}.dump();
    // The warm-up uses files of its own, so that nothing of the identity under test has been read
    // before the descriptors run out.
    ASSERT_STRNE(tavrixGenerateSignature(bytes, sizeof bytes, other.c_str()), "");
    ASSERT_EQ(::unlink(dir.file("other-key.pem").c_str()), 0);
    ASSERT_STREQ(tavrixGenerateSignature(bytes, sizeof bytes, other.c_str()), "");
    // The warm-up has just logged a failure of its own, which could hold back the line expected
    // below.
    processLineThrottle().clear();

    // Nothing is checked while no descriptor is free: a failure could not
    // even be printed.
    std::string refused = "not asked";
    // Kept outside the block, so that it can be checked once descriptors are free again.
    bool used = false;
    {
        // Holds the descriptors for this block only; its end gives them back.
        DescriptorsUsedUp descriptors;
        used = descriptors.made();
        if (used) refused = tavrixGenerateSignature(bytes, sizeof bytes, request.c_str());
    }
    ASSERT_TRUE(used);
    // The variable started as "not asked", so "" can only have come from the call.
    EXPECT_EQ(refused, "");
    // EMFILE is the system's error for a process that has no descriptor left. The reason is taken
    // from the same platform function, so the test does not depend on the system's wording.
    EXPECT_NE(lineWith("tavrixGenerateSignature cannot sign: cannot read the certificate file '" + certificatePath +
                       "' (" + platformFileErrorReason(EMFILE) + ")"),
              "");
    // Nothing has changed except that descriptors are free again, so a remembered failure would
    // show in the first round.
    for (int i = 0; i < 10; ++i) {
        const std::string signature = tavrixGenerateSignature(bytes, sizeof bytes, request.c_str());
        ASSERT_FALSE(signature.empty()) << i;
        EXPECT_EQ(tavrixVerifySignature(bytes, sizeof bytes, signature.c_str()), 0);
    }

    // The line of the failed read above, of the same kind, would hold it back.
    processLineThrottle().clear();
    // Both halves are valid on their own and given inline, so no file is involved and the mismatch
    // is the only reason to refuse.
    const std::string mismatched = Json{{"certificate", first.certificatePem()}, {"key", second.privateKeyPem()}}.dump();
    for (int i = 0; i < 20; ++i) EXPECT_STREQ(tavrixGenerateSignature(bytes, sizeof bytes, mismatched.c_str()), "");
    size_t lines = 0;
    {
        // Counts the lines itself, because lineWith stops at the first match and could not tell
        // one line from twenty.
        std::lock_guard<std::mutex> lock(linesMutex);
        for (const std::string &line : capturedLines) {
            if (line.find("tavrixGenerateSignature cannot sign: the private key does not match the certificate") !=
                std::string::npos) {
                ++lines;
            }
        }
    }
    EXPECT_EQ(lines, 1u);
}

// ---- certificate descriptions ----

TEST_F(SecurityExportsTest, DescriptorsOfOneOrSeveralCertificates) {
    // Subject and serial number differ, so the two descriptors cannot be mistaken for each other.
    CertificateOptions first;
    first.subject = {{"CN", "first"}};
    CertificateOptions second;
    second.subject = {{"CN", "second"}};
    second.serial = 2;
    const TestCertificate one = TestCertificate::selfSigned(first);
    const TestCertificate two = TestCertificate::selfSigned(second);

    const std::string oneJson = tavrixGetCertificateDescriptorFromPem(one.certificatePem().c_str());
    const std::string twoJson = tavrixGetCertificateDescriptorFromPem(two.certificatePem().c_str());
    ASSERT_FALSE(oneJson.empty());
    EXPECT_NE(Json::parse(oneJson)["subject"].get<std::string>().find("CN=first"), std::string::npos);

    const std::string both = one.certificatePem() + two.certificatePem();
    // Given several certificates, the single form describes the first and ignores the rest.
    EXPECT_EQ(tavrixGetCertificateDescriptorFromPem(both.c_str()), oneJson);
    // The array is made of exactly the texts the single form gives, in the order of the input,
    // with a bare comma between them.
    EXPECT_EQ(tavrixGetArrayOfCertificateDescriptorsFromPem(both.c_str()), "[" + oneJson + "," + twoJson + "]");
    EXPECT_EQ(tavrixGetArrayOfCertificateDescriptorsFromPem(one.certificatePem().c_str()), "[" + oneJson + "]");

    // When no certificate is found, the array form gives "" and not "[]", so a caller has to check
    // for it before parsing.
    for (const char *none : {"", "no certificate here", static_cast<const char *>(nullptr)}) {
        EXPECT_STREQ(tavrixGetArrayOfCertificateDescriptorsFromPem(none), "");
        EXPECT_STREQ(tavrixGetCertificateDescriptorFromPem(none), "");
    }
}

// ---- certificate store ----

TEST_F(SecurityExportsTest, CertificateStoreMembers) {
    // Without an open store the descriptor is an empty one, never "".
    tavrixCloseCertStore();
    // Json::parse throws on text that is not JSON, so parsing already checks that a descriptor
    // came back.
    const Json empty = Json::parse(tavrixGetCertStoreDescriptor());
    EXPECT_TRUE(empty["certificates"].empty());
    EXPECT_EQ(tavrixOpenCertStore(dir_.file("missing.store").c_str(), kPassword), -4);

    const TestCertificate signer = TestCertificate::selfSigned();
    openStoreWith(signer, "tls");
    EXPECT_EQ(tavrixGetCertStoreCertificatePem("signer"), signer.certificatePem());
    EXPECT_STREQ(tavrixGetCertStoreCertificatePem("nobody"), "");
    EXPECT_EQ(tavrixSetCertStoreCertificateTags("signer", "tls, -enginedefault"), 0);
    EXPECT_EQ(tavrixSetCertStoreCertificateTags("nobody", "tls"), -4);
    // An empty key text is accepted: a store may hold certificates without a private key.
    EXPECT_EQ(tavrixSetCertStoreCertificatePem("public", signer.certificatePem().c_str(), "", "ca"), 0);

    // Elements are listed in the order they were added, and the index checks here and below rely
    // on that.
    Json descriptor = Json::parse(tavrixGetCertStoreDescriptor());
    ASSERT_EQ(descriptor["certificates"].size(), 2u);
    EXPECT_EQ(descriptor["certificates"][0]["id"], "signer");
    // The new tags replace the "tls" given at creation and come back exactly as written, blank
    // included.
    EXPECT_EQ(descriptor["certificates"][0]["tags"], "tls, -enginedefault");
    EXPECT_EQ(descriptor["certificates"][0]["certificatePem"], signer.certificatePem());

    // Another file, read without touching the library's store.
    const std::string otherFile = dir_.file("other.store");
    {
        // The library has one open store at a time, so its own is closed while the second file is
        // filled, then opened again from disk.
        EXPECT_EQ(tavrixCloseCertStore(), 0);
        ASSERT_EQ(tavrixCreateCertStore(otherFile.c_str(), ""), 0);
        const TestCertificate imported = TestCertificate::selfSigned();
        ASSERT_EQ(tavrixSetCertStoreCertificatePem("source", imported.certificatePem().c_str(),
                                                   imported.privateKeyPem().c_str(), "imported-tag"),
                  0);
        ASSERT_EQ(tavrixSetCertStoreCertificatePem("keyless", imported.certificatePem().c_str(), "", ""), 0);
        // No close is needed before this: opening a store takes the place of the one that is open.
        ASSERT_EQ(tavrixOpenCertStore(dir_.file("library.store").c_str(), kPassword), 0);
    }
    const Json queried = Json::parse(tavrixQueryCertStoreContents(otherFile.c_str(), ""));
    EXPECT_EQ(queried["certificates"].size(), 2u);
    EXPECT_STREQ(tavrixQueryCertStoreContents(otherFile.c_str(), kPassword), "");
    EXPECT_NE(lineWith("cannot load certificate store '" + otherFile + "'"), "");
    // Still the two elements of library.store, so neither the query that worked nor the one that
    // failed changed the open store.
    EXPECT_EQ(Json::parse(tavrixGetCertStoreDescriptor())["certificates"].size(), 2u);

    // An element without a private key cannot be imported, although it may be stored.
    EXPECT_EQ(tavrixImportCertStoreElementFromCertStore("copy", "keyless", otherFile.c_str(), "", nullptr), -4);
    EXPECT_EQ(tavrixImportCertStoreElementFromCertStore("copy", "source", otherFile.c_str(), kPassword, nullptr), -4);
    // Neither refused import left an element behind.
    EXPECT_EQ(Json::parse(tavrixGetCertStoreDescriptor())["certificates"].size(), 2u);
    // With null as the last argument the copy keeps the tags of its source, as checked below.
    EXPECT_EQ(tavrixImportCertStoreElementFromCertStore("copy", "source", otherFile.c_str(), "", nullptr), 0);
    descriptor = Json::parse(tavrixGetCertStoreDescriptor());
    ASSERT_EQ(descriptor["certificates"].size(), 3u);
    EXPECT_EQ(descriptor["certificates"][2]["id"], "copy");
    EXPECT_EQ(descriptor["certificates"][2]["tags"], "imported-tag");
    EXPECT_EQ(descriptor["certificates"][2]["hasPrivateKey"], true);

    EXPECT_EQ(tavrixDeleteCertStoreCertificate("copy"), 0);
    // The first call has removed the element, so the same id is now unknown.
    EXPECT_EQ(tavrixDeleteCertStoreCertificate("copy"), -4);

    // The whole store image from memory.
    const std::vector<uint8_t> image = readBinaryFile(otherFile);
    ASSERT_FALSE(image.empty());
    // The image takes the place of the open store's contents, so "source" is found without opening
    // its file.
    EXPECT_EQ(tavrixSetCertStore(image.data(), image.size(), ""), 0);
    EXPECT_STRNE(tavrixGetCertStoreCertificatePem("source"), "");
    EXPECT_EQ(tavrixSetCertStore(image.data(), image.size(), kPassword), -4);
    EXPECT_EQ(tavrixSetCertStore(nullptr, 10, ""), -4);
}

// ---- RIFF files ----

// Signs with a test certificate's key; reports `reportedCertificate` as its
// certificate instead when that is set.
class CertificateSigner : public ISigner {
public:
    // Sets failed_ afresh, so an earlier failure does not outlast a new init.
    bool init(const char *certificatePem, const char *privateKeyPem) override {
        failed_ = !signer_.init(certificatePem, privateKeyPem);
        return !failed_;
    }
    void reset() override {
        signer_.reset();
        failed_ = false;
    }
    // The signer is called first and the old flag is joined to its result, so a failure stays
    // recorded even if later calls succeed. Only init and reset clear it.
    void update(const void *bytes, size_t length) override { failed_ = !signer_.update(bytes, length) || failed_; }
    void finish() override { failed_ = !signer_.finish() || failed_; }
    bool hasFailed() override { return failed_; }
    const char *getCertificatePem() override {
        return reportedCertificate.empty() ? signer_.getCertificatePem().c_str() : reportedCertificate.c_str();
    }
    const char *getSignatureHex() override { return signer_.getSignatureHex().c_str(); }

    // Changes only what is reported. The signature is still made with the real key, so a file can
    // hold a genuine signature beside a certificate text of the test's choice.
    std::string reportedCertificate;

private:
    Crypto::Signer signer_;
    bool failed_ = false;
};

class RiffExportsTest : public SecurityExportsTest {
protected:
    // The base class comes first, since it sets up the library. Its TearDown also removes the
    // reader installed here.
    void SetUp() override {
        SecurityExportsTest::SetUp();
        installRiffReader();
    }

    // A stereo 8000 Hz file of 1600 samples with metadata, signed by `signer`.
    std::string writeSigned(const TestCertificate &certificate, const std::string &reportedCertificate = "") {
        CertificateSigner signer;
        EXPECT_TRUE(signer.init(certificate.certificatePem().c_str(), certificate.privateKeyPem().c_str()));
        signer.reportedCertificate = reportedCertificate;
        // 1600 values over both channels, which is 800 for each, or 100 ms at 8000 Hz.
        const std::vector<int16_t> samples(1600, 321);
        const std::string path = dir_.file("signed.wav");
        EXPECT_TRUE(RiffUtils::write(path.c_str(), 2, 8000, samples.data(), samples.size(), "{\"origin\":\"test\"}",
                                     &signer));
        // Kept in the fixture because the signer ends with this method, and a test compares the
        // value with the one read from the file.
        signatureHex_ = signer.getSignatureHex();
        return path;
    }

    std::string signatureHex_;
};

TEST_F(RiffExportsTest, RiffDescriptorOfAnUnreadableFileKeepsTheFileName) {
    // The second round takes the reader away first; the answer has to be the same.
    for (bool withReader : {true, false}) {
        SCOPED_TRACE(withReader);
        if (!withReader) setRiffReader(nullptr);
        const Json descriptor = Json::parse(tavrixGetRiffDescriptor("missing.wav"));
        // The name is given back even though nothing could be read, and the numbers are 0, so the
        // host gets a complete descriptor and not "".
        EXPECT_EQ(descriptor["file"], "missing.wav");
        EXPECT_EQ(descriptor["verified"], false);
        EXPECT_EQ(descriptor["channels"], 0);
        EXPECT_EQ(descriptor["sampleCount"], 0);
        EXPECT_EQ(tavrixVerifyRiff("missing.wav"), -4);
        EXPECT_NE(lineWith("tavrixVerifyRiff(missing.wav)"), "");
    }
}

TEST_F(RiffExportsTest, RiffDescriptorVerifiesAgainstTheEmbeddedCertificate) {
    const TestCertificate signer = TestCertificate::selfSigned();
    const std::string path = writeSigned(signer);

    Json descriptor = Json::parse(tavrixGetRiffDescriptor(path.c_str()));
    EXPECT_EQ(descriptor["file"], path);
    EXPECT_EQ(descriptor["verified"], true);
    EXPECT_EQ(descriptor["channels"], 2);
    // Counts the samples of both channels together, as they were handed to the writer.
    EXPECT_EQ(descriptor["sampleCount"], 1600);
    EXPECT_EQ(descriptor["meta"], "{\"origin\":\"test\"}");
    EXPECT_EQ(descriptor["certPem"], signer.certificatePem());
    EXPECT_EQ(descriptor["signature"], signatureHex_);
    EXPECT_NE(descriptor["certDescriptor"]["subject"].get<std::string>().find("tavrix test"), std::string::npos);
    EXPECT_EQ(tavrixVerifyRiff(path.c_str()), 0);

    // A changed sample no longer verifies, but is still described.
    std::vector<uint8_t> bytes = readBinaryFile(path);
    // Flips one bit in the middle of the file. The header stays readable, which is why the
    // channels are still reported although verification fails.
    bytes[bytes.size() / 2] ^= 0x40;
    ASSERT_TRUE(writeBinaryFile(path, bytes));
    descriptor = Json::parse(tavrixGetRiffDescriptor(path.c_str()));
    EXPECT_EQ(descriptor["verified"], false);
    EXPECT_EQ(descriptor["channels"], 2);
    EXPECT_EQ(tavrixVerifyRiff(path.c_str()), -4);
}

TEST_F(RiffExportsTest, AnUnsignedFileIsDescribedWithMadeUpMetadata) {
    // The directory and file names matter here: the made-up metadata takes its group id from the
    // one and its event id from the other.
    const std::string group = dir_.file("group-a");
    ASSERT_EQ(mkdir(group.c_str(), 0700), 0);
    const std::string path = group + "/event.wav";
    const std::vector<int16_t> samples(800, 5);
    ASSERT_TRUE(RiffUtils::write(path.c_str(), 1, 8000, samples.data(), samples.size(), nullptr, nullptr));

    const Json descriptor = Json::parse(tavrixGetRiffDescriptor(path.c_str()));
    EXPECT_EQ(descriptor["verified"], false);
    EXPECT_EQ(descriptor["sampleCount"], 800);
    const Json meta = Json::parse(descriptor["meta"].get<std::string>());
    EXPECT_EQ(meta["tavrixEvent"]["id"], "event");
    EXPECT_EQ(meta["tavrixEvent"]["groupId"], "group-a");
    // 800 samples at 8000 Hz in one channel last 100 ms.
    EXPECT_EQ(meta["tavrixEvent"]["audio"]["ms"], 100.0);
    // A file without a signature is refused just like one whose signature is wrong.
    EXPECT_EQ(tavrixVerifyRiff(path.c_str()), -4);
}

TEST_F(RiffExportsTest, ACertificateReferenceInsideAFileIsNeverFollowed) {
    const TestCertificate signer = TestCertificate::selfSigned();
    const std::string pemFile = dir_.file("signer.pem");
    // The file exists and holds the very certificate that matches the signature. Following the
    // reference would make the file verify, so a false result shows that it was not followed.
    ASSERT_TRUE(writeTextFile(pemFile, signer.certificatePem()));
    const std::string path = writeSigned(signer, "@file://" + pemFile);

    const Json descriptor = Json::parse(tavrixGetRiffDescriptor(path.c_str()));
    EXPECT_EQ(descriptor["verified"], false);
    // The reference is passed on as plain text, and the description of the certificate stays
    // empty.
    EXPECT_EQ(descriptor["certPem"], "@file://" + pemFile);
    EXPECT_EQ(descriptor["certDescriptor"]["subject"], "");
    EXPECT_EQ(tavrixVerifyRiff(path.c_str()), -4);
}

// Set for the child process of the test below: the signed file it reads.
constexpr char kUnsetUpRiffVariable[] = "TAVRIX_TEST_RIFF_WITHOUT_SET_UP";

// Runs only as the child of the next test: a host whose first and only calls
// are the RIFF exports, in a process where nothing set the library up.
TEST(RiffExportsChild, AnswersWithNoSetUpCallFirst) {
    // A plain TEST and no fixture, because SecurityExportsTest::SetUp would set the library up and
    // spoil the condition under test. The variable is absent in an ordinary run, and the test then
    // skips itself.
    const char *path = std::getenv(kUnsetUpRiffVariable);
    if (path == nullptr) GTEST_SKIP() << "runs only as a child process";
    // Both checks must come before the first export is called, as they show that the process
    // really starts with no set-up and no reader.
    ASSERT_FALSE(LibraryFrame::instance().librarySetUp.load());
    ASSERT_FALSE(currentRiffReader());
    const Json descriptor = Json::parse(tavrixGetRiffDescriptor(path));
    EXPECT_EQ(descriptor["verified"], true);
    EXPECT_EQ(descriptor["channels"], 2);
    // These values match what writeSigned puts into the file in the parent process.
    EXPECT_EQ(descriptor["sampleCount"], 1600);
    EXPECT_EQ(descriptor["meta"], "{\"origin\":\"test\"}");
    EXPECT_EQ(tavrixVerifyRiff(path), 0);
}

TEST_F(RiffExportsTest, AValidFileIsVerifiedAndDescribedWithNoSetUpCallFirst) {
    const TestCertificate signer = TestCertificate::selfSigned();
    // The parent writes the file, since its fixture has the library set up already; only a new
    // process can make the first call.
    const std::string path = writeSigned(signer);
    const std::string output = dir_.file("child-output");
    // The path travels in the environment variable, and the child's output goes to a file so that
    // it can be shown on failure. The child has 120 seconds to end.
    const ChildTestCaseRun run = runChildTestCase("RiffExportsChild.AnswersWithNoSetUpCallFirst",
                                                  std::string(kUnsetUpRiffVariable) + "=" + path, output,
                                                  std::chrono::seconds(120));
    ASSERT_TRUE(run.started && run.ended);
    EXPECT_TRUE(run.passed()) << "wait status " << run.status << ":\n" << run.output;
}

// ---- missions ----

class MissionExportsTest : public SecurityExportsTest {
protected:
    // Initializes without starting the engine, which is enough for generating missions.
    void initialize() {
        const std::string policyText = policy_.text();
        const std::string identityText = policy_.identityText();
        ASSERT_EQ(tavrixInitialize(policyText.c_str(), identityText.c_str(), nullptr), 0);
    }
    TestEnginePolicy policy_;
};

// Drops the creation time and the run time, the two values that may differ between equal missions.
// Comparing the parsed JSON also leaves the order of keys out of it.
Json withoutRunValues(const std::string &text) {
    Json mission = Json::parse(text);
    mission["meta"].erase("created");
    mission["generator"].erase("execMs");
    return mission;
}

// SetUp has prepared the library frame but not called tavrixInitialize, so both forms have to give
// "" here.
TEST_F(MissionExportsTest, NothingBeforeInitialization) {
    EXPECT_STREQ(tavrixGenerateMission("phrase", 1, "", ""), "");
    EXPECT_STREQ(tavrixGenerateMissionUsingCertStore("phrase", 1, "", "", "a.store", "", "id"), "");
}

TEST_F(MissionExportsTest, TheEngineIdentityAndTheSameIdentityFromAStoreGiveOneMission) {
    initialize();
    const std::string fromEngine = tavrixGenerateMission("phrase", 2, "relay.example.org", "Drill");
    ASSERT_FALSE(fromEngine.empty()) << lineWith("mission");
    // A mission asked for with 2 has three groups, one more than the argument.
    EXPECT_EQ(Json::parse(fromEngine)["groups"].size(), 3u);

    // The element tagged "-enginedefault" of a store file is the same identity.
    const std::string storeFile = dir_.file("identity.store");
    ASSERT_EQ(tavrixCreateCertStore(storeFile.c_str(), ""), 0);
    // The policy's own certificate and key are stored as "me". The call below passes null for the
    // id, so the element is found by its tag and not by that name.
    ASSERT_EQ(tavrixSetCertStoreCertificatePem("me", policy_.certificate().certificatePem().c_str(),
                                               policy_.certificate().privateKeyPem().c_str(), "-enginedefault"),
              0);
    const std::string fromStore =
        tavrixGenerateMissionUsingCertStore("phrase", 2, "relay.example.org", "Drill", storeFile.c_str(), "", nullptr);
    ASSERT_FALSE(fromStore.empty());
    // Apart from the two run values the missions are equal, so the rest follows from the arguments
    // and the identity, with nothing random in it.
    EXPECT_EQ(withoutRunValues(fromStore), withoutRunValues(fromEngine));
}

TEST_F(MissionExportsTest, WithoutAnEngineIdentityNothingIsGenerated) {
    // Has to happen before the policy is turned into text, or the certificate would still be in
    // it.
    policy_.removeCertificate();
    const std::string policyText = policy_.text();
    const std::string identityText = policy_.identityText();
    // Initialization fails with -4, and the mission call after it still answers with "" and a log
    // line naming the cause.
    EXPECT_EQ(tavrixInitialize(policyText.c_str(), identityText.c_str(), nullptr), -4);
    EXPECT_STREQ(tavrixGenerateMission("phrase", 1, "", ""), "");
    EXPECT_NE(lineWith("no certificate and/or key available for mission generation"), "");
}

TEST_F(MissionExportsTest, AStoreWithoutAUsableIdentityGivesNothing) {
    initialize();
    const std::string storeFile = dir_.file("keyless.store");
    // The element carries the right tag but no key, so it is found and still cannot be used.
    ASSERT_EQ(tavrixCreateCertStore(storeFile.c_str(), ""), 0);
    ASSERT_EQ(tavrixSetCertStoreCertificatePem("me", policy_.certificate().certificatePem().c_str(), "",
                                               "-enginedefault"),
              0);
    // A store without a key and a store that does not exist lead to the same answer and the same
    // log line.
    for (const std::string &file : {storeFile, dir_.file("missing.store")}) {
        SCOPED_TRACE(file);
        {
            // Cleared in each round; otherwise the line of the first file would also satisfy the
            // check for the second.
            std::lock_guard<std::mutex> lock(linesMutex);
            capturedLines.clear();
        }
        EXPECT_STREQ(tavrixGenerateMissionUsingCertStore("phrase", 1, "", "", file.c_str(), "", nullptr), "");
        EXPECT_NE(lineWith("no certificate and/or key available for mission generation"), "");
    }
}

}  // namespace
