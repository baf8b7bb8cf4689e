// The machine's messages: building them from the resource table, wrapping,
// sending, and the start-up check that one state message fits a datagram.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

#include "foundation/tagged_log.h"
#include "foundation/utils_time.h"
#include "net/impairment_table.h"
#include "nsm/nsm_multicast_udp.h"
#include "nsm/packet_dump.h"
#include "nsm/state_machine.h"

namespace nsm {

namespace {

inline constexpr char kNsmTag[] = "nsm";
using NsmLog = TaggedLog<kNsmTag>;

// Both states count as holding a resource. They are what state messages carry when idle records
// are not announced, and what a departure covers when it is given no id list.
bool isClaim(State state) { return state == State::GOING_ACTIVE || state == State::ACTIVE; }

}  // namespace

// Takes resourceMutex_ and hands over to the Locked variant. Code that already holds the mutex
// must call that variant directly, because a std::mutex cannot be taken twice by one thread.
std::string StateMachine::buildStateMessage() {
    std::lock_guard<std::mutex> lock(resourceMutex_);
    return buildStateMessageLocked();
}

std::string StateMachine::buildDepartureMessage(const std::vector<std::string> *ids) {
    std::lock_guard<std::mutex> lock(resourceMutex_);
    return buildDepartureMessageLocked(ids);
}

std::string StateMachine::buildStateMessageLocked() {
    std::string out;
    // IDLE records go out only when CoT wrapping and announceWhenIdle are both on. With either
    // off, only GOING_ACTIVE and ACTIVE records do.
    bool announceIdle = node_.cot.useCot && node_.cot.announceWhenIdle;
    // Created at the first record worth sending, so a table without one yields an empty string,
    // which sendState takes as nothing to announce.
    std::optional<WireMessageWriter> writer;
    size_t count = 0;
    bool truncated = false;
    for (const auto &item : table_) {
        const ResourceRecord &record = item.second;
        bool eligible = announceIdle ? record.state != State::NONE : isClaim(record.state);
        if (!eligible) continue;
        // The length travels in one byte: an id of 256 bytes would be written as length 0 and
        // every byte after it misread. Only this record is left out.
        if (record.id.size() > kWireMaxIdBytes) {
            NsmLog::warning("binary TX: resource id too long, skipping");
            continue;
        }
        // Tested after the two skips above, so the warning needs a 256th record that could really
        // be sent. Exactly 255 sendable records pass without it.
        if (count == kWireMaxEntries) {
            truncated = true;
            break;
        }
        if (!writer) {
            if (config_.id.size() > kWireMaxIdBytes) {
                NsmLog::warning("binary TX: node id too long");
                return std::string();
            }
            writer.emplace(out, kWireTypeState, config_.id, std::min(table_.size(), kWireMaxEntries));
        }
        writer->addStateEntry(record.id, static_cast<uint8_t>(record.state), record.token);
        count += 1;
    }
    if (!writer) return std::string();
    if (truncated) NsmLog::warning("binary TX: more than 255 resources, truncating");
    // Skipped records make the count known only now. A table of five with two idle records not
    // announced ends with 3 here.
    writer->setCount(count);
    return out;
}

std::string StateMachine::buildDepartureMessageLocked(const std::vector<std::string> *ids) {
    // Points at the keys inside table_ instead of copying them, so resourceMutex_ must stay held
    // until the message is built. A null or empty list means every claimed resource; a given list
    // is filtered by presence in the table, whatever the state, and a repeated id is written
    // twice.
    std::vector<const std::string *> taken;
    if (ids != nullptr && !ids->empty()) {
        for (const std::string &id : *ids) {
            auto found = table_.find(id);
            if (found != table_.end()) taken.push_back(&found->first);
        }
    } else {
        for (const auto &item : table_) {
            if (isClaim(item.second.state)) taken.push_back(&item.first);
        }
    }
    std::vector<const std::string *> kept;
    for (const std::string *id : taken) {
        if (id->size() > kWireMaxIdBytes) {
            NsmLog::warning("binary departure: resource id too long, skipping");
            continue;
        }
        kept.push_back(id);
    }
    if (kept.empty()) return std::string();
    // Over-long ids are already gone, so they use up none of the 255 places.
    if (kept.size() > kWireMaxEntries) {
        NsmLog::warning("binary departure: more than 255 resources, truncating");
        kept.resize(kWireMaxEntries);
    }
    if (config_.id.size() > kWireMaxIdBytes) {
        NsmLog::warning("binary departure: node id too long");
        return std::string();
    }
    std::string out;
    WireMessageWriter writer(out, kWireTypeDeparture, config_.id, kept.size());
    for (const std::string *id : kept) writer.addDepartureEntry(*id);
    writer.setCount(kept.size());
    return out;
}

// Works from its arguments alone and needs no lock. Where the table builders skip or truncate,
// this one fails as a whole with an empty string, so a size measured on its result covers exactly
// the ids passed in.
std::string StateMachine::buildMtuProbeMessage(const std::string &nodeId, const std::vector<std::string> &ids,
                                               uint8_t state, uint32_t token) {
    if (nodeId.size() > kWireMaxIdBytes || ids.size() > kWireMaxEntries) return std::string();
    for (const std::string &id : ids) {
        if (id.size() > kWireMaxIdBytes) return std::string();
    }
    std::string out;
    WireMessageWriter writer(out, kWireTypeState, nodeId, ids.size());
    for (const std::string &id : ids) writer.addStateEntry(id, state, token);
    writer.setCount(ids.size());
    return out;
}

// The first ACTIVE record settles the answer, while GOING_ACTIVE is only remembered, since a later
// ACTIVE outranks it. An enabled election gate with no participation gives "Down" before the table
// is read.
std::string StateMachine::healthStatusTextImpl(bool resourceLockHeld) {
    if (node_.electionGate.enabled && !participating_.load()) return "Down";
    // Left unlocked when the caller says it holds resourceMutex_. Passing false while holding it
    // would lock the mutex twice in one thread.
    std::unique_lock<std::mutex> lock(resourceMutex_, std::defer_lock);
    if (!resourceLockHeld) lock.lock();
    bool going = false;
    for (const auto &item : table_) {
        if (item.second.state == State::ACTIVE) return "Operational";
        if (item.second.state == State::GOING_ACTIVE) going = true;
    }
    return going ? "Partial" : "Down";
}

bool StateMachine::getLocation(LocationFix &out) {
    std::lock_guard<std::mutex> lock(locationMutex_);
    const ConfigurationObjects::NsmNodeCotSettings &cot = node_.cot;
    // A stored fix takes precedence, and the settings fill only its blank ce, hae and le, never
    // its coordinates. Without a fix, the configured position counts only when polling is off. The
    // coordinates are checked last, so out may be filled even when the result is false.
    if (hasFix_) {
        out = fix_;
        if (out.ce.empty()) out.ce = cot.ce;
        if (out.hae.empty()) out.hae = cot.hae;
        if (out.le.empty()) out.le = cot.le;
    } else if (!cot.locationPoll.enabled) {
        out = {cot.lat, cot.lon, cot.ce, cot.hae, cot.le};
    } else {
        return false;
    }
    return isValidLatLon(out.lat, out.lon);
}

std::string StateMachine::wrapInCotEventImpl(const std::string &message, bool resourceLockHeld) {
    // Without CoT the binary message itself is the datagram. An empty message stays empty in
    // either mode, so callers can test the result alone.
    if (!node_.cot.useCot) return message;
    if (message.empty()) return std::string();
    CotEventFields fields;
    fields.uid = node_.cot.uid.empty() ? config_.id : node_.cot.uid;
    fields.type = node_.cot.type;
    fields.how = node_.cot.how;
    fields.callsign = node_.cot.callsign;
    fields.detailJson = node_.cot.detailJson;
    fields.healthWord = healthStatusTextImpl(resourceLockHeld);
    fields.hasLocation = getLocation(fields.location);
    fields.nowUtcMs = Utils::utcNowMs();
    // Factors below 1 count as 1, so an unset one cannot bring the stale time to zero. With a
    // multiplier of 3, an interval of 2 and a factor of 0, the event goes stale after 3 * 2 * 1 =
    // 6 seconds.
    fields.staleSecs = static_cast<int64_t>(std::max(config_.internalMultiplier, 1)) * announceIntervalSecs_.load() *
                       std::max(config_.transitionSecsFactor, 1);
    return buildCotEvent(fields, message);
}

std::string StateMachine::impairmentKey() const {
    if (!node_.domainId.empty()) return "nsm:" + node_.domainId;
    return "udp:" + std::to_string(config_.networking.port);
}

// Makes up to two independent draws, first for errors and then for loss. With 10 and 20 percent,
// 0.9 * 0.8 = 72 percent of messages get through. Each thread has its own generator, because
// std::mt19937 may not be shared without a lock.
bool StateMachine::impairmentDrops(bool transmit) const {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int32_t> percent(1, 100);
    const ConfigurationObjects::TransportImpairment &settings =
        transmit ? config_.networking.txImpairment : config_.networking.rxImpairment;
    int32_t half = transmit ? kImpairmentTx : kImpairmentRx;
    std::string key = impairmentKey();
    int32_t drop = impairmentDropPercent(settings.errorPercentage, half, key.c_str());
    // Draws run from 1 to 100, so 30 matches the draws 1 to 30, 100 matches every draw, and 0 or
    // less matches none.
    if (drop >= 1 && drop >= percent(generator)) return true;
    std::string portKey = "udp:" + std::to_string(config_.networking.port);
    // The port key is a second place to look up loss. It is passed as null when the node has no
    // domain id, since the first key is then the same string.
    int32_t loss = impairmentLossPercentForKeys(settings.lossPercentage, half, key.c_str(),
                                                key == portKey ? nullptr : portKey.c_str());
    return loss >= 1 && loss >= percent(generator);
}

void StateMachine::sendState() {
    if (!running_.load()) return;
    std::shared_ptr<NsmMulticastUdp> link = transport();
    if (!link) return;
    // The exchange uses up the hold, so it delays one send only. The sleep comes before the lock
    // and the build: other threads can use the table meanwhile, and the message shows the state
    // after the wait.
    int64_t hold = txHoldMs_.exchange(0);
    if (hold > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    // Stored before the build, so it also moves when there turns out to be nothing to announce or
    // the message is dropped below.
    lastTxMs_.store(Utils::steadyNowMs());
    std::string message;
    {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        message = buildStateMessageLocked();
        if (message.empty()) return;
        // Set under the same lock as the build, so both reflect one state of the table, and before
        // wrapping, which derives the stale time from it.
        announceIntervalSecs_.store(txPeriodSecsLocked());
    }
    // Decided once per announcement, so all its copies are dropped together. Departures do not
    // pass through this check.
    if (impairmentDrops(true)) return;
    std::string wire = wrapInCotEvent(message);
    if (wire.empty()) return;
    dumpPacket("TX", "state", reinterpret_cast<const uint8_t *>(wire.data()), wire.size(), &message);
    // An oversend of 2 makes three sends; a negative one still makes one.
    int32_t copies = 1 + std::max(config_.networking.txOversend, 0);
    for (int32_t n = 0; n < copies; ++n) {
        if (link->send(reinterpret_cast<const uint8_t *>(wire.data()), wire.size())) {
            bytesTx_.fetch_add(wire.size());
        } else {
            // A removed route fails every copy of every announcement: one
            // line a window, the count in the node report.
            const int error = errno;
            errorsTx_.fetch_add(1);
            NsmLog::warningRepeated("multicast send failed (%s)", strerror(error));
        }
    }
}

// The lock ends before sending, because wrapInCotEventImpl may take resourceMutex_ itself for the
// health word.
void StateMachine::sendDepartureFor(const std::vector<std::string> *ids) {
    std::string message;
    {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        message = buildDepartureMessageLocked(ids);
    }
    sendDeparture(message);
}

void StateMachine::sendDeparture(const std::string &message) {
    std::shared_ptr<NsmMulticastUdp> link = transport();
    // Unlike sendState, this does not look at running_, so a departure can still go out after that
    // is cleared, as long as there is a link.
    if (!link || message.empty()) return;
    std::string wire = wrapInCotEvent(message);
    if (wire.empty()) {
        NsmLog::warning("departure wire build failed");
        return;
    }
    dumpPacket("TX", "departure", reinterpret_cast<const uint8_t *>(wire.data()), wire.size(), &message);
    int32_t copies = 1 + std::max(config_.networking.txOversend, 0);
    bool any = false;
    for (int32_t n = 0; n < copies; ++n) {
        if (link->send(reinterpret_cast<const uint8_t *>(wire.data()), wire.size())) {
            bytesTx_.fetch_add(wire.size());
            any = true;
        } else {
            // Copied at once, since the calls that follow may overwrite errno.
            const int error = errno;
            errorsTx_.fetch_add(1);
            NsmLog::warningRepeated("departure multicast send failed (%s)", strerror(error));
        }
    }
    if (any) NsmLog::info("sent departure announcement (%d copy/copies)", copies);
}

// Measures the largest case: up to 255 ids from the table, whatever their present state, as if all
// were claimed. An empty table passes. An over-long id fails the check here, although
// buildStateMessageLocked would merely skip it.
bool StateMachine::validateMtu() {
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        for (const auto &item : table_) {
            if (ids.size() == kWireMaxEntries) break;
            ids.push_back(item.first);
        }
    }
    if (ids.empty()) return true;
    // The values do not affect the binary size: an entry takes its id plus six bytes, for length,
    // state and token.
    const uint32_t probeToken = 0xFFFFFFFFu;
    const uint8_t probeState = static_cast<uint8_t>(State::GOING_ACTIVE);
    std::string probe = buildMtuProbeMessage(config_.id, ids, probeState, probeToken);
    if (probe.empty()) {
        NsmLog::fatal("NSM: cannot build ZVNS state message for MTU check (node id or resource id length > %zu bytes)",
                      kWireMaxIdBytes);
        return false;
    }
    std::string envelope = wrapInCotEvent(probe);
    if (envelope.empty()) {
        NsmLog::fatal("NSM: failed to build wire envelope for MTU validation");
        return false;
    }
    size_t limit = config_.networking.maxUdpPayloadBytes > 0 ? static_cast<size_t>(config_.networking.maxUdpPayloadBytes)
                                                             : 800;
    if (envelope.size() <= limit) return true;
    // Wraps a message with the first k ids. Taking them from the front matches the table order
    // used on the wire.
    auto envelopeFor = [&](size_t k) {
        std::vector<std::string> first(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k));
        std::string message = buildMtuProbeMessage(config_.id, first, probeState, probeToken);
        return message.empty() ? std::string() : wrapInCotEvent(message);
    };
    size_t n = ids.size();
    size_t lo = 0;
    size_t hi = n;
    // Finds the largest count that fits, given that the envelope grows with the count. lo is known
    // to fit and hi is the highest still possible. Rounding mid up is needed: with lo 3 and hi 4,
    // rounding down would give 3 again and never end. With ten ids of which four fit, mid goes 5,
    // 2, 3, 4.
    while (lo < hi) {
        size_t mid = (lo + hi + 1) / 2;
        std::string candidate = envelopeFor(mid);
        if (!candidate.empty() && candidate.size() <= limit) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    const char *advice = node_.cot.useCot
                             ? "CoT wraps ZVNS in XML/base64, so the UDP packet is much larger than the ZVNS bytes alone."
                             : "Wire is raw ZVNS; the two sizes match.";
    if (lo > 0) {
        NsmLog::fatal("NSM startup: maxUdpPayloadBytes is %zu, but one state packet listing all %zu resources needs %zu "
                      "bytes (short by %zu). ZVNS binary for that packet is %zu bytes. %s Set maxUdpPayloadBytes to "
                      "at least %zu, or remove/shorten resources or disable CoT. Under this limit, at most %zu "
                      "resource(s) fit in one packet (lexical id order, same as on the wire).",
                      limit, n, envelope.size(), envelope.size() - limit, probe.size(), advice, envelope.size(), lo);
        return false;
    }
    // Not even one resource fits, so a single one is measured to name the smallest limit that
    // would help.
    std::vector<std::string> firstOnly(ids.begin(), ids.begin() + 1);
    std::string one = buildMtuProbeMessage(config_.id, firstOnly, probeState, probeToken);
    std::string oneEnvelope = one.empty() ? std::string() : wrapInCotEvent(one);
    size_t oneLength = oneEnvelope.size();
    // If that single envelope could not be built its length is 0: the shortfall then prints as 0
    // instead of wrapping around, and the advice falls back to the full packet's size.
    NsmLog::fatal("NSM startup: maxUdpPayloadBytes is %zu, but a state packet with even one resource needs %zu bytes "
                  "(short by %zu). Full packet with all %zu resources would be %zu bytes. ZVNS for one resource: %zu "
                  "bytes. %s Set stateMachine.networking.maxUdpPayloadBytes to at least %zu, or shorten ids / disable "
                  "CoT.",
                  limit, oneLength, oneLength > limit ? oneLength - limit : 0, n, envelope.size(), one.size(), advice,
                  oneLength != 0 ? oneLength : envelope.size());
    return false;
}

}  // namespace nsm
