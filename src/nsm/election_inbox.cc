#include "nsm/election_inbox.h"

#include <utility>

namespace nsm {

ElectionInbox::Offer ElectionInbox::offer(nlohmann::json &&message, bool departure, size_t textBytes) {
    auto senderValue = message.find("i");
    if (senderValue == message.end() || !senderValue->is_string()) return Offer::kDropped;
    const std::string &senderId = senderValue->get_ref<const std::string &>();
    std::lock_guard<std::mutex> lock(mutex_);
    Sender *sender = nullptr;
    for (Sender &candidate : senders_) {
        if (candidate.id == senderId) {
            sender = &candidate;
            break;
        }
    }
    if (sender == nullptr) {
        const size_t bytes = textBytes + senderId.size();
        if (senders_.size() >= kMaxSenders || bytes_ + bytes > kMaxBytes) {
            dropped_ += 1;
            return Offer::kDropped;
        }
        senders_.emplace_back();
        sender = &senders_.back();
        sender->id = senderId;
        Slot &slot = departure ? sender->departure : sender->state;
        slot.message = std::move(message);
        slot.bytes = textBytes;
        sender->departureLast = departure;
        bytes_ += bytes;
        return Offer::kQueued;
    }
    Slot &slot = departure ? sender->departure : sender->state;
    if (bytes_ - slot.bytes + textBytes > kMaxBytes) {
        dropped_ += 1;
        return Offer::kDropped;
    }
    const bool replaced = slot.present();
    bytes_ = bytes_ - slot.bytes + textBytes;
    slot.message = std::move(message);
    slot.bytes = textBytes;
    sender->departureLast = departure;
    return replaced ? Offer::kReplaced : Offer::kQueued;
}

void ElectionInbox::takeAll(std::vector<nlohmann::json> &out) {
    std::vector<Sender> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(senders_);
        bytes_ = 0;
    }
    for (Sender &sender : taken) {
        Slot &first = sender.departureLast ? sender.state : sender.departure;
        Slot &last = sender.departureLast ? sender.departure : sender.state;
        if (first.present()) out.push_back(std::move(first.message));
        if (last.present()) out.push_back(std::move(last.message));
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
