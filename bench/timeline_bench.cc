// The timeline store against the bare work it stands on, on a file database
// in a temporary directory, in the same run with the same settings.
//
// Writes: 1,000 metadata events and 1,000 one-second audio events through
// TimelineEvent::end until the store's queue drains, against bare INSERT OR
// REPLACE of the same rows plus the same files written the way the writers
// write them (temporary file, rename). Target: at most 1.3 times the bare
// time. Signed saves are reported as well.
//
// Reads of 2,000 one-second .wav event files as the start-up rebuild reads
// them (eventFileReads), for a change to the RIFF reader to be compared.
//
// Queries over 100,000 events (10 groups of 10,000): the default query and
// {"maxCount":0} of one group, against the same SELECT with every metadata
// parsed and the array dumped. Target: at most 1.5 times.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "foundation/task_executor.h"
#include "foundation/utils_files.h"
#include "support/test_certificates.h"
#include "support/timeline_store.h"
#include "timelines/audio_recording_buffer.h"
#include "timelines/riff_utils.h"
#include "timelines/timeline.h"
#include "timelines/timeline_event.h"

namespace {

constexpr int kEventsPerKind = 1000;
constexpr size_t kSecondOfAudio = 8000;

struct Store {
    Store() : db(directory.file("bench.sqlite")) {
        slowIo.setName("slowIo");
        slowIo.start(ThreadClass::normal);
        db.exec("PRAGMA journal_mode = WAL;");
    }
    ~Store() { slowIo.stop(); }
    void drain() {
        while (!slowIo.isIdle()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ScopedTempDir directory;
    TimelineTestDatabase db;
    TaskExecutor slowIo;
};

const std::vector<int16_t> &secondOfAudio() {
    static const std::vector<int16_t> samples(kSecondOfAudio, 1234);
    return samples;
}

void writeEvents(benchmark::State &state, bool signing) {
    Store store;
    static const TestCertificate certificate = TestCertificate::selfSigned();
    auto *timeline = new Timeline("G", "group");
    timeline->addRef();
    timeline->setStorageDirectory(store.directory.file("G"));
    timeline->setDatabase(store.db.get());
    timeline->setExecutor(&store.slowIo);
    if (signing) timeline->setSigningMaterial(certificate.certificatePem(), certificate.privateKeyPem());
    for (auto _ : state) {
        for (int i = 0; i < kEventsPerKind; ++i) {
            TimelineEvent *event = timeline->beginEvent(3, 6, 0, 0);
            event->addRef();
            event->setJsonAttachment("{\"n\":1}");
            event->end();
            event->release();
            TimelineEvent *audio = timeline->beginEvent(1, 1, 1, 0);
            audio->addRef();
            audio->audioBuffer()->setFormat(8000, 1);
            audio->audioBuffer()->reserveMs(1000);
            audio->setAlias("ALICE");
            audio->appendAudio(secondOfAudio().data(), kSecondOfAudio);
            audio->end();
            audio->release();
        }
        store.drain();
    }
    timeline->release();
    state.SetItemsProcessed(state.iterations() * 2 * kEventsPerKind);
}

void timelineWrites(benchmark::State &state) { writeEvents(state, false); }
BENCHMARK(timelineWrites)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void timelineSignedWrites(benchmark::State &state) { writeEvents(state, true); }
BENCHMARK(timelineSignedWrites)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same rows and files, written bare.
void bareWrites(benchmark::State &state) {
    Store store;
    const std::string directory = store.directory.file("G");
    Utils::makeDirectories(directory.c_str(), 0700);
    TimelineEvent metadata;
    metadata.setKind(6);
    metadata.setType(3);
    metadata.setGroupId("G");
    TimelineEvent audio;
    audio.setKind(6);
    audio.setType(1);
    audio.setGroupId("G");
    audio.setAlias("ALICE");
    int counter = 0;
    for (auto _ : state) {
        for (int i = 0; i < kEventsPerKind; ++i) {
            const std::string id = "m" + std::to_string(counter) + "-0000-0000-0000-000000000000";
            metadata.setId(id);
            metadata.setUri("file://" + directory + "/" + id + ".json");
            const std::string document = metadata.toJsonText(true);
            Utils::writeFileReplacing(directory + "/" + id + ".json", document, directory + "/" + id + ".json.");
            int result = 0;
            TimelineEvent::insertRow(store.db.get(), "INSERT OR REPLACE", metadata.makeRow(document), &result);
            const std::string audioId = "a" + std::to_string(counter++) + "-0000-0000-0000-000000000000";
            audio.setId(audioId);
            audio.setUri("file://" + directory + "/" + audioId + ".wav");
            const std::string wrapped = audio.toJsonText(true);
            RiffUtils::write((directory + "/" + audioId + ".wav").c_str(), 1, 8000, secondOfAudio().data(),
                             kSecondOfAudio, wrapped.c_str(), nullptr);
            TimelineEvent::insertRow(store.db.get(), "INSERT OR REPLACE", audio.makeRow(wrapped), &result);
        }
    }
    state.SetItemsProcessed(state.iterations() * 2 * kEventsPerKind);
}
BENCHMARK(bareWrites)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The start-up rebuild's read of .wav event files: 2,000 one-second files
// with their metadata, each read as the rebuild reads it (metadata and
// sample count, no samples wanted).
constexpr int kEventFiles = 2000;

struct EventFiles {
    EventFiles() {
        TimelineEvent audio;
        audio.setKind(6);
        audio.setType(1);
        audio.setGroupId("G");
        audio.setAlias("ALICE");
        for (int i = 0; i < kEventFiles; ++i) {
            const std::string id = "a" + std::to_string(i) + "-0000-0000-0000-000000000000";
            paths.push_back(directory.file(id + ".wav"));
            audio.setId(id);
            audio.setUri("file://" + paths.back());
            RiffUtils::write(paths.back().c_str(), 1, 8000, secondOfAudio().data(), kSecondOfAudio,
                             audio.toJsonText(true).c_str(), nullptr);
        }
    }
    ScopedTempDir directory;
    std::vector<std::string> paths;
};

void eventFileReads(benchmark::State &state) {
    static const EventFiles files;
    for (auto _ : state) {
        for (const std::string &path : files.paths) {
            char *text = nullptr;
            int32_t channels = 0;
            int32_t rate = 0;
            uint64_t samples = 0;
            const bool read = RiffUtils::read(path.c_str(), &channels, &rate, nullptr, &samples, &text, nullptr, true,
                                              nullptr, nullptr);
            benchmark::DoNotOptimize(read);
            delete[] text;
        }
    }
    state.SetItemsProcessed(state.iterations() * kEventFiles);
}
BENCHMARK(eventFileReads)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10 groups of 10,000 committed events.
struct QueryStore {
    QueryStore() {
        db.exec("CREATE INDEX IF NOT EXISTS idx_timeline_events_gts ON timeline_events(group_id, type, ts_started);");
        db.exec("BEGIN;");
        TimelineEvent event;
        event.setType(1);
        event.setKind(6);
        event.setDirection(1);
        event.setAlias("ALICE");
        for (int group = 0; group < 10; ++group) {
            event.setGroupId("G" + std::to_string(group));
            for (int i = 0; i < 10000; ++i) {
                event.setId("e" + std::to_string(group) + "-" + std::to_string(i));
                event.setStarted(1000 + i);
                event.setUri("file:///nowhere/" + event.id() + ".json");
                event.end();
                int result = 0;
                TimelineEvent::insertRow(db.get(), "INSERT", event.makeRow(event.toJsonText(true)), &result);
                event.reset();
                event.setType(1);
                event.setKind(6);
                event.setDirection(1);
                event.setAlias("ALICE");
                event.setGroupId("G" + std::to_string(group));
            }
        }
        db.exec("COMMIT;");
        timeline->addRef();
        timeline->setDatabase(db.get());
    }
    ~QueryStore() { timeline->release(); }
    ScopedTempDir directory;
    TimelineTestDatabase db{directory.file("query.sqlite")};
    Timeline *timeline = new Timeline("G3", "group");
};

QueryStore &queryStore() {
    static QueryStore store;
    return store;
}

void timelineQuery(benchmark::State &state, const char *query) {
    QueryStore &store = queryStore();
    for (auto _ : state) {
        std::string result = store.timeline->query(query);
        benchmark::DoNotOptimize(result);
    }
}

void bareQuery(benchmark::State &state, const char *limit) {
    QueryStore &store = queryStore();
    const std::string sql =
        std::string("SELECT metadata FROM timeline_events WHERE group_id = 'G3' AND NOT in_progress ORDER BY "
                    "ts_started DESC") +
        limit + ";";
    for (auto _ : state) {
        nlohmann::json events = nlohmann::json::array();
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(store.db.get(), sql.c_str(), -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            nlohmann::json document =
                nlohmann::json::parse(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
            events.push_back(std::move(document["tavrixEvent"]));
        }
        sqlite3_finalize(statement);
        std::string dumped = events.dump();
        benchmark::DoNotOptimize(dumped);
    }
}

void timelineDefaultQuery(benchmark::State &state) { timelineQuery(state, nullptr); }
BENCHMARK(timelineDefaultQuery)->Unit(benchmark::kMicrosecond);
void bareDefaultQuery(benchmark::State &state) { bareQuery(state, " LIMIT 50"); }
BENCHMARK(bareDefaultQuery)->Unit(benchmark::kMicrosecond);
void timelineUnlimitedQuery(benchmark::State &state) {
    timelineQuery(state, "{\"maxCount\":0,\"mostRecentFirst\":true}");
}
BENCHMARK(timelineUnlimitedQuery)->Unit(benchmark::kMillisecond);
void bareUnlimitedQuery(benchmark::State &state) { bareQuery(state, ""); }
BENCHMARK(bareUnlimitedQuery)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
