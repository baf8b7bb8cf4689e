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

// Of `held`, the resources a state message's entries claim, read as the
// election reads them: the first complete entry of an id is its word.
std::vector<std::string_view> claimedAmong(const nlohmann::json &entries,
                                           const std::set<std::string, std::less<>> &held) {
    struct Word {
        std::string_view id;
        bool claim;
    };
    std::vector<Word> words;
    std::vector<std::string_view> claimed;
    if (!entries.is_array()) return claimed;
    for (const nlohmann::json &entry : entries) {
        if (!entry.is_object()) continue;
        auto id = entry.find("r");
        auto state = entry.find("s");
        auto token = entry.find("t");
        if (id == entry.end() || state == entry.end() || token == entry.end() || !id->is_string() ||
            !state->is_number_integer() || !token->is_number_integer()) {
            continue;
        }
        std::string_view name = id->get_ref<const std::string &>();
        if (held.find(name) == held.end()) continue;
        const auto word = static_cast<int32_t>(state->get<int64_t>());
        words.push_back({name, word == static_cast<int32_t>(State::GOING_ACTIVE) ||
                                   word == static_cast<int32_t>(State::ACTIVE)});
    }
    std::stable_sort(words.begin(), words.end(), [](const Word &a, const Word &b) { return a.id < b.id; });
    for (size_t i = 0; i < words.size(); ++i) {
        if ((i == 0 || words[i].id != words[i - 1].id) && words[i].claim) claimed.push_back(words[i].id);
    }
    return claimed;
}

}  // namespace

size_t ElectionInbox::Sender::departureBytes() const {
    return departed.empty() ? 0 : std::max(largestDepartureDatagram, departureWireBytes);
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
    const std::set<std::string, std::less<>> &held = sender != nullptr ? sender->departed : kNone;
    std::vector<std::string_view> fresh;
    size_t wire = held.empty() ? wireHeaderBytes(senderId) : sender->departureWireBytes;
    for (std::string_view id : departedIds(entries)) {
        if (held.find(id) != held.end()) continue;
        fresh.push_back(id);
        wire += departureEntryBytes(id);
    }
    // Naming no resource, it would change nothing.
    if (held.empty() && fresh.empty()) return Offer::kMerged;
    if (held.size() + fresh.size() > kWireMaxEntries || wire > kMaxDatagramBytes) return refuseLocked();
    const size_t largest = std::max(held.empty() ? 0 : sender->largestDepartureDatagram, datagramBytes);
    const size_t before = sender != nullptr ? sender->departureBytes() : 0;
    const size_t after = std::max(largest, wire);
    if (bytes_ - before + after > kMaxBytes) return refuseLocked();
    const bool queued = held.empty();
    if (sender == nullptr) {
        senders_.emplace_back();
        sender = &senders_.back();
        sender->id = senderId;
    }
    for (std::string_view id : fresh) sender->departed.emplace(id);
    sender->largestDepartureDatagram = largest;
    sender->departureWireBytes = wire;
    sender->departureLast = true;
    bytes_ = bytes_ - before + after;
    return queued ? Offer::kQueued : Offer::kMerged;
}

ElectionInbox::Offer ElectionInbox::offerStateLocked(Sender *sender, const std::string &senderId,
                                                     nlohmann::json &&message, size_t datagramBytes) {
    // What the waiting departure names that this claims is taken back.
    std::vector<std::string_view> takenBack;
    size_t departureAfter = 0;
    if (sender != nullptr && !sender->departed.empty()) {
        auto entries = message.find("r");
        if (entries != message.end()) takenBack = claimedAmong(*entries, sender->departed);
        if (takenBack.size() < sender->departed.size()) {
            size_t wire = sender->departureWireBytes;
            for (std::string_view id : takenBack) wire -= departureEntryBytes(id);
            departureAfter = std::max(sender->largestDepartureDatagram, wire);
        }
    }
    const size_t before = sender != nullptr ? sender->stateBytes + sender->departureBytes() : 0;
    const size_t total = bytes_ - before + datagramBytes + departureAfter;
    if (total > kMaxBytes) return refuseLocked();
    const bool replaced = sender != nullptr && !sender->state.is_null();
    if (sender == nullptr) {
        senders_.emplace_back();
        sender = &senders_.back();
        sender->id = senderId;
    }
    // Before the message moves: the ids point into it.
    for (std::string_view id : takenBack) sender->departed.erase(sender->departed.find(id));
    if (sender->departed.empty()) {
        sender->largestDepartureDatagram = 0;
        sender->departureWireBytes = 0;
    } else {
        for (std::string_view id : takenBack) sender->departureWireBytes -= departureEntryBytes(id);
    }
    sender->state = std::move(message);
    sender->stateBytes = datagramBytes;
    sender->departureLast = false;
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
    for (Sender &sender : taken) {
        nlohmann::json departure;
        if (!sender.departed.empty()) {
            nlohmann::json entries = nlohmann::json::array();
            while (!sender.departed.empty()) {
                nlohmann::json entry = nlohmann::json::object();
                entry["r"] = std::move(sender.departed.extract(sender.departed.begin()).value());
                entries.push_back(std::move(entry));
            }
            departure = nlohmann::json::object();
            departure["i"] = std::move(sender.id);
            departure["m"] = 1;
            departure["r"] = std::move(entries);
        }
        nlohmann::json &first = sender.departureLast ? sender.state : departure;
        nlohmann::json &last = sender.departureLast ? departure : sender.state;
        if (!first.is_null()) out.push_back(std::move(first));
        if (!last.is_null()) out.push_back(std::move(last));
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
