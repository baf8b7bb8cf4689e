/*
 * Checks the incremental SHA-256 digester and the one-call MD5 and SHA-1 helpers against fixed
 * test vectors. A digester goes through init, update and finish in that order, and after finish it
 * offers both the raw bytes and their upper-case hex text. The tests pin down what survives a
 * reset, what happens when the order is broken, and how input lengths near the end of a block are
 * padded.
 */
#include "shared/crypto_digest.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/utils_encoding.h"
#include "shared/digester.h"

namespace {

// Comparisons are on the exact text, so the upper case is part of what is checked.
constexpr char kAbcSha256[] = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

TEST(Digester, SameDigestInOneUpdateOrMany) {
    Crypto::Digester whole;
    ASSERT_TRUE(whole.init());
    ASSERT_TRUE(whole.update("abc", 3));
    ASSERT_TRUE(whole.finish());
    EXPECT_EQ(whole.getHexDigest(), kAbcSha256);
    EXPECT_EQ(whole.digestLength(), 32u);

    Crypto::Digester pieces;
    ASSERT_TRUE(pieces.init());
    // Three updates of one byte must hash like one update of three, so callers may cut their input
    // anywhere.
    for (const char *piece : {"a", "b", "c"}) {
        ASSERT_TRUE(pieces.update(piece, 1));
    }
    ASSERT_TRUE(pieces.finish());
    EXPECT_EQ(pieces.getHexDigest(), kAbcSha256);
    EXPECT_EQ(Utils::binaryToHex(pieces.digestBytes(), pieces.digestLength()), kAbcSha256);
}

TEST(Digester, ResetKeepsTheTextAndInitStartsAFreshDigest) {
    Crypto::Digester digester;
    ASSERT_TRUE(digester.init());
    ASSERT_TRUE(digester.update("ignored", 7));
    // Resetting in mid-digest drops the seven bytes already fed in. The digest of "abc" further
    // down would be wrong if they lingered.
    digester.reset();
    EXPECT_EQ(digester.digestLength(), 0u);
    EXPECT_EQ(digester.digestBytes(), nullptr);

    ASSERT_TRUE(digester.init());
    ASSERT_TRUE(digester.update("abc", 3));
    ASSERT_TRUE(digester.finish());
    digester.reset();
    // The hex text outlives the reset while the binary digest is gone, so length and text can
    // disagree on purpose.
    EXPECT_EQ(digester.getHexDigest(), kAbcSha256);
    EXPECT_EQ(digester.digestLength(), 0u);
}

TEST(Digester, RefusesWorkBeforeInit) {
    Crypto::Digester digester;
    EXPECT_FALSE(digester.update("abc", 3));
    EXPECT_FALSE(digester.finish());
    EXPECT_TRUE(digester.getHexDigest().empty());
}

TEST(Md5Hex, Rfc1321TestSuiteInUpperCase) {
    struct Case {
        std::string input;
        const char *digest;
    };
    const Case cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const Case &c : cases) {
        // The quotes around the input keep the empty case visible in a failure message.
        EXPECT_EQ(Crypto::md5Hex(c.input.data(), c.input.size()), c.digest) << '"' << c.input << '"';
    }
}

TEST(Md5Hex, LengthsAroundTheBlockBoundary) {
    // 55, 56 and 64 bytes take one, two and two final blocks.
    const struct {
        // MD5 padding adds one marker byte and an eight-byte length. 55 + 9 = 64 fills one block
        // exactly, while 56 + 9 = 65 spills into a second.
        size_t length;
        const char *digest;
    } cases[] = {
        {55, "EF1772B6DFF9A122358552954AD0DF65"},
        {56, "3B0C8AC703F828B04C6C197006D17218"},
        {64, "014842D480B571495A4A0363793F7367"},
    };
    for (const auto &c : cases) {
        const std::string input(c.length, 'a');
        EXPECT_EQ(Crypto::md5Hex(input.data(), input.size()), c.digest) << c.length;
    }
}

TEST(Sha1, AbcTestVector) {
    unsigned char digest[Crypto::kSha1Length];
    ASSERT_TRUE(Crypto::sha1("abc", 3, digest));
    EXPECT_EQ(Utils::binaryToHex(digest, sizeof(digest)), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

}  // namespace
