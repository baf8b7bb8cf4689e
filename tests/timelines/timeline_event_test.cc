/*
 * Runs timeline events from their start to the .json or .wav file and the database row they leave,
 * then reads those results back. One fixture joins a temporary folder, a test database and a
 * reference-counted timeline; a second one adds two signing identities and the certificate and key
 * files a timeline can be pointed at. A typical test begins an event through the timeline, holds
 * its own reference, attaches JSON, bytes or audio, calls end() and then opens the path taken from
 * the event's uri. Cases about parsing and conversion use a bare event with no timeline. The last
 * two tests move or remove the group's folder between events.
 */
#include "timelines/timeline_event.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config/json_text_reader.h"
#include "foundation/i_logger.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_files.h"
#include "shared/crypto_keys.h"
#include "shared/held_signing_identity.h"
#include "shared/verifier.h"
#include "support/deep_json.h"
#include "support/log_capture.h"
#include "support/test_certificates.h"
#include "support/timeline_store.h"
#include "timelines/audio_recording_buffer.h"
#include "timelines/i_verifier.h"
#include "timelines/riff_utils.h"
#include "timelines/timeline.h"

namespace {

std::string pathOf(const TimelineEvent &event) { return event.uri().substr(7); }

// The timeline is a raw pointer kept alive by counted references, while the folder and the
// database are plain members. GoogleTest calls TearDown before it destroys the fixture, so the
// fixture's reference to the timeline is given back while both still exist.
class TimelineEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        timeline_->addRef();
        // Only the path is given here; the tests that move or remove G1 rely on the folder being
        // made by the events themselves.
        timeline_->setStorageDirectory(dir_.file("G1"));
        timeline_->setDatabase(db_.get());
    }
    void TearDown() override { timeline_->release(); }

    // A new event with the caller's reference.
    TimelineEvent *begin(int32_t type, int32_t kind, int32_t direction) {
        TimelineEvent *event = timeline_->beginEvent(type, kind, direction, 0);
        // Tests go on asking the event for its uri, id and end time after end(), so the pointer
        // needs a reference that does not depend on the timeline. Each caller must release it
        // once.
        event->addRef();
        return event;
    }

    ScopedTempDir dir_;
    TimelineTestDatabase db_;
    Timeline *timeline_ = new Timeline("G1", "Group one");
};

TEST_F(TimelineEventTest, ApplicationEventWithInvalidJsonAndBytesKeepsOnlyTheBlob) {
    TimelineEvent *event = begin(3, 6, 0);
    // The text breaks off inside an object, so it cannot be parsed; the event has to drop it
    // without losing the blob set next.
    event->setJsonAttachment("{not json");
    // Values below 0x10 show that the hex text keeps leading zeros (1 becomes "01"), and 0xAB to
    // 0xEF that it uses capital letters: ten bytes give twenty digits.
    const uint8_t bytes[10] = {0, 1, 2, 3, 0xAB, 0xCD, 0xEF, 7, 8, 9};
    event->setBlobAttachment(bytes, sizeof bytes);
    event->end();
    const std::string path = pathOf(*event);
    event->release();

    ASSERT_EQ(path.substr(path.size() - 5), ".json");
    const nlohmann::json document = nlohmann::json::parse(Utils::readFileToString(path.c_str()));
    const nlohmann::json &object = document.at("tavrixEvent");
    EXPECT_EQ(object.at("blobAttachment").get<std::string>(), "00010203ABCDEF070809");
    EXPECT_FALSE(object.contains("jsonAttachment"));
    EXPECT_FALSE(object.contains("inProgress"));
    EXPECT_EQ(object.at("direction"), 0);
    EXPECT_FALSE(document.contains("signature"));
    // Parsing the file and dumping it again gives compact text with sorted keys, whatever spacing
    // the file has. The row must hold exactly that text.
    EXPECT_EQ(db_.column("SELECT metadata FROM timeline_events;"), std::vector<std::string>{document.dump()});
}

// The texts the C interface refuses are exactly those the event would lose
// for their encoding: each named one fails to parse, and each text found
// clean that parses is kept whole (pairs, escaped backslashes, valid UTF-8).
TEST(TimelineEventJsonText, UnstorableTextsAreOnesTheEventWouldLose) {
    // The escapes cover a high surrogate alone, before a letter, before a non-surrogate, before
    // another high one and before a broken escape, as well as a low one alone, also after an
    // escaped backslash. The raw bytes cover overlong forms (C1 BF would be 0x7F), an encoded
    // surrogate (ED BF BF), a value past U+10FFFF (F4 90 80 80 is U+110000), a five-byte lead, a
    // stray continuation byte, a sequence cut short, and bad bytes after the closing bracket.
    const std::vector<std::string> unstorable = {
        R"(["\ud800"])",          R"(["\udc00"])",         R"(["\ud800x"])",         R"(["\ud800\u0041"])",
        R"(["\ud800\ud800"])",    R"(["\ud800\"])",        R"(["\ud800\u12"])",      R"({"\uDBFF":0})",
        R"(["\\","\udfff"])",     "[\"\xC0\xAF\"]",        "[\"\xC1\xBF\"]",         "[\"\xE0\x80\xAF\"]",
        "[\"\xED\xBF\xBF\"]",     "[\"\xF4\x90\x80\x80\"]", "[\"\xF8\x88\x80\x80\x80\"]", "[\"\x80\"]",
        "[\"\xE2\x82\"]",         "[\"\xFF\"]",            "[1]\xC0\xAF",
    };
    for (const std::string &text : unstorable) {
        SCOPED_TRACE(text);
        // The function answers with a text that is empty for a clean input, so any other answer is
        // a refusal.
        EXPECT_NE(TimelineEvent::unstorableJsonText(text.data(), text.size()), "");
        nlohmann::json parsed;
        EXPECT_FALSE(ConfigurationObjects::parseJsonText(text.data(), text.size(), parsed));
    }

    const std::vector<std::string> clean = {
        R"(["\ud83d\ude00"])", R"(["\uD800\uDC00","\uDBFF\uDFFF"])", R"(["\\ud800"])", R"(["\\\\","\u00e9"])",
        R"(["\"\ud83d\ude00\""])", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"]", R"({"a":"\u0000"})",
    };
    for (const std::string &text : clean) {
        SCOPED_TRACE(text);
        EXPECT_EQ(TimelineEvent::unstorableJsonText(text.data(), text.size()), "");
        nlohmann::json parsed;
        // Fatal on failure, since the comparison below needs the parsed value.
        ASSERT_TRUE(ConfigurationObjects::parseJsonText(text.data(), text.size(), parsed));
        TimelineEvent event;
        event.setKind(TimelineEvent::kKindMetadata);
        event.setJsonAttachment(text);
        // Compares values and not spelling, so an escaped pair and the same character in raw UTF-8
        // count as equal.
        EXPECT_EQ(event.toJson().at("jsonAttachment"), parsed);
    }
}

TEST_F(TimelineEventTest, SignedDocumentVerifiesUntilAByteChanges) {
    TestCertificate certificate = TestCertificate::selfSigned();
    timeline_->setSigningMaterial(certificate.certificatePem(), certificate.privateKeyPem());
    TimelineEvent *event = begin(3, 6, 0);
    event->setJsonAttachment("{\"b\":[1,2],\"a\":\"x\"}");
    event->end();
    const std::string text = Utils::readFileToString(pathOf(*event).c_str());
    event->release();

    // Keys are written in sorted order, which puts the signature first. A missing signature makes
    // find return npos, the largest value, and the check fails.
    ASSERT_LT(text.find("\"signature\""), text.find("\"tavrixEvent\""));
    const nlohmann::json document = nlohmann::json::parse(text);
    // The signature covers the compact dump of the inner object alone. Verifying works only while
    // parsing and dumping reproduce the signed bytes exactly, so a change in key order, spacing or
    // number format in the writer breaks it.
    const std::string signedText = document.at("tavrixEvent").dump();
    const std::string signatureHex = document.at("signature").at("sig");
    std::vector<uint8_t> signature(signatureHex.size() / 2);
    // Two hex digits make one byte, so the decoded count must equal half the length of the text.
    ASSERT_EQ(Utils::hexToBinary(signatureHex.c_str(), signature.data()), signature.size());
    const auto verifies = [&](const std::string &content) {
        // A new verifier for each call, so the second check starts with nothing left from the
        // first.
        Crypto::Verifier verifier;
        const std::string cert = document.at("signature").at("cert");
        return verifier.init(cert.c_str()) && verifier.update(content.data(), content.size()) &&
               verifier.finish(signature.data(), signature.size());
    };
    EXPECT_TRUE(verifies(signedText));
    std::string changed = signedText;
    // The search includes the quotes, so adding 1 lands on the x itself. One letter changes while
    // the length and the JSON structure stay the same.
    changed[changed.find("\"x\"") + 1] = 'y';
    EXPECT_FALSE(verifies(changed));
}

// Checks a signed .wav event with the project's verifier against the
// certificate the file carries.
class ProjectVerifier : public IVerifier {
public:
    bool init(const char *certificatePem) override {
        certificate_ = certificatePem;
        return verifier_.init(certificatePem);
    }
    void reset() override { verifier_.reset(); }
    // The interface gives update no return value, so a failure is kept in failed_. Once it is set,
    // no more bytes are passed on and finish refuses whatever signature it is given.
    void update(const void *bytes, size_t length) override { failed_ = failed_ || !verifier_.update(bytes, length); }
    bool finish(const uint8_t *signature, size_t length) override {
        return !failed_ && verifier_.finish(signature, length);
    }
    bool hasFailed() override { return failed_; }
    const std::string &certificate() const { return certificate_; }

private:
    Crypto::Verifier verifier_;
    std::string certificate_;
    bool failed_ = false;
};

// The certificate a .json or .wav event file is signed with, when its
// signature verifies with the project's verifier; "" when it carries none,
// "does not verify" when it does not.
std::string verifiedSigner(const std::string &path) {
    // The length test comes first because size() - 4 would wrap around for a shorter path.
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".wav") == 0) {
        char *certificate = nullptr;
        // The first read passes no verifier and only fetches the certificate, which tells an
        // unsigned file from one whose signature fails.
        const bool carries = RiffUtils::read(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false,
                                             &certificate, nullptr);
        // Copied before the buffer is freed. A null pointer is turned into an empty text, as a
        // std::string must not be built from null.
        const std::string text = certificate != nullptr ? certificate : "";
        delete[] certificate;
        if (!carries || text.empty()) return "";
        ProjectVerifier verifier;
        // The second read feeds the file through the verifier, and a false result is taken as a
        // signature that does not match. The certificate returned is the one the reader handed to
        // init.
        return RiffUtils::read(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &verifier, false, nullptr,
                               nullptr)
                   ? verifier.certificate()
                   : "does not verify";
    }
    const nlohmann::json document = nlohmann::json::parse(Utils::readFileToString(path.c_str()));
    if (!document.contains("signature")) return "";
    const std::string signedText = document.at("tavrixEvent").dump();
    const std::string certificate = document.at("signature").at("cert");
    const std::string hex = document.at("signature").at("sig");
    std::vector<uint8_t> signature(hex.size() / 2);
    // Cuts the buffer to the bytes really decoded, so the verifier is given no undecoded tail.
    signature.resize(Utils::hexToBinary(hex.c_str(), signature.data()));
    Crypto::Verifier verifier;
    const bool valid = verifier.init(certificate.c_str()) && verifier.update(signedText.data(), signedText.size()) &&
                       verifier.finish(signature.data(), signature.size());
    return valid ? certificate : "does not verify";
}

class SignedTimelineEventTest : public TimelineEventTest {
protected:
    void SetUp() override {
        // The base part must run first: it takes the timeline reference and sets its folder and
        // database, which the events begun by these tests depend on.
        TimelineEventTest::SetUp();
        ASSERT_TRUE(writeTextFile(certificatePath_, first_.certificatePem()));
        ASSERT_TRUE(writeTextFile(keyPath_, first_.privateKeyPem()));
    }

    // Ends a .json event (kind 6) or a .wav event (kind 1) of 100 samples,
    // waits for its file, and gives its path.
    std::string endEvent(int32_t kind) {
        // Kind 1 goes with type 1 and kind 6 with type 3, the same pairs the other tests use.
        TimelineEvent *event = begin(kind == 1 ? 1 : 3, kind, 1);
        if (kind == 1) {
            event->audioBuffer()->setFormat(8000, 1);
            // At 8000 samples a second, 100 ms is room for 800 samples, so the 100 appended here
            // (12.5 ms) cannot overflow.
            event->audioBuffer()->reserveMs(100);
            const std::vector<int16_t> samples(100, 7);
            event->appendAudio(samples.data(), samples.size());
        } else {
            event->setJsonAttachment("{\"n\":1}");
        }
        event->end();
        // The path has to be taken before release, which may destroy the event.
        const std::string path = pathOf(*event);
        event->release();
        return path;
    }

    // Files replaced by new ones holding `identity`, each renamed over.
    void replaceFilesWith(const TestCertificate &identity) {
        ASSERT_TRUE(writeTextFile(dir_.file("new.pem"), identity.certificatePem()));
        // rename puts the new file in place in one step, so the path never shows a half-written
        // file. Between the two renames the certificate and key do not match, so no event may end
        // while this helper runs.
        ASSERT_EQ(::rename(dir_.file("new.pem").c_str(), certificatePath_.c_str()), 0);
        ASSERT_TRUE(writeTextFile(dir_.file("new.pem"), identity.privateKeyPem()));
        ASSERT_EQ(::rename(dir_.file("new.pem").c_str(), keyPath_.c_str()), 0);
    }

    TestCertificate first_ = TestCertificate::selfSigned();
    TestCertificate second_ = TestCertificate::selfSigned();
    // Base members are built before those of the derived class, so dir_ already exists when these
    // initializers use it.
    const std::string certificatePath_ = dir_.file("cert.pem");
    const std::string keyPath_ = dir_.file("key.pem");
};

// Whether the identity is given as text or by file references, a thousand
// signed events decode its certificate and key once between them and read
// its files once, and every event's signature verifies.
TEST_F(SignedTimelineEventTest, AThousandSignedEventsDecodeTheIdentityOnce) {
    constexpr int kEvents = 1000;
    struct Case {
        const char *name;
        std::string certificate;
        std::string key;
        uint64_t reads;
    };
    const Case cases[] = {
        {"PEM text", first_.certificatePem(), first_.privateKeyPem(), 0},
        {"file references", "@file://" + certificatePath_, "@" + keyPath_, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A clock an hour ahead: the files written just now have settled.
        auto held = std::make_shared<Crypto::HeldSigningIdentity>(c.certificate, c.key, [] {
            // Seconds are widened to 64 bits before the multiplication, because the clock counts
            // in nanoseconds and the product is far beyond 32 bits.
            return (static_cast<int64_t>(time(nullptr)) + 3600) * 1000000000;
        });
        timeline_->setSigningIdentity(held);
        // The counter runs on across tests and cases, so only its growth from here is compared.
        const uint64_t decodesBefore = Crypto::pemDecodeCount();
        std::vector<std::string> paths;
        // Every tenth event is a .wav, starting with the first: 100 audio files and 900 .json
        // files share the one identity.
        for (int i = 0; i < kEvents; ++i) paths.push_back(endEvent(i % 10 == 0 ? 1 : 6));
        EXPECT_EQ(Crypto::pemDecodeCount() - decodesBefore, 2u);
        EXPECT_EQ(held->decodeCount(), 2u);
        EXPECT_EQ(held->readCount(), c.reads);
        // Indexes 0, 1 and 999 give one .wav and two .json files, the last event included. They
        // are verified after the counts are compared, so nothing the verifier decodes can enter
        // those counts.
        for (const std::string &path : {paths[0], paths[1], paths[kEvents - 1]}) {
            EXPECT_EQ(verifiedSigner(path), first_.certificatePem()) << path;
        }
    }
}

// Certificate and key files replaced between two events sign the second;
// files that vanish leave the events unsigned, with a line held back after
// the first, until they are back.
TEST_F(SignedTimelineEventTest, ReplacedIdentityFilesSignTheNextEvent) {
    timeline_->setSigningMaterial("@file://" + certificatePath_, "@file://" + keyPath_);
    for (int32_t kind : {6, 1}) {
        SCOPED_TRACE(kind);
        // Puts the first identity back, because the second round of the loop would otherwise start
        // from the files the first one left.
        replaceFilesWith(first_);
        EXPECT_EQ(verifiedSigner(endEvent(kind)), first_.certificatePem());
        replaceFilesWith(second_);
        EXPECT_EQ(verifiedSigner(endEvent(kind)), second_.certificatePem());
        // With the files unchanged since the event before, the identity must stay the second one.
        EXPECT_EQ(verifiedSigner(endEvent(kind)), second_.certificatePem());

        // Capturing starts here, so the lines counted belong to this kind's unsigned events alone.
        LogCapture log;
        ASSERT_EQ(::unlink(certificatePath_.c_str()), 0);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(verifiedSigner(endEvent(kind)), "");
        size_t lines = 0;
        for (const RecordingLogger::Line &line : log.lines()) {
            // A result of 0 means the line starts with this text; a line that only contains it
            // further on is not counted.
            if (line.text.find("cannot initialize signer for event") == 0) ++lines;
        }
        EXPECT_GE(lines, 1u);
        // A line for each event would make 20, so a smaller number shows that some were held back.
        EXPECT_LT(lines, 20u);
        EXPECT_TRUE(log.has(kLogError, "TimelineEvent",
                            "the timeline's signing identity cannot be used: PEM_read_bio_X509() failed for '" +
                                certificatePath_ + "'"));
        ASSERT_TRUE(writeTextFile(certificatePath_, first_.certificatePem()));
        replaceFilesWith(first_);
        EXPECT_EQ(verifiedSigner(endEvent(kind)), first_.certificatePem());
    }
}

// A host's metadata nested deeper than the limit is dropped as text that is
// not JSON, so the event saves without it; one of 256 levels is saved, and its
// file (two levels more) reads back. A file whose attachment nests 100,000
// levels is refused.
TEST_F(TimelineEventTest, MetadataNestedDeeperThanTheLimitIsDropped) {
    constexpr size_t kTooDeep = 100000;
    for (DeepJsonShape shape : {DeepJsonShape::arrays, DeepJsonShape::objects}) {
        SCOPED_TRACE(shapeName(shape));
        const std::string deepest = deepJson(ConfigurationObjects::kMaxJsonDepth, shape);
        // The deeper text comes first and the allowed one second. Comparing sizes below tells them
        // apart, as 100,000 levels always make a longer text than the limit does.
        for (const std::string &metadata : {deepJson(kTooDeep, shape), deepest}) {
            TimelineEvent *event = begin(3, 6, 0);
            event->setJsonAttachment(metadata);
            event->end();
            EXPECT_EQ(event->hasJsonAttachment(), metadata.size() == deepest.size());
            const std::string file = Utils::readFileToString(pathOf(*event).c_str());
            event->release();

            TimelineEvent read;
            // The file must be readable in both rounds: with the attachment dropped it is a
            // shallow document, and with it kept it nests two levels deeper than the limit for
            // metadata.
            ASSERT_TRUE(read.fromJsonText(file.c_str()));
            EXPECT_EQ(read.hasJsonAttachment(), metadata.size() == deepest.size());
        }
        const std::string tooDeepFile =
            R"({"tavrixEvent":{"id":"a","type":3,"started":5,"jsonAttachment":)" + deepJson(kTooDeep, shape) + "}}";
        TimelineEvent read;
        EXPECT_FALSE(read.fromJsonText(tooDeepFile.c_str()));
        const std::string deepestFile =
            R"({"tavrixEvent":{"id":"a","type":3,"started":5,"jsonAttachment":)" + deepest + "}}";
        // The same object that has just refused a text must still accept a good one.
        ASSERT_TRUE(read.fromJsonText(deepestFile.c_str()));
        // The comparison stays inside EXPECT_TRUE, so a failure does not print two deeply nested
        // documents as EXPECT_EQ would.
        EXPECT_TRUE(read.toJson().at("jsonAttachment") == nlohmann::json::parse(deepest));
    }
}

TEST_F(TimelineEventTest, AnEventWithoutUsableUriIsNotSaved) {
    LogCapture log;
    // Built without a timeline, the event never gets a uri, and save has to refuse it although id,
    // type and kind are set.
    TimelineEvent event;
    event.setId("e1");
    event.setType(3);
    event.setKind(6);
    EXPECT_FALSE(event.save());
    EXPECT_TRUE(log.has(kLogFatal, "TimelineEvent", "unsupported event uri ''"));
    EXPECT_EQ(db_.count(), 0);
}

TEST_F(TimelineEventTest, AudioEventWritesItsRowWhileInProgressAndItsFileAtTheEnd) {
    TimelineEvent *event = begin(1, 1, 1);
    event->audioBuffer()->setFormat(8000, 1);
    event->audioBuffer()->reserveMs(1000);
    // 800 samples at 8000 a second last 100 ms, the length expected in the metadata below.
    const std::vector<int16_t> samples(800, 1000);
    event->appendAudio(samples.data(), samples.size());
    event->setAlias("ALICE");
    ASSERT_TRUE(event->save());
    const std::string path = pathOf(*event);
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(db_.column("SELECT in_progress FROM timeline_events;"), std::vector<std::string>{"1"});

    event->end();
    const uint64_t ended = event->ended();
    // Ending twice must be harmless: the second call may not move the end time.
    event->end();
    EXPECT_EQ(event->ended(), ended);
    event->release();

    char *metadata = nullptr;
    uint64_t count = 0;
    ASSERT_TRUE(RiffUtils::read(path.c_str(), nullptr, nullptr, nullptr, &count, &metadata, nullptr, false, nullptr,
                                nullptr));
    const nlohmann::json document = nlohmann::json::parse(metadata);
    // The reader allocates the metadata with new[], and the caller frees it.
    delete[] metadata;
    EXPECT_EQ(count, 800u);
    EXPECT_EQ(document.at("tavrixEvent").at("audio").at("samples"), 800);
    EXPECT_DOUBLE_EQ(document.at("tavrixEvent").at("audio").at("ms").get<double>(), 100.0);
    // In SQL the two bars join texts, so in_progress 0 and the alias read as "0ALICE". A single
    // result also shows that ending the event updated the row saved earlier and did not add
    // another.
    EXPECT_EQ(db_.column("SELECT in_progress || alias FROM timeline_events;"), std::vector<std::string>{"0ALICE"});
}

TEST_F(TimelineEventTest, OverflowOfTheEventLimitIsReportedOnce) {
    LogCapture log;
    // The limit is in bytes and a sample takes two, so 1,000,000 allows 500,000 samples.
    TimelineEvent *event = timeline_->beginEvent(1, 1, 1, 1000000);
    event->addRef();
    event->audioBuffer()->setFormat(8000, 1);
    const std::vector<int16_t> second(8000, 7);
    // 70 seconds are 560,000 samples, 60,000 more than fit. The limit is first passed by the 63rd
    // append (504,000), so later appends overflow as well, yet only one warning may appear.
    for (int i = 0; i < 70; ++i) event->appendAudio(second.data(), second.size());
    EXPECT_EQ(event->audioBuffer()->usedCount(), 500000u);
    const std::string warning = "event " + event->id() + " buffer overflowed - oldest audio discarded";
    size_t warnings = 0;
    for (const auto &line : log.lines()) warnings += line.text == warning;
    EXPECT_EQ(warnings, 1u);
    // The event is taken out of the timeline without being ended; the test's own reference keeps
    // it valid until the release below.
    timeline_->removeEvent(event);
    event->release();
}

TEST_F(TimelineEventTest, ReadingEventObjects) {
    // Besides texts with no event object, the cases leave out id, type and started in turn and
    // give an id that is a number. The accepted text must stay last, since the check after the
    // loop looks at what it set.
    const struct {
        const char *text;
        bool accepted;
    } cases[] = {
        {nullptr, false},
        {"", false},
        {"[]", false},
        {"{\"id\":\"a\",\"type\":1,\"started\":5}", false},
        {"{\"tavrixEvent\":{\"type\":1,\"started\":5}}", false},
        {"{\"tavrixEvent\":{\"id\":\"a\",\"started\":5}}", false},
        {"{\"tavrixEvent\":{\"id\":\"a\",\"type\":1}}", false},
        {"{\"tavrixEvent\":{\"id\":7,\"type\":1,\"started\":5}}", false},
        {"{\"tavrixEvent\":{\"id\":\"a\",\"type\":1,\"started\":5}}", true},
    };
    TimelineEvent event;
    for (const auto &c : cases) {
        // Streaming a null character pointer is undefined, so the null case is printed by name.
        EXPECT_EQ(event.fromJsonText(c.text), c.accepted) << (c.text != nullptr ? c.text : "(null)");
    }
    EXPECT_FALSE(event.inProgress());  // missing means ended, although new events start in progress

    // Lower-case hex comes back in capitals, while letters outside hex, an odd number of digits
    // and an empty text leave no attachment.
    const struct {
        const char *blob;
        const char *written;  // empty: no attachment
    } blobs[] = {{"0a0b", "0A0B"}, {"zz", ""}, {"abc", ""}, {"", ""}};
    for (const auto &b : blobs) {
        // 65539 is 65536 + 3, so the priority of 3 expected below shows that only the low 16 bits
        // are kept.
        const std::string text =
            std::string("{\"tavrixEvent\":{\"id\":\"a\",\"type\":3,\"started\":5,\"blobAttachment\":\"") + b.blob +
            "\",\"alias\":\"O'Brien\",\"rxTxPriority\":65539}}";
        ASSERT_TRUE(event.fromJsonText(text.c_str()));
        const nlohmann::json object = event.toJson();
        // One event is read again for each case, so bytes left from "0a0b" would show up in the
        // next ones. A missing key reads as the empty text given as the default.
        EXPECT_EQ(object.value("blobAttachment", ""), b.written) << b.blob;
        EXPECT_EQ(object.at("alias"), "O'Brien");
        EXPECT_EQ(object.at("rxTxPriority"), 3);
    }
}

}  // namespace

namespace {

bool isFile(const std::string &path) {
    struct stat status {};
    // lstat does not follow links, so a symbolic link at the path does not count as the file.
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// A metadata event and an audio event, each begun and ended: the files the
// group's folder receives.
std::vector<std::string> endOneOfEach(Timeline &timeline) {
    // Both events are still open on return, each with a reference held for the caller; the names
    // are those their files will have. endAll must follow to end them and give the references
    // back.
    std::vector<std::string> names;
    TimelineEvent *metadata = timeline.beginEvent(3, 6, 0, 0);
    metadata->addRef();
    metadata->setJsonAttachment("{\"n\":1}");
    TimelineEvent *audio = timeline.beginEvent(1, 1, 1, 0);
    audio->addRef();
    audio->audioBuffer()->setFormat(8000, 1);
    audio->audioBuffer()->reserveMs(100);
    const std::vector<int16_t> samples(80, 7);
    audio->appendAudio(samples.data(), samples.size());
    for (TimelineEvent *event : {metadata, audio}) {
        names.push_back(event->id() + (event->kind() == TimelineEvent::kKindAudio ? ".wav" : ".json"));
    }
    return names;
}

void endAll(Timeline &timeline, const std::vector<std::string> &names) {
    for (const std::string &name : names) {
        // The name up to its last dot is the event's id. findEvent adds a reference, which the
        // first release returns; the one taken when the event was begun keeps it alive through
        // end() until the second release.
        TimelineEvent *event = timeline.findEvent(name.substr(0, name.rfind('.')));
        ASSERT_NE(event, nullptr) << name;
        event->release();
        event->end();
        event->release();
    }
}

}  // namespace

// The folder is judged at the first event and held: a folder put at its path
// since (here the held one renamed away and another made in its place) is
// never walked into, and the events that follow keep to the one judged.
TEST_F(TimelineEventTest, EventFilesKeepToTheFolderJudgedAtTheFirstEvent) {
    const std::string folder = dir_.file("G1");
    const std::string moved = dir_.file("G1-moved");
    // This first round makes the folder and has it judged, so the rename below moves the very
    // folder the timeline holds.
    endAll(*timeline_, endOneOfEach(*timeline_));
    ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

    const std::vector<std::string> names = endOneOfEach(*timeline_);
    endAll(*timeline_, names);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(isFile(moved + "/" + name));
        EXPECT_FALSE(isFile(folder + "/" + name));
    }
    // Two rounds of two events: the swapped folder costs no rows.
    EXPECT_EQ(db_.count(), 4);
}

// The folder removed while events are open (grooming removes the emptied
// folder of a dropped timeline, whose group may take it again): the first
// file that cannot be made there has the path judged once more, the folder
// made anew, and every file lands.
TEST_F(TimelineEventTest, AFolderRemovedWhileHeldIsMadeAgainForTheFilesThatFollow) {
    LogCapture log;
    const std::string folder = dir_.file("G1");
    const std::vector<std::string> names = endOneOfEach(*timeline_);
    // rmdir removes only an empty folder, so its success also shows that the folder was made when
    // the events began and that no file is in it yet.
    ASSERT_EQ(::rmdir(folder.c_str()), 0);

    endAll(*timeline_, names);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(isFile(folder + "/" + name));
    }
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    // The process's mask can be read only by setting another, so it is set to 0 and put back at
    // once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // mkdir clears the mask's bits from the mode asked for: with a mask of 022, 0700 stays 0700,
    // while a mask of 0100 would leave 0600.
    EXPECT_EQ(status.st_mode & 07777, 0700u & ~mask);
    EXPECT_EQ(db_.count(), 2);
    // endAll goes through the names in order, so the metadata event is the first to find the
    // folder gone and the one named in the line.
    const std::string firstId = names[0].substr(0, names[0].rfind('.'));
    EXPECT_TRUE(log.has(kLogInfo, "TimelineEvent",
                        "event " + firstId + ": its timeline directory '" + folder +
                            "' had been removed; it was made again and holds the file"));
}
