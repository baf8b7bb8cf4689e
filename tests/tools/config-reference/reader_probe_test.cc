#include "reader_probe.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ConfigurationObjects {

// A record whose table and reader agree, one key of it read by a
// neighbouring entry and only listed.
class ProbeAgreed : public ConfigurationObjectBase {
public:
    std::string name;
    int32_t port = 0;
    double latitude = 0;
    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(ProbeAgreed)

// The same, but the neighbouring entry reads the listed key under another
// name: the drift the probe is for.
class ProbeDrifted : public ConfigurationObjectBase {
public:
    std::string name;
    double latitude = 0;
    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(ProbeDrifted)

// A record read from its holder's object, under keys of the holder.
class ProbeFromHolder : public ConfigurationObjectBase {
public:
    int32_t depth = 0;
    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(ProbeFromHolder)

namespace {

template <class R> FieldEntry<R> latitudeUnder(const char *key) {
    FieldEntry<R> entry;
    entry.read = [key](R &record, const Json &json) {
        getOptional(key, record.latitude, json);
        return true;
    };
    return entry;
}

} // namespace

TAVRIX_RECORD_TABLE(ProbeAgreed) {
    return {
        field("name", &ProbeAgreed::name).required(),
        field("port", &ProbeAgreed::port),
        latitudeUnder<ProbeAgreed>("latitude"),
        listedOnly<ProbeAgreed>(field("latitude", &ProbeAgreed::latitude)),
    };
}

TAVRIX_RECORD_TABLE(ProbeDrifted) {
    return {
        field("name", &ProbeDrifted::name),
        latitudeUnder<ProbeDrifted>("lat"),
        listedOnly<ProbeDrifted>(field("latitude", &ProbeDrifted::latitude)),
    };
}

TAVRIX_RECORD_TABLE(ProbeFromHolder) {
    FieldEntry<ProbeFromHolder> depth = field("depth", &ProbeFromHolder::depth);
    depth.read = [](ProbeFromHolder &record, const Json &root) {
        if (const Json *holder = binding::findKey("outer", root)) getOptional("depth", record.depth, *holder);
        return true;
    };
    return {depth};
}

} // namespace ConfigurationObjects

namespace ConfigReference {
namespace {

template <class R> std::vector<std::string> probe(const char *name, bool &fromHolder) {
    return probeOwnReads(name, probeKeys<R>(), &probeRecord<R>, fromHolder);
}

TEST(ReaderProbe, AReaderThatTakesWhatItsTableListsPasses) {
    bool fromHolder = true;
    EXPECT_TRUE(probe<ConfigurationObjects::ProbeAgreed>("ProbeAgreed", fromHolder).empty());
    EXPECT_FALSE(fromHolder);
}

// Reading "lat" for a listed "latitude" shows both ways: a key the reader
// looks up that the table does not list, and a listed key it does not take.
TEST(ReaderProbe, AListedKeyReadUnderAnotherNameIsNamedBothWays) {
    bool fromHolder = true;
    const std::vector<std::string> problems = probe<ConfigurationObjects::ProbeDrifted>("ProbeDrifted", fromHolder);
    EXPECT_EQ(problems, (std::vector<std::string>{
                            "ProbeDrifted: its reader looks up `lat`, which its table does not list",
                            "ProbeDrifted: its table lists `latitude`, which its reader does not take",
                        }));
    EXPECT_FALSE(fromHolder);
}

// A reader that looks up none of its own keys is left to its holders'
// probes, and says so.
TEST(ReaderProbe, AReaderOfItsHoldersObjectIsLeftToItsHolders) {
    bool fromHolder = false;
    EXPECT_TRUE(probe<ConfigurationObjects::ProbeFromHolder>("ProbeFromHolder", fromHolder).empty());
    EXPECT_TRUE(fromHolder);
}

// The required key goes into every probe document, so that a reader which
// stops at a missing required key still reaches the key probed.
TEST(ReaderProbe, EveryProbeDocumentHoldsTheRequiredKeys) {
    const std::vector<ProbeKey> keys = probeKeys<ConfigurationObjects::ProbeAgreed>();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_TRUE(keys[0].required);
    EXPECT_EQ(documentOf(keys, &keys[1], nullptr), Json({{"name", ""}, {"port", 0}}));
    const Json sample = 7;
    EXPECT_EQ(documentOf(keys, &keys[2], &sample), Json({{"name", ""}, {"latitude", 7}}));
}

} // namespace
} // namespace ConfigReference
