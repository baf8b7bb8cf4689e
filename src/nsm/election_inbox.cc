#include "nsm/election_inbox.h"

#include <algorithm>
#include <utility>

#include "nsm/wire_message.h"

namespace nsm {

namespace {

// A bare message's header: magic, version, type, two zero bytes, the
// sender's id after its length, and the entry count.
size_t wireHeaderBytes(const std::string &senderId) { return 10 + senderId.size(); }
// A departure entry: the id after its length.
size_t departureEntryBytes(std::string_view id) { return 1 + id.size(); }

// The resources a departure's entries name, each once, in id order.
std::vector<std::string_view> departedIds(const nlohmann::json &entries) {
    std::vector<std::string_view> ids;
    if (!entries.is_array()) return ids;
    for (const nlohmann::json &entry : entries) {
        if (!entry.is_object()) continue;
        auto id = entry.find("r");
        if (id != entry.end() && id->is_string()) ids.push_back(id->get_ref<const std::string &>());
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace

size_t ElectionInbox::Sender::departureBytes() const {
    return departureWaits() ? std::max(largestDepartureDatagram, departureWireBytes) : 0;
}

ElectionInbox::Offer ElectionInbox::offer(nlohmann::json &&message, bool departure, size_t datagramBytes) {
    auto senderValue = message.find("i");
    if (senderValue == message.end() || !senderValue->is_string()) return Offer::kDropped;
    const std::string &senderId = senderValue->get_ref<const std::string &>();
    std::lock_guard<std::mutex> lock(mutex_);
    Sender *sender = findLocked(senderId);
    if (sender == nullptr && senders_.size() >= kMaxSenders) return refuseLocked();
    if (departure) {
        auto entries = message.find("r");
        return offerDepartureLocked(sender, senderId, entries != message.end() ? *entries : nlohmann::json(),
                                    datagramBytes);
    }
    return offerStateLocked(sender, senderId, std::move(message), datagramBytes);
}

ElectionInbox::Sender *ElectionInbox::findLocked(std::string_view id) {
    for (Sender &candidate : senders_) {
        if (candidate.id == id) return &candidate;
    }
    return nullptr;
}

ElectionInbox::Offer ElectionInbox::refuseLocked() {
    dropped_ += 1;
    return Offer::kDropped;
}

ElectionInbox::Offer ElectionInbox::offerDepartureLocked(Sender *sender, const std::string &senderId,
                                                         const nlohmann::json &entries, size_t datagramBytes) {
    static const std::set<std::string, std::less<>> kNone;
    const bool waits = sender != nullptr && sender->departureWaits();
    // While a state message waits, what departs now is applied after it.
    const bool afterState = sender != nullptr && !sender->state.is_null();
    const std::set<std::string, std::less<>> &side =
        sender == nullptr ? kNone : afterState ? sender->departedAfter : sender->departedBefore;
    // What already waits on the other side of the state message is counted
    // there: the bounds are of the resources named, each once, as one
    // datagram would name them.
    const std::set<std::string, std::less<>> &otherSide = afterState ? sender->departedBefore : kNone;
    std::vector<std::string_view> fresh;
    size_t named = waits ? sender->departedNamed : 0;
    size_t wire = waits ? sender->departureWireBytes : wireHeaderBytes(senderId);
    for (std::string_view id : departedIds(entries)) {
        if (side.find(id) != side.end()) continue;
        fresh.push_back(id);
        if (otherSide.find(id) != otherSide.end()) continue;
        named += 1;
        wire += departureEntryBytes(id);
    }
    // Naming no resource, it would change nothing.
    if (!waits && fresh.empty()) return Offer::kMerged;
    if (named > kWireMaxEntries || wire > kMaxDatagramBytes) return refuseLocked();
    const size_t largest = std::max(waits ? sender->largestDepartureDatagram : 0, datagramBytes);
    const size_t before = sender != nullptr ? sender->departureBytes() : 0;
    const size_t after = std::max(largest, wire);
    if (bytes_ - before + after > kMaxBytes) return refuseLocked();
    const bool queued = side.empty() && !fresh.empty();
    if (sender == nullptr) {
        senders_.emplace_back();
        sender = &senders_.back();
        sender->id = senderId;
    }
    std::set<std::string, std::less<>> &into = afterState ? sender->departedAfter : sender->departedBefore;
    for (std::string_view id : fresh) into.emplace(id);
    sender->largestDepartureDatagram = largest;
    sender->departedNamed = named;
    sender->departureWireBytes = wire;
    bytes_ = bytes_ - before + after;
    return queued ? Offer::kQueued : Offer::kMerged;
}

ElectionInbox::Offer ElectionInbox::offerStateLocked(Sender *sender, const std::string &senderId,
                                                     nlohmann::json &&message, size_t datagramBytes) {
    const bool replaced = sender != nullptr && !sender->state.is_null();
    // A state message that replaces the waiting one is applied after every
    // departure that waits, so those queued after the old one come before
    // the new one too: both sides merge into one. The departures' count and
    // bytes name each resource of the two sides once already, so merging
    // changes neither, and only the old state's bytes give way to the new
    // message's.
    const size_t before = sender != nullptr ? sender->stateBytes + sender->departureBytes() : 0;
    const size_t total = bytes_ - before + datagramBytes + (sender != nullptr ? sender->departureBytes() : 0);
    if (total > kMaxBytes) return refuseLocked();
    if (sender == nullptr) {
        senders_.emplace_back();
        sender = &senders_.back();
        sender->id = senderId;
    }
    if (replaced) {
        sender->departedBefore.merge(sender->departedAfter);
        sender->departedAfter.clear();
    }
    sender->state = std::move(message);
    sender->stateBytes = datagramBytes;
    bytes_ = total;
    return replaced ? Offer::kReplaced : Offer::kQueued;
}

void ElectionInbox::takeAll(std::vector<nlohmann::json> &out) {
    std::vector<Sender> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (senders_.empty()) return;
        taken.swap(senders_);
        bytes_ = 0;
    }
    auto appendDeparture = [&out](const std::string &senderId, std::set<std::string, std::less<>> &departed) {
        if (departed.empty()) return;
        nlohmann::json entries = nlohmann::json::array();
        while (!departed.empty()) {
            nlohmann::json entry = nlohmann::json::object();
            entry["r"] = std::move(departed.extract(departed.begin()).value());
            entries.push_back(std::move(entry));
        }
        nlohmann::json departure = nlohmann::json::object();
        departure["i"] = senderId;
        departure["m"] = 1;
        departure["r"] = std::move(entries);
        out.push_back(std::move(departure));
    };
    for (Sender &sender : taken) {
        appendDeparture(sender.id, sender.departedBefore);
        if (!sender.state.is_null()) out.push_back(std::move(sender.state));
        appendDeparture(sender.id, sender.departedAfter);
    }
}

void ElectionInbox::clear() {
    std::vector<Sender> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(senders_);
    bytes_ = 0;
}

size_t ElectionInbox::waitingSenders() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return senders_.size();
}

size_t ElectionInbox::waitingBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

uint64_t ElectionInbox::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

void ElectionInbox::resetDropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_ = 0;
}

}  // namespace nsm
