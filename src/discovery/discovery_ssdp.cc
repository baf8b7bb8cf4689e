// SSDP NOTIFY reader, platform service notices and device interrogation.

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "discovery/device_location.h"
#include "discovery/discovery_log.h"
#include "discovery/discovery_manager.h"
#include "foundation/utils_text.h"
#include "http/http_parser.h"
#include "http/url_retriever.h"

namespace {

// Both types are matched in exact case, and a service of another type is turned away before an
// interrogation starts.
constexpr char kVennorilServiceType[] = "_zvtvennorilcore._tcp";
constexpr char kTrelliswareServiceType[] = "_cheetahs._tcp";
// Size of the field array that sits on the stack while a notice is read; fields past the 64th are
// not looked at.
constexpr size_t kMaxNotifyFields = 64;
// One bit per request of an interrogation. A Vennoril device gets one request, so its full mask is
// 1; a Trellisware radio gets two, so its full mask is 2 | 4 = 6. The bit also decides which
// document a body is stored in.
constexpr uint64_t kVennorilBit = 1;
constexpr uint64_t kTrelliswareFirstBit = 2;
constexpr uint64_t kTrelliswareSecondBit = 4;

// Compares without regard to case. The length is tested first because the comparison runs over the
// field's own length: without the test a field named "LOC" would match "LOCATION".
bool nameIs(const Utils::HttpHeaderField &field, const char *name) {
    return field.name != nullptr && field.nameLength == strlen(name) && strncasecmp(field.name, name, field.nameLength) == 0;
}

// Leading decimal digits, saturating at `limit`; 0 when there are none.
uint64_t leadingNumber(const char *text, size_t length, uint64_t limit) {
    // Before each multiplication the value is below the limit, so with UINT32_MAX the product
    // stays well inside 64 bits. "12a" gives 12, while "4294967296" gives UINT32_MAX.
    uint64_t value = 0;
    for (size_t i = 0; i < length && isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value >= limit) return limit;
    }
    return value;
}

std::string lowerCased(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and bytes above 127 may be negative as char.
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

bool hasHttpScheme(const std::string &location) {
    return strncasecmp(location.c_str(), "http://", 7) == 0 || strncasecmp(location.c_str(), "https://", 8) == 0;
}

}  // namespace

// One interrogation: shared by its requests, which finish in any order on
// their own threads. Guarded by the manager's mutex.
struct DiscoveryManager::Interrogation {
    // Taken when the interrogation starts. It may be null, in which case the documents are
    // discarded at the end.
    IDiscoveryListener *listener = nullptr;
    // Lower-cased id and key in interrogations_, so ids that differ just in case count as one
    // service.
    std::string serviceId;
    bool trellisware = false;
    // Holds a Vennoril device's document or the radio's own configuration; the second document is
    // used for the radio's voice gateway alone.
    std::string firstDocument;
    std::string secondDocument;
    // Bits of the requests that have ended, whether well or badly. The interrogation is over when
    // this equals expectedMask, which is filled in before the first request starts.
    uint64_t completedMask = 0;
    uint64_t expectedMask = 0;
    // Set by a single bad request and not cleared again, so a radio that answers one of its two
    // requests still counts as failed.
    bool failed = false;
    // A newer notice for the service, or stop: the result is dropped.
    bool dropped = false;
};

// Takes one datagram through header parsing, the location check and the service table, and starts
// an interrogation for a new device or a raised configuration version. Datagrams that are not a
// usable notice are left without a log line; a refused location is logged.
void DiscoveryManager::processSsdpDatagram(const uint8_t *bytes, size_t length, const uint8_t *senderAddress,
                                           size_t senderAddressLength) {
    const char *text = reinterpret_cast<const char *>(bytes);
    if (text == nullptr || length < 9 || strncasecmp(text, "NOTIFY * ", 9) != 0) return;
    const char *lineEnd = nullptr;
    // The request line must end in CR LF within the datagram. Testing i + 1 keeps the look at the
    // second byte inside the buffer, which has no terminator to rely on.
    for (size_t i = 0; i + 1 < length; ++i) {
        if (text[i] == '\r' && text[i + 1] == '\n') {
            lineEnd = text + i;
            break;
        }
    }
    if (lineEnd == nullptr) return;
    const char *fieldsStart = lineEnd + 2;
    Utils::HttpHeaderField fields[kMaxNotifyFields];
    size_t fieldCount = kMaxNotifyFields;
    // Whatever was read before a fault is used; the result is not examined.
    Utils::parseHttpHeaders(fieldsStart, static_cast<size_t>(text + length - fieldsStart), fields, fieldCount, 0);

    std::string deviceId, location;
    uint64_t version = 0;
    int64_t maxAge = -1;
    // The second bound keeps the index inside the array whatever count the parser hands back. When
    // a field is repeated, the later one overwrites the earlier.
    for (size_t i = 0; i < fieldCount && i < kMaxNotifyFields; ++i) {
        const Utils::HttpHeaderField &field = fields[i];
        if (nameIs(field, "X-VENNORIL-ID")) {
            deviceId.assign(field.value, field.valueLength);
        } else if (nameIs(field, "X-VENNORIL-CV")) {
            // Saturation keeps the later casts to uint32_t exact. A value without leading digits
            // gives 0, which is treated below like a missing field.
            version = leadingNumber(field.value, field.valueLength, UINT32_MAX);
        } else if (nameIs(field, "LOCATION")) {
            location.assign(field.value, field.valueLength);
        } else if (nameIs(field, "CACHE-CONTROL")) {
            // The value is copied into a string because the key search takes terminated text.
            const std::string value(field.value, field.valueLength);
            char found[256] = {0};
            bool present = false;
            // One byte less than the buffer is offered, so the zeroed last byte remains as
            // terminator.
            const size_t copied = Utils::findKeyValueInText(value.c_str(), "max-age", found, sizeof(found) - 1, present);
            if (present && copied > 0) {
                maxAge = static_cast<int64_t>(leadingNumber(found, copied, kMaxAgeSecsLimit));
            }
        }
    }
    if (version == 0 || deviceId.empty() || location.empty()) return;
    // Whatever the location names is fetched: a device may only name itself.
    if (const char *refusal = deviceLocationRefusal(location, senderAddress, senderAddressLength)) {
        DiscoveryLog::warningRepeated("{%p} ssdp vennoril device %s from %s names location %s - ignored: %s",
                                      static_cast<void *>(this), Utils::logSafe(deviceId).c_str(),
                                      senderAddressText(senderAddress, senderAddressLength).c_str(),
                                      Utils::logSafe(location).c_str(), refusal);
        return;
    }
    // Covers a notice without max-age as well as "max-age=0": both get 900 seconds, so the entry
    // does not expire at once.
    if (maxAge < 1) maxAge = 900;
    const int64_t now = nowMs();

    // The table is the engine queue's; the lock only keeps readers of the
    // counts safe.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto known = services_.find(deviceId);
    if (known != services_.end()) {
        // An equal or older version just extends the lifetime and leaves the stored location as it
        // was. With version 7 stored, a notice with 7 or 5 moves the expiry, while 8 drops the
        // device's assets and falls through to a fresh entry and interrogation.
        if (known->second.configurationVersion >= version) {
            known->second.expiresAtMs = now + maxAge * 1000;
            return;
        }
        removeAssetsOfService(deviceId);
        // The room check is for unknown devices; replacing a known one frees its place first, so
        // the count does not grow.
        services_.erase(known);
    } else if (!roomFor(services_.size(), kMaxServices, "service", lastServicesFullMs_, now)) {
        return;
    }
    DiscoveryLog::debugRepeated("{%p} ssdp vennoril device %s, cv=%ld, location=%s, validAgeSecs=%ld",
                                static_cast<void *>(this), Utils::logSafe(deviceId).c_str(), static_cast<long>(version),
                                Utils::logSafe(location).c_str(), static_cast<long>(maxAge));
    ServiceEntry entry;
    // The notice's bytes need not be UTF-8; a record holding such text
    // would be written as "{}" and read back with no type.
    entry.service.id = Utils::validUtf8(deviceId);
    entry.service.type = kVennorilServiceType;
    entry.service.name = "SSDP Device";
    entry.service.uri = Utils::validUtf8(location);
    entry.service.configurationVersion = static_cast<uint32_t>(version);
    entry.configurationVersion = static_cast<uint32_t>(version);
    entry.expiresAtMs = now + maxAge * 1000;
    const std::string json = entry.service.serialize(-1);
    // The key is the id as received, not the UTF-8 form kept in the record, so the lookup above
    // finds the same device again from its next notice.
    services_[deviceId] = entry;
    if (started_) {
        DiscoveryLog::debugRepeated("{%p} platformServiceDiscovered %s, %s", static_cast<void *>(this),
                                    Utils::logSafe(deviceId).c_str(), Utils::logSafe(json).c_str());
        // Runs with the mutex held, and interrogate() takes it again; this works because the mutex
        // is recursive.
        platformServiceRediscovered(deviceId, json);
    }
}

void DiscoveryManager::platformServiceDiscovered(const std::string &serviceId, const std::string &serviceJson) {
    if (!started_) return;
    DiscoveryLog::debug("{%p} platformServiceDiscovered %s, %s", static_cast<void *>(this),
                        Utils::logSafe(serviceId).c_str(), Utils::logSafe(serviceJson).c_str());
    platformServiceRediscovered(serviceId, serviceJson);
}

// Common path for SSDP notices and the host platform's own browse. The service is rebuilt from the
// JSON, and its id there is the one interrogated; the serviceId argument serves the log line.
void DiscoveryManager::platformServiceRediscovered(const std::string &serviceId, const std::string &serviceJson) {
    void *self = this;
    if (!started_) return;
    // Also reached once per accepted SSDP notice.
    DiscoveryLog::debugRepeated("{%p} platformServiceRediscovered %s, %s", self, Utils::logSafe(serviceId).c_str(),
                                Utils::logSafe(serviceJson).c_str());
    ConfigurationObjects::PlatformDiscoveredService service;
    if (!service.deserialize(serviceJson.c_str())) {
        DiscoveryLog::errorRepeated("{%p} platformServiceRediscovered failed to parse notification information", self);
        return;
    }
    if (service.type != kVennorilServiceType && service.type != kTrelliswareServiceType) {
        DiscoveryLog::warningRepeated("{%p} platformServiceRediscovered does not support '%s'", self,
                                      Utils::logSafe(service.type).c_str());
        return;
    }
    interrogate(service);
}

void DiscoveryManager::platformServiceUndiscovered(const std::string &serviceId) {
    if (!started_) return;
    DiscoveryLog::error("{%p} TODO platformServiceUndiscovered %s", static_cast<void *>(this),
                        Utils::logSafe(serviceId).c_str());
    removeAssetsOfService(serviceId);
}

// Builds the list of requests for the service type, then starts them under one shared context. The
// work ends in onInterrogationComplete(), once per request, including a request that could not be
// started.
void DiscoveryManager::interrogate(const ConfigurationObjects::PlatformDiscoveredService &service) {
    struct Request {
        uint64_t bit;
        int32_t port;
        std::string path;
        bool tls;
        const ConfigurationObjects::SecurityCertificate *identity;
        const ConfigurationObjects::Tls *tlsSettings;
    };
    std::vector<Request> requests;
    const bool trellisware = service.type == kTrelliswareServiceType;
    if (trellisware) {
        const int32_t port = 443;
        const auto *identity = &configuration_.trellisware.security;
        requests.push_back({kTrelliswareFirstBit, port, "/raw/tww/configuration", true, identity, nullptr});
        requests.push_back({kTrelliswareSecondBit, port, "/raw/voice_gateway/configuration", true, identity, nullptr});
    } else {
        if (!service.uri.empty() && service.uri[0] != '/' && !hasHttpScheme(service.uri)) {
            DiscoveryLog::warningRepeated("{%p} service %s names a location that is not http or https - ignored",
                                          static_cast<void *>(this), Utils::logSafe(service.id).c_str());
            return;
        }
        // TLS follows the scheme alone: a bare path or an empty uri is fetched without it, whereas
        // the Trellisware requests above use it in every case.
        const bool tls = strncasecmp(service.uri.c_str(), "https://", 8) == 0;
        requests.push_back({kVennorilBit, service.address.port, service.uri, tls, &configuration_.vennoril.security,
                            &configuration_.vennoril.tls});
    }

    auto context = std::make_shared<Interrogation>();
    context->listener = listener_;
    context->serviceId = lowerCased(service.id);
    context->trellisware = trellisware;
    // The full mask must be known before a request starts. Otherwise the first of two completions
    // could be taken for the last.
    for (const Request &request : requests) context->expectedMask |= request.bit;

    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The whole set is checked at once, so a radio is not asked for one document without the
    // other. Returning here also leaves an older interrogation of the same service running and
    // entitled to deliver.
    if (inFlightRetrievers_.size() + requests.size() > kMaxRequestsInFlight) {
        DiscoveryLog::warningRepeated("{%p} %zu interrogation requests in flight - not interrogating %s",
                                      static_cast<void *>(this), inFlightRetrievers_.size(),
                                      Utils::logSafe(service.id).c_str());
        return;
    }
    auto previous = interrogations_.find(context->serviceId);
    // The older requests are not aborted; they run to their end and finishInterrogation() then
    // discards their result.
    if (previous != interrogations_.end()) previous->second->dropped = true;
    interrogations_[context->serviceId] = context;

    for (const Request &request : requests) {
        auto *retriever = new UrlRetriever();
        inFlightRetrievers_.insert(retriever);
        peakInFlight_ = std::max(peakInFlight_, inFlightRetrievers_.size());
        retriever->setHost(service.address.address);
        retriever->setPort(request.port);
        retriever->setPath(request.path);
        retriever->setUseTls(request.tls);
        // A longer document is not used: its body is not even read.
        retriever->setMaxBodyBytes(kMaxDocumentBytes);
        if (request.tls) {
            retriever->setClientCertificate(request.identity->certificate, request.identity->key);
            retriever->setTlsConfiguration(request.tlsSettings);
        }
        retriever->setContext(context.get());
        const uint64_t bit = request.bit;
        // Set before fetchAsync(), since the completion may come at once from another thread. The
        // captured shared_ptr keeps the context alive until then, which the raw pointer given to
        // setContext() does not.
        retriever->setCompletionHandler(
            [this, bit, context](UrlRetriever *done) { onInterrogationComplete(done, bit, context); });
        if (!retriever->fetchAsync()) {
            // It never reaches its completion: it fails here.
            DiscoveryLog::errorRepeated("{%p} could not start the interrogation request for %s",
                                        static_cast<void *>(this), Utils::logSafe(service.id).c_str());
            // Called with the mutex already held. For a radio whose first request fails to start,
            // the mask becomes 2 of 6, the second request is still made, and the interrogation is
            // reported as failed after that one ends.
            onInterrogationComplete(retriever, bit, context);
        }
    }
}

// Books one ended request: stores its body or marks the failure, retires the retriever, and
// finishes the interrogation when the last bit arrives. Bits may come in either order, for example
// 4 first and then 4 | 2 = 6.
void DiscoveryManager::onInterrogationComplete(UrlRetriever *retriever, uint64_t bit,
                                               const std::shared_ptr<Interrogation> &context) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    context->completedMask |= bit;
    const std::vector<uint8_t> &body = retriever->responseBody();
    // Another status, even a successful one such as 204, counts as failure, as does an empty body
    // or one above the size limit.
    if (retriever->httpStatus() == 200 && !body.empty() && body.size() <= kMaxDocumentBytes) {
        std::string &document = bit == kTrelliswareSecondBit ? context->secondDocument : context->firstDocument;
        document.assign(body.begin(), body.end());
    } else {
        context->failed = true;
    }
    inFlightRetrievers_.erase(retriever);
    // The retriever is parked, not deleted, because this may be running on its own thread inside
    // its completion handler. deleteFinishedRetrievers() frees it later.
    finishedRetrievers_.push_back(retriever);
    if (context->completedMask == context->expectedMask) finishInterrogation(context);
}

// Expects the mutex to be held and each request of the context to have ended.
void DiscoveryManager::finishInterrogation(const std::shared_ptr<Interrogation> &context) {
    auto current = interrogations_.find(context->serviceId);
    // The context is compared because a newer interrogation may have taken over the key; erasing
    // by id alone would remove that one from the table.
    if (current != interrogations_.end() && current->second == context) interrogations_.erase(current);
    if (context->dropped || endingInterrogations_) return;
    // One line per fetch that a notice started; each kind keeps its own count.
    if (context->failed) {
        if (context->trellisware) {
            DiscoveryLog::errorRepeated("trellisware interrogation failed");
        } else {
            DiscoveryLog::errorRepeated("vennoril interrogation failed");
        }
        return;
    }
    if (context->trellisware) {
        DiscoveryLog::debugRepeated("trellisware interrogation succeeded");
    } else {
        DiscoveryLog::debugRepeated("vennoril interrogation succeeded");
    }
    if (context->listener == nullptr) return;
    if (context->trellisware) {
        // The pointers refer to strings of the context, which may be gone soon after the call, so
        // the listener has to copy the text before it returns.
        context->listener->onForwardTrelliswareQueryToActiveDiscoveryManager(context->firstDocument.c_str(),
                                                                           context->secondDocument.c_str());
    } else {
        context->listener->onForwardVennorilQueryToActiveDiscoveryManager(context->firstDocument.c_str());
    }
}

// Ends the requests in flight without delivering their results, in three steps: mark under the
// lock, abort without it, then delete. It must not be called with the mutex held, or the aborts
// would wait for completions that wait for the mutex.
void DiscoveryManager::endInterrogations() {
    std::vector<UrlRetriever *> running;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Both marks are set before the first abort, because aborting can run completions that
        // would otherwise report a failure or call the listener.
        endingInterrogations_ = true;
        for (auto &entry : interrogations_) entry.second->dropped = true;
        running.assign(inFlightRetrievers_.begin(), inFlightRetrievers_.end());
    }
    // Without the lock: each abort joins a thread whose completion takes it.
    for (UrlRetriever *retriever : running) retriever->abort();
    // Completions set off by the aborts have moved their retrievers to the finished list. Those
    // still in the set had no completion and are deleted below.
    deleteFinishedRetrievers();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (UrlRetriever *retriever : inFlightRetrievers_) delete retriever;
    inFlightRetrievers_.clear();
    interrogations_.clear();
    endingInterrogations_ = false;
}

void DiscoveryManager::deleteFinishedRetrievers() {
    std::vector<UrlRetriever *> finished;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Swapping takes the list over under the lock, so a retriever is deleted by one caller and
        // no destructor runs while the mutex is held.
        finished.swap(finishedRetrievers_);
    }
    for (UrlRetriever *retriever : finished) delete retriever;
}
