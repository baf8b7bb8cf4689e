#pragma once

// One HTTP/1.1 request over TCP or TLS, run on the caller's thread
// (fetchSync, one connection attempt) or on a thread of its own named
// "urlRetriever" (fetchAsync, attempts repeated with a growing pause). One
// time-out bounds the whole fetch: connection, handshake, writing, reading.
//
// Set-up operations only store and are made while no fetch runs; one fetch
// at a time. abort and the destructor may run on any thread but the fetch
// thread's own completion handler. Results stay readable until the next
// fetch. Logs under the tag "UrlRetriever"; request and response texts are
// never logged.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/tls.h"
#include "shared/crypto_types.h"

typedef struct ssl_st SSL;
typedef struct x509_store_ctx_st X509_STORE_CTX;

class UrlRetriever {
public:
    enum ResultCode : int32_t {
        kNone = 0,
        kSetupFailure = 1,
        kConnectTimeout = 2,
        kConnectFailure = 3,
        kTlsHandshakeTimeout = 4,
        kTlsHandshakeFailure = 5,
        kWriteTimeout = 6,
        kWriteFailure = 7,
        kReadTimeout = 8,
        kReadFailure = 9,
        kParseFailure = 10,
        kInternalFailure = 11,
    };

    // A response head must end within this many bytes, and its body may not
    // be longer than kMaxBodyBytes.
    static constexpr size_t kMaxHeadBytes = 65536;
    static constexpr size_t kMaxBodyBytes = 4194304;
    static constexpr uint32_t kDefaultTimeoutMs = 5000;

    using CompletionHandler = std::function<void(UrlRetriever *)>;

    UrlRetriever();
    virtual ~UrlRetriever();
    UrlRetriever(const UrlRetriever &) = delete;
    UrlRetriever &operator=(const UrlRetriever &) = delete;

    void setHost(const std::string &host) { host_ = host; }
    void setPort(int32_t port) { port_ = port; }
    // A request path, or a whole URL that the fetch splits when no host and
    // port are set.
    void setPath(const std::string &path) { path_ = path; }
    void setUseTls(bool useTls) { useTls_ = useTls; }
    // Null or empty gives "GET".
    void setMethod(const char *method);
    void setBody(const std::string &body) { body_ = body; }
    // One header line without its line end; an empty one is ignored.
    void addHeader(const std::string &line);
    void clearHeaders() { extraHeaders_.clear(); }
    void setTimeoutMs(uint32_t timeoutMs) { timeoutMs_ = timeoutMs; }
    // A smaller body limit than kMaxBodyBytes, for a caller that would not
    // use a longer body anyway: its bytes are then never read.
    void setMaxBodyBytes(size_t bytes) { maxBodyBytes_ = std::min(bytes, kMaxBodyBytes); }
    // Certificate (PEM or a reference the crypto layer resolves) and key.
    void setClientCertificate(const std::string &certificate, const std::string &key);
    // Null restores the defaults (verify peers, no self-signed, system roots).
    void setTlsConfiguration(const ConfigurationObjects::Tls *tls);
    void setContext(void *context) { context_ = context; }
    void setCompletionHandler(CompletionHandler handler) { completionHandler_ = std::move(handler); }

    // True when the fetch thread was started.
    bool fetchAsync();
    // True when the request was written and a response read and parsed
    // (resultCode() 0) within the time-out. Afterwards the method is "GET"
    // again and the body and extra headers are empty.
    bool fetchSync();
    // Ends a fetch in progress and returns once its thread has ended.
    void abort();

    uint32_t httpStatus() const { return httpStatus_; }
    int32_t resultCode() const { return resultCode_; }
    static const char *resultName(int32_t code);
    const std::vector<uint8_t> &responseBody() const { return responseBody_; }
    void *context() const { return context_; }

    const std::string &host() const { return host_; }
    int32_t port() const { return port_; }
    const std::string &path() const { return path_; }
    bool useTls() const { return useTls_; }
    const std::string &method() const { return method_; }
    const std::string &body() const { return body_; }
    const std::vector<std::string> &extraHeaders() const { return extraHeaders_; }

private:
    void resolveUrl();
    // The context this request's TLS settings make: one held for the same
    // settings, or a new one, then held.
    bool prepareTls();
    // The certificate, key and CA texts of this request, references read
    // once: the held context's key and a new context are made from the same
    // bytes.
    struct TlsTexts;
    TlsTexts readTlsTexts() const;
    static std::string tlsContextKey(const TlsTexts &texts, bool verifyPeers);
    bool makeTlsContext(const TlsTexts &texts, bool &usesSystemRoots);
    bool connect(std::string &failure);
    bool handshake(std::string &failure);
    std::string requestText() const;
    bool writeRequest();
    bool readResponse();
    bool takeHead(const std::vector<uint8_t> &response, size_t previousSize, size_t &headLength,
                  size_t &expectedBody);
    void fetchThread();
    bool isWithinTime() const;
    uint32_t remainingMs() const;
    // Waits on the socket for at most the time left; true when it is ready.
    bool waitReady(bool forReading) const;
    void closeSocket();
    void freeSession();
    void freeTls();
    void finishFetch();
    int verifyCertificate(int preverified, X509_STORE_CTX *store);
    static int cb_clientCertificateVerifier(int preverified, X509_STORE_CTX *store);

    std::mutex socketMutex_;
    std::atomic<int> socket_{-1};
    std::string host_;
    int32_t port_ = 0;
    std::string path_;
    bool useTls_ = false;
    std::vector<uint8_t> responseBody_;
    uint32_t httpStatus_ = 0;
    uint32_t timeoutMs_ = kDefaultTimeoutMs;
    size_t maxBodyBytes_ = kMaxBodyBytes;
    int64_t fetchStartMs_ = 0;
    SSL *ssl_ = nullptr;
    std::atomic<bool> active_{false};
    std::atomic<bool> syncFetch_{false};
    // Shared with other requests made with the same settings: set up once,
    // never changed after.
    SSL_CTX *tlsContext_ = nullptr;
    std::string clientCertificatePem_;
    std::string clientKeyPem_;
    ConfigurationObjects::Tls tlsSettings_;
    Crypto::CertificateList caList_;
    std::thread fetchThread_;
    CompletionHandler completionHandler_;
    void *context_ = nullptr;
    std::string method_ = "GET";
    std::string body_;
    std::vector<std::string> extraHeaders_;
    int32_t resultCode_ = kNone;
};
