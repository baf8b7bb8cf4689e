#pragma once

// Received election messages waiting for the election's worker. The worker
// may pause for a going-active delay or a hook between two ticks, so what
// the network sends faster than that must not pile up: for each sender only
// its latest state message and its latest departure wait (a newer one
// replaces the older, which it supersedes), and at most kMaxSenders senders
// and kMaxBytes of message text wait at once. A message beyond either bound
// is refused and counted. Any thread.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nsm {

class ElectionInbox {
public:
    static constexpr size_t kMaxSenders = 64;
    // Of message text as received, senders' ids included: a peer's datagram
    // is at most 4096 bytes, so this holds every sender's pair with room.
    static constexpr size_t kMaxBytes = 256 * 1024;

    enum class Offer { kQueued, kReplaced, kDropped };

    // message: an object whose "i" is the sender's id (a string); departure
    // says whether it is a departure. textBytes: its size as received, which
    // the byte bound counts.
    Offer offer(nlohmann::json &&message, bool departure, size_t textBytes);
    // Appends every waiting message to out in the order the election must
    // see them (senders in order of arrival; of one sender's pair, the one
    // that came last goes last) and empties the inbox.
    void takeAll(std::vector<nlohmann::json> &out);
    void clear();

    size_t waitingSenders() const;
    size_t waitingBytes() const;
    uint64_t dropped() const;
    void resetDropped();

private:
    struct Slot {
        nlohmann::json message;
        size_t bytes = 0;
        bool present() const { return !message.is_null(); }
    };
    struct Sender {
        std::string id;
        Slot state;
        Slot departure;
        bool departureLast = false;
    };

    mutable std::mutex mutex_;
    std::vector<Sender> senders_;  // few: a linear look-up beats a map here
    size_t bytes_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace nsm
