/*
 * Takes the place of discovery in a test without doing any: it calls neither the listener nor the
 * hooks it is given, but keeps them for the test to reach. Setters, configure and the query
 * results leave their values in public fields and at most a bare name in the journal, while the
 * group and service calls write their arguments into the journal entry itself. The fields have no
 * lock, so a test must read them when no call can be running.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/call_journal.h"
#include "discovery/i_discovery_manager.h"

// For the Engine's unit tests only: a discovery manager that records each call as "discovery.<operation>" and
// keeps the values it was given. configure answers configureResult.
// A test that wants to look at it after the Engine let go takes its own
// reference (addRef) and releases it at the end.
class RecordingDiscoveryManager : public IDiscoveryManager {
public:
    // The journal must not be null, as nearly every method writes to it unchecked. Sharing it lets
    // the test read the entries after this object is gone.
    explicit RecordingDiscoveryManager(std::shared_ptr<CallJournal> journal) : journal_(std::move(journal)) {}

    void setTaskQueue(TaskExecutor *queue) override {
        taskQueue = queue;
        journal_->add("discovery.setTaskQueue");
    }
    void setPacketAllocator(IPooledPacket::IAllocator *allocator) override {
        packetAllocator = allocator;
        journal_->add("discovery.setPacketAllocator");
    }
    // Keeps the bare pointer without owning it, as the queue and allocator setters do; a later
    // call replaces it.
    void setListener(IDiscoveryListener *newListener) override {
        listener = newListener;
        journal_->add("discovery.setListener");
    }
    void setMulticastRejoinSecs(int32_t seconds) override {
        multicastRejoinSecs = seconds;
        journal_->add("discovery.setMulticastRejoinSecs");
    }
    void setNodeId(const std::string &id) override {
        nodeId = id;
        journal_->add("discovery.setNodeId");
    }
    void setToolName(const std::string &name) override {
        toolName = name;
        journal_->add("discovery.setToolName");
    }
    // The configuration is kept even when configureResult is false, so a test of a refused
    // configure can still see what was asked for.
    bool configure(const ConfigurationObjects::DiscoveryConfiguration &given) override {
        configuration = given;
        journal_->add("discovery.configure");
        return configureResult;
    }
    // Like stop, succeeds whatever came before; order and repetition show only in the journal.
    bool start() override {
        journal_->add("discovery.start");
        return true;
    }
    bool stop() override {
        journal_->add("discovery.stop");
        return true;
    }
    // Leaves no journal entry, so a test must look at browseBegin and browseEnd to see that it was
    // called.
    void setServiceBrowseHooks(ServiceBrowseHook begin, ServiceBrowseHook end) override {
        browseBegin = std::move(begin);
        browseEnd = std::move(end);
    }
    void performHouseKeeping() override { journal_->add("discovery.performHouseKeeping"); }
    void processVennorilQueryResult(const std::string &json) override {
        vennorilResults.push_back(json);
        journal_->add("discovery.processVennorilQueryResult");
    }
    // Both texts go into one element: "{}" and "[]" are kept as "{}|[]". Compare the whole string,
    // since the JSON may itself contain the separator.
    void processTrelliswareQueryResult(const std::string &json1, const std::string &json2) override {
        trelliswareResults.push_back(json1 + "|" + json2);
        journal_->add("discovery.processTrelliswareQueryResult");
    }

    void advertiseGroup(const std::string &groupId, int32_t groupType, const std::string &rxAddress, int32_t rxPort,
                        const std::string &txAddress, int32_t txPort) override {
        journal_->add("discovery.advertiseGroup " + groupId + " " + std::to_string(groupType) + " " + rxAddress + ":" +
                      std::to_string(rxPort) + " " + txAddress + ":" + std::to_string(txPort));
    }
    void unadvertiseGroup(const std::string &groupId) override {
        journal_->add("discovery.unadvertiseGroup " + groupId);
    }
    // The JSON is recorded as given, so an expected entry must match its spacing and key order
    // too.
    void platformServiceDiscovered(const std::string &serviceId, const std::string &serviceJson) override {
        journal_->add("discovery.platformServiceDiscovered " + serviceId + " " + serviceJson);
    }
    void platformServiceRediscovered(const std::string &serviceId, const std::string &serviceJson) override {
        journal_->add("discovery.platformServiceRediscovered " + serviceId + " " + serviceJson);
    }
    void platformServiceUndiscovered(const std::string &serviceId) override {
        journal_->add("discovery.platformServiceUndiscovered " + serviceId);
    }

    // Read at each configure call, so set it to false before the Engine gets that far.
    bool configureResult = true;
    ServiceBrowseHook browseBegin;
    ServiceBrowseHook browseEnd;
    TaskExecutor *taskQueue = nullptr;
    IPooledPacket::IAllocator *packetAllocator = nullptr;
    IDiscoveryListener *listener = nullptr;
    // The start value tells a setter that was never called from one given 0.
    int32_t multicastRejoinSecs = -1;
    std::string nodeId;
    std::string toolName;
    ConfigurationObjects::DiscoveryConfiguration configuration;
    std::vector<std::string> vennorilResults;
    std::vector<std::string> trelliswareResults;

private:
    std::shared_ptr<CallJournal> journal_;
};
