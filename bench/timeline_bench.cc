// The timeline store against the bare work it stands on, on a file database
// in a temporary directory, in the same run with the same settings. The
// store's folders lie as deep as the daemon's own: under the temporary
// folder, ".local/state/tavrixbridged/data/timelines/<group>" (8 names in
// all), and for the cases that say so 14 names deep, so that a cost that
// grows with the folder's depth shows.
//
// Writes: 1,000 metadata events and 1,000 one-second audio events through
// TimelineEvent::end until the store's queue drains, against bare INSERT OR
// REPLACE of the same rows plus the same files written the way the writers
// write them (temporary file, rename). Target: at most 1.3 times the bare
// time. Signed saves are reported as well.
//
// Event writes (timelineEventWrites/<names deep>/<kind>/<events>): events of
// 1 KB, a .json event (kind 0: a 1 KB attachment) or a .wav event (kind 1:
// 1 KB of samples), begun and ended one after another on one thread, their
// rows written on the store's queue, timed until it drains; the process's
// CPU time is measured, so CPU per event is cpu / events. The 2,000-event
// cases are the ones to run under `strace -f -c` for the file system calls
// per event (--benchmark_filter=timelineEventWrites/8/0/2000). The threaded
// case makes the same events from 8 threads at once, as 8 host threads do.
//
// Signed event writes (timelineSignedEventWrites/<names deep>/<kind>/
// <identity>/<events>): the same events signed, as users sign theirs, with
// the identity given as PEM text (identity 0) or as file references
// (identity 1: "@file://<folder>/cert.pem" and "@file://<folder>/key.pem",
// the folder as deep as the store's group folder). The identity's files are
// written 2.1 s before the first event, as a configured identity's files are
// older than the events they sign. The 2,000-event cases are the ones for
// `strace -f -c`.
//
// Rebuilds (timelineRebuild/<kind>): the start-up rebuild of the rows from
// 20,000 event files of 1 KB of one group, .json or .wav, each run a whole
// TimelineManager start with the maintenance flag.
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

#include "config/engine_policy_timelines.h"
#include "foundation/task_executor.h"
#include "foundation/utils_files.h"
#include "support/test_certificates.h"
#include "support/timeline_store.h"
#include "timelines/audio_recording_buffer.h"
#include "timelines/riff_utils.h"
#include "timelines/timeline.h"
#include "timelines/timeline_event.h"
#include "timelines/timeline_manager.h"

namespace {

constexpr int kEventsPerKind = 1000;
constexpr size_t kSecondOfAudio = 8000;

// Below the temporary folder, as the daemon's default state folder lies
// below the home folder.
constexpr char kStateFolder[] = ".local/state/tavrixbridged/data/timelines";

// A store's root `namesDeep` names deep with its group folder "G" (at least
// 8: the temporary folder's two names, the state folder's five, the group).
std::string storeRoot(const ScopedTempDir &directory, int namesDeep) {
    std::string root = directory.path();
    for (int extra = 8; extra < namesDeep; ++extra) root += "/d" + std::to_string(extra);
    return root + "/" + kStateFolder;
}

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
    timeline->setStorageDirectory(storeRoot(store.directory, 8) + "/G");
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
    const std::string directory = storeRoot(store.directory, 8) + "/G";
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

// 1 KB events of one kind: a .json event (0) whose attachment is a 1 KB
// text, or a .wav event (1) of 512 samples.
const std::string &kilobyteAttachment() {
    static const std::string text = "{\"text\":\"" + std::string(1024 - 11, 'x') + "\"}";
    return text;
}

void makeEvent(Timeline &timeline, int kind) {
    static const std::vector<int16_t> samples(512, 1234);
    if (kind == 0) {
        TimelineEvent *event = timeline.beginEvent(3, 6, 0, 0);
        event->addRef();
        event->setJsonAttachment(kilobyteAttachment());
        event->end();
        event->release();
        return;
    }
    TimelineEvent *event = timeline.beginEvent(1, 1, 1, 0);
    event->addRef();
    event->audioBuffer()->setFormat(8000, 1);
    event->audioBuffer()->reserveMs(100);
    event->setAlias("ALICE");
    event->appendAudio(samples.data(), samples.size());
    event->end();
    event->release();
}

// A group's timeline in a store `namesDeep` names deep, its rows written on
// the store's queue to a database in memory, as the engine's own may be: the
// files are what is measured.
struct EventStore {
    explicit EventStore(int namesDeep) {
        slowIo.setName("slowIo");
        slowIo.start(ThreadClass::normal);
        timeline->addRef();
        timeline->setStorageDirectory(storeRoot(directory, namesDeep) + "/G");
        timeline->setDatabase(db.get());
        timeline->setExecutor(&slowIo);
    }
    ~EventStore() {
        slowIo.stop();
        timeline->release();
    }
    void drain() {
        while (!slowIo.isIdle()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ScopedTempDir directory;
    TimelineTestDatabase db;
    TaskExecutor slowIo;
    Timeline *timeline = new Timeline("G", "group");
};

// Args: names deep, kind, events per iteration.
void timelineEventWrites(benchmark::State &state) {
    EventStore events(static_cast<int>(state.range(0)));
    const int kind = static_cast<int>(state.range(1));
    const int64_t count = state.range(2);
    for (auto _ : state) {
        for (int64_t i = 0; i < count; ++i) makeEvent(*events.timeline, kind);
        events.drain();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(timelineEventWrites)
    ->Args({8, 0, 2000})
    ->Args({14, 0, 2000})
    ->Args({8, 1, 2000})
    ->Args({14, 1, 2000})
    ->Args({8, 0, 50000})
    ->Args({14, 0, 50000})
    ->Args({8, 1, 50000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(1);

// Args: names deep, kind, identity (0 PEM text, 1 file references), events
// per iteration.
void timelineSignedEventWrites(benchmark::State &state) {
    static const TestCertificate certificate = TestCertificate::selfSigned();
    const int namesDeep = static_cast<int>(state.range(0));
    EventStore events(namesDeep);
    const int kind = static_cast<int>(state.range(1));
    const int64_t count = state.range(3);
    if (state.range(2) == 0) {
        events.timeline->setSigningMaterial(certificate.certificatePem(), certificate.privateKeyPem());
    } else {
        const std::string folder = storeRoot(events.directory, namesDeep) + "/identity";
        Utils::makeDirectories(folder.c_str(), 0700);
        writeTextFile(folder + "/cert.pem", certificate.certificatePem());
        writeTextFile(folder + "/key.pem", certificate.privateKeyPem());
        events.timeline->setSigningMaterial("@file://" + folder + "/cert.pem", "@file://" + folder + "/key.pem");
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    }
    for (auto _ : state) {
        for (int64_t i = 0; i < count; ++i) makeEvent(*events.timeline, kind);
        events.drain();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(timelineSignedEventWrites)
    ->Args({8, 0, 0, 2000})
    ->Args({8, 0, 1, 2000})
    ->Args({14, 0, 0, 2000})
    ->Args({14, 0, 1, 2000})
    ->Args({8, 1, 0, 2000})
    ->Args({8, 1, 1, 2000})
    ->Args({8, 0, 0, 10000})
    ->Args({8, 0, 1, 10000})
    ->Args({14, 0, 1, 10000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(1);

// Args: names deep, kind, events per iteration, made by 8 threads at once.
void timelineThreadedEventWrites(benchmark::State &state) {
    constexpr int kThreads = 8;
    EventStore events(static_cast<int>(state.range(0)));
    const int kind = static_cast<int>(state.range(1));
    const int64_t count = state.range(2);
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&events, kind, count] {
                for (int64_t i = 0; i < count / kThreads; ++i) makeEvent(*events.timeline, kind);
            });
        }
        for (std::thread &thread : threads) thread.join();
        events.drain();
    }
    state.SetItemsProcessed(state.iterations() * (count / kThreads) * kThreads);
}
BENCHMARK(timelineThreadedEventWrites)
    ->Args({8, 0, 50000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(1);

// 20,000 event files of 1 KB of one kind in one group folder 8 names deep,
// made once through the store.
constexpr int kRebuildFiles = 20000;

struct RebuildStore {
    explicit RebuildStore(int kind) : root(storeRoot(directory, 8)) {
        auto *timeline = new Timeline("G", "group");
        timeline->addRef();
        timeline->setStorageDirectory(root + "/G");
        for (int i = 0; i < kRebuildFiles; ++i) makeEvent(*timeline, kind);
        timeline->release();
    }
    ScopedTempDir directory;
    std::string root;
    TimelineTestDatabase db;
};

void timelineRebuild(benchmark::State &state) {
    static RebuildStore *stores[2] = {nullptr, nullptr};
    const int kind = static_cast<int>(state.range(0));
    if (stores[kind] == nullptr) stores[kind] = new RebuildStore(kind);
    RebuildStore &store = *stores[kind];
    ConfigurationObjects::EnginePolicyTimelines policy;
    policy.storageRoot = store.root;
    policy.maxEvents = 1000000;
    for (auto _ : state) {
        TimelineManager manager;
        manager.configure(&policy, store.db.get(), true);
        manager.start();
        manager.stop();
    }
    state.SetItemsProcessed(state.iterations() * kRebuildFiles);
}
BENCHMARK(timelineRebuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
        const std::string group = storeRoot(directory, 8) + "/G";
        Utils::makeDirectories(group.c_str(), 0700);
        for (int i = 0; i < kEventFiles; ++i) {
            const std::string id = "a" + std::to_string(i) + "-0000-0000-0000-000000000000";
            paths.push_back(group + "/" + id + ".wav");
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
