// A datagram from a relay's media port as the shared-key UDP streamer reads
// it: decryption, the replay and session checks, then the relay link's frame
// checks and dispatch (an unstarted link with one registered stream). The
// key is fixed; the input picks the cipher and IV layout, and may ask for
// its bytes to be encrypted first so that the checks after decryption are
// reached.
//
// Input: byte 0 bits 0-1 the cipher type - 1, bit 2 an IV pool of 64 bytes,
// bit 3 "encrypt the rest first"; the rest is the datagram (or its plain
// text).
//
// The streamers, one per cipher and IV layout, live across inputs: each
// derives its key with PBKDF2, which costs far more than an input. So their
// replay windows and last counters carry over, and a datagram may be refused
// as a replay after another input used its counter; a finding that does not
// repeat alone is replayed with the corpus files run before it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/utils_encoding.h"
#include "ignoring_leaf_target.h"
#include "relay/leaf.h"
#include "relay/shared_key_udp_streamer.h"
#include "shared/crypto_password.h"
#include "shared/transformer.h"

namespace {

const char kPassword[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

struct Variant {
    std::unique_ptr<SharedKeyUdpStreamer> streamer;
    std::unique_ptr<Crypto::Transformer> encryptor;
    std::unique_ptr<unsigned char[]> pool;
};

Variant &variant(Leaf *link, int cryptoType, bool ivPool) {
    static Variant variants[8];
    Variant &v = variants[(cryptoType - 1) * 2 + (ivPool ? 1 : 0)];
    if (v.streamer != nullptr) return v;
    SharedKeyUdpStreamer::Settings settings;
    settings.sessionId = 9;
    settings.cryptoType = cryptoType;
    settings.password = kPassword;
    settings.bytesInIvField = ivPool ? 64 : 0;
    v.streamer = std::make_unique<SharedKeyUdpStreamer>("SKUS:fuzz", link, 0);
    v.streamer->configure(settings);
    v.streamer->prepareCrypto();
    uint8_t bytes[sizeof(kPassword)];
    const size_t count = Utils::hexToBinary(kPassword, bytes);
    unsigned char key[32];
    Crypto::deriveKeyFromPassword(bytes, count, key);
    v.encryptor = Crypto::newEncryptor(cryptoType <= 2 ? Crypto::kCryptoAes256Cbc : Crypto::kCryptoChaCha20, key, 256);
    if (ivPool) {
        Crypto::createRandomBytesFromPassphrase(key, sizeof(key), 64, v.pool, nullptr, nullptr);
        v.encryptor->setIvPool(v.pool.get(), 32);
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static IgnoringLeafTarget target;
    static Leaf *link = new Leaf(&target, nullptr, "device", "node");
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    Variant &v = variant(link, (mode & 3) + 1, (mode & 4) != 0);
    if ((mode & 8) != 0 && size <= 4096) {
        std::vector<uint8_t> sealed(size + 64);
        size_t written = 0;
        if (v.encryptor->transform(data, size, 0, sealed.data(), written)) v.streamer->takeDatagram(sealed.data(), written);
        return 0;
    }
    v.streamer->takeDatagram(data, size);
    return 0;
}
