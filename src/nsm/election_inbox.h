#pragma once

// Received election messages waiting for the election's worker. The worker
// may pause for a going-active delay or a hook between two ticks, so what
// the network sends faster than that must not pile up. For each sender wait:
// - its latest state message: a newer one replaces it (each names all the
//   sender claims);
// - its waiting departures, merged: a node that releases several resources
//   at once sends one departure for each, back to back, and each must be
//   applied. What departed before its state message waits apart from what
//   departed after it, and each is applied on its side of the state message,
//   so that the worker sees what the sender said in the order it said it
//   (whether a claim wins here is the election's to judge, not the inbox's).
//   A newer state message replaces the older one, and what departed on
//   either side of that then departed before the newer one.
//
// Bounds: at most kMaxSenders senders and kMaxBytes wait at once, and a
// sender's merged departures together stay one that a single datagram could
// carry (kWireMaxEntries entries, kMaxDatagramBytes as a bare message), a
// resource named on both sides of the state message counting once. A message
// beyond any of them is refused and counted. Any thread.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nsm {

class ElectionInbox {
public:
    static constexpr size_t kMaxSenders = 64;
    // The most the election's socket reads of one datagram.
    static constexpr size_t kMaxDatagramBytes = 4096;
    // Of datagrams as received: a state message counts its datagram's bytes;
    // a merged departure the larger of its largest datagram and the bare
    // message naming all it holds, each resource once. Every sender's pair of the largest
    // datagrams fits, so only the sender bound refuses what a socket reads.
    static constexpr size_t kMaxBytes = kMaxSenders * 2 * kMaxDatagramBytes;

    // kMerged: merged into the sender's waiting departure (a departure that
    // names nothing new adds nothing); kReplaced: replaced its state message.
    enum class Offer { kQueued, kReplaced, kMerged, kDropped };

    // message: an object whose "i" is the sender's id (a string); departure
    // says whether it is a departure ("r": [{"r": id}...]). datagramBytes:
    // the size of the datagram it came in.
    Offer offer(nlohmann::json &&message, bool departure, size_t datagramBytes);
    // Appends every waiting message to out in the order the election must
    // see them (senders in order of arrival; of one sender, what departed
    // before its state message, the state message, what departed after it;
    // a departure as {"i", "m": 1, "r"} naming its resources in id order)
    // and empties the inbox.
    void takeAll(std::vector<nlohmann::json> &out);
    void clear();

    size_t waitingSenders() const;
    size_t waitingBytes() const;
    uint64_t dropped() const;
    void resetDropped();

private:
    struct Sender {
        std::string id;
        nlohmann::json state;  // null: none waits
        size_t stateBytes = 0;
        // Departed before `state` (or with none waiting), and after it.
        std::set<std::string, std::less<>> departedBefore;
        std::set<std::string, std::less<>> departedAfter;
        size_t largestDepartureDatagram = 0;
        // The resources the two sets name, each once, and the bytes of one
        // bare departure naming them.
        size_t departedNamed = 0;
        size_t departureWireBytes = 0;

        bool departureWaits() const { return !departedBefore.empty() || !departedAfter.empty(); }
        size_t departureBytes() const;
    };

    Sender *findLocked(std::string_view id);
    Offer offerDepartureLocked(Sender *sender, const std::string &senderId, const nlohmann::json &entries,
                               size_t datagramBytes);
    Offer offerStateLocked(Sender *sender, const std::string &senderId, nlohmann::json &&message,
                           size_t datagramBytes);
    Offer refuseLocked();

    mutable std::mutex mutex_;
    std::vector<Sender> senders_;  // few: a linear look-up beats a map here
    size_t bytes_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace nsm
