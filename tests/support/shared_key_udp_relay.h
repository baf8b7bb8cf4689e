/*
 * Receives on one socket in a background thread: run() remembers the sender, decrypts, records,
 * calls the test's handler and then answers probes through send(). Tests send along the same path,
 * send() to sendRaw(), to the most recent sender. Each plain datagram starts with a 15-byte
 * header: type in byte 2, session in bytes 3 to 10 and counter in bytes 11 to 14, both big-endian.
 * The mutex guards the peer address, the recorded datagrams and the use of both transformers.
 */
#pragma once

// The relay's end of shared-key UDP streaming, for tests: a UDP socket on
// 127.0.0.1 that decrypts what it receives with a key derived from the same
// password (and IV pool), records every datagram, answers keepalive probes
// (type 1) with answers (type 2) echoing their payload, and sends datagrams
// with chosen types, sessions and counters, also from a second port.
// Header-only: it uses the security services, which the test support
// library does not link.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/utils_encoding.h"
#include "shared/crypto_password.h"
#include "shared/transformer.h"
#include "support/loopback_sockets.h"

class SharedKeyUdpRelay {
public:
    struct Datagram {
        uint8_t type = 0;
        uint64_t session = 0;
        uint32_t counter = 0;
        std::vector<uint8_t> payload;
    };

    SharedKeyUdpRelay(int32_t cryptoType, const std::string &passwordHex, uint16_t bytesInIvField)
        : socket_(open(port_)), other_(open(otherPort_)) {
        // The extra byte keeps the buffer non-empty for an empty password; resize() then trims it
        // to the length hexToBinary() returns. Eight hex digits allocate 5 bytes and leave 4.
        std::vector<uint8_t> bytes(passwordHex.size() / 2 + 1);
        bytes.resize(Utils::hexToBinary(passwordHex.c_str(), bytes.data()));
        unsigned char key[32];
        Crypto::deriveKeyFromPassword(bytes.data(), bytes.size(), key);
        const int32_t kind = cryptoType <= 2 ? Crypto::kCryptoAes256Cbc : Crypto::kCryptoChaCha20;
        encryptor_ = Crypto::newEncryptor(kind, key, 256);
        decryptor_ = Crypto::newDecryptor(kind, key, 256);
        if (bytesInIvField != 0) {
            Crypto::createRandomBytesFromPassphrase(key, sizeof(key), bytesInIvField, pool_, nullptr, nullptr);
            encryptor_->setIvPool(pool_.get(), bytesInIvField / 2);
            decryptor_->setIvPool(pool_.get(), bytesInIvField / 2);
        }
        // Started last, because run() uses the decryptor as soon as a datagram arrives.
        thread_ = std::thread([this] { run(); });
    }
    ~SharedKeyUdpRelay() {
        // run() notices the flag after at most one 20 ms poll when no traffic comes. Joining
        // before the close keeps it from polling a closed descriptor.
        running_.store(false);
        thread_.join();
        close(socket_);
        close(other_);
    }

    uint16_t port() const { return port_; }
    void setAnswerProbes(bool on) { answer_.store(on); }
    // Off: datagrams are only counted, not kept (a long stream of media).
    void setRecording(bool on) { recording_.store(on); }
    uint64_t receivedCount() const { return receivedCount_.load(); }
    // Called on the receiving thread with every decrypted datagram (set it
    // before the peer sends).
    void setOnDatagram(std::function<void(const Datagram &)> onDatagram) { onDatagram_ = std::move(onDatagram); }
    std::vector<Datagram> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // received() returns a copy, so moving out of it leaves the recorded datagrams intact.
    std::vector<Datagram> receivedOfType(uint8_t type) {
        std::vector<Datagram> matching;
        for (Datagram &d : received()) {
            if (d.type == type) matching.push_back(std::move(d));
        }
        return matching;
    }
    // True after the first non-empty datagram, even one that failed to decrypt, since run() stores
    // the address first.
    bool hasPeer() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peerLength_ > 0;
    }
    // An encrypted datagram to the last sender (from the second port when asked).
    void send(uint8_t type, uint64_t session, uint32_t counter, const std::vector<uint8_t> &payload,
              bool fromOtherPort = false) {
        uint8_t header[15] = {1, 0, type};
        // Most significant byte first: session 0x0102 puts 1 in header[9] and 2 in header[10];
        // counter 258 likewise ends with 1 in header[13] and 2 in header[14].
        for (int i = 0; i < 8; ++i) header[3 + i] = static_cast<uint8_t>(session >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i) header[11 + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
        // 64 spare bytes leave room for what encryption adds; resize(written) cuts the rest.
        std::vector<uint8_t> out(sizeof(header) + payload.size() + 64);
        size_t written = 0;
        {
            // run() and test threads can both send, so the encryptor is used under the lock. The
            // scope ends before sendRaw(), which takes the same non-recursive mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            const Crypto::Transformer::Source sources[2] = {
                {header, 15}, {payload.data(), static_cast<int32_t>(payload.size())}};
            encryptor_->encryptSources(sources, payload.empty() ? 1 : 2, out.data(), written);
        }
        out.resize(written);
        sendRaw(out, fromOtherPort);
    }
    // With the next counter of this end (shared with the probe answers).
    void sendNext(uint8_t type, uint64_t session, const std::vector<uint8_t> &payload) {
        send(type, session, ++answerCounter_, payload);
    }
    void sendRaw(const std::vector<uint8_t> &bytes, bool fromOtherPort = false) {
        sockaddr_storage peer;
        socklen_t length;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            peer = peer_;
            length = peerLength_;
        }
        // Nothing goes out until a datagram has told the relay its peer.
        if (length > 0) sendto(fromOtherPort ? other_ : socket_, bytes.data(), bytes.size(), 0,
                               reinterpret_cast<sockaddr *>(&peer), length);
    }

private:
    // Leaves port untouched on failure, so port() then returns 0.
    static int open(uint16_t &port) {
        const int fd = openLoopbackSocket(AF_INET, SOCK_DGRAM);
        sockaddr_storage address{};
        if (fd >= 0 && localAddressOf(fd, address)) port = ntohs(reinterpret_cast<sockaddr_in &>(address).sin_port);
        return fd;
    }
    void run() {
        uint8_t buffer[4096];
        std::vector<uint8_t> plain(4096 + 64);
        while (running_.load()) {
            pollfd p{socket_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            sockaddr_storage from{};
            socklen_t fromLength = sizeof(from);
            const ssize_t n = recvfrom(socket_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&from),
                                       &fromLength);
            if (n <= 0) continue;
            size_t written = 0;
            Datagram d;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                peer_ = from;
                peerLength_ = fromLength;
                // A datagram that fails to decrypt or is shorter than the header is dropped
                // without being counted; exactly 15 bytes gives an empty payload.
                if (!decryptor_->transform(buffer, static_cast<size_t>(n), 0, plain.data(), written) || written < 15) {
                    continue;
                }
                d.type = plain[2];
                for (int i = 0; i < 8; ++i) d.session = (d.session << 8) | plain[3 + i];
                for (int i = 0; i < 4; ++i) d.counter = (d.counter << 8) | plain[11 + i];
                d.payload.assign(plain.begin() + 15, plain.begin() + static_cast<std::ptrdiff_t>(written));
                receivedCount_.fetch_add(1);
                if (recording_.load()) received_.push_back(d);
            }
            // Runs outside the lock, so the handler may call send() or received(), and before the
            // probe answer goes out.
            if (onDatagram_) onDatagram_(d);
            if (d.type == 1 && answer_.load()) send(2, d.session, ++answerCounter_, d.payload);
        }
    }

    // Must stay declared before the sockets: members initialise in declaration order, and open()
    // writes the ports while initialising socket_ and other_. Placed after them, these
    // initialisers would reset both ports to 0.
    uint16_t port_ = 0;
    uint16_t otherPort_ = 0;
    int socket_;
    int other_;
    std::unique_ptr<Crypto::Transformer> encryptor_;
    std::unique_ptr<Crypto::Transformer> decryptor_;
    std::unique_ptr<unsigned char[]> pool_;
    std::atomic<bool> running_{true};
    std::atomic<bool> answer_{true};
    std::atomic<bool> recording_{true};
    std::atomic<uint64_t> receivedCount_{0};
    std::atomic<uint32_t> answerCounter_{0};
    std::function<void(const Datagram &)> onDatagram_;
    std::mutex mutex_;
    sockaddr_storage peer_{};
    socklen_t peerLength_ = 0;
    std::vector<Datagram> received_;
    std::thread thread_;
};
