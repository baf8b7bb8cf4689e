/*
 * Exercises the process-wide OpenSSL state: set-up and shutdown, the single attempt to load a FIPS
 * provider, the limits put on TLS contexts, and the cache of trusted root certificates. As the
 * state is shared, the base fixture undoes it after each test. The FIPS tests use loads that fail
 * and then check that ordinary hashing and encryption still work. The cache tests run on a fake
 * clock and count rebuilds from the log, which tells a fresh read from a cached answer.
 */
#include "shared/crypto_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <string>
#include <vector>

#include "foundation/i_logger.h"
#include "foundation/utils_encoding.h"
#include "platform/regular_file.h"
#include "shared/crypto_certificates.h"
#include "shared/digester.h"
#include "shared/transformer.h"
#include "support/descriptors_used_up.h"
#include "support/log_capture.h"
#include "support/opener_fixtures.h"
#include "support/scoped_env.h"
#include "support/test_certificates.h"

namespace {

// Time moves only when a test adds to it. It is not set back between tests, so tests rely on
// differences and not on the value itself.
std::atomic<int64_t> fakeNowMs{1000000};
int64_t fakeClock() { return fakeNowMs.load(); }

class CryptoSetup : public ::testing::Test {
protected:
    // Undoes the test overrides before the shutdown. Forgetting the FIPS attempt matters because a
    // shutdown alone does not clear it, and the next test's load would be refused unseen.
    void TearDown() override {
        Crypto::testing::setClock(nullptr);
        Crypto::testing::forceFipsActive(false);
        Crypto::testing::forgetFipsAttempt();
        Crypto::shutdown();
    }
};

// Ignores the id and answers a fixed letter, so the resolved text tells which pair of lookups is
// in force.
bool lookupA(const std::string &, std::string &out) {
    out = "A";
    return true;
}
bool lookupB(const std::string &, std::string &out) {
    out = "B";
    return true;
}

TEST_F(CryptoSetup, SecondInitializeKeepsTheFirstLookups) {
    // Points OpenSSL at a missing configuration. Initialization must drop the variable from the
    // environment, so that an outside file can't steer the library.
    ScopedEnv conf("OPENSSL_CONF", "/nonexistent/openssl.cnf");
    EXPECT_FALSE(Crypto::isInitialized());
    ASSERT_TRUE(Crypto::initialize(&lookupA, &lookupA));
    EXPECT_TRUE(Crypto::isInitialized());
    EXPECT_EQ(getenv("OPENSSL_CONF"), nullptr);
    // Reports success although the new lookups are ignored: the resolved text below is still "A".
    // Changing them this way takes a shutdown first.
    ASSERT_TRUE(Crypto::initialize(&lookupB, &lookupB));
    std::string text = "@certstore://x";
    Crypto::resolveCertificateReference(text);
    EXPECT_EQ(text, "A");

    Crypto::shutdown();
    EXPECT_FALSE(Crypto::isInitialized());
    ASSERT_TRUE(Crypto::initialize(&lookupB, &lookupB));
    text = "@certstore://x";
    Crypto::resolvePrivateKeyReference(text);
    EXPECT_EQ(text, "B");
}

// Called after a failed FIPS load to show that SHA-256 and AES are still served. The fatal checks
// in here leave this helper, not the test that called it.
void expectSha256AndAesWork() {
    Crypto::Digester digester;
    ASSERT_TRUE(digester.init());
    ASSERT_TRUE(digester.update("abc", 3));
    ASSERT_TRUE(digester.finish());
    EXPECT_EQ(digester.getHexDigest(), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    const uint8_t key[32] = {1};
    auto encryptor = Crypto::newEncryptor(Crypto::kCryptoAes256Cbc, key, 256);
    auto decryptor = Crypto::newDecryptor(Crypto::kCryptoAes256Cbc, key, 256);
    ASSERT_EQ(encryptor->direction(), 1);
    uint8_t cipher[64];
    uint8_t plain[64];
    size_t cipherLength = 0;
    size_t plainLength = 0;
    ASSERT_TRUE(encryptor->transform(reinterpret_cast<const uint8_t *>("hello"), 5, 0, cipher, cipherLength));
    ASSERT_TRUE(decryptor->transform(cipher, cipherLength, 0, plain, plainLength));
    // The decrypted length must be 5 again, without whatever encryption added to the text.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), plainLength), "hello");
}

TEST_F(CryptoSetup, FipsLoadNeedsSetUpAndHappensOnce) {
    LogCapture log;
    ScopedTempDir dir;
    // Before set-up the load fails silently and does not use up the one attempt. If it did, the
    // call after initialize would log nothing.
    EXPECT_FALSE(Crypto::loadFipsProvider(dir.path().c_str(), false, nullptr, nullptr));
    EXPECT_TRUE(log.lines().empty());

    ASSERT_TRUE(Crypto::initialize(nullptr, nullptr));
    // No module here: the attempt fails at level 0 and the library keeps
    // working on its default provider.
    EXPECT_FALSE(Crypto::loadFipsProvider(dir.path().c_str(), false, nullptr, nullptr));
    EXPECT_FALSE(Crypto::isFipsValidated());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, kLogFatal);
    expectSha256AndAesWork();

    // Never a second attempt in the process, not even after a new set-up.
    Crypto::shutdown();
    ASSERT_TRUE(Crypto::initialize(nullptr, nullptr));
    EXPECT_FALSE(Crypto::loadFipsProvider(dir.path().c_str(), false, nullptr, nullptr));
    // Still one line: the refused repeat adds no second fatal message.
    EXPECT_EQ(log.lines().size(), 1u);
}

// A fipsmodule.cnf that cannot be read for want of a descriptor is not taken
// for a missing one: the fatal line names the system's cause.
TEST_F(CryptoSetup, AFipsConfigurationThatCannotBeReadNamesTheCause) {
    ScopedTempDir dir;
    // The file holds a module-mac entry, so the failure below comes from being unable to open it
    // and not from its contents.
    ASSERT_TRUE(writeTextFile(dir.file("fipsmodule.cnf"), "module-mac = " + std::string(64, 'A') + "\n"));
    ASSERT_TRUE(Crypto::initialize(nullptr, nullptr));
    LogCapture log;
    // The sanitizer's first look at a type opens a pipe: the load's path is
    // walked once (over a missing file) before no descriptor is free, and
    // nothing is checked until one is.
    ScopedTempDir missing;
    EXPECT_FALSE(Crypto::loadFipsProvider(missing.path().c_str(), false, nullptr, nullptr));
    // The warm-up run used the one attempt. Unless it is forgotten, the next load would return
    // false before it ever reached the file.
    Crypto::testing::forgetFipsAttempt();
    bool used = false;
    bool loaded = true;
    {
        // The block bounds the shortage: descriptors are free again once it closes, and the
        // results are carried out in the two flags.
        DescriptorsUsedUp descriptors;
        used = descriptors.made();
        if (used) loaded = Crypto::loadFipsProvider(dir.path().c_str(), false, nullptr, nullptr);
    }
    // If the shortage could not be produced, the load never ran and the checks below would mean
    // nothing.
    ASSERT_TRUE(used);
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(log.has(kLogFatal, "Crypto",
                        "no module-mac in '" + dir.file("fipsmodule.cnf") + "' (" + platformFileErrorReason(EMFILE) +
                            "): run 'openssl fipsinstall' for the fips module"));
}

TEST_F(CryptoSetup, FailedProviderLoadLeavesTheDefaultProvider) {
    // A module MAC and a module file that is no library: the configuration
    // step refuses it after the null provider went in.
    ScopedTempDir dir;
    ASSERT_TRUE(writeTextFile(dir.file("fipsmodule.cnf"),
                              "[fips_sect]\nactivate = 1\nmodule-mac = " + std::string(95, 'A') + "\n"));
    ASSERT_TRUE(writeTextFile(dir.file("zvt-fips.so"), "not a library\n"));
    // Sets a definite mode whatever the umask was, with write access for the owner alone.
    ASSERT_EQ(::chmod(dir.file("zvt-fips.so").c_str(), 0644), 0);
    ASSERT_TRUE(Crypto::initialize(nullptr, nullptr));
    LogCapture log;
    EXPECT_FALSE(Crypto::loadFipsProvider(dir.path().c_str(), false, "", ""));
    EXPECT_FALSE(Crypto::isFipsValidated());
    bool sawModuleLine = false;
    bool sawFatal = false;
    // Looks for both lines without fixing their order or number, as OpenSSL's own failure may add
    // others.
    for (const RecordingLogger::Line &line : log.lines()) {
        // A match at position 0 compares the start of the line, so any text after the path is left
        // open.
        sawModuleLine |= line.level == kLogInfo && line.text.find("loading fips module '" + dir.path() +
                                                                    "/zvt-fips.so'") == 0;
        sawFatal |= line.level == kLogFatal;
    }
    EXPECT_TRUE(sawModuleLine);
    EXPECT_TRUE(sawFatal);
    expectSha256AndAesWork();
}

TEST_F(CryptoSetup, FipsConfigurationText) {
    const std::string mac = "AB:CD";
    // Backslashes become forward slashes, because a backslash is an escape character in an OpenSSL
    // configuration file and would be lost from the path.
    EXPECT_EQ(Crypto::fipsModulePath("C:\\x"), "C:/x/zvt-fips.so");
    EXPECT_EQ(Crypto::fipsConfigurationText(Crypto::fipsModulePath("C:\\x"), mac),
              "openssl_conf = openssl_init\n"
              "config_diagnostics = 1\n"
              "[openssl_init]\n"
              "providers = provider_sect\n"
              "[provider_sect]\n"
              "fips = fips_sect\n"
              "[fips_sect]\n"
              "activate = 1\n"
              "conditional-errors = 1\n"
              "security-checks = 1\n"
              "module = C:/x/zvt-fips.so\n"
              "module-mac = AB:CD\n");
}

TEST_F(CryptoSetup, TooLongFipsDirectoryIsRefused) {
    ASSERT_TRUE(Crypto::initialize(nullptr, nullptr));
    LogCapture log;
    // A directory name of 261 characters is turned down with a fatal line of its own, and no
    // further message follows.
    EXPECT_FALSE(Crypto::loadFipsProvider(std::string(261, 'd').c_str(), false, nullptr, nullptr));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, kLogFatal);
}

TEST_F(CryptoSetup, TlsContextsHaveAFloorAndVerifyPeers) {
    ASSERT_TRUE(Crypto::initialize(nullptr, nullptr));
    SSL_CTX *context = Crypto::createSslCtx(TLS_client_method());
    ASSERT_NE(context, nullptr);
    // TLS 1.2 is the floor in normal operation. With FIPS active it rises to TLS 1.3, as checked
    // below. Peer verification is on from the start, so callers need not ask for it.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(context), SSL_VERIFY_PEER);
    SSL_CTX_free(context);

    // Sets the flag without loading a module, which is enough for the context's choice of floor.
    // TearDown clears it again.
    Crypto::testing::forceFipsActive(true);
    context = Crypto::createSslCtx(TLS_client_method());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context), TLS1_3_VERSION);
    SSL_CTX_free(context);
    // A null method gives a null context, so callers must check the result before using it.
    EXPECT_EQ(Crypto::createSslCtx(nullptr), nullptr);
}

class RootCache : public CryptoSetup {
protected:
    // Set-up comes first, then the clock and the root locations. The inherited TearDown reverts
    // the clock and shuts the library down.
    void SetUp() override {
        ASSERT_TRUE(Crypto::initialize(nullptr, nullptr));
        Crypto::testing::setClock(&fakeClock);
        ASSERT_TRUE(writeTextFile(bundle, first.certificatePem() + second.certificatePem()));
        const std::vector<std::string> names{bundle};
        Crypto::setTrustedRootCertificateLocations(&names);
    }

    int rebuilds(LogCapture &log) {
        int n = 0;
        for (const RecordingLogger::Line &line : log.lines()) {
            // The comparison counts as 1 or 0, so this adds up exact matches of the line that a
            // rebuild logs.
            n += line.text == "appendCachedCaCertificates rebuilding cache";
        }
        return n;
    }

    // Borrows the store's own object list, which must not be freed here.
    static int storeSize(X509_STORE *store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

    ScopedTempDir dir;
    // Built from dir, so it has to stay declared after it: members are initialised in the order of
    // declaration.
    std::string bundle = dir.file("roots.pem");
    // Distinct certificates, since a store keeps one copy of equal ones and the expected count of
    // two would not be reached.
    TestCertificate first = TestCertificate::selfSigned({{{"CN", "one"}}, -60, 3600, true, 1});
    TestCertificate second = TestCertificate::selfSigned({{{"CN", "two"}}, -60, 3600, true, 2});
};

TEST_F(RootCache, ReadsTheStoresOncePerMinute) {
    LogCapture log;
    X509_STORE *store = X509_STORE_new();
    Crypto::appendCachedCaCertificates(store);
    EXPECT_EQ(storeSize(store), 2);
    // 30,000 ms after the first read the cache still answers. Another 31,000 ms makes 61,000, past
    // the minute, so the third call reads the stores again.
    fakeNowMs += 30000;
    Crypto::appendCachedCaCertificates(store);
    EXPECT_EQ(rebuilds(log), 1);
    fakeNowMs += 31000;
    Crypto::appendCachedCaCertificates(store);
    EXPECT_EQ(rebuilds(log), 2);
    // The same store was filled three times yet holds two certificates, because OpenSSL does not
    // add a duplicate.
    EXPECT_EQ(storeSize(store), 2);
    X509_STORE_free(store);

    Crypto::CertificateList copies;
    Crypto::getOsTrustedRootCertificates(&copies);
    EXPECT_EQ(copies.size(), 2u);
    // The caller owns what the list received and has to release it.
    Crypto::clearCertificateList(copies);
}

TEST_F(RootCache, DisabledTrustStoreAddsNothingAndReEnablingRebuilds) {
    LogCapture log;
    Crypto::setOsTrustStoreEnabled(false);
    EXPECT_TRUE(log.has(kLogInfo, "Crypto", "operating system trust store disabled for certificate verification"));
    X509_STORE *store = X509_STORE_new();
    Crypto::appendCachedCaCertificates(store);
    // With the trust store off, neither filling a store nor asking for the list yields a
    // certificate, although the bundle is still configured.
    EXPECT_EQ(storeSize(store), 0);
    Crypto::CertificateList copies;
    Crypto::getOsTrustedRootCertificates(&copies);
    EXPECT_TRUE(copies.empty());

    Crypto::setOsTrustStoreEnabled(true);
    const size_t lines = log.lines().size();
    // Setting the value it already has must log nothing, hence the line count taken just before.
    Crypto::setOsTrustStoreEnabled(true);
    EXPECT_EQ(log.lines().size(), lines);
    Crypto::appendCachedCaCertificates(store);
    EXPECT_EQ(storeSize(store), 2);
    // The count covers the whole test, so the one rebuild belongs to the call after re-enabling.
    // The call made while disabled did not read the stores.
    EXPECT_EQ(rebuilds(log), 1);
    X509_STORE_free(store);
}

// A store whose read failed for what the system did at that moment judges
// nothing of the roots: what the others gave serves the store being filled,
// nothing is kept (the generation moves on), and the next use reads the
// stores again, so the roots are whole once the store can be read. Here the
// store is a link another user planted in a shared folder, refused, then
// replaced by one of this process's user to the same file.
TEST_F(RootCache, AStoreWhoseReadFailedIsReadAgainAtTheNextUse) {
    SharedStickyFolder shared;
    ASSERT_TRUE(shared.made());
    const TestCertificate third = TestCertificate::selfSigned({{{"CN", "three"}}, -60, 3600, true, 3});
    const std::string thirdFile = dir.file("three.pem");
    ASSERT_TRUE(writeTextFile(thirdFile, third.certificatePem()));
    const std::string link = shared.file("three.pem");
    if (!plantLink(link, thirdFile)) GTEST_SKIP() << "a link of another user needs root";
    // The readable bundle comes first and the refused link second, so two of the three roots are
    // available.
    const std::vector<std::string> names{bundle, link};
    Crypto::setTrustedRootCertificateLocations(&names);
    LogCapture log;
    // Taken before the first fill. Holders of an older number can tell from the change that what
    // they built on it is out of date.
    const uint64_t generation = Crypto::trustedRootsGeneration();
    X509_STORE *store = X509_STORE_new();
    Crypto::appendCachedCaCertificates(store);
    EXPECT_EQ(storeSize(store), 2);
    EXPECT_NE(Crypto::trustedRootsGeneration(), generation);
    const std::string refused = "trusted root certificate file '" + link + "' refused: ";
    size_t refusals = 0;
    // Compares the start of the line alone, as the reason for the refusal follows the prefix.
    for (const RecordingLogger::Line &line : log.lines()) refusals += line.text.rfind(refused, 0) == 0;
    EXPECT_EQ(refusals, 1u);
    Crypto::appendCachedCaCertificates(store);
    // The clock has not moved, so a kept cache would have answered. A second rebuild proves that
    // the partial result was not stored.
    EXPECT_EQ(rebuilds(log), 2);
    X509_STORE_free(store);

    ASSERT_TRUE(plantLink(shared.file("own.pem"), thirdFile, ::getuid()));
    // The new link is made under another name and renamed over the refused one, so the configured
    // path leads to the file without a gap.
    ASSERT_EQ(::rename(shared.file("own.pem").c_str(), link.c_str()), 0);
    // An empty store again, so that the count of three comes from this fill alone.
    store = X509_STORE_new();
    Crypto::appendCachedCaCertificates(store);
    EXPECT_EQ(storeSize(store), 3);
    Crypto::appendCachedCaCertificates(store);
    // Two fills added one rebuild, from 2 to 3: the first read every store in full and was kept,
    // and the second used it.
    EXPECT_EQ(rebuilds(log), 3);
    X509_STORE_free(store);
}

TEST_F(RootCache, NothingToCacheIsAWarningAndRetried) {
    // Replaces the bundle as the sole location, so that no certificate can be found.
    const std::vector<std::string> none{dir.file("missing.pem")};
    Crypto::setTrustedRootCertificateLocations(&none);
    LogCapture log;
    X509_STORE *store = X509_STORE_new();
    Crypto::appendCachedCaCertificates(store);
    Crypto::appendCachedCaCertificates(store);
    // An empty result is not cached either: both calls rebuild at the same fake time, so roots
    // that appear later are picked up without waiting out the minute.
    EXPECT_EQ(rebuilds(log), 2);
    EXPECT_TRUE(log.has(kLogWarning, "Crypto", "appendCachedCaCertificates failed to cache any root CA certificates"));
    X509_STORE_free(store);
}

}  // namespace
