/*
 * Implements the engine interface in memory: most calls append a name and one argument to a shared
 * list and return a result the test chose beforehand. Callbacks must be registered before start()
 * or stop() for their events to be delivered, since a missing callback is skipped. One mutex
 * guards the call list, the callbacks and the noted handles, and accessors return copies, so a
 * test can look while the server is working.
 */
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/engine_api.h"

// Records every call the bridge server makes to the engine and plays the
// engine's events back through the callbacks the server registered. Events
// are raised on the caller's thread, never under the fake's lock.
class FakeEngineApi : public IEngineApi {
public:
    struct Call {
        std::string name;  // "createGroup", "deleteBridge", ...
        std::string argument;
    };

    // Keeps a copy of the callbacks. The registration itself is not added to the recorded calls.
    int32_t registerEventCallbacks(const TavrixEventCallbacks &c) override {
        std::lock_guard<std::mutex> lock(mutex_);
        callbacks_ = c;
        return 0;
    }
    // Only the policy is recorded; the second argument is dropped.
    int32_t initialize(const std::string &policy, const std::string &) override {
        return record("initialize", policy, initializeResult);
    }
    int32_t start() override {
        int32_t rc = record("start", "", startResult);
        // The event is raised before start() returns, so the caller must cope with hearing
        // "started" from inside its own call. A non-zero startResult suppresses it. callbacks()
        // gives a copy and releases the lock, so a callback may call back into the fake without
        // deadlock.
        if (rc == 0 && callbacks().onEngineStarted != nullptr) callbacks().onEngineStarted(nullptr);
        return rc;
    }
    int32_t stop() override {
        record("stop", "", 0);
        // With reportStopped false the call still returns 0 but no event follows, which leaves the
        // caller waiting until a test raises onEngineStopped itself.
        if (reportStopped && callbacks().onEngineStopped != nullptr) callbacks().onEngineStopped(nullptr);
        return 0;
    }
    int32_t shutdown() override { return record("shutdown", "", 0); }
    int32_t openCertStore(const std::string &fileName, const std::string &) override {
        return record("openCertStore", fileName, openCertStoreResult);
    }
    std::string getAudioDevices() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return audioDevices;
    }
    // Shares createResult with createGroup, so a test cannot make just one of the two fail.
    int32_t createBridge(const std::string &json) override { return record("createBridge", json, createResult); }
    int32_t deleteBridge(const std::string &id) override { return record("deleteBridge", id, 0); }
    int32_t createGroup(const std::string &json) override { return record("createGroup", json, createResult); }
    int32_t deleteGroup(const std::string &id) override { return record("deleteGroup", id, 0); }
    int32_t joinGroup(const std::string &id) override { return record("joinGroup", id, joinResult); }
    int32_t queryGroupStats(const std::string &id) override { return record("queryGroupStats", id, 0); }
    // Answers from `traffic` (by group id) when readsTrafficInPlace is set;
    // otherwise declines, as a face without the read does.
    bool readGroupTraffic(std::vector<TavrixGroupTraffic> &entries) override {
        // Declining leaves the entries untouched and records nothing.
        if (!readsTrafficInPlace) return false;
        std::string ids;
        for (TavrixGroupTraffic &entry : entries) {
            // One read is one recorded call, with the ids joined: groups "a" and "b" give the
            // argument "a,b".
            ids += (ids.empty() ? "" : ",") + std::string(entry.groupId);
            {
                // The handle is noted before the entry is overwritten below. The lock is held only
                // for this block because record() takes the same non-recursive mutex.
                std::lock_guard<std::mutex> lock(mutex_);
                passedHandles_[entry.groupId] = entry.handle;
            }
            auto it = traffic.find(entry.groupId);
            // Overwriting the entry would replace the caller's id pointer with the one stored in
            // `traffic`, so it is saved and put back.
            const char *id = entry.groupId;
            // An unknown group gets a value-initialized entry with found set to 0, so no old
            // numbers remain in it.
            entry = it != traffic.end() ? it->second : TavrixGroupTraffic{};
            entry.groupId = id;
            entry.found = it != traffic.end() ? 1 : 0;
        }
        record("readGroupTraffic", ids, 0);
        return true;
    }

    // The handle each group id was last read with.
    std::map<std::string, uint64_t> passedHandles() {
        std::lock_guard<std::mutex> lock(mutex_);
        return passedHandles_;
    }

    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Calls of one name, by argument.
    std::vector<std::string> argumentsOf(const std::string &name) {
        std::vector<std::string> out;
        // The loop runs over a copy that lives until the loop ends, so calls recorded meanwhile do
        // not disturb it.
        for (const Call &call : calls()) {
            if (call.name == name) out.push_back(call.argument);
        }
        return out;
    }
    // Calls other than the lifecycle ones: what a reconciliation did.
    std::vector<Call> topologyCalls() {
        std::vector<Call> out;
        for (const Call &call : calls()) {
            // Both names contain "Group" and would pass the test below, though they only read.
            if (call.name == "queryGroupStats" || call.name == "readGroupTraffic") continue;
            if (call.name.find("Bridge") != std::string::npos || call.name.find("Group") != std::string::npos) {
                out.push_back(call);
            }
        }
        return out;
    }
    // Forgets the calls but keeps the handles that passedHandles() reports.
    void clearCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    TavrixEventCallbacks callbacks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return callbacks_;
    }

    // Settings; set before the server uses them.
    int32_t initializeResult = 0;
    int32_t startResult = 0;
    int32_t openCertStoreResult = 0;
    int32_t createResult = 0;
    int32_t joinResult = 0;
    bool reportStopped = true;
    std::atomic<bool> readsTrafficInPlace{false};
    std::map<std::string, TavrixGroupTraffic> traffic;
    // Both devices have the same name, so only deviceId and direction tell them apart.
    std::string audioDevices =
        R"({"list":[{"deviceId":3,"name":"76964560-4910-4523-9F06-0CA9ADCB7490","direction":1},)"
        R"({"deviceId":7,"name":"76964560-4910-4523-9F06-0CA9ADCB7490","direction":2}]})";

private:
    // Locks mutex_, so it must not be called with that lock held. It hands the result back so that
    // callers can record and return in one statement.
    int32_t record(const char *name, const std::string &argument, int32_t result) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(Call{name, argument});
        return result;
    }

    std::mutex mutex_;
    TavrixEventCallbacks callbacks_{};
    std::vector<Call> calls_;
    std::map<std::string, uint64_t> passedHandles_;
};
