/*
 * Tests two ways of turning a secret into key material. A hex password is decoded to bytes and
 * stretched into a 32-byte key. A pass phrase, optionally bound to a certificate and its key, is
 * expanded into a pool of bytes of the requested length. Both must be repeatable, because another
 * party derives the same bytes from the same secret, so fixed results are compared byte for byte.
 */
#include "shared/crypto_password.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/utils_encoding.h"
#include "support/log_capture.h"
#include "support/test_certificates.h"

namespace {

TEST(HexPassword, ValidityCheck) {
    // 512 digits is the longest accepted text. 514 is also even and all hex, so its length alone
    // rules it out. Colons between pairs are allowed here.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {std::string(512, 'a'), true},
        {std::string(514, 'a'), false},
        {"0A:0B", true},
        {"0a0B", true},
        {"0A0", false},
        {"", false},
        {"0G", false},
    };
    for (const auto &c : cases) {
        // Prints the size and the first eight characters, so a failure in the long cases stays
        // readable.
        EXPECT_EQ(Crypto::isValidHexPassword(c.text.c_str()), c.valid) << c.text.size() << " " << c.text.substr(0, 8);
    }
    EXPECT_FALSE(Crypto::isValidHexPassword(nullptr));
}

// Stricter than the validity check: "0A:0B" passes there but gives no key here. A password that
// passed the check can therefore still be refused, and each refusal logs exactly one error.
TEST(HexPassword, KeyNeedsPlainEvenHex) {
    for (const char *bad : {"0A:0B", "0A0", "", "zz", "0A:0B:0C:"}) {
        // A new capture for every input keeps the count of one line from adding up across the
        // loop.
        LogCapture log;
        std::unique_ptr<unsigned char[]> key;
        EXPECT_FALSE(Crypto::keyFromHexPassword(bad, key)) << bad;
        EXPECT_EQ(key, nullptr);
        ASSERT_EQ(log.lines().size(), 1u) << bad;
        EXPECT_TRUE(log.has(kLogError, "Crypto", "crypto password size invalid"));
    }
    LogCapture log;
    std::unique_ptr<unsigned char[]> key;
    EXPECT_FALSE(Crypto::keyFromHexPassword(nullptr, key));
}

TEST(HexPassword, KeyIsPbkdf2OfTheDecodedBytes) {
    std::unique_ptr<unsigned char[]> fromHex;
    // Six digits decode to the three bytes 00, FF and 10. The leading zero byte shows that the
    // decoded length counts and that a zero does not end the password.
    ASSERT_TRUE(Crypto::keyFromHexPassword("00ff10", fromHex));
    std::unique_ptr<unsigned char[]> fromUpper;
    ASSERT_TRUE(Crypto::keyFromHexPassword("00FF10", fromUpper));
    unsigned char direct[32];
    const unsigned char bytes[] = {0x00, 0xff, 0x10};
    ASSERT_EQ(Crypto::deriveKeyFromPassword(bytes, sizeof(bytes), direct), 32);
    EXPECT_EQ(Utils::binaryToHex(direct, 32), "9BF218149F887094887296193FDA74C986BA13A5E8A120BA35DD27ADE97CBC86");
    EXPECT_EQ(memcmp(fromHex.get(), direct, 32), 0);
    EXPECT_EQ(memcmp(fromUpper.get(), direct, 32), 0);
    std::unique_ptr<unsigned char[]> other;
    // One changed bit in the last byte, 10 to 11, must give another key.
    ASSERT_TRUE(Crypto::keyFromHexPassword("00ff11", other));
    EXPECT_NE(memcmp(other.get(), direct, 32), 0);
}

class IvPool : public ::testing::Test {
protected:
    static std::vector<uint8_t> make(const std::string &phrase, size_t length, const char *cert = nullptr,
                                     const char *key = nullptr) {
        std::unique_ptr<unsigned char[]> pool;
        // A non-fatal check, because the fatal gtest macros can't be used in a function that
        // returns a value.
        EXPECT_TRUE(Crypto::createRandomBytesFromPassphrase(phrase.data(), phrase.size(), length, pool, cert, key));
        // Without a pool there is nothing to copy, and adding the length to a null pointer would
        // not be valid.
        if (pool == nullptr) return {};
        return std::vector<uint8_t>(pool.get(), pool.get() + length);
    }
};

TEST_F(IvPool, KnownPoolOfAPassPhrase) {
    // Worked out apart from this code, from the derivation steps: peers
    // depend on every byte.
    const std::vector<uint8_t> a = make("shared secret", 1000);
    ASSERT_EQ(a.size(), 1000u);
    EXPECT_EQ(Utils::binaryToHex(a.data(), 16), "D65AADE9E22C1DAC8ABCB46112B8F790");
    EXPECT_EQ(Utils::sha256Hex(std::string(a.begin(), a.end())),
              "041E7ECF6E543676A725464D3AD7D10676899602CD2B9BBBBB57269D75867368");
    // The phrase is case-sensitive, down to its last letter.
    EXPECT_NE(make("shared secreT", 1000), a);
    // A shorter pool is the start of a longer one.
    const std::vector<uint8_t> shorter = make("shared secret", 100);
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), a.begin()));
}

TEST_F(IvPool, CertificateAndKeyChangeThePool) {
    TestCertificate first = TestCertificate::selfSigned();
    TestCertificate second = TestCertificate::selfSigned();
    const std::vector<uint8_t> plain = make("phrase", 64);
    const std::vector<uint8_t> withFirst =
        make("phrase", 64, first.certificatePem().c_str(), first.privateKeyPem().c_str());
    // The same credentials must give the same pool again. Without this, the inequalities below
    // could pass on a derivation that merely varied from call to call.
    EXPECT_EQ(make("phrase", 64, first.certificatePem().c_str(), first.privateKeyPem().c_str()), withFirst);
    EXPECT_NE(withFirst, plain);
    EXPECT_NE(make("phrase", 64, second.certificatePem().c_str(), second.privateKeyPem().c_str()), withFirst);
    // Only one of the two is ignored.
    EXPECT_EQ(make("phrase", 64, first.certificatePem().c_str(), nullptr), plain);
}

TEST_F(IvPool, UnloadableCredentialsFail) {
    std::unique_ptr<unsigned char[]> pool;
    // Bad credentials fail the call. They are not skipped, which would quietly give the pool of
    // the bare phrase and leave two peers with different bytes.
    EXPECT_FALSE(Crypto::createRandomBytesFromPassphrase("p", 1, 64, pool, "not a cert", "not a key"));
    EXPECT_EQ(pool, nullptr);
}

TEST_F(IvPool, ZeroLengthGivesNoPoolAndShortPoolsAreRefused) {
    std::unique_ptr<unsigned char[]> pool;
    // Asking for nothing succeeds yet leaves the pointer null, so a true result does not promise a
    // pool.
    EXPECT_TRUE(Crypto::createRandomBytesFromPassphrase("p", 1, 0, pool, nullptr, nullptr));
    EXPECT_EQ(pool, nullptr);
    LogCapture log;
    // 15 is refused and 16 accepted, which puts the smallest non-empty pool at 16 bytes.
    EXPECT_FALSE(Crypto::createRandomBytesFromPassphrase("p", 1, 15, pool, nullptr, nullptr));
    EXPECT_EQ(pool, nullptr);
    EXPECT_TRUE(Crypto::createRandomBytesFromPassphrase("p", 1, 16, pool, nullptr, nullptr));
    EXPECT_NE(pool, nullptr);
}

}  // namespace
