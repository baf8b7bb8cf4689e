/*
 * Performs one HTTP/1.1 request per fetch over a non-blocking socket, plain or TLS, either on the
 * calling thread (fetchSync) or on a thread of its own (fetchAsync). Both clear the last outcome,
 * split the URL, prepare a TLS context and then go through connect, writeRequest and readResponse
 * in that order, with resultCode_ telling how it ended. The socket waits share one deadline,
 * counted from fetchStartMs_, instead of a time-out per step. abort ends a fetch from another
 * thread by clearing active_ and shutting the socket down. TLS contexts are shared between
 * retrievers through a small process-wide cache, found by a digest of what they are made from.
 */
#include "http/url_retriever.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <vector>

#include "foundation/tagged_log.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "http/http_parser.h"
#include "platform/platform.h"
#include "platform/thread_start.h"
#include "shared/crypto_certificates.h"
#include "shared/crypto_keys.h"
#include "shared/crypto_setup.h"

namespace {

inline constexpr char kLogTag[] = "UrlRetriever";
using Log = TaggedLog<kLogTag>;

constexpr size_t kReadPieceBytes = 8192;
constexpr size_t kMaxHeaderFields = 64;
// A longer field is refused as too large without reading its digits. 63 digits are far beyond any
// size_t, and blanks around the number count towards the limit as well.
constexpr size_t kMaxContentLengthChars = 63;
// Each failed connection of an asynchronous fetch lengthens the next pause by this step: 1500 ms,
// then 3000, 4500 and so on, until the twentieth reaches the 30000 ms cap.
constexpr int64_t kPauseStepMs = 1500;
constexpr int64_t kMaxPauseMs = 30000;
// A pause is slept in slices of this length, so an abort or the deadline is noticed after about
// 100 ms instead of at the end of a pause of up to 30 s.
constexpr int64_t kSleepStepMs = 100;

// The TLS contexts made for the last few settings requests named. A context
// holds the client identity and the trusted roots decoded, so a request with
// the settings of one before it (each status upload, each device asked)
// decodes nothing; one that trusts the system's roots serves only while they
// stay what they were when it was made (their generation) and no longer
// than the system roots' own cache does.
class HeldTlsContexts {
public:
    // A reference to the context held for `key`, or null.
    SSL_CTX *take(const std::string &key) {
        // The lock must span the search and the extra reference: without it, keep on another
        // thread could push the entry out and free the context between the two.
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->key != key) continue;
            // Age and generation count only for contexts built on the system's roots. One built on
            // configured roots stays until newer entries push it out, because its roots are part
            // of the key.
            if (it->usesSystemRoots && (it->rootsGeneration != Crypto::trustedRootsGeneration() ||
                                        Utils::steadyNowMs() - it->madeMs >= Crypto::kTrustedRootsLifetimeMs)) {
                // This gives back the cache's own reference. A request still using the context
                // holds another, so the context lives until that one is released as well.
                SSL_CTX_free(it->context);
                held_.erase(it);
                return nullptr;
            }
            // The added reference belongs to the caller, which gives it back through SSL_CTX_free
            // in freeTls.
            SSL_CTX_up_ref(it->context);
            // Moves the hit to the front and keeps the order of the others: a hit on C in A, B, C
            // gives C, A, B. Afterwards the iterator points at another entry, which is why the
            // result is read from the front.
            std::rotate(held_.begin(), it, it + 1);
            return held_.front().context;
        }
        return nullptr;
    }
    // Holds a reference to `context`, made for `key` under the system roots'
    // generation `rootsGeneration`, read before it was made.
    void keep(const std::string &key, SSL_CTX *context, bool usesSystemRoots, uint64_t rootsGeneration) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Two requests with the same settings can both miss and both make a context. The first one
        // kept stays; the second request goes on with its own, which then ends with that request.
        for (const Held &held : held_) {
            if (held.key == key) return;  // another request made it meanwhile
        }
        // The cache takes a reference of its own, so the maker can free its reference as usual
        // without ending the context held here.
        SSL_CTX_up_ref(context);
        held_.insert(held_.begin(), Held{key, context, usesSystemRoots, rootsGeneration, Utils::steadyNowMs()});
        // The ninth entry pushes out the one at the back, which is the least recently used. Its
        // reference has to be released by hand before the pop, as Held has no destructor that
        // would do it.
        if (held_.size() > kHeld) {
            SSL_CTX_free(held_.back().context);
            held_.pop_back();
        }
    }

private:
    static constexpr size_t kHeld = 8;
    // A plain record around a counted pointer: moving entries about in the vector leaves the count
    // alone, so each removal must be paired with one SSL_CTX_free.
    struct Held {
        std::string key;
        SSL_CTX *context;
        bool usesSystemRoots;
        uint64_t rootsGeneration;
        int64_t madeMs;
    };
    std::mutex mutex_;
    std::vector<Held> held_;  // the most recently used first
};

// Never destroyed: a fetch thread may still end while the process exits.
HeldTlsContexts &heldTlsContexts() {
    static HeldTlsContexts *held = new HeldTlsContexts;
    return *held;
}

// Writes the length before the text so that neighbouring texts cannot run together in the digest.
// "ab" and "c" give "2:ab1:c" while "a" and "bc" give "1:a2:bc"; without the lengths both would be
// "abc".
void appendSized(std::string &out, const std::string &text) {
    out += std::to_string(text.size());
    out += ':';
    out += text;
}

// The application-data slot of a TLS session that leads the verification
// callback back to its retriever; reserved once per process.
int retrieverSlot() {
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

bool isIpLiteral(const std::string &host, bool &isV6) {
    unsigned char address[16];
    isV6 = inet_pton(AF_INET6, host.c_str(), address) == 1;
    return isV6 || inet_pton(AF_INET, host.c_str(), address) == 1;
}

// On a non-blocking socket these two say that TLS has to wait for the socket before the same call
// is repeated; they are no failure.
bool isRetryableTls(int error) { return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE; }

bool isRetryableSocket(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

enum class ContentLength { kValid, kTooLarge, kMalformed };

// A Content-Length is decimal digits, spaces or tabs around them allowed.
// Anything else, or a value no integer holds, must not read as an empty body:
// the fetch would end with the head and pass for a success although its body
// was never read. A value above limit (or longer than any sane one) is too
// large, whatever its digits.
ContentLength readContentLength(const char *text, size_t length, size_t limit, size_t &value) {
    if (length > kMaxContentLengthChars) return ContentLength::kTooLarge;
    size_t begin = 0;
    size_t end = length;
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    // A field that is empty or holds nothing but blanks has no number in it and is refused instead
    // of being taken for 0.
    if (begin == end) return ContentLength::kMalformed;
    value = 0;
    bool tooLarge = false;
    // The scan goes on to the last character even after the limit is passed, so a stray letter
    // still makes the field malformed. With a limit of 1000, "12345" grows through 1, 12 and 123
    // to 1234, is marked too large there and is not multiplied further.
    for (size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return ContentLength::kMalformed;
        // Only grows while at most limit, so it never wraps.
        if (!tooLarge) value = value * 10 + static_cast<size_t>(text[i] - '0');
        tooLarge = tooLarge || value > limit;
    }
    return tooLarge ? ContentLength::kTooLarge : ContentLength::kValid;
}

// The argument is turned into microseconds for usleep. The pause loop passes at most 100 ms at a
// time, which keeps the product at 100000 or below.
void sleepMs(int64_t ms) {
    if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
}

}  // namespace

UrlRetriever::UrlRetriever() = default;

// abort has to come first: it waits for the fetch thread, which would otherwise still be working
// with the session and the context released after it.
UrlRetriever::~UrlRetriever() {
    abort();
    freeSession();
    freeTls();
}

// Null or an empty text selects GET. A synchronous fetch sets the method back to GET when it ends,
// so it has to be set again before the next one.
void UrlRetriever::setMethod(const char *method) { method_ = method != nullptr && *method != '\0' ? method : "GET"; }

// The line is given without its line end, which requestText adds. An empty line is ignored because
// it would close the request head early and turn the headers after it into body.
void UrlRetriever::addHeader(const std::string &line) {
    if (!line.empty()) extraHeaders_.push_back(line);
}

// A key without a certificate is dropped, as it could not be used alone. Both texts may also be
// references; they are stored as given and read anew at each fetch by readTlsTexts.
void UrlRetriever::setClientCertificate(const std::string &certificate, const std::string &key) {
    clientCertificatePem_.clear();
    clientKeyPem_.clear();
    if (!certificate.empty()) {
        clientCertificatePem_ = certificate;
        if (!key.empty()) clientKeyPem_ = key;
    }
}

// Keeps a copy, so the caller's settings may change or go away afterwards. Null brings back the
// defaults.
void UrlRetriever::setTlsConfiguration(const ConfigurationObjects::Tls *tls) {
    tlsSettings_ = ConfigurationObjects::Tls();
    if (tls != nullptr) tlsSettings_ = *tls;
}

// The code is the index into the table, so the names must stay in the numeric order of the result
// codes, and a new code needs its name at the same place. Values outside the table give "unknown".
const char *UrlRetriever::resultName(int32_t code) {
    static const char *const names[] = {"none",          "setup_failure",   "connect_timeout",
                                        "connect_failure", "tls_handshake_timeout", "tls_handshake_failure",
                                        "write_timeout", "write_failure",   "read_timeout",
                                        "read_failure",  "parse_failure",   "internal_failure"};
    if (code < 0 || code >= static_cast<int32_t>(sizeof names / sizeof names[0])) return "unknown";
    return names[code];
}

// Turns false for two reasons, the deadline and an abort that cleared active_, so a loop that
// tests it ends for either. Code that must tell the two apart looks at active_ or remainingMs as
// well.
bool UrlRetriever::isWithinTime() const {
    return active_ && Utils::steadyNowMs() - fetchStartMs_ < static_cast<int64_t>(timeoutMs_);
}

// With a time-out of 3000 ms and 1200 ms gone this gives 1800. A passed deadline gives 0, because
// the negative rest would become a huge wait once cast to an unsigned type.
uint32_t UrlRetriever::remainingMs() const {
    const int64_t left = static_cast<int64_t>(timeoutMs_) - (Utils::steadyNowMs() - fetchStartMs_);
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// Waits for the socket until the fetch's deadline. False means no socket, time over or a failed
// poll; callers ask remainingMs whether it was the time.
bool UrlRetriever::waitReady(bool forReading) const {
    pollfd entry{socket_.load(), static_cast<short>(forReading ? POLLIN : POLLOUT), 0};
    if (entry.fd < 0) return false;
    for (;;) {
        // Computed anew in each pass, so a wait interrupted by a signal does not get the full time
        // again. The cap keeps the value from turning negative as an int, which poll would take as
        // a wait without end.
        const uint32_t wait = std::min<uint32_t>(remainingMs(), INT_MAX);
        const int ready = poll(&entry, 1, static_cast<int>(wait));
        // Errors and hang-ups also count as ready. The socket or TLS call that follows reports
        // what really happened.
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// Exchanging the descriptor for -1 under the lock makes a second call harmless and keeps abort
// from shutting down a number that was already closed and perhaps given to another file.
void UrlRetriever::closeSocket() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    const int fd = socket_.exchange(-1);
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
}

void UrlRetriever::freeSession() {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
}

// Drops this retriever's reference to the context, which may live on in the cache, and the
// certificates gathered for it. With nothing held it does nothing, so it may be called at any
// point.
void UrlRetriever::freeTls() {
    if (tlsContext_ != nullptr) {
        SSL_CTX_free(tlsContext_);
        tlsContext_ = nullptr;
    }
    Crypto::clearCertificateList(caList_);
}

void UrlRetriever::resolveUrl() {
    if ((!host_.empty() && port_ > 0) || path_.empty()) return;
    // The parser gets a writable copy, so path_ keeps its text when parsing fails.
    std::string text = path_;
    Utils::UrlParts parts;
    if (Utils::parseUrl(&parts, text.data()) != 0) return;
    if (parts.host != nullptr) host_ = parts.host;
    port_ = parts.port;
    const bool https = parts.scheme != nullptr && strcasecmp(parts.scheme, "https") == 0;
    // With a port in the URL, https turns TLS on and any other scheme leaves useTls_ as it was set
    // before. Without a port, the scheme decides both the port and TLS.
    if (port_ > 0) {
        if (https) useTls_ = true;
    } else if (https) {
        port_ = 443;
        useTls_ = true;
    } else if (parts.scheme != nullptr && strcasecmp(parts.scheme, "http") == 0) {
        port_ = 80;
        useTls_ = false;
    }
    path_ = std::string("/") + (parts.path != nullptr ? parts.path : "");
}

// Carries the certificate texts and the private key in clear from reading to the making of the
// context. It lives for one prepareTls call and wipes the key at its end; copying is ruled out so
// that the key does not spread by accident.
struct UrlRetriever::TlsTexts {
    std::string certificate;
    std::string key;
    std::vector<std::string> caCertificates;
    // False when a reference could not be read: such a request makes a
    // context of its own (which fails naming the file) and holds none.
    bool whole = true;
    // Has to be asked for by name, since declaring the deleted copy constructor takes the implicit
    // default constructor away.
    TlsTexts() = default;
    TlsTexts(const TlsTexts &) = delete;
    TlsTexts &operator=(const TlsTexts &) = delete;
    TlsTexts(TlsTexts &&) = default;
    ~TlsTexts() { OPENSSL_cleanse(key.data(), key.size()); }
};

namespace {

// The text a reference names as it stands now, or the text itself when it is
// no reference; a reference that cannot be read stays as it is, so that the
// failure to load it names the file.
std::string readReference(const std::string &text, void (*resolve)(std::string &), bool &whole) {
    std::string read = text;
    resolve(read);
    // An empty input is an option that was not set, not a failed read, and so leaves whole
    // untouched. whole is only ever cleared here, so one unreadable reference among several marks
    // the complete set.
    if (!read.empty() || text.empty()) return read;
    whole = false;
    return text;
}

}  // namespace

UrlRetriever::TlsTexts UrlRetriever::readTlsTexts() const {
    TlsTexts texts;
    texts.certificate = readReference(clientCertificatePem_, Crypto::resolveCertificateReference, texts.whole);
    texts.key = readReference(clientKeyPem_, Crypto::resolvePrivateKeyReference, texts.whole);
    texts.caCertificates.reserve(tlsSettings_.caCertificates.size());
    for (const std::string &pem : tlsSettings_.caCertificates) {
        // Keeps the order and number of the configured entries, because makeTlsContext uses the
        // same index to name an entry in its log.
        texts.caCertificates.push_back(readReference(pem, Crypto::resolveCertificateReference, texts.whole));
    }
    return texts;
}

// The digest of everything a TLS context is made from, references read as
// they stand now (a file replaced or a store entry changed since makes
// another key); the key's text itself is not kept beside the context.
std::string UrlRetriever::tlsContextKey(const TlsTexts &texts, bool verifyPeers) {
    std::string made;
    // The FIPS state and the verification mode are part of the key because they too decide how the
    // context comes out. Whether self-signed certificates are allowed is not: the verification
    // callback reads that from the retriever at each handshake, so retrievers that differ there
    // can share a context.
    made += Crypto::isFipsValidated() ? 'F' : '-';
    made += verifyPeers ? 'V' : '-';
    appendSized(made, texts.certificate);
    appendSized(made, texts.key);
    for (const std::string &pem : texts.caCertificates) appendSized(made, pem);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool digested = EVP_Digest(made.data(), made.size(), digest, &length, EVP_sha256(), nullptr) == 1;
    // The joined text contains the private key and is wiped as soon as the digest is made. The
    // result is raw digest bytes, which may include zeros, hence the string built with an explicit
    // length.
    OPENSSL_cleanse(made.data(), made.size());
    // Without a digest the context is made for this request alone.
    return digested ? std::string(reinterpret_cast<const char *>(digest), length) : std::string();
}

// Leaves tlsContext_ ready for connect, either from the cache or newly made. Without TLS there is
// nothing to do and it succeeds. An empty key means that the cache is neither asked nor filled.
bool UrlRetriever::prepareTls() {
    freeTls();
    if (!useTls_) return true;
    const TlsTexts texts = readTlsTexts();
    const std::string key = texts.whole ? tlsContextKey(texts, tlsSettings_.verifyPeers) : std::string();
    if (!key.empty()) {
        tlsContext_ = heldTlsContexts().take(key);
        if (tlsContext_ != nullptr) return true;
    }
    // Has to be read before the roots are loaded. If they change meanwhile, the entry carries the
    // older number and take discards it at the next use; read afterwards, the old roots would pass
    // for the new ones.
    const uint64_t rootsGeneration = Crypto::trustedRootsGeneration();
    bool usesSystemRoots = false;
    if (!makeTlsContext(texts, usesSystemRoots)) return false;
    if (!key.empty()) heldTlsContexts().keep(key, tlsContext_, usesSystemRoots, rootsGeneration);
    // The context's store holds references of its own to the certificates added to it, so the list
    // is not needed once the context is made.
    Crypto::clearCertificateList(caList_);
    return true;
}

bool UrlRetriever::makeTlsContext(const TlsTexts &texts, bool &usesSystemRoots) {
    const SSL_METHOD *method = TLS_client_method();
    if (method == nullptr) {
        Log::error("{%p} TLS_client_method() failed", static_cast<void *>(this));
        return false;
    }
    tlsContext_ = Crypto::createSslCtx(method);
    if (tlsContext_ == nullptr) {
        Log::error("{%p} createSslCtx() failed", static_cast<void *>(this));
        return false;
    }
    if (!texts.certificate.empty()) {
        std::string errorText;
        if (!Crypto::useCertificateAndKey(tlsContext_, texts.certificate.c_str(),
                                          texts.key.empty() ? nullptr : texts.key.c_str(), errorText)) {
            // A context without the configured identity must not be used, so it is released before
            // the failure is reported.
            freeTls();
            Log::fatal("{%p} %s", static_cast<void *>(this), errorText.c_str());
            return false;
        }
    }
    // Returns before any root is loaded and without installing the callback, so verifyCertificate
    // takes no part in such a session.
    if (!tlsSettings_.verifyPeers) {
        SSL_CTX_set_verify(tlsContext_, SSL_VERIFY_NONE, nullptr);
        return true;
    }
    for (size_t i = 0; i < texts.caCertificates.size(); ++i) {
        Crypto::CertificateListPtr loaded = Crypto::loadCertificatesFromPem(texts.caCertificates[i].c_str());
        // An entry that cannot be loaded is logged and passed over; the entries after it are still
        // tried.
        if (!loaded || loaded->empty()) {
            // Named as configured: a reference, not the text it read.
            Log::error("failed to load ca certificate(s) '%s' verification",
                       Utils::logSafe(tlsSettings_.caCertificates[i]).c_str());
            continue;
        }
        caList_.insert(caList_.end(), loaded->begin(), loaded->end());
        loaded->clear();  // ownership moved to caList_
    }
    if (caList_.empty()) {
        // Told to the caller so that the cache gives this context a limited life: the system's
        // roots can change without any change in the settings.
        usesSystemRoots = true;
        Crypto::getOsTrustedRootCertificates(&caList_);
    }
    X509_STORE *store = SSL_CTX_get_cert_store(tlsContext_);
    for (X509 *certificate : caList_) {
        if (store == nullptr || X509_STORE_add_cert(store, certificate) != 1) {
            Log::error("X509_STORE_add_cert failed for ca certificate - denying access");
        }
    }
    ERR_clear_error();  // a duplicate root leaves an error behind
    // On the client side SSL_VERIFY_PEER is the flag that takes effect; the other two concern
    // servers. The callback's answer decides: 0 ends the handshake.
    SSL_CTX_set_verify(tlsContext_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                       &UrlRetriever::cb_clientCertificateVerifier);
    return true;
}

// Tries the addresses of the host one after the other until one accepts, then runs the TLS
// handshake if asked for. The addresses share the fetch's deadline, so a silent first one leaves
// less time for the next. After a failure past the TCP connection, the session and socket are
// still there, and both callers release them.
bool UrlRetriever::connect(std::string &failure) {
    void *self = this;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    // The look-up is made without a service name, so the addresses come back without a port; it is
    // filled in below for each address family.
    if (getaddrinfo(host_.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        Log::errorRepeated("{%p} getaddrinfo('%s') failed, errno=%d", self, Utils::logSafe(host_).c_str(), errno);
        failure = "getaddrinfo() failed";
        return false;
    }
    bool connected = false;
    for (addrinfo *ai = found; ai != nullptr && !connected && active_; ai = ai->ai_next) {
        sockaddr_storage address{};
        if (ai->ai_family == AF_INET) {
            std::memcpy(&address, ai->ai_addr, sizeof(sockaddr_in));
            reinterpret_cast<sockaddr_in &>(address).sin_port = htons(static_cast<uint16_t>(port_));
        } else if (ai->ai_family == AF_INET6) {
            std::memcpy(&address, ai->ai_addr, sizeof(sockaddr_in6));
            reinterpret_cast<sockaddr_in6 &>(address).sin6_port = htons(static_cast<uint16_t>(port_));
        } else {
            continue;
        }
        const int fd = socket(ai->ai_family, SOCK_STREAM, 0);
        if (fd < 0) {
            Log::error("{%p} socket() failed", self);
            continue;
        }
        const int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            Log::error("{%p} setsockopt(SO_REUSEADDR) failed", self);
            close(fd);
            continue;
        }
        // Must happen before connecting. A blocking connect would wait as long as the system
        // likes, regardless of the fetch's deadline.
        const int flags = fcntl(fd, F_GETFL, 0);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            Log::error("{%p} failed to set non-blocking mode", self);
            close(fd);
            continue;
        }
        {
            // Published under the lock so that abort can shut it down; an
            // abort that came first leaves no socket to wait on.
            std::lock_guard<std::mutex> lock(socketMutex_);
            if (!active_) {
                close(fd);
                break;
            }
            socket_ = fd;
        }
        const int64_t startMs = Utils::steadyNowMs();
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), ai->ai_addrlen) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EINVAL) {
            if (waitReady(false)) {
                // A writable socket says only that the attempt is over. SO_ERROR holds its
                // outcome, and 0 there means connected.
                int error = 0;
                socklen_t length = sizeof error;
                connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            } else if (remainingMs() == 0) {
                Log::warningRepeated("connect timeout after %u ms",
                                     static_cast<unsigned>(Utils::steadyNowMs() - startMs));
            }
        }
        // Closes the failed socket before the next address is tried, as socket_ has room for one
        // descriptor and would otherwise lose this one.
        if (!connected) closeSocket();
    }
    freeaddrinfo(found);
    if (!connected) {
        // Time left means that the addresses refused or could not be reached; otherwise the
        // attempt counts as timed out.
        resultCode_ = isWithinTime() ? kConnectFailure : kConnectTimeout;
        Log::errorRepeated("{%p} connect() failed/timed out after %u ms", self, timeoutMs_);
        closeSocket();
        failure = "connect() failed";
        return false;
    }
    if (!useTls_) return true;

    ssl_ = SSL_new(tlsContext_);
    if (ssl_ == nullptr) {
        Log::error("{%p} SSL_new() failed", self);
        failure = "SSL_new() failed";
        return false;
    }
    bool isV6 = false;
    const bool ipHost = isIpLiteral(host_, isV6);
    if (tlsSettings_.verifyPeers) {
        // The context may be shared with other retrievers, so the way back to this one is attached
        // to the session. The callback needs it to find the settings of the right request.
        if (SSL_set_ex_data(ssl_, retrieverSlot(), this) != 1) {
            Log::error("{%p} SSL_set_ex_data() failed err=%d", self, static_cast<int>(ERR_peek_last_error()));
            failure = "SSL_set_ex_data() failed";
            return false;
        }
        // The name the certificate must carry: the IP entry for an address,
        // the DNS entry otherwise.
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl_);
        if (!host_.empty() && (ipHost ? X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str())
                                      : SSL_set1_host(ssl_, host_.c_str())) != 1) {
            Log::error("{%p} SSL_set1_host('%s') failed", self, Utils::logSafe(host_).c_str());
            failure = "SSL_set1_host() failed";
            return false;
        }
    }
    // SSL_set_fd does not hand over ownership: freeing the session leaves the descriptor open, and
    // closeSocket remains the one to close it.
    if (SSL_set_fd(ssl_, socket_) != 1) {
        Log::error("{%p} SSL_set_fd() failed", self);
        failure = "SSL_set_fd() failed";
        return false;
    }
    // Server name indication carries names only, never an address.
    if (!host_.empty() && !ipHost && SSL_set_tlsext_host_name(ssl_, host_.c_str()) != 1) {
        Log::error("{%p} SSL_set_tlsext_host_name('%s') failed", self, Utils::logSafe(host_).c_str());
        failure = "SSL_set_tlsext_host_name() failed";
        return false;
    }
    return handshake(failure);
}

bool UrlRetriever::handshake(std::string &failure) {
    void *self = this;
    while (isWithinTime()) {
        // SSL_get_error also looks at the thread's error queue. An entry left by an earlier call
        // could make a plain "try again" look like a failure.
        ERR_clear_error();
        const int result = SSL_connect(ssl_);
        if (result == 1) return true;
        const int error = SSL_get_error(ssl_, result);
        if (isRetryableTls(error)) {
            // A handshake step may need either direction, so the wait follows what TLS asked for.
            // A wait that fails with time left is no time-out; the loop then tries again and
            // checks the deadline and active_ itself.
            if (!waitReady(error == SSL_ERROR_WANT_READ) && remainingMs() == 0) {
                Log::warningRepeated("{%p} SSL_connect timeout after %u ms", self, timeoutMs_);
                resultCode_ = kTlsHandshakeTimeout;
                failure = "SSL_connect() timeout";
                return false;
            }
            continue;
        }
        char text[256] = "none";
        unsigned long queued = ERR_get_error();
        if (queued != 0) ERR_error_string_n(queued, text, sizeof text);
        Log::errorRepeated("{%p} SSL_connect() failed cret=%d ssl_err=%d host='%s' openssl_err=%s", self, result,
                           error, Utils::logSafe(host_).c_str(), text);
        while ((queued = ERR_get_error()) != 0) {
            ERR_error_string_n(queued, text, sizeof text);
            Log::errorRepeated("{%p} OpenSSL: %s", self, text);
        }
        resultCode_ = kTlsHandshakeFailure;
        failure = "SSL_connect() failed";
        return false;
    }
    Log::warningRepeated("{%p} SSL_connect exceeded max operation time", self);
    resultCode_ = kTlsHandshakeTimeout;
    failure = "SSL_connect() timeout";
    return false;
}

// Builds head and body as one text, so that writeRequest has a single offset to keep.
std::string UrlRetriever::requestText() const {
    bool isV6 = false;
    // An IPv6 address goes into the Host header in brackets, "::1" as "[::1]", since its colons
    // could otherwise be read as the start of a port.
    const bool bracket = isIpLiteral(host_, isV6) && isV6;
    std::string text;
    text.reserve(256 + body_.size());
    text += method_.empty() ? "GET" : method_;
    text += ' ';
    text += path_;
    text += " HTTP/1.1\r\nHost: ";
    text += bracket ? "[" + host_ + "]" : host_;
    text += "\r\nUser-Agent: ZuvanTek Systems Tavrix\r\nAccept: */*\r\nCache-Control: max-age=0\r\n";
    for (const std::string &line : extraHeaders_) {
        text += line;
        text += "\r\n";
    }
    // POST and PUT announce their length even when it is 0, so the server knows that no body
    // follows. Other methods carry the header only when there is a body.
    if (!body_.empty() || strcasecmp(method_.c_str(), "POST") == 0 || strcasecmp(method_.c_str(), "PUT") == 0) {
        text += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
    }
    text += "\r\n";
    text += body_;
    return text;
}

bool UrlRetriever::writeRequest() {
    const std::string text = requestText();
    size_t sent = 0;
    while (sent < text.size() && isWithinTime()) {
        const size_t piece = std::min<size_t>(text.size() - sent, INT_MAX);
        if (ssl_ != nullptr) {
            ERR_clear_error();
            // After a "try again" OpenSSL expects the call repeated with the same data and length.
            // That holds because text does not change and sent moves only after a successful
            // write.
            const int n = SSL_write(ssl_, text.data() + sent, static_cast<int>(piece));
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            const int error = SSL_get_error(ssl_, n);
            if (isRetryableTls(error)) {
                if (!waitReady(error == SSL_ERROR_WANT_READ) && remainingMs() == 0) {
                    Log::warningRepeated("HTTP write timeout waiting for SSL socket readiness");
                    resultCode_ = kWriteTimeout;
                    return false;
                }
                continue;
            }
            Log::errorRepeated("HTTP write failure (ssl_error=%d)", error);
            resultCode_ = kWriteFailure;
            return false;
        }
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and could end the process; with it the call simply fails.
        const ssize_t n = send(socket_, text.data() + sent, piece, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        // Saved at once, because later calls, logging among them, may change errno.
        const int error = errno;
        if (n < 0 && isRetryableSocket(error)) {
            if (!waitReady(false) && remainingMs() == 0) {
                Log::warningRepeated("HTTP write timeout waiting for socket readiness");
                resultCode_ = kWriteTimeout;
                return false;
            }
            continue;
        }
        Log::errorRepeated("HTTP write failure (socket_error=%d)", n < 0 ? error : 0);
        resultCode_ = kWriteFailure;
        return false;
    }
    if (sent == text.size() && isWithinTime()) return true;
    // Covers a loop that ended at the deadline. An abort has cleared active_ and is therefore not
    // recorded as a write time-out.
    if (active_ && resultCode_ == kNone) resultCode_ = kWriteTimeout;
    return false;
}

// Returns true once the head is complete and the body's length is accepted. False has two
// meanings: with resultCode_ still kNone the head is not complete and readResponse goes on
// reading; with kParseFailure the response is refused and its loop ends.
bool UrlRetriever::takeHead(const std::vector<uint8_t> &response, size_t previousSize, size_t &headLength,
                            size_t &expectedBody) {
    Utils::HttpHeaderField fields[kMaxHeaderFields];
    // Goes in as the room in fields and is used afterwards as the number of fields found.
    size_t count = kMaxHeaderFields;
    int32_t minor = -1;
    int32_t status = 0;
    const char *reason = nullptr;
    size_t reasonLength = 0;
    const int result = Utils::parseHttpResponseHead(reinterpret_cast<const char *>(response.data()), response.size(),
                                                    minor, status, reason, reasonLength, fields, count, previousSize);
    if (result == Utils::kHttpMalformed) {
        Log::errorRepeated("HTTP parsing failure: general failure");
        resultCode_ = kParseFailure;
        return false;
    }
    if (result == Utils::kHttpIncomplete) {
        if (response.size() >= kMaxHeadBytes) {
            Log::errorRepeated("HTTP response exceeds the %zu-byte limit", kMaxHeadBytes);
            resultCode_ = kParseFailure;
        }
        return false;
    }
    headLength = static_cast<size_t>(result);
    // Needed besides the test above: the piece that completes the head may also carry it past the
    // limit, in which case it was never seen both incomplete and too long.
    if (headLength > kMaxHeadBytes) {
        Log::errorRepeated("HTTP response exceeds the %zu-byte limit", kMaxHeadBytes);
        resultCode_ = kParseFailure;
        return false;
    }
    httpStatus_ = static_cast<uint32_t>(status);
    expectedBody = 0;
    bool seen = false;
    for (size_t i = 0; i < count; ++i) {
        const Utils::HttpHeaderField &field = fields[i];
        // Field names are compared by length and without regard to case, as they point into the
        // response and have no terminating zero; 14 is the length of "Content-Length".
        if (field.nameLength != 14 || strncasecmp(field.name, "Content-Length", 14) != 0) continue;
        // Repeated fields, or a comma list in one, stand for one length only
        // when every value is the same; values that differ leave the body's
        // end unknown, so the response is refused as a whole.
        ContentLength verdict = ContentLength::kValid;
        // Running up to and including valueLength lets an empty value, or the nothing after a last
        // comma, be read once and refused. "5, 5" is read as "5" and " 5", both 5, and accepted;
        // "5,6" differs and "5," ends in an empty piece, so both are malformed.
        for (size_t begin = 0; begin <= field.valueLength && verdict == ContentLength::kValid;) {
            const char *comma = begin < field.valueLength ? static_cast<const char *>(memchr(
                                                                 field.value + begin, ',', field.valueLength - begin))
                                                           : nullptr;
            const size_t end = comma != nullptr ? static_cast<size_t>(comma - field.value) : field.valueLength;
            size_t length = 0;
            verdict = readContentLength(field.value + begin, end - begin, maxBodyBytes_, length);
            if (verdict == ContentLength::kValid && seen && length != expectedBody) verdict = ContentLength::kMalformed;
            expectedBody = length;
            seen = true;
            begin = end + 1;
        }
        if (verdict == ContentLength::kValid) continue;
        if (verdict == ContentLength::kTooLarge) {
            Log::errorRepeated("HTTP response exceeds the %zu-byte limit", maxBodyBytes_);
        } else {
            Log::errorRepeated("HTTP response has a bad Content-Length '%s'",
                               Utils::logSafe(field.value, field.valueLength).c_str());
        }
        expectedBody = 0;
        resultCode_ = kParseFailure;
        return false;
    }
    return true;
}

// Gathers head and body in one buffer and cuts the body out at the end. The return value says
// whether the fetch was still within its time, not whether it succeeded; resultCode_ has to be
// looked at as well.
bool UrlRetriever::readResponse() {
    responseBody_.clear();
    std::vector<uint8_t> response;
    uint8_t buffer[kReadPieceBytes + 1];
    size_t headLength = 0;
    size_t expectedBody = 0;
    bool headDone = false;
    while (active_ && resultCode_ == kNone) {
        // Tested before reading, because the server may keep the connection open and a further
        // read would then wait until the deadline. With a head of 120 bytes and a body of 30,
        // reading stops at 150.
        if (headDone && response.size() >= headLength + expectedBody) break;
        if (!isWithinTime()) {
            Log::warningRepeated(ssl_ != nullptr ? "HTTP read timeout waiting for SSL response data"
                                                 : "HTTP read timeout waiting for response data");
            resultCode_ = kReadTimeout;
            break;
        }
        // Until the head is complete its length is unknown, so full pieces are asked for and may
        // bring some body along. After that only the missing part is: head 120, body 10000 and
        // 8192 bytes received leave 1928.
        const size_t want = headDone ? std::min(kReadPieceBytes, headLength + expectedBody - response.size())
                                     : kReadPieceBytes;
        ssize_t n = 0;
        bool retry = false;
        int error = 0;
        if (ssl_ != nullptr) {
            ERR_clear_error();
            const int got = SSL_read(ssl_, buffer, static_cast<int>(want));
            n = got;
            if (got <= 0) {
                error = SSL_get_error(ssl_, got);
                retry = isRetryableTls(error);
            }
        } else {
            n = recv(socket_, buffer, want, 0);
            if (n < 0) {
                error = errno;
                retry = isRetryableSocket(error);
            }
        }
        if (n > 0) {
            const size_t previousSize = response.size();
            response.insert(response.end(), buffer, buffer + n);
            // The earlier size lets a head that is still open be passed over
            // without a full parse, so a trickling server costs linear time.
            if (!headDone) headDone = takeHead(response, previousSize, headLength, expectedBody);
            continue;
        }
        if (retry) {
            // A TLS read may have to write first, and then the wait is for writing. On a plain
            // socket error is an errno value, which must not be compared with TLS codes, hence the
            // test of ssl_.
            if (!waitReady(error != SSL_ERROR_WANT_WRITE || ssl_ == nullptr) && remainingMs() == 0) {
                Log::warningRepeated(ssl_ != nullptr ? "HTTP read timeout waiting for SSL response data"
                                                     : "HTTP read timeout waiting for response data");
                resultCode_ = kReadTimeout;
            }
            continue;
        }
        // Also reached when the server closes a plain connection before the announced body is
        // complete: recv then returns 0 and error is still 0.
        if (ssl_ != nullptr) {
            Log::errorRepeated("HTTP read failure (ssl_error=%d)", error);
        } else {
            Log::errorRepeated("HTTP read failure (socket_error=%d)", error);
        }
        resultCode_ = kReadFailure;
    }
    // After a read failure the part of the body that did arrive is still delivered, with
    // resultCode_ marking it as incomplete. Bytes beyond the announced length are cut off.
    if (headDone && resultCode_ != kParseFailure) {
        const size_t available = response.size() - headLength;
        const auto begin = response.begin() + static_cast<std::ptrdiff_t>(headLength);
        responseBody_.assign(begin, begin + static_cast<std::ptrdiff_t>(std::min(available, expectedBody)));
    }
    if (isWithinTime()) return true;
    responseBody_.clear();
    return false;
}

bool UrlRetriever::fetchSync() {
    // Waits for an earlier asynchronous fetch to end, since both kinds use the same socket,
    // session and result fields.
    if (fetchThread_.joinable()) fetchThread_.join();
    resultCode_ = kNone;
    httpStatus_ = 0;
    responseBody_.clear();
    resolveUrl();
    bool answer = false;
    if (!prepareTls()) {
        resultCode_ = kSetupFailure;
    } else {
        // Set before active_ and cleared after it, so that an abort from another thread leaves
        // closing the socket to this one for as long as the fetch runs.
        syncFetch_ = true;
        active_ = true;
        // The clock starts after the TLS context is ready, so reading certificates and keys does
        // not use up the request's time.
        fetchStartMs_ = Utils::steadyNowMs();
        Log::debugRepeated("{%p} sync fetch to '%s'", static_cast<void *>(this), Utils::logSafe(host_).c_str());
        std::string failure;
        if (connect(failure) && writeRequest()) answer = readResponse() && resultCode_ == kNone;
        // Gives a code to failures that set none themselves, such as a host name that could not be
        // resolved, so a false answer always comes with a reason.
        if (!answer && resultCode_ == kNone) resultCode_ = kInternalFailure;
        freeSession();
        closeSocket();
        active_ = false;
        syncFetch_ = false;
    }
    freeTls();
    // Method, body and extra headers hold for one synchronous fetch. The address, the TLS settings
    // and the time-out stay for the next one.
    method_ = "GET";
    body_.clear();
    extraHeaders_.clear();
    // Runs on the calling thread after the connection is released, with status and body ready to
    // be read. A fetch that failed in setup does not call it; there the return value has to do.
    if (resultCode_ != kSetupFailure && completionHandler_) completionHandler_(this);
    return answer;
}

// True means that the thread was started; the outcome comes later through completionHandler_. When
// it returns false the handler is not called.
bool UrlRetriever::fetchAsync() {
    Log::debugRepeated("{%p} getting", static_cast<void *>(this));
    if (active_) return false;
    // A finished thread stays joinable until it is joined, and assigning a new thread over a
    // joinable one would end the process.
    if (fetchThread_.joinable()) fetchThread_.join();
    resultCode_ = kNone;
    httpStatus_ = 0;
    responseBody_.clear();
    resolveUrl();
    if (!prepareTls()) {
        resultCode_ = kSetupFailure;
        return false;
    }
    // Must be set before the thread starts: its loop tests isWithinTime first and would otherwise
    // end without trying to connect.
    active_ = true;
    fetchStartMs_ = Utils::steadyNowMs();
    std::string why;
    if (!startThread(fetchThread_, ThreadClass::normal, "urlRetriever", [this] { fetchThread(); }, &why)) {
        active_ = false;
        resultCode_ = kSetupFailure;
        freeSession();
        Log::error("{%p} cannot start the fetch (%s)", static_cast<void *>(this), why.c_str());
        return false;
    }
    return true;
}

// Repeats connecting until it works or the time is over. Once connected, the request is sent a
// single time whatever comes of it, so a POST that the server may have handled is not sent twice.
void UrlRetriever::fetchThread() {
    void *self = this;
    int64_t pause = 0;
    while (isWithinTime()) {
        if (pause > 0) {
            Log::debug("{%p} pause for %ld before connection", self, static_cast<long>(pause));
            int64_t left = pause;
            while (left > 0 && isWithinTime()) {
                // The smallest of the slice, the rest of the pause and the rest of the time: a
                // pause of 250 ms is slept as 100, 100 and 50.
                const int64_t step = std::min<int64_t>({kSleepStepMs, left, static_cast<int64_t>(remainingMs())});
                sleepMs(step);
                left -= step;
            }
            if (!isWithinTime()) break;
        }
        Log::debugRepeated("{%p} trying connection to '%s'", self, Utils::logSafe(host_).c_str());
        // Forgets the failure of the attempt before. readResponse reads only while the code is
        // kNone, so an old connect failure would leave a good connection unread.
        resultCode_ = kNone;
        std::string failure;
        if (!connect(failure)) {
            freeSession();
            closeSocket();
            pause = std::min(pause + kPauseStepMs, kMaxPauseMs);
            continue;
        }
        Log::debugRepeated("{%p} connected to '%s' for '%s'", self, Utils::logSafe(host_).c_str(),
                           Utils::logSafe(path_).c_str());
        if (writeRequest()) readResponse();
        break;
    }
    freeSession();
    closeSocket();
    active_ = false;
    Log::debugRepeated("completed");
    // Runs on the fetch thread itself, with active_ already cleared. The handler must not start
    // another fetch on this retriever, as that would try to join the thread it is running on.
    if (completionHandler_) completionHandler_(this);
}

void UrlRetriever::abort() {
    // Cleared before the socket is shut down, so that a fetch woken by the shutdown finds the flag
    // down and stops instead of trying again.
    active_ = false;
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        // Shuts down without closing. That wakes a thread waiting in poll, while the descriptor
        // number stays taken until that thread no longer uses it.
        if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
    }
    // A call from the completion handler runs on the fetch thread, which cannot wait for its own
    // end.
    if (fetchThread_.joinable() && fetchThread_.get_id() != std::this_thread::get_id()) fetchThread_.join();
    // A synchronous fetch on another thread still uses its socket: it closes
    // the socket itself once the shutdown has ended its wait.
    if (!syncFetch_) closeSocket();
}

// OpenSSL calls this without an object, so the retriever is found in two steps: from the store to
// the session, and from the session to the pointer connect put there. If either is missing the
// certificate is refused.
int UrlRetriever::cb_clientCertificateVerifier(int preverified, X509_STORE_CTX *store) {
    SSL *ssl = store != nullptr
                   ? static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()))
                   : nullptr;
    if (ssl == nullptr) {
        Log::error("cb_clientCertificateVerifier could not get ssl object");
        return 0;
    }
    auto *self = static_cast<UrlRetriever *>(SSL_get_ex_data(ssl, retrieverSlot()));
    if (self == nullptr) {
        Log::error("cb_clientCertificateVerifier could not get UrlRetriever object");
        return 0;
    }
    return self->verifyCertificate(preverified, store);
}

namespace {

// The refusal for a certificate whose dates do not hold now, or null.
const char *dateRefusal(int32_t validity) {
    switch (validity) {
        case Crypto::kCertificateValid:
            return nullptr;
        case Crypto::kCertificateNotYetValid:
            return "far-end's certificate is not yet valid - denying access";
        case Crypto::kCertificateExpired:
            return "far-end's certificate has expired - denying access";
        default:
            return "far-end's certificate dates could not be verified - denying access";
    }
}

}  // namespace

// The TLS library has checked the chain against caList and the host name;
// this turns its verdict into the refusal an operator can act on, and lets a
// self-signed certificate through only when the settings allow it.
int UrlRetriever::verifyCertificate(int preverified, X509_STORE_CTX *store) {
    X509 *certificate = X509_STORE_CTX_get_current_cert(store);
    if (certificate == nullptr) {
        Log::warning("far-end did not present a certificate - denying access");
        return 0;
    }
    // Called for the certificates of the chain in turn; depth 0 is the server's own, so the log
    // shows that one and not its issuers. The level is tested first because the description is
    // built as text.
    if (X509_STORE_CTX_get_error_depth(store) == 0 && preverified == 1) {
        ILogger *log = processLog();
        if (log != nullptr && log->isLoggable(kLogDebug)) {
            log->debug(kLogTag, "certificateVerifier - far-end certificate:\n%s",
                       Crypto::describeCertificate(certificate).c_str());
        }
    }
    if (preverified == 1) return 1;
    const int error = X509_STORE_CTX_get_error(store);
    const char *refusal = nullptr;
    switch (error) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
            refusal = dateRefusal(Crypto::kCertificateNotYetValid);
            break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            refusal = dateRefusal(Crypto::kCertificateExpired);
            break;
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            refusal = dateRefusal(-1);
            break;
        // When allowed, a self-signed certificate still has to be within its dates. Returning 1
        // passes over this one error; verification goes on and can call back with another.
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            if (tlsSettings_.allowSelfSignedCertificates) {
                refusal = dateRefusal(Crypto::checkCertificateTimeValidity(certificate));
                if (refusal == nullptr) return 1;
            } else {
                refusal = "far-end presented a self-signed certificate - denying access";
            }
            break;
        default:
            // Whatever has no wording of its own above, such as a host name that does not match or
            // an unknown issuer, is refused with the library's text.
            Log::error("X509_verify_cert returned %d, errorCode=%d, msg=%s - denying access", 0, error,
                       X509_verify_cert_error_string(error));
            return 0;
    }
    Log::error(refusal);
    return 0;
}
