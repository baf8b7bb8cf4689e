/*
 * Carries relay datagrams over a UDP socket, encrypted under a password-derived key when a
 * password is set. start() launches a reader thread that opens the socket, starts a sender thread
 * if a relay address is known, and begins a new attempt after a failure until stop(). enqueue()
 * builds each outgoing datagram and puts it in a bounded ring that the sender empties; incoming
 * ones pass version, counter and session checks before the receiver sees them. live_ follows
 * whether the relay is heard from: accepted datagrams set it, while housekeeping clears it after
 * long silence.
 */
#include "relay/shared_key_udp_streamer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/i_logger.h"
#include "foundation/network_utils.h"
#include "foundation/system_monotonic_clock.h"
#include "foundation/tagged_log.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_env.h"
#include "media/pool_shortage_log.h"
#include "media/referenced_buffer.h"
#include "platform/platform.h"
#include "platform/platform_net.h"
#include "platform/thread_start.h"
#include "shared/crypto_password.h"
#include "shared/crypto_random.h"
#include "shared/transformer.h"

namespace {

// The reader sleeps through a pause in slices of this length, so a stop() during the pause is
// noticed after about one slice.
constexpr int kPollStepMs = 100;
// The pause grows by this step with each failed opening of the socket: counted from 0 it is 1500,
// 3000, 4500 ms and so on, reaching the cap of 30000 at the twentieth failure in a row.
constexpr int32_t kAttemptPauseStepMs = 1500;
constexpr int32_t kAttemptPauseCapMs = 30000;
constexpr size_t kKillPacketBytes = 32;
constexpr int kProbesPerAttempt = 5;

// Fills from the last byte backwards: 258 in 4 bytes becomes 0, 0, 1, 2. Higher bits that do not
// fit are dropped.
void putBigEndian(uint8_t *out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

uint64_t readBigEndian(const uint8_t *in, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
    return value;
}

// Compares single fields, because the remaining bytes of the storage may differ between two copies
// of the same address. An IPv4 address and its IPv4-mapped IPv6 form count as different, as their
// families differ.
bool sameAddress(const sockaddr_storage &a, const sockaddr_storage &b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto &x = reinterpret_cast<const sockaddr_in &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in &>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
        return x.sin6_port == y.sin6_port && memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
    }
    return false;
}

// The marking Utils::setSocketQos gives a transmit priority (traffic class,
// then socket priority), reporting the errno of the first option refused.
int markTrafficClass(int fd, int family, int32_t priority) {
    // The code point sits in the upper six bits of the byte, hence the shift: priority 0 gives 0,
    // priority 1 gives 152 and any other value gives 184.
    const int trafficClass = (priority == 0 ? 0 : priority == 1 ? 38 : 46) << 2;
    const int rc = family == AF_INET
                       ? setsockopt(fd, IPPROTO_IP, IP_TOS, &trafficClass, sizeof(trafficClass))
                       : setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &trafficClass, sizeof(trafficClass));
    if (rc != 0) return errno;
    return platformSetSocketTrafficPriority(fd, priority);
}

}  // namespace

// tag_ is built from name_, so name_ has to be initialised first; the order of declaration in the
// class decides that, not the order of this list.
SharedKeyUdpStreamer::SharedKeyUdpStreamer(const std::string &name, IPacketReceiver *receiver, uint64_t context,
                                           IMonotonicClock *clock)
    : name_(name.empty() ? "?" : name.substr(0, 255)),
      tag_("udp." + name_),
      tracing_(Utils::getEnvBool("ZVT_DEBUG_UDP_STREAMER_IN_RELEASE", false)),
      receiver_(receiver),
      context_(context),
      clock_(clock != nullptr ? clock : &SystemMonotonicClock::instance()) {}

// stop() comes first so that the reader and the sender have ended before the ring is emptied. Each
// buffer still queued holds a reference that must be given back here.
SharedKeyUdpStreamer::~SharedKeyUdpStreamer() {
    stop();
    std::lock_guard<std::mutex> lock(queueMutex_);
    while (ReferencedBuffer *buffer = popQueued()) buffer->release();
}

// The caller holds queueMutex_. A full ring gives up its oldest entry, as late media is worth less
// than new, and returns it for the caller to release after unlocking; null means nothing was
// dropped. The index wraps: with 4 slots, head 3 and count 2, the new buffer goes to slot 1.
ReferencedBuffer *SharedKeyUdpStreamer::pushQueued(ReferencedBuffer *buffer) {
    ReferencedBuffer *dropped = nullptr;
    if (queueCount_ == kMaxQueued) dropped = popQueued();
    queue_[(queueHead_ + queueCount_) % kMaxQueued] = buffer;
    ++queueCount_;
    return dropped;
}

// The caller holds queueMutex_ and takes over the reference of the returned buffer. The slot keeps
// its old pointer, but queueCount_ no longer covers it.
ReferencedBuffer *SharedKeyUdpStreamer::popQueued() {
    if (queueCount_ == 0) return nullptr;
    ReferencedBuffer *buffer = queue_[queueHead_];
    queueHead_ = (queueHead_ + 1) % kMaxQueued;
    --queueCount_;
    return buffer;
}

template <class... Args> void SharedKeyUdpStreamer::log(int level, const char *format, Args... args) const {
    if constexpr (sizeof...(Args) == 0) {
        // A fixed text, never read as a format.
        log(level, "%s", format);
    } else {
        ILogger *logger = processLog();
        if (logger == nullptr) return;
        // Levels outside 0 to 3 end up as fatal; the callers here pass 4 for that.
        switch (level) {
            case 0:
                logger->debug(tag_.c_str(), format, args...);
                break;
            case 1:
                logger->info(tag_.c_str(), format, args...);
                break;
            case 2:
                logger->warning(tag_.c_str(), format, args...);
                break;
            case 3:
                logger->error(tag_.c_str(), format, args...);
                break;
            default:
                logger->fatal(tag_.c_str(), format, args...);
                break;
        }
    }
}

template <class... Args> void SharedKeyUdpStreamer::logRepeated(int level, const char *format, Args... args) {
    static const int32_t kLoggerLevels[] = {kLogDebug, kLogInfo, kLogWarning, kLogError};
    // The table has four entries, so a fatal level cannot be looked up in it; such a line is
    // dropped instead of reading past the end.
    if (level < 0 || level > 3) return;
    const auto now = [this] { return static_cast<uint64_t>(nowMs()); };
    logRepeatedLine(lineThrottle_, now, kLoggerLevels[level], tag_.c_str(), format, args...);
}

int64_t SharedKeyUdpStreamer::nowMs() const { return clock_->nowMs(); }

// Checks the settings, derives a 32-byte key from the hex password and builds the encryptor, the
// decryptor and, if configured, the IV pool. On false, `failure` holds the reason and objects
// already made stay in their members; start() clears them in that case.
bool SharedKeyUdpStreamer::setUpCrypto(std::string &failure) {
    const void *self = this;
    if (!Crypto::isValidHexPassword(settings_.password.c_str())) {
        log(3, "{%p} crypto password invalid", self);
        failure = "crypto password invalid";
        return false;
    }
    if (settings_.cryptoType < 1 || settings_.cryptoType > 4) {
        log(3, "{%p} crypto type invalid", self);
        failure = "crypto type invalid";
        return false;
    }
    std::vector<uint8_t> passwordBytes(settings_.password.size() / 2 + 1);
    // Sized for half the digits plus one, then cut to the number of bytes converted: 32 digits
    // give room for 17 bytes and leave 16.
    passwordBytes.resize(Utils::hexToBinary(settings_.password.c_str(), passwordBytes.data()));
    if (passwordBytes.empty()) {
        log(3, "{%p} crypto key size invalid", self);
        failure = "crypto key size invalid";
        return false;
    }
    unsigned char key[32];
    if (Crypto::deriveKeyFromPassword(passwordBytes.data(), passwordBytes.size(), key) != 32) {
        log(3, "{%p} PBKDF2 algorithm failed", self);
        failure = "PBKDF2 algorithm failed";
        return false;
    }
    log(0, "{%p} crypto set", self);
    // Types 1 and 2 select AES-256-CBC, 3 and 4 ChaCha20. Nothing in this method treats the two
    // types of a pair differently.
    const int32_t kind = settings_.cryptoType <= 2 ? Crypto::kCryptoAes256Cbc : Crypto::kCryptoChaCha20;
    encryptor_ = Crypto::newEncryptor(kind, key, 256);
    if (encryptor_ == nullptr || encryptor_->direction() == 0) {
        log(3, "{%p} failed to create an encryptor", self);
        failure = "failed to create an encryptor";
        return false;
    }
    decryptor_ = Crypto::newDecryptor(kind, key, 256);
    if (decryptor_ == nullptr || decryptor_->direction() == 0) {
        log(3, "{%p} failed to create a decryptor", self);
        failure = "failed to create a decryptor";
        return false;
    }
    // The password itself never reaches a log line.
    if (tracing_) log(1, "{%p} using udp streaming master pwd=***, ivBytes=%u", self, settings_.bytesInIvField);
    if (settings_.bytesInIvField != 0) {
        // The length handed to both directions is half of bytesInIvField, so 4096 gives 2048. That
        // half, not the full field, has to reach kMinIvPoolSize or the set-up fails.
        const uint64_t poolBytes = settings_.bytesInIvField / 2;
        if (!Crypto::createRandomBytesFromPassphrase(key, sizeof(key), settings_.bytesInIvField, ivPool_, nullptr,
                                                     nullptr) ||
            !encryptor_->setIvPool(ivPool_.get(), poolBytes) || !decryptor_->setIvPool(ivPool_.get(), poolBytes) ||
            poolBytes < Crypto::kMinIvPoolSize) {
            log(3, "{%p} crypto IV pool invalid (%u bytes in IV field)", self, settings_.bytesInIvField);
            failure = "crypto IV pool invalid";
            return false;
        }
    }
    return true;
}

// Lets the key derivation happen ahead of start(), which skips its own set-up when it finds an
// encryptor in place. Without a password there is nothing to prepare and the result is true.
bool SharedKeyUdpStreamer::prepareCrypto() {
    std::string failure;
    std::lock_guard<std::mutex> lock(encryptMutex_);
    return settings_.password.empty() || setUpCrypto(failure);
}

// Feeds a datagram in as if the relay had sent it. This passes by the source address comparison in
// readLoop(), but all checks on the content still apply.
void SharedKeyUdpStreamer::takeDatagram(const uint8_t *bytes, size_t length) {
    handleDatagram(bytes, length, relayAddress_);
}

// Returns once the reader thread runs, not once the relay has answered. The media socket is opened
// later on that thread, where a failure leads to another attempt and not to false here. A call
// while already running changes nothing.
bool SharedKeyUdpStreamer::start() {
    if (running_.load()) return true;
    log(0, "starting rx=???????:%d, tx=%s:%d", settings_.localPort, settings_.relayAddress.c_str(),
        settings_.relayPort);
    lastReceiveMs_.store(0);
    std::string failure;
    bool ok = true;
    relayAddressLength_ = 0;
    // The relay address is optional. With the length left at 0 the socket stays unconnected, no
    // sender or probes are started, and datagrams are taken from any source whose content passes
    // the checks.
    if (!settings_.relayAddress.empty() && settings_.relayPort > 0) {
        const int32_t length = Utils::makeSocketAddress(settings_.relayAddress.c_str(), settings_.relayPort,
                                                        reinterpret_cast<sockaddr *>(&relayAddress_), settings_.family);
        if (length < 1) {
            failure = "invalid target ip address";
            ok = false;
        } else {
            relayAddressLength_ = static_cast<socklen_t>(length);
        }
    }
    if (ok) {
        wakeSocket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one on the loopback interface.
        // getsockname() below learns which, and stop() sends its wake-up there.
        sockaddr_in loopback{};
        loopback.sin_family = AF_INET;
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(wakeAddress_);
        if (wakeSocket_ < 0) {
            log(3, "cannot create wakeup socket - errno=%d (%s)", errno, strerror(errno));
            failure = "cannot create wakeup socket";
            ok = false;
        } else if (bind(wakeSocket_, reinterpret_cast<sockaddr *>(&loopback), sizeof(loopback)) != 0) {
            failure = "bind() failed for wakeup socket";
            ok = false;
        } else if (getsockname(wakeSocket_, reinterpret_cast<sockaddr *>(&wakeAddress_), &length) != 0) {
            failure = "getsockname() failed for wakeup socket";
            ok = false;
        }
    }
    if (ok && !settings_.password.empty() && encryptor_ == nullptr) ok = setUpCrypto(failure);
    if (!ok) {
        if (wakeSocket_ >= 0) close(wakeSocket_);
        wakeSocket_ = -1;
        log(4, "exception encountered in start() [%s]", failure.c_str());
        encryptor_.reset();
        decryptor_.reset();
        ivPool_.reset();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(encryptMutex_);
        // Numbering goes on from the configured value, and nextCounter() increments before use: a
        // lastCounter of 41 makes 42 the first counter sent.
        txCounter_ = settings_.lastCounter;
    }
    // 0 stands for "no counter seen", so the first datagram after a start sets the base for the
    // later comparisons. New attempts within one run keep the value.
    rxCounter_.store(0);
    // Must be set before the thread exists: the reader tests it at the top of its loop and would
    // otherwise end at once.
    running_.store(true);
    readerStarted_.reset();
    readerDone_.reset();
    // Carries the relay's UDP media towards engineMainQ: the clock's class.
    std::string why;
    if (!startThread(reader_, ThreadClass::realTime, "skus", [this] { readerThread(); }, &why)) {
        running_.store(false);
        close(wakeSocket_);
        wakeSocket_ = -1;
        log(4, "cannot start the reader (%s)", why.c_str());
        std::lock_guard<std::mutex> lock(encryptMutex_);
        encryptor_.reset();
        decryptor_.reset();
        return false;
    }
    // The reader clears live_ before it notifies, so a flag left from an earlier run is gone when
    // start() returns.
    readerStarted_.wait();
    return true;
}

bool SharedKeyUdpStreamer::stop() {
    // exchange() lets a single caller do the teardown. It waits for the reader thread, so stop()
    // must not be called from a receiver callback running on that thread: it would wait for
    // itself.
    if (running_.exchange(false)) {
        if (wakeSocket_ >= 0) {
            // Wakes the reader out of its poll at once.
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                log(3, "cannot create socket for wakeup sendto: %s", strerror(errno));
            } else {
                uint8_t kill[kKillPacketBytes];
                memset(kill, 0x41, sizeof(kill));
                // Only the arrival counts, not the bytes. If this send fails, the reader still
                // leaves its poll when the 1000 ms time-out runs out and then finds running_
                // cleared.
                if (sendto(fd, kill, sizeof(kill), 0, reinterpret_cast<sockaddr *>(&wakeAddress_),
                           sizeof(sockaddr_in)) < 0) {
                    log(3, "sendto failed for wakeup socket: %s", strerror(errno));
                } else {
                    log(0, "sent kill packet");
                }
                close(fd);
            }
        }
        // The reader uses the decryptor without a lock and also ends the sender, so it has to be
        // gone before the socket is closed and the crypto objects are reset.
        readerDone_.wait();
        if (reader_.joinable()) reader_.join();
        closeSocket();
        std::lock_guard<std::mutex> lock(encryptMutex_);
        encryptor_.reset();
        decryptor_.reset();
    }
    if (wakeSocket_ >= 0) close(wakeSocket_);
    wakeSocket_ = -1;
    return true;
}

// A stopped streamer counts as empty even with buffers left in the ring, so a caller polling for
// the ring to drain comes to an end.
bool SharedKeyUdpStreamer::isEmpty() {
    if (!running_.load()) return true;
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queueCount_ == 0;
}

// The caller holds encryptMutex_, which keeps two datagrams from getting the same counter. After
// 4294967295 the increment wraps to 0 and the method returns 1.
uint32_t SharedKeyUdpStreamer::nextCounter() {
    ++txCounter_;
    // 0 is never sent: a receiver takes it for "none yet".
    if (txCounter_ == 0) txCounter_ = 1;
    return txCounter_;
}

// Builds one datagram and queues it for the sender. The payload is encrypted or copied, so the
// caller keeps its own reference to `buffer` and releases it itself; a null buffer sends a header
// alone. A null `header` means media and gets one built here, while a given header must be
// kHeaderBytes long and already carry its session and counter.
void SharedKeyUdpStreamer::enqueue(ReferencedBuffer *buffer, const uint8_t *header) {
    if (!running_.load()) return;
    const uint8_t *payload = buffer != nullptr ? buffer->data() : nullptr;
    const size_t length = buffer != nullptr ? static_cast<size_t>(buffer->length()) : 0;
    ReferencedBuffer *datagram = nullptr;
    {
        std::lock_guard<std::mutex> lock(encryptMutex_);
        uint8_t built[kHeaderBytes] = {1, 0, kTypeMedia};
        if (header == nullptr) {
            putBigEndian(built + 3, settings_.sessionId, 8);
            if (encryptor_ != nullptr) putBigEndian(built + 11, nextCounter(), 4);
            header = built;
        }
        if (encryptor_ != nullptr) {
            // encrypted_ is scratch space shared by all callers, one more reason to hold
            // encryptMutex_ here. The 32 extra bytes leave room for output longer than the input.
            encrypted_.resize(length + kHeaderBytes + 32);
            const Crypto::Transformer::Source sources[2] = {{header, static_cast<int32_t>(kHeaderBytes)},
                                                            {payload, static_cast<int32_t>(length)}};
            size_t written = 0;
            if (!encryptor_->encryptSources(sources, length > 0 ? 2 : 1, encrypted_.data(), written)) {
                logRepeated(2, "{%p} encryption failure - discarding a packet", static_cast<const void *>(this));
                return;
            }
            datagram = pool_.acquire(encrypted_.data(), written);
        } else {
            datagram = pool_.acquire(nullptr, kPlainHeaderBytes + length);
            if (datagram != nullptr) {
                memcpy(datagram->data(), header, kPlainHeaderBytes);
                if (length > 0) memcpy(datagram->data() + kPlainHeaderBytes, payload, length);
            }
        }
    }
    if (datagram == nullptr) {
        logRepeated(2, "{%p} outbound buffer allocation failure - discarding a packet", static_cast<const void *>(this));
        return;
    }
    ReferencedBuffer *dropped;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        dropped = pushQueued(datagram);
    }
    // Released after queueMutex_ is let go, which keeps the sender's wait for the ring short. The
    // datagram lost is the oldest one; the new one has been queued.
    if (dropped != nullptr) {
        dropped->release();
        logRepeated(2, "{%p} queue overflowing - discarding a packet", static_cast<const void *>(this));
    }
    sendWake_.notify();
}

// Sends the current clock value as payload; the relay's answer echoes it and handleDatagram()
// derives the round trip from it. The value stays in host byte order because only this streamer
// interprets it. Without a running sender no probe is made.
void SharedKeyUdpStreamer::sendKeepaliveProbe() {
    if (!senderRunning_.load()) return;
    const int64_t now = nowMs();
    if (tracing_) log(0, "sending keepalive probe (ts=%llu)", static_cast<unsigned long long>(now));
    ReferencedBuffer *probe = pool_.acquire(reinterpret_cast<const uint8_t *>(&now), sizeof(now));
    if (probe == nullptr) {
        logRepeated(2, "{%p} keepalive buffer allocation failed", static_cast<const void *>(this));
        return;
    }
    uint8_t header[kHeaderBytes] = {1, 0, kTypeKeepaliveProbe};
    putBigEndian(header + 3, settings_.sessionId, 8);
    {
        std::lock_guard<std::mutex> lock(encryptMutex_);
        if (encryptor_ != nullptr) putBigEndian(header + 11, nextCounter(), 4);
    }
    // enqueue() locks encryptMutex_ itself, and std::mutex is not recursive, so the lock above has
    // to be gone by now.
    enqueue(probe, header);
    // enqueue() took a copy, so this reference is no longer needed, whether or not the datagram
    // was queued.
    probe->release();
    lastKeepaliveMs_.store(now);
}

// Meant to be called repeatedly. It sends a probe when a whole interval has passed with neither a
// datagram received nor a probe sent; an interval of 0 or less turns it off.
void SharedKeyUdpStreamer::performHouseKeeping() {
    const int64_t intervalMs = static_cast<int64_t>(settings_.keepaliveIntervalSecs) * 1000;
    if (intervalMs <= 0 || !running_.load()) return;
    const int64_t now = nowMs();
    // Liveness before the receive time: the reader stores the time of a
    // datagram before it publishes liveness, so a live flag seen here comes
    // with that datagram's time, never with the 0 of a fresh attempt.
    const bool live = live_.load();
    const int64_t lastRx = lastReceiveMs_.load();
    const int64_t lastKeepalive = lastKeepaliveMs_.load();
    if (tracing_) {
        uint32_t txCounter;
        {
            std::lock_guard<std::mutex> lock(encryptMutex_);
            txCounter = txCounter_;
        }
        log(0, "performHouseKeeping: now=%llu, _lastRxTs=%llu, _lastKeepaliveSent=%llu, _txPacketCtr=%u, _rxPacketCtr=%u",
            static_cast<unsigned long long>(now), static_cast<unsigned long long>(lastRx),
            static_cast<unsigned long long>(lastKeepalive), txCounter, rxCounter_.load());
    }
    if (now - lastRx < intervalMs || now - lastKeepalive < intervalMs) return;
    // A 10 s interval gives a grace of 12500 ms. With the last datagram at 100 s and calls each
    // second, 110 s brings a probe while the link stays live; at 113 s the silence exceeds the
    // grace, but the recent probe makes the method return above; at 120 s liveness is cleared and
    // a second probe goes out.
    const int64_t graceMs = intervalMs * 5 / 4;
    if (live && now - lastRx > graceMs) {
        log(2, "no RX for %llu ms (>%llu ms incl. grace); clearing internal liveness, sending probe",
            static_cast<unsigned long long>(now - lastRx), static_cast<unsigned long long>(graceMs));
        // The receiver gets no disconnect notice for this, and the socket stays open. An answer to
        // a probe sets the flag again in handleDatagram().
        live_.store(false);
    }
    sendKeepaliveProbe();
}

// The port is reset together with the socket, so a nonzero boundPort_ belongs to a socket that is
// open.
void SharedKeyUdpStreamer::closeSocket() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
    boundPort_.store(0);
}

// One attempt to create, bind, connect and mark the socket. The descriptor stays local until the
// end, so each failing step closes it and socket_ never names a half-prepared one.
bool SharedKeyUdpStreamer::openSocket() {
    const void *self = this;
    // The socket must have the family of the relay address to connect to it; the configured family
    // counts only when there is no relay address.
    const int family = relayAddressLength_ > 0 ? relayAddress_.ss_family : settings_.family;
    if (family != AF_INET && family != AF_INET6) {
        log(3, "{%p} invalid ip address family '%s'", self, std::to_string(family).c_str());
        return false;
    }
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log(3, "{%p} socket(RX) failed, errno=%d (%s)", self, errno, strerror(errno));
        return false;
    }
    if (!Utils::setSocketReuseAddress(fd, true)) {
        log(2, "{%p} setsockopt(SO_REUSEADDR) failed, errno=%d (%s)", self, errno, strerror(errno));
    }
    Utils::setSocketTtl(fd, settings_.ttl);
    // Zeroed, so the address is the wildcard of its family and the socket listens on all
    // interfaces.
    sockaddr_storage local{};
    socklen_t localLength;
    if (family == AF_INET) {
        auto &v4 = reinterpret_cast<sockaddr_in &>(local);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(settings_.localPort);
        localLength = sizeof(sockaddr_in);
    } else {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(local);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(settings_.localPort);
        localLength = sizeof(sockaddr_in6);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), localLength) != 0) {
        log(3, "{%p} bind(RX) failed, errno=%d (%s)", self, errno, strerror(errno));
        close(fd);
        return false;
    }
    // Connecting a UDP socket sends nothing. It fixes the peer, which lets the sender use send()
    // without an address and makes the kernel filter later datagrams by source.
    if (relayAddressLength_ > 0 &&
        connect(fd, reinterpret_cast<const sockaddr *>(&relayAddress_), relayAddressLength_) != 0) {
        log(3, "{%p} connect failed, errno=%d (%s)", self, errno, strerror(errno));
        close(fd);
        return false;
    }
    // Linux: the transmit priority is the traffic-class marking. Media left
    // unmarked would queue behind bulk traffic: a refusal fails the attempt.
    const int markError = settings_.markTransmitPriority ? settings_.markTransmitPriority(fd, settings_.priority)
                                                         : markTrafficClass(fd, family, settings_.priority);
    if (markError != 0) {
        log(3, "{%p} setSocketTransmitPriority failed, errno=%d (%s)", self, markError, strerror(markError));
        close(fd);
        return false;
    }
    // A local port of 0 makes the kernel choose one, so the real number is read back. If that
    // fails, boundPort_ stays at the 0 that closeSocket() left, and the attempt goes on.
    socklen_t boundLength = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &boundLength) == 0) {
        boundPort_.store(ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in &>(local).sin_port
                                                 : reinterpret_cast<sockaddr_in6 &>(local).sin6_port));
    }
    std::lock_guard<std::mutex> lock(socketMutex_);
    socket_ = fd;
    return true;
}

// Each turn of the loop is one attempt: close the old socket, pause if the last attempt failed,
// open a new one, start the sender and read until something breaks. The receiver's notices for
// connecting and disconnecting come from this thread.
void SharedKeyUdpStreamer::readerThread() {
    const void *self = this;
    log(0, "{%p} starting reader", self);
    live_.store(false);
    readerStarted_.notify();
    int32_t pauseMs = 0;
    while (running_.load()) {
        // Start the attempt with nothing heard, so that its first accepted datagram counts as the
        // connection being made.
        lastReceiveMs_.store(0);
        receivedThisAttempt_ = false;
        closeSocket();
        stopSender();
        if (pauseMs > 0) log(0, "{%p} pause for %ld before connection", self, static_cast<long>(pauseMs));
        // Sleeping in slices keeps stop() from waiting out a pause of up to 30 s. A pause of 250
        // ms is slept as 100, 100 and 50.
        for (int32_t left = pauseMs; left > 0 && running_.load(); left -= kPollStepMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int32_t>(left, kPollStepMs)));
        }
        if (!running_.load()) break;
        log(0, "{%p} trying connection", self);
        if (!openSocket()) {
            pauseMs = std::min(pauseMs + kAttemptPauseStepMs, kAttemptPauseCapMs);
            if (live_.exchange(false)) {
                receiver_->onPacketReceiverConnectFailed(context_, "the UDP streaming socket cannot be opened");
            }
            continue;
        }
        pauseMs = 0;
        if (relayAddressLength_ > 0) {
            if (!startSender()) {
                stopSender();
                if (live_.exchange(false)) receiver_->onPacketReceiverDisconnected(context_);
                continue;
            }
            // The probes need the sender, since sendKeepaliveProbe() does nothing while
            // senderRunning_ is false. Their answers are what can first show the relay to be
            // reachable when it has no media to send.
            for (int i = 0; i < kProbesPerAttempt; ++i) sendKeepaliveProbe();
        }
        int fd;
        {
            std::lock_guard<std::mutex> lock(socketMutex_);
            fd = socket_;
        }
        readLoop(fd, pauseMs);
        stopSender();
        // exchange() ties the notice to the flag: a period of liveness that housekeeping has
        // already ended gives no disconnect notice here.
        if (live_.exchange(false)) receiver_->onPacketReceiverDisconnected(context_);
    }
    stopSender();
    if (live_.exchange(false)) receiver_->onPacketReceiverDisconnected(context_);
    // The last step that stop() waits for before it joins, so the sender has to be ended and the
    // notices given by this point.
    readerDone_.notify();
    log(0, "{%p} done", self);
}

// Reads until stop() or a socket failure. A failure sets pauseMs to a random 100 to 1599 ms, the
// remainder 0 to 1499 plus 100, so that the next attempt does not follow at once.
void SharedKeyUdpStreamer::readLoop(int fd, int32_t &pauseMs) {
    const void *self = this;
    uint8_t buffer[kReceiveBytes];
    while (true) {
        pollfd polled[2] = {{fd, POLLIN, 0}, {wakeSocket_, POLLIN, 0}};
        const int ready = poll(polled, 2, 1000);
        // Tested before the results of poll, so a wake-up packet, a time-out and an error all end
        // the loop once stop() has cleared the flag.
        if (!running_.load()) {
            log(0, "{%p} not running - exiting read loop", self);
            return;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            log(0, "{%p} select() failed - exiting read loop, errno=%lu (%s)", self, static_cast<unsigned long>(errno),
                strerror(errno));
            pauseMs = static_cast<int32_t>(Crypto::random32() % 1500) + 100;
            return;
        }
        if ((polled[1].revents & POLLIN) != 0) {
            // A stray packet on the wake-up socket: read and forget it.
            uint8_t sink[kKillPacketBytes];
            (void)recv(wakeSocket_, sink, sizeof(sink), MSG_DONTWAIT);
        }
        // An error that comes together with readable data is left to the receive call below, so
        // waiting datagrams are not thrown away for it.
        if ((polled[0].revents & (POLLERR | POLLNVAL)) != 0 && (polled[0].revents & POLLIN) == 0) {
            int pending = 0;
            socklen_t pendingLength = sizeof(pending);
            // poll tells only that there is an error; SO_ERROR gives its number, and reading it
            // clears it on the socket.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pendingLength);
            log(0, "{%p} socket exception - exiting read loop: %s", self, strerror(pending));
            pauseMs = static_cast<int32_t>(Crypto::random32() % 1500) + 100;
            return;
        }
        if ((polled[0].revents & POLLIN) == 0) continue;
        sockaddr_storage source{};
        const int64_t n = Utils::recvFromWithDestination(fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                                         reinterpret_cast<sockaddr *>(&source), nullptr);
        // Lines per datagram go through the throttle: anyone can send here.
        if (n == 0) {
            logRepeated(0, "{%p} ignoring zero-length datagram", self);
            continue;
        }
        if (n < 0) {
            // An oversized datagram is dropped; reading goes on.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EMSGSIZE) continue;
            log(0, "{%p} recv failed bytesRead=%zd err=%d (%s)", self, static_cast<ssize_t>(n), errno, strerror(errno));
            pauseMs = static_cast<int32_t>(Crypto::random32() % 1500) + 100;
            return;
        }
        // Needed although the socket is connected: between bind() and connect() the kernel accepts
        // datagrams from any source, and those stay in the queue.
        if (relayAddressLength_ > 0 && !sameAddress(source, relayAddress_)) {
            logRepeated(0, "{%p} ignoring datagram from unexpected peer (expected configured destination)", self);
            continue;
        }
        if (tracing_) log(0, "{%p} read %zd bytes", self, static_cast<ssize_t>(n));
        handleDatagram(buffer, static_cast<size_t>(n), source);
    }
}

// Takes one datagram through length, decryption, version, counter and session checks, then updates
// the receive state, and only then looks at the type. A datagram that fails a check is dropped
// without touching the counter, the receive time or liveness.
void SharedKeyUdpStreamer::handleDatagram(const uint8_t *bytes, size_t length, const sockaddr_storage &source) {
    // Every line here is written per datagram from outside: all are throttled.
    const ssize_t bytesRead = static_cast<ssize_t>(length);
    const bool encrypted = decryptor_ != nullptr;
    // For encrypted input this is only a first bound before decrypting; whether a whole header is
    // there is checked again on the plain text.
    if (length < (encrypted ? 17u : kPlainHeaderBytes)) {
        logRepeated(3, "bytesRead=%zd but not sufficient", bytesRead);
        return;
    }
    const uint8_t *plain = bytes;
    size_t plainLength = length;
    if (encrypted) {
        // decrypted_ is reused for each datagram, and `plain` and `payload` point into it, so it
        // must not be resized again before this method ends.
        decrypted_.resize(length + 32);
        size_t written = 0;
        if (!decryptor_->transform(bytes, length, 0, decrypted_.data(), written)) {
            logRepeated(3, "decryption failure");
            return;
        }
        plain = decrypted_.data();
        plainLength = written;
        if (plainLength < kHeaderBytes) {
            logRepeated(3, "bytesRead=%zd but not sufficient", bytesRead);
            return;
        }
    }
    if (plain[0] != 1) {
        logRepeated(3, "bytesRead=%zd but unsupported version %d", bytesRead, static_cast<int>(plain[0]));
        return;
    }
    const uint8_t type = plain[2];
    const uint64_t session = readBigEndian(plain + 3, 8);
    uint32_t counter = 0;
    if (encrypted) {
        counter = static_cast<uint32_t>(readBigEndian(plain + 11, 4));
        const uint32_t last = rxCounter_.load();
        if (last != 0) {
            // How far ahead, the sender skipping 0 when it wraps.
            const uint32_t ahead = counter > last ? counter - last : counter - last - 1;
            // With last 4294967294 and counter 3, the difference wraps to 5, and less the skipped
            // 0 it is 4: the steps 4294967295, 1, 2, 3. With last 100 and counter 99 it comes to
            // 4294967294, over the half-range limit, so the datagram is late and refused. Even a
            // swap of two neighbours therefore costs the later-arriving one.
            if (counter == 0 || counter == last || ahead > 0x7fffffffu) {
                logRepeated(3, "bytesRead=%zd duplicate/replayed or late packet ctr=%u lastCtr=%u", bytesRead, counter,
                            last);
                return;
            }
            // A large gap is only reported: with last 100, counter 125 writes the line and is
            // still taken, as after a long loss the stream has to go on from the new number.
            if (ahead >= 25) {
                logRepeated(2, "SKU UDP ctr resync bytesRead=%zd lastCtr=%u newCtr=%u (gap loss or spoof)", bytesRead,
                            last, counter);
            }
        }
    }
    if (session != settings_.sessionId) {
        logRepeated(3, "received session %llu does not match active session %llu",
                    static_cast<unsigned long long>(session), static_cast<unsigned long long>(settings_.sessionId));
        return;
    }
    // Stored only after the session check, so a datagram of another session cannot move the
    // counter and make later ones of this session look old.
    if (encrypted) rxCounter_.store(counter);
    const int64_t now = nowMs();
    // 0 means "nothing received": a clock standing at 0 still marks a receipt.
    lastReceiveMs_.store(now != 0 ? now : 1);
    // Runs for the first accepted datagram of each attempt, whatever its type; later ones skip it.
    if (!receivedThisAttempt_) {
        receivedThisAttempt_ = true;
        // Liveness is published last: whoever sees the streamer live (the
        // link choosing its upload path, housekeeping judging silence) also
        // sees this datagram's time and finds the connected notice given.
        if (!live_.load()) {
            receiver_->onPacketReceiverConnected(context_);
            live_.store(true);
        }
    }
    // Both branches have checked that plainLength covers this header, so the subtraction below
    // cannot wrap. A payload of 0 bytes is possible.
    const size_t headerBytes = encrypted ? kHeaderBytes : kPlainHeaderBytes;
    const uint8_t *payload = plain + headerBytes;
    const size_t payloadLength = plainLength - headerBytes;
    if (type == kTypeMedia) {
        // The receiver supplies the buffer from its own pool. Null costs only this datagram: the
        // counter, the receive time and liveness have already been updated.
        ReferencedBuffer *buffer = receiver_->onPacketReceiverAllocateReferencedBuffer(context_, payload, payloadLength);
        if (buffer == nullptr) {
            // The receiver's pool is the link's, bounded by the engine.
            logPoolShortage(kLogError, tag_.c_str(), PoolCap::kBuffers,
                            "{%p} onPacketReceiverAllocateReferencedBuffer failed", static_cast<const void *>(this));
            return;
        }
        // The whole sockaddr_storage is attached, whatever the family, so its reader finds the
        // address family in it. The buffer then goes to the receiver, and nothing here releases
        // it.
        buffer->senderAddress().assign(reinterpret_cast<const unsigned char *>(&source), sizeof(source));
        receiver_->onPacketReceived(context_, buffer);
    } else if (type == kTypeKeepaliveAnswer) {
        if (payloadLength != sizeof(int64_t)) return;
        int64_t sent;
        // Copied out because the payload may lie at an address not aligned for an int64_t.
        memcpy(&sent, payload, sizeof(sent));
        // The answer echoes the time of one of this streamer's probes: a
        // time before the clock's start or after now is none of them, and
        // is ignored like an answer of the wrong length. Within that range
        // the difference cannot overflow.
        if (sent < 0 || sent > now) return;
        logRepeated(0, "keepalive response RTT ~%lld ms", static_cast<long long>(now - sent));
        // Brings liveness back after housekeeping cleared it during an attempt. No connected
        // notice is given, matching the clearing, which gave no disconnect notice.
        if (!live_.load()) {
            logRepeated(0, "keepalive probe OK; restoring internal connected state");
            live_.store(true);
        }
    } else {
        logRepeated(3, "invalid op %d from session=%llu", static_cast<int>(type),
                    static_cast<unsigned long long>(session));
    }
}

// Called by the reader with the socket already open, since the new thread picks up socket_ once at
// its start. The flag and the events are set up before the thread exists, so it cannot see values
// of the previous sender.
bool SharedKeyUdpStreamer::startSender() {
    senderRunning_.store(true);
    senderStarted_.reset();
    senderEnded_.reset();
    sendWake_.reset();
    // Sends the media engineMainQ hands over through leafQ: the clock's class.
    std::string why;
    if (!startThread(sender_, ThreadClass::realTime, "udpSocketSender", [this] { senderThread(); }, &why)) {
        senderRunning_.store(false);
        log(4, "cannot start the sender (%s)", why.c_str());
        return false;
    }
    senderStarted_.wait();
    // Datagrams may have been queued while no sender ran, and the reset above may have wiped their
    // wake-up. This one makes the sender look at the ring in any case.
    sendWake_.notify();
    return true;
}

// Does nothing when no sender was started. The flag is cleared before the wake-up, as a sender
// woken earlier could find it still set and go back to waiting.
void SharedKeyUdpStreamer::stopSender() {
    if (!sender_.joinable()) return;
    senderRunning_.store(false);
    sendWake_.notify();
    senderEnded_.wait();
    sender_.join();
}

void SharedKeyUdpStreamer::senderThread() {
    const void *self = this;
    log(0, "{%p} starting sender", self);
    senderStarted_.notify();
    int fd;
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        // The descriptor is used without the lock from here on. That holds because the reader
        // joins this thread before the socket is closed.
        fd = socket_;
    }
    bool failed = false;
    while (running_.load() && senderRunning_.load() && !failed) {
        sendWake_.wait();
        // One wake-up may stand for several datagrams, so the ring is emptied before waiting
        // again.
        while (running_.load() && senderRunning_.load()) {
            ReferencedBuffer *buffer;
            {
                std::lock_guard<std::mutex> lock(queueMutex_);
                buffer = popQueued();
            }
            if (buffer == nullptr) break;
            const ssize_t sent = send(fd, buffer->data(), buffer->length(), MSG_NOSIGNAL);
            // errno is saved at once, because the logging and the release below may change it.
            const int sendError = sent < 0 ? errno : 0;
            if (tracing_) {
                log(0, "{%p} internalSend(ReferencedBuffer sizeToSend=%zd, bytesSent=%zd, err=%d)", self,
                    static_cast<ssize_t>(buffer->length()), sent, sent < 0 ? errno : 0);
            }
            // Worked out before release(), after which the buffer must not be touched.
            const bool shortSend = sent != static_cast<ssize_t>(buffer->length());
            buffer->release();
            if (shortSend) {
                log(0, "{%p} internalSend[ReferencedBuffer-2] failed: %s", self,
                    sendError != 0 ? strerror(sendError) : "sent in part");
                log(0, "{%p} internalSenderThread caught exception, draining queue", self);
                failed = true;
                break;
            }
        }
    }
    // What is still queued when the sender ends is given up, so stale media does not go out on the
    // next socket. The buffers are collected under the lock and released outside it, which keeps
    // enqueue() from waiting.
    std::vector<ReferencedBuffer *> left;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        while (ReferencedBuffer *buffer = popQueued()) left.push_back(buffer);
    }
    for (ReferencedBuffer *buffer : left) buffer->release();
    senderEnded_.notify();
    log(0, "{%p} sender ended", self);
}
