// The relay link's cluster: the server trackers built from the configured
// entries, the same-cluster test, the current-server accessors and the small
// pacing helpers of the reader.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

#include "config/zuvanpoint_cluster_compare.h"
#include "foundation/utils_http.h"
#include "foundation/utils_text.h"
#include "relay/leaf.h"
#include "relay/leaf_log.h"
#include "shared/crypto_keys.h"
#include "shared/crypto_random.h"

// Turns a cluster configuration into the trackers a relay link connects through, and answers which
// of them is current. setCluster() detaches current_, rebuilds trackers_ and then points current_
// at the first one; makeTrackerCurrent() moves it later. Inherited authorities must be handed over
// before setCluster(), which reads them while it builds an entry without CA texts of its own.
// currentMutex_ guards current_ and not the trackers_ list, and the accessors return copies made
// under it. The remaining helpers compute pauses and probe intervals, and turn queued OpenSSL
// errors into text.
void Leaf::ZpEndpoint::clear() {
    host.clear();
    port = 0;
    path.clear();
    additionalProtocols.clear();
    protocol = 0;
    inUse = false;
}

// The numbers are those setCluster() accepts, 0 to 2. The result is a string literal, so callers
// may keep the pointer.
const char *Leaf::protocolName(int32_t protocol) {
    switch (protocol) {
        case 0:
            return "tcp";
        case 1:
            return "wss";
        case 2:
            return "quic";
        default:
            return "(unknown)";
    }
}

const char *Leaf::ZpTracker::protocolName() const { return Leaf::protocolName(selected().protocol); }

// Returned by value: a caller that needs a C string for longer than one statement must keep the
// string itself.
std::string Leaf::ZpTracker::logHost() const { return Utils::logSafe(host()); }

namespace {

// An entry's setting below 1 takes the cluster's; below 1 too, the fixed value.
void completeSetting(int32_t &value, int32_t clusterValue, const char *name, int32_t fixed) {
    // With value 0 and a cluster value of 5000 the result is 5000 after one warning; with 0 and -1
    // it is the fixed value after two.
    if (value >= 1) return;
    LeafLog::warning("invalid %s of %d, using cluster default of %d", name, value, clusterValue);
    value = clusterValue;
    if (value >= 1) return;
    LeafLog::warning("invalid %s cluster default is invalid - using hardcoded value of %d", name, fixed);
    value = fixed;
}

}  // namespace

// Splits the texts in two: those that decode now go to decoded, while resolved references and
// texts that yield no certificate stay in readAtUse for each setCluster() to load.
InheritedAuthorities::InheritedAuthorities(const std::vector<std::string> &texts) {
    for (const std::string &text : texts) {
        Crypto::CertificateListPtr loaded;
        if (!Crypto::isResolvedReference(text)) loaded = Crypto::loadCertificatesFromPem(text.c_str());
        if (loaded == nullptr || loaded->empty()) {
            readAtUse.push_back(text);
            continue;
        }
        // The pointers change owner: they are copied over and the source list is emptied, so its
        // deleter finds nothing to release.
        decoded.insert(decoded.end(), loaded->begin(), loaded->end());
        loaded->clear();
    }
}

// Drops the references of this list only; trackers that took their own with X509_up_ref keep their
// certificates.
InheritedAuthorities::~InheritedAuthorities() { Crypto::clearCertificateList(decoded); }

// Trackers already built are not touched; the new authorities count from the next setCluster().
void Leaf::setInheritedAuthorities(std::shared_ptr<const InheritedAuthorities> authorities) {
    inheritedAuthorities_ = std::move(authorities);
}

bool Leaf::setCluster(const ConfigurationObjects::ZuvanpointCluster &cluster) {
    // The entries' own CA texts are decoded here, on the queue that sets
    // the cluster (engineMainQ): a document may give a store of them, and
    // its watchdog is told how long they may take.
    uint64_t ownCaBytes = 0;
    for (const auto &entry : cluster.zuvanpoints) {
        // Entries without peer verification load no CA texts, so their bytes earn no extra time.
        if (!entry.verifyPeer) continue;
        for (const std::string &text : entry.caCertificates) ownCaBytes += text.size();
    }
    if (TaskExecutor *queue = TaskExecutor::currentExecutor()) {
        queue->allowRunningTaskMs(static_cast<int64_t>(ownCaBytes / kCaTextBytesPerAllowedMs));
    }
    // An empty cluster is refused before anything changes: the earlier trackers, cluster_ and
    // current_ stay in place.
    if (cluster.zuvanpoints.empty()) {
        LeafLog::error("no zuvanpoints in cluster - connectivity will not be possible");
        return false;
    }
    {
        // current_ points into trackers_, so it must be null before the list is cleared, or an
        // accessor on another thread would read a destroyed tracker. The lock ends here, so
        // accessors do not wait while certificates load.
        std::lock_guard<std::mutex> lock(currentMutex_);
        current_ = nullptr;
    }
    trackers_.clear();
    // Stored before the entries are checked, so hasSameCluster() compares with this cluster even
    // when an entry below is refused.
    cluster_ = cluster;
    bool ok = true;
    for (const auto &entry : cluster.zuvanpoints) {
        auto tracker = std::make_unique<ZpTracker>();
        tracker->entry = entry;
        // A refused entry ends the loop but keeps the ones before it: if the second of three is
        // invalid, trackers_ holds the first, current_ points at it and the result is false.
        if (entry.protocol < 0 || entry.protocol > 2) {
            LeafLog::error("invalid protocol '%d'", static_cast<int>(entry.protocol));
            ok = false;
            break;
        }
        ZpEndpoint &endpoint = tracker->configured;
        endpoint.protocol = entry.protocol;
        endpoint.additionalProtocols = entry.additionalProtocols;
        std::string scheme;
        uint32_t port = 0;
        Utils::splitUrl(entry.host.address, scheme, endpoint.host, port, endpoint.path);
        endpoint.port = static_cast<int32_t>(port);
        if (!scheme.empty()) {
            std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (scheme == "https") scheme = "wss";
            // Only protocols 1 and 2 bind the scheme. An entry of protocol 0 takes what the URL
            // says, so "quic" makes it 2, while protocol 1 accepts "https" or "wss" and refuses
            // "tcp".
            if ((entry.protocol == 1 && scheme != "wss") || (entry.protocol == 2 && scheme != "quic")) {
                LeafLog::error("conflicting protocol '%s' in URL '%s'", Utils::logSafe(scheme).c_str(),
                               Utils::logSafe(entry.host.address).c_str());
                ok = false;
                break;
            }
            if (scheme == "tcp") {
                endpoint.protocol = 0;
            } else if (scheme == "wss") {
                endpoint.protocol = 1;
            } else if (scheme == "quic") {
                endpoint.protocol = 2;
            } else {
                LeafLog::error("invalid protocol '%s' in URL '%s'", Utils::logSafe(scheme).c_str(),
                               Utils::logSafe(entry.host.address).c_str());
                ok = false;
                break;
            }
        }
        // The port comes from the URL, then the entry, then the protocol's default. This has to
        // follow the scheme check: an entry of protocol 0 with an "https" URL and no port gets
        // 8443, not 7443.
        if (endpoint.port < 1) endpoint.port = entry.host.port;
        if (endpoint.port < 1) endpoint.port = endpoint.protocol == 1 ? 8443 : 7443;
        if (endpoint.path.empty()) endpoint.path = entry.path;
        if (endpoint.path.empty()) endpoint.path = "/";

        // Only the tracker's copy is completed. cluster_ keeps the values as given, so
        // hasSameCluster() compares configuration with configuration.
        ConfigurationObjects::Zuvanpoint &completed = tracker->entry;
        completeSetting(completed.transactionTimeoutMs, cluster.transactionTimeoutMs, "transactionTimeoutMs", 10000);
        completeSetting(completed.connectionTimeoutSecs, cluster.connectionTimeoutSecs, "connectionTimeoutSecs", 10);

        // Missing certificate data is logged but does not refuse the entry; its CA texts are then
        // not loaded.
        if (entry.certificate.empty() || entry.certificateKey.empty()) {
            LeafLog::error("invalid or null zuvanpoint leaf certificate data - connectivity may not be possible");
        } else if (entry.verifyPeer) {
            if (entry.allowSelfSignedCertificate) {
                LeafLog::warning("allowing self-signed server certificates is a major security threat!");
            }
            auto authorities = std::unique_ptr<Crypto::CertificateList, Crypto::CertificateListDeleter>(
                new Crypto::CertificateList());
            // A reference that cannot be read for the moment (no descriptor
            // free) is no judgement of it: it is read again for each
            // connection.
            auto load = [&authorities, &tracker](const std::string &text) {
                Crypto::ReferenceRead read;
                Crypto::CertificateListPtr loaded = Crypto::loadCertificatesFromPem(text.c_str(), read);
                if (read.failed) {
                    LeafLog::error("cannot read ca certificate(s) '%s' (%s): read again for each connection",
                                   Utils::logSafe(text).c_str(), read.cause.c_str());
                    tracker->unreadCaCertificates.push_back(text);
                    return;
                }
                if (loaded == nullptr || loaded->empty()) {
                    LeafLog::error("failed to load ca certificate(s) '%s'", Utils::logSafe(text).c_str());
                    return;
                }
                authorities->insert(authorities->end(), loaded->begin(), loaded->end());
                loaded->clear();
            };
            // An entry's own CA texts replace the inherited ones; the two are not merged.
            if (!entry.caCertificates.empty() || inheritedAuthorities_ == nullptr) {
                for (const std::string &text : entry.caCertificates) load(text);
            } else {
                // The policy's, decoded once for every link: each a further
                // reference, however many there are.
                const InheritedAuthorities &inherited = *inheritedAuthorities_;
                authorities->reserve(inherited.decoded.size());
                for (X509 *certificate : inherited.decoded) {
                    // The tracker's list releases each certificate itself, so it needs a reference
                    // of its own; without one the shared certificate would be freed too early.
                    if (X509_up_ref(certificate) == 1) authorities->push_back(certificate);
                }
                for (const std::string &text : inherited.readAtUse) load(text);
            }
            // Texts still to be read count as authorities here, since a later connection may load
            // them.
            if (!authorities->empty() || !tracker->unreadCaCertificates.empty()) {
                LeafLog::debug("leaf certificate:\n%s", Crypto::describeCertificatePem(entry.certificate.c_str()).c_str());
            } else if (entry.allowSelfSignedCertificate) {
                LeafLog::error("no CA certificates provided - verification will fail on non self-signed certificates");
            } else {
                LeafLog::error("no CA certificates provided - verification will always fail");
            }
            tracker->caCertificates = std::move(authorities);
        }
        if (!entry.verifyPeer) LeafLog::warning("peer verification has been disabled - this is a major security threat!");
        trackers_.push_back(std::move(tracker));
    }
    // Published only once the trackers are complete. Each tracker is held by a unique_ptr, so its
    // address did not move while the list grew.
    std::lock_guard<std::mutex> lock(currentMutex_);
    current_ = trackers_.empty() ? nullptr : trackers_.front().get();
    return ok;
}

bool Leaf::hasSameCluster(const ConfigurationObjects::ZuvanpointCluster &cluster) const {
    return ConfigurationObjects::sameZuvanpointCluster(cluster_, cluster);
}

void Leaf::makeTrackerCurrent(size_t index) {
    // An index past the end leaves the current server as it was.
    if (index >= trackers_.size()) return;
    std::lock_guard<std::mutex> lock(currentMutex_);
    current_ = trackers_[index].get();
}

std::string Leaf::currentZuvanpointHost() const {
    std::lock_guard<std::mutex> lock(currentMutex_);
    // The copy is made under the lock, so it stays valid when current_ changes right after.
    return current_ != nullptr ? current_->host() : std::string();
}

int32_t Leaf::currentZuvanpointPort() const {
    std::lock_guard<std::mutex> lock(currentMutex_);
    return current_ != nullptr ? current_->port() : 0;
}

std::string Leaf::currentZuvanpointPath() const {
    std::lock_guard<std::mutex> lock(currentMutex_);
    return current_ != nullptr ? current_->path() : std::string();
}

std::string Leaf::currentZuvanpointAddress() const {
    std::lock_guard<std::mutex> lock(currentMutex_);
    if (current_ == nullptr) return std::string();
    // Uses the entry's address and port as configured, so the defaults setCluster() put into the
    // endpoint do not show here.
    return current_->entry.host.address + ":" + std::to_string(current_->entry.host.port);
}

void Leaf::addPauseJitter(int32_t &pauseMs) {
    // Adds 0 to 1499 ms and clamps to 400 to 30000: 100 + 50 gives 400, 29000 + 1400 gives 30000.
    // The sum is 64-bit so that a large pause cannot overflow.
    int64_t pause = static_cast<int64_t>(pauseMs) + static_cast<int64_t>(Crypto::random32() % 1500);
    pauseMs = static_cast<int32_t>(std::min<int64_t>(30000, std::max<int64_t>(400, pause)));
}

void Leaf::addPauseJitterIf(bool a, bool b, int32_t &pauseMs) {
    if (a && b) addPauseJitter(pauseMs);
}

// Gives 15000 to 44999 ms.
int32_t Leaf::securityPauseMs() { return static_cast<int32_t>(Crypto::random32() % 30000 + 15000); }

// Half the rollover time, but at least 5000: 9999 gives 5000 and 20000 gives 10000.
uint64_t Leaf::failbackIntervalMs(uint64_t rolloverMs) { return rolloverMs < 10000 ? 5000 : rolloverMs / 2; }

uint64_t Leaf::failbackIntervalCapMs(uint64_t rolloverMs) {
    // Sixty rollovers, held between one minute and one hour: 500 gives 60000, 300000 gives
    // 3600000.
    return std::min<uint64_t>(3600000, std::max<uint64_t>(60000, rolloverMs * 60));
}

std::string Leaf::sslErrorText(const SSL *session) {
    std::string text;
    unsigned long code;
    // ERR_get_error() removes what it returns, so this empties the calling thread's queue and a
    // second call no longer finds these errors.
    while ((code = ERR_get_error()) != 0) {
        char line[256];
        ERR_error_string_n(code, line, sizeof(line));
        if (!text.empty()) text += " | ";
        text += line;
    }
    if (session != nullptr) {
        const long verified = SSL_get_verify_result(session);
        if (verified != X509_V_OK) {
            if (!text.empty()) text += " | ";
            text += std::string("certificate refused: ") + X509_verify_cert_error_string(verified);
        }
    }
    return text;
}
