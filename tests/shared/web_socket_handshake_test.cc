/*
 * Checks SHA-1 and the verification of a server's WebSocket upgrade answer against known values.
 * Answers are written as raw HTTP text and go through Utils::parseHttpResponse before
 * verifyWebSocketUpgrade sees them, so the parser is exercised too. Besides the yes or no, the
 * cases compare the error text, which must be empty after a success.
 */
#include "shared/web_socket_handshake.h"

#include <gtest/gtest.h>

#include "shared/crypto_digest.h"

namespace {

// The sample handshake of RFC 6455, section 1.3.
constexpr const char *kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char *kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// An empty argument still leaves its header in the text, with an empty value. A missing header
// needs text of its own, as noAccept has below.
Utils::HttpResponse answer(const std::string &upgrade, const std::string &connection, const std::string &accept) {
    return Utils::parseHttpResponse("HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + upgrade +
                                    "\r\nConnection: " + connection + "\r\nSec-WebSocket-Accept: " + accept +
                                    "\r\n\r\n");
}

std::string hex(const unsigned char *bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // High half first: 0xa9 gives 'a', then '9'.
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

}  // namespace

TEST(CryptoSha1, KnownDigests) {
    unsigned char digest[Crypto::kSha1Length];
    ASSERT_TRUE(Crypto::sha1("abc", 3, digest));
    EXPECT_EQ(hex(digest, sizeof(digest)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    ASSERT_TRUE(Crypto::sha1(nullptr, 0, digest));
    EXPECT_EQ(hex(digest, sizeof(digest)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // The buffer still holds the digest of the empty message here, so the 40 zeros show that a
    // refused call clears all 20 bytes.
    EXPECT_FALSE(Crypto::sha1(nullptr, 5, digest));
    EXPECT_EQ(hex(digest, sizeof(digest)), std::string(40, '0'));
}

TEST(WebSocketHandshake, SampleFromTheStandardVerifies) {
    EXPECT_EQ(Utils::webSocketAcceptFor(kSampleKey), kSampleAccept);
    // A success must also remove text left from an earlier call.
    std::string error = "stale";
    EXPECT_TRUE(Utils::verifyWebSocketUpgrade(answer("websocket", "Upgrade", kSampleAccept), kSampleKey, error));
    EXPECT_EQ(error, "");
}

TEST(WebSocketHandshake, HeaderChecks) {
    // The accept value is right in every row, so only these two headers decide. "upgraded" must
    // fail although it starts with the right word: list entries count whole, whatever their case
    // or the blank before a comma.
    struct Case {
        const char *upgrade;
        const char *connection;
        bool ok;
        const char *error;
    } cases[] = {
        {"WebSocket", "upgrade", true, ""},
        {"websocket", "keep-alive, Upgrade", true, ""},
        {"websocket", "Upgrade ,keep-alive", true, ""},
        {"websocket", "keep-alive", false, "missing or invalid Connection header"},
        {"websocket", "upgraded", false, "missing or invalid Connection header"},
        {"websocket", "", false, "missing or invalid Connection header"},
        {"h2c", "Upgrade", false, "missing or invalid Upgrade header"},
        {"", "Upgrade", false, "missing or invalid Upgrade header"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(Utils::verifyWebSocketUpgrade(answer(c.upgrade, c.connection, kSampleAccept), kSampleKey, error),
                  c.ok)
            << c.upgrade << " / " << c.connection;
        EXPECT_EQ(error, c.error);
    }
}

TEST(WebSocketHandshake, WrongAcceptNamesBothValues) {
    std::string error;
    // Differs from the sample only in the case of its first and third characters, which matters in
    // base64.
    EXPECT_FALSE(Utils::verifyWebSocketUpgrade(answer("websocket", "Upgrade", "S3PPLMBiTxaQ9kYGzzhZRbK+xOo="),
                                               kSampleKey, error));
    EXPECT_EQ(error, std::string("invalid WebSocket-Accept header\nExpected: ") + kSampleAccept +
                         "\nGot: S3PPLMBiTxaQ9kYGzzhZRbK+xOo=");

    Utils::HttpResponse noAccept =
        Utils::parseHttpResponse("HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    // error still holds the message from above, so the next check also shows that it is replaced.
    EXPECT_FALSE(Utils::verifyWebSocketUpgrade(noAccept, kSampleKey, error));
    EXPECT_EQ(error, std::string("invalid WebSocket-Accept header\nExpected: ") + kSampleAccept + "\nGot: ");

    // A different key expects a different answer.
    EXPECT_FALSE(Utils::verifyWebSocketUpgrade(answer("websocket", "Upgrade", kSampleAccept), "AAAAAAAAAAAAAAAAAAAAAA==",
                                               error));
    EXPECT_FALSE(Utils::verifyWebSocketUpgrade(answer("websocket", "Upgrade", kSampleAccept), nullptr, error));
}
