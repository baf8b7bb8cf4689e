#pragma once

#include <cstdint>
#include <map>
#include <mutex>

class Leaf;

// Pending request/answer exchanges of one relay link, each with a deadline.
// A transaction ends in exactly one way: answered (complete), expired (its
// callback runs) or dropped by clear. Every operation holds the manager's
// mutex; callbacks run under it, so they must not call back into the same
// manager (the link's callback only posts a task).
class TransactionManager {
public:
    // Called with the transaction's id and its link; the result is ignored.
    using Callback = void (*)(uint32_t id, Leaf *link);

    struct Transaction {
        uint32_t id = 0;
        Callback callback = nullptr;
        Leaf *link = nullptr;  // not owned
        int64_t deadlineMs = 0;  // Utils::steadyNowMs
    };

    TransactionManager() = default;
    TransactionManager(const TransactionManager &) = delete;
    TransactionManager &operator=(const TransactionManager &) = delete;
    // Drops what is pending without callbacks.
    virtual ~TransactionManager() = default;

    // A fresh id, never 0 and never one still pending; the first is 1.
    uint32_t add(Callback callback, Leaf *link, uint32_t timeoutMs);
    // Removes the transaction, if any; no callback.
    void complete(uint32_t id);
    // Removes every transaction; no callback.
    void clear();
    // Fires and removes every transaction whose deadline has come, in id order.
    void expire();

    size_t pendingCount();

protected:
    // The last id handed out (wraps from 4294967295 to 0, which is skipped).
    uint32_t counter_ = 0;

private:
    std::mutex mutex_;
    std::map<uint32_t, Transaction> pending_;
};
