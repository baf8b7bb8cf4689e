/*
 * Keeps a map of resource ids and states that a test drives by hand behind the election interface.
 * Registration adds entries, setState() and unregisterResource() change them and report through
 * the stored callback, and the getters read them back. One mutex guards the map, the owners, the
 * configuration, the callback and the journal. Callbacks run after the mutex is released, so a
 * handler may call back into the machine.
 */
#pragma once

// An election machine whose resource states the test sets: no wire, no
// timers. Registered resources start IDLE (or ACTIVE with activeOnRegister); setState reports a change through
// the state-change callback as the real machine does (on the caller's thread).

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nsm/state_machine.h"

class ScriptedStateMachine : public nsm::StateMachine {
public:
    explicit ScriptedStateMachine(std::string nodeId) : nodeId_(std::move(nodeId)) {}

    bool configure(const ConfigurationObjects::NsmConfiguration *configuration) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Null is refused and keeps the configuration stored earlier.
        if (configuration != nullptr) configured_ = *configuration;
        return configuration != nullptr;
    }
    bool start() override { return startResult; }
    void stop() override {}
    void setStateChangeCallback(StateChangeCallback callback) override {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = std::move(callback);
    }
    bool validateMtu() override { return mtuFits; }
    bool registerResource(const std::string &id, int32_t priority) override {
        std::lock_guard<std::mutex> lock(mutex_);
        journal_.push_back("register " + id + " " + std::to_string(priority));
        // emplace leaves an id that is already present alone, so registering twice journals twice
        // but does not reset its state. No callback runs here, even when the resource starts
        // ACTIVE.
        states_.emplace(id, activeOnRegister ? nsm::State::ACTIVE : nsm::State::IDLE);
        return true;
    }
    bool unregisterResource(const std::string &id) override {
        StateChangeCallback callback;
        nsm::State old = nsm::State::NONE;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            journal_.push_back("unregister " + id);
            auto found = states_.find(id);
            // An unknown id still succeeds: the call is journaled, but nothing is reported.
            if (found == states_.end()) return true;
            old = found->second;
            states_.erase(found);
            callback = callback_;
        }
        if (callback) callback(id, old, nsm::State::NONE);
        return true;
    }
    bool getResourceState(const std::string &id, nsm::State &out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = states_.find(id);
        if (found == states_.end()) return false;
        out = found->second;
        return true;
    }
    bool getResourceOwner(const std::string &id, std::string &out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = states_.find(id);
        if (found == states_.end()) return false;
        // The own id comes from configure(), not from the constructor's nodeId. A resource that
        // never had a peer named yields an empty string, which operator[] inserts.
        out = found->second == nsm::State::ACTIVE ? configured_.id : owners_[id];
        return true;
    }
    bool buildStatusReport(nlohmann::json &out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        out = {{"id", nodeId_}, {"resources", nlohmann::json::array()}};
        for (const auto &item : states_) out["resources"].push_back(item.first);
        return true;
    }

    // Sets a registered resource's state (and the peer it then names as
    // owner) and reports the change.
    void setState(const std::string &id, nsm::State state, const std::string &peerOwner = "") {
        StateChangeCallback callback;
        nsm::State old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = states_.find(id);
            // An id that is not registered is ignored, so a test must register it first.
            if (found == states_.end()) return;
            old = found->second;
            found->second = state;
            // Written on every call, so leaving out peerOwner clears the peer set before.
            owners_[id] = peerOwner;
            callback = callback_;
        }
        // Repeating the current state can change the owner without a callback.
        if (callback && old != state) callback(id, old, state);
    }
    bool isRegistered(const std::string &id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_.count(id) != 0;
    }
    std::vector<std::string> journal() {
        std::lock_guard<std::mutex> lock(mutex_);
        return journal_;
    }
    ConfigurationObjects::NsmConfiguration configured() {
        std::lock_guard<std::mutex> lock(mutex_);
        return configured_;
    }

    // Clear these to make start() or validateMtu() report failure; they are read without the
    // mutex.
    bool startResult = true;
    bool mtuFits = true;
    // Registered resources are owned here at once (set before they are registered).
    bool activeOnRegister = false;

private:
    std::string nodeId_;
    std::mutex mutex_;
    ConfigurationObjects::NsmConfiguration configured_;
    StateChangeCallback callback_;
    std::map<std::string, nsm::State> states_;
    std::map<std::string, std::string> owners_;
    std::vector<std::string> journal_;
};
