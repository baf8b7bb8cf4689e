// A host of the C interface for the timeline crash tests. It records into a
// timeline store and says on standard output what is safely stored, so that
// a parent can kill it at any moment and check what survived.
//
//   timeline_child <data directory> <database type> record <certificate file> <key file>
//     adds application events to group "K" without end; prints "ENDED <id>"
//     once an event's file is in place, and "GROOMING" at the first
//     grooming line.
//   timeline_child <data directory> <database type> check <certificate file> <key file>
//     starts (and so rebuilds), prints "REBUILT" when the rebuild line was
//     logged, then "ROW <event id> <file uri>" for every stored row, and
//     stops cleanly.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tavrix.h"
#include "tavrix/capi/api_lifecycle.h"
#include "tavrix/engine/production_engine_factories.h"

namespace {

std::mutex outputMutex;
std::atomic<bool> rebuilt{false};
std::atomic<bool> groomingSeen{false};
std::atomic<bool> reportReady{false};
std::atomic<bool> groupCreated{false};
std::string report;

void say(const std::string &line) {
    std::lock_guard<std::mutex> guard(outputMutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void logLine(int32_t, const char *, const char *line) {
    if (line == nullptr) return;
    if (std::getenv("TAVRIX_TIMELINE_CHILD_LOG") != nullptr) std::fprintf(stderr, "%s\n", line);
    if (std::strstr(line, "rebuilding timeline database due to maintenance flag set by engine") != nullptr) {
        rebuilt = true;
    }
    if (std::strstr(line, "grooming event ") != nullptr && !groomingSeen.exchange(true)) say("GROOMING");
}

void onEventEnded(const char *, const char *json, const char *) {
    const nlohmann::json event = nlohmann::json::parse(json != nullptr ? json : "", nullptr, false);
    if (!event.is_object() || !event.contains("uri")) return;
    const std::string path = event["uri"].get<std::string>().substr(7);
    // Signed audio files are written on the store's queue: wait for it.
    for (int i = 0; i < 500 && access(path.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (access(path.c_str(), F_OK) == 0) say("ENDED " + event["id"].get<std::string>());
}

void onGroupCreated(const char *, const char *) { groupCreated = true; }

void onReport(const char *, const char *json, const char *) {
    report = json != nullptr ? json : "";
    reportReady = true;
}

std::string readFile(const char *path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) return 2;
    const std::string directory = argv[1];
    const int databaseType = std::atoi(argv[2]);
    const std::string mode = argv[3];
    setEngineFactoriesProvider(productionEngineFactories);
    tavrixSetLogLevel(4);
    tavrixSetLoggingOutputOverride(&logLine);
    TavrixEventCallbacks callbacks{};
    callbacks.onGroupTimelineEventEnded = &onEventEnded;
    callbacks.onGroupTimelineReport = &onReport;
    callbacks.onGroupCreated = &onGroupCreated;
    tavrixRegisterEventCallbacks(&callbacks);

    nlohmann::json policy = {
        {"dataDirectory", directory},
        {"networking", {{"defaultNic", "lo"}}},
        {"audio", {{"enabled", true}, {"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}}},
        {"database", {{"type", databaseType}}},
        {"internals", {{"watchdog", {{"enabled", false}}}, {"housekeeperIntervalMs", 200}}},
        {"security", {{"certificate", {{"certificate", readFile(argv[4])}, {"key", readFile(argv[5])}}}}},
        {"timelines",
         {{"enabled", true},
          // The check run grooms nothing, so that what it lists stays put.
          {"maxEventAgeSecs", mode == "check" ? 315360000 : 3600},
          // Nor does any run groom by count, however many events the record
          // runs made (a loaded machine makes thousands while the rebuild of
          // the aged files runs): past the count the oldest go, and those are
          // the reported ones. The aged files go by age alone.
          {"maxEvents", INT32_MAX},
          {"groomingIntervalSecs", 1},
          {"security", {{"certificate", readFile(argv[4])}, {"key", readFile(argv[5])}}}}},
    };
    const std::string identity = R"({"nodeId":"{5b3c1e64-32a5-4f0e-9d7a-3a8f2d6b9c01}","userId":"child"})";
    const int32_t initialized = tavrixInitialize(policy.dump().c_str(), identity.c_str(), nullptr);
    const int32_t started = initialized == 0 ? tavrixStart() : -1;
    if (initialized != 0 || started != 0) {
        std::fprintf(stderr, "cannot start the engine: %d %d\n", initialized, started);
        return 3;
    }
    const nlohmann::json group = {
        {"id", "K"}, {"type", 1}, {"txAudio", {{"encoder", 1}}}, {"audio", {{"enabled", false}}}};
    if (tavrixCreateGroup(group.dump().c_str()) != 0) return 4;
    for (int i = 0; i < 3000 && !groupCreated; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!groupCreated) {
        say("FAILED no group");
        std::_Exit(4);
    }

    if (mode == "check") {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (rebuilt) say("REBUILT");
        const nlohmann::json query = {{"sql", "SELECT event_id, file_uri FROM timeline_events"}};
        tavrixQueryGroupTimeline("K", query.dump().c_str());
        for (int i = 0; i < 3000 && !reportReady; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const nlohmann::json result = nlohmann::json::parse(report, nullptr, false);
        if (!result.is_object() || !result.value("success", false)) {
            say("FAILED no timeline report");
            std::_Exit(5);
        }
        for (const auto &row : result["records"]) {
            say("ROW " + row["event_id"].get<std::string>() + " " + row["file_uri"].get<std::string>());
        }
        tavrixStop();
        tavrixShutdown();
        say("DONE");
        return 0;
    }

    const uint8_t bytes[16] = {0xDE, 0xAD, 0xBE, 0xEF};
    for (uint64_t i = 0;; ++i) {
        const std::string json = "{\"n\":" + std::to_string(i) + "}";
        tavrixAddGroupTimelineEvent("K", json.c_str(), bytes, sizeof bytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
