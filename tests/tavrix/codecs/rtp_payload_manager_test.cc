/*
 * Checks how RtpPayloadManager turns a table of RTP map rows into numbered codecs, a payload type
 * lookup, and the encoders and decoders built from them. setPayloadTable replaces the whole table,
 * and a built-in row's id is its position counted from 1, so the expected ids below follow the row
 * order. Lookups end in such an id, with 0 for no match, and createEncoder or createDecoder then
 * builds from it. FakeModule plays an application codec, which joins or takes over an entry by
 * name through registerExternalCodec.
 */
#include "tavrix/codecs/rtp_payload_manager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_engine_format.h"
#include "support/log_capture.h"
#include "tavrix/codecs/amr_nb_decoder.h"
#include "tavrix/codecs/amr_nb_encoder.h"
#include "tavrix/codecs/external_decoder.h"
#include "tavrix/codecs/external_encoder.h"
#include "tavrix/codecs/g711_encoder.h"
#include "tavrix/codecs/i_external_codec_module.h"
#include "tavrix/codecs/melpe_decoder.h"
#include "tavrix/codecs/melpe_encoder.h"
#include "tavrix/codecs/opus_codec_decoder.h"
#include "tavrix/codecs/opus_codec_encoder.h"
#include "tavrix/codecs/pcm_encoder.h"
#include "tavrix/codecs/speex_nb_decoder.h"

using ConfigurationObjects::RtpMapEntry;

namespace {

// The name and payload type vary because they decide which entry the module lands on. The codec
// calls do nothing or return 0, so tests can check which wrapper is built but not any audio
// passing through it.
class FakeModule : public IExternalCodecModule {
public:
    FakeModule(std::string name, int32_t payloadType) : name_(std::move(name)), payloadType_(payloadType) {}
    const std::string &moduleName() const override { return name_; }
    int32_t descriptorRtpPayloadType() const override { return payloadType_; }
    int32_t descriptorSamplingRate() const override { return 8000; }
    int32_t descriptorChannels() const override { return 1; }
    int32_t descriptorRtpTsMultiplier() const override { return 8; }
    uint64_t codecCreate(const char *) override { return 0; }
    void codecDestroy(uint64_t) override {}
    void codecStart(uint64_t) override {}
    void codecReset(uint64_t) override {}
    void codecSetFramingMs(uint64_t, uint16_t) override {}
    void codecAddPcm(uint64_t, const int16_t *, uint64_t, int32_t) override {}
    int64_t codecEncode(uint64_t, uint8_t *, uint64_t *) override { return 0; }
    int32_t codecDecode(uint64_t, const uint8_t *, uint64_t, int16_t *, uint64_t) override { return 0; }

private:
    std::string name_;
    int32_t payloadType_;
};

RtpMapEntry row(const char *name, int32_t type, int32_t payloadType) {
    RtpMapEntry entry;
    entry.name = name;
    entry.tavrixType = type;
    entry.rtpPayloadType = payloadType;
    return entry;
}

class RtpPayloadManagerTest : public testing::Test {
protected:
    RtpPayloadManagerTest() : manager(&format) { manager.setPayloadTable(ConfigurationObjects::builtInRtpMap()); }

    // Declared before manager because the manager's constructor takes its address: members are
    // built in this order and destroyed in reverse, so the format outlives its user.
    FakeEngineFormat format{16000, 2};
    RtpPayloadManager manager;
};

} // namespace

TEST(DefaultRtpMap, ThirtyFiveRowsKeysInOrder) {
    const std::string text = defaultRtpMapJson();
    nlohmann::json table = nlohmann::json::parse(text);
    ASSERT_EQ(table.size(), 35u);
    // Compares the raw text because nlohmann::json sorts object keys when it parses, which would
    // hide the order. The 57 characters cover the opening bracket and the whole first row with its
    // comma.
    EXPECT_EQ(text.substr(0, 57), R"([{"tavrixType":1,"rtpPayloadType":0,"name":"ctG711ulaw"},)");
    EXPECT_EQ(table[34]["name"], "ctCvsd");
    EXPECT_EQ(table[34]["rtpPayloadType"], 98);
}

TEST_F(RtpPayloadManagerTest, DefaultTableIdsAndPayloadTypes) {
    EXPECT_EQ(manager.codecs().size(), 35u);
    // Thirty-five rows give twelve payload types since rows may share one, and the last such row
    // then owns it. Codec 19 also sends with 118, yet 118 leads to codec 23.
    const std::pair<uint16_t, uint32_t> mapping[] = {{0, 1},   {8, 2},   {3, 3},   {18, 4},  {99, 5},  {122, 13},
                                                     {118, 23}, {97, 31}, {79, 32}, {78, 33}, {77, 34}, {98, 35}};
    EXPECT_EQ(manager.payloadTypes().size(), 12u);
    for (auto m : mapping) EXPECT_EQ(manager.payloadTypes().at(m.first), m.second) << m.first;
    EXPECT_FALSE(manager.isKnownPayloadType(96));
    EXPECT_TRUE(manager.isKnownPayloadType(0));
}

TEST_F(RtpPayloadManagerTest, DecodersByPayloadType) {
    std::unique_ptr<IDecoder> amr = manager.createDecoderForPayloadType(122);
    ASSERT_NE(dynamic_cast<AmrNbDecoder *>(amr.get()), nullptr);
    EXPECT_EQ(amr->rtpPayloadType, 122);
    EXPECT_EQ(amr->engineRate(), 16000);
    EXPECT_EQ(amr->engineChannels(), 2);
    EXPECT_EQ(amr->getSamplingRate(), 16000);
    EXPECT_NE(dynamic_cast<OpusCodecDecoder *>(manager.createDecoderForPayloadType(118).get()), nullptr);
    EXPECT_NE(dynamic_cast<SpeexNbDecoder *>(manager.createDecoderForPayloadType(97).get()), nullptr);
    EXPECT_EQ(manager.createDecoderForPayloadType(96), nullptr);
    // Each MELPe rate has a payload type of its own, so the incoming number alone selects the bit
    // rate.
    const std::pair<uint16_t, int32_t> melpe[] = {{77, 2400}, {78, 1200}, {79, 600}};
    for (auto m : melpe) {
        std::unique_ptr<IDecoder> decoder = manager.createDecoderForPayloadType(m.first);
        auto *melpeDecoder = dynamic_cast<MelpeDecoder *>(decoder.get());
        ASSERT_NE(melpeDecoder, nullptr) << m.first;
        EXPECT_EQ(melpeDecoder->rate(), m.second);
        EXPECT_EQ(decoder->rtpPayloadType, m.first);
        EXPECT_EQ(decoder->engineRate(), 16000);
    }
}

// The type is tried first and the name, compared without regard to case, is the fallback. Type 9
// has no row, so ctPcm decides and gives 5; when both miss the result is 0, which createEncoder
// answers with null.
TEST_F(RtpPayloadManagerTest, ResolvesByTypeThenName) {
    EXPECT_EQ(manager.resolveCodecId(-1, "CTG711ULAW"), 1u);
    EXPECT_EQ(manager.resolveCodecId(4, ""), 4u);
    EXPECT_EQ(manager.resolveCodecId(9, "ctPcm"), 5u);
    EXPECT_EQ(manager.resolveCodecId(9, "nothing"), 0u);
    EXPECT_TRUE(manager.isSupportedEncoder(23));
    LogCapture logs;
    // The argument is a type, not an id: with 35 rows 9 would exist as an id, but no row has it as
    // its type.
    EXPECT_FALSE(manager.isSupportedEncoder(9));
    EXPECT_TRUE(logs.has(kLogDebug, "RtpPayloadManager", "isSupportedEncoder could not find a keyed entry for encoder 9"));
}

TEST_F(RtpPayloadManagerTest, EncodersCarryTheirNameParameters) {
    std::unique_ptr<IEncoder> amr = manager.createEncoder(6, false);
    auto *amrLow = dynamic_cast<AmrNbEncoder *>(amr.get());
    ASSERT_NE(amrLow, nullptr);
    EXPECT_EQ(amrLow->mode(), 0);
    EXPECT_FALSE(amrLow->dtx());
    std::unique_ptr<IEncoder> amrHigh = manager.createEncoder(13, true);
    EXPECT_EQ(dynamic_cast<AmrNbEncoder &>(*amrHigh).mode(), 7);
    EXPECT_TRUE(dynamic_cast<AmrNbEncoder &>(*amrHigh).dtx());
    std::unique_ptr<IEncoder> opus = manager.createEncoder(19, false);
    EXPECT_EQ(dynamic_cast<OpusCodecEncoder &>(*opus).bitRate(), 16000);
    EXPECT_EQ(opus->rtpPayloadType, 118);
    std::unique_ptr<IEncoder> alaw = manager.createEncoder(2, false);
    EXPECT_EQ(dynamic_cast<G711Encoder &>(*alaw).law(), 1);
    // Neither the no-match id 0 nor an id past the table throws; both give null, so callers must
    // test the result.
    EXPECT_EQ(manager.createEncoder(0, false), nullptr);
    EXPECT_EQ(manager.createEncoder(999, false), nullptr);
    std::unique_ptr<IEncoder> melpe = manager.createEncoder(34, false);
    auto *melpe2400 = dynamic_cast<MelpeEncoder *>(melpe.get());
    ASSERT_NE(melpe2400, nullptr);
    EXPECT_EQ(melpe2400->rate(), 2400);
    EXPECT_EQ(melpe->rtpPayloadType, 77);
    EXPECT_EQ(melpe->engineChannels(), 2);
}

TEST(RtpPayloadManager, PolicyTables) {
    FakeEngineFormat format(8000, 1);
    RtpPayloadManager manager(&format);
    manager.setPayloadTable({row("ctAmrNb9999", 70, 100)});
    // The only row gets id 1 although its type is 70. Its unknown mode blocks the encoder, while
    // the decoder needs no mode from the name and is still built.
    EXPECT_EQ(manager.codecIdForType(70), 1u);
    EXPECT_EQ(manager.createEncoder(1, false), nullptr);
    EXPECT_NE(dynamic_cast<AmrNbDecoder *>(manager.createDecoder(1).get()), nullptr);

    manager.setPayloadTable({row("ctG711ulaw", 1, 0), row("ctPcm", 5, 0)});
    EXPECT_EQ(manager.payloadTypes().at(0), 2u);
    EXPECT_NE(dynamic_cast<PcmEncoder *>(manager.createEncoder(2, false).get()), nullptr);

    // An unparsable bit rate reaches the encoder as 0.
    manager.setPayloadTable({row("ctOpus16k", 20, 118)});
    EXPECT_EQ(dynamic_cast<OpusCodecEncoder &>(*manager.createEncoder(1, false)).bitRate(), 0);
}

TEST_F(RtpPayloadManagerTest, ApplicationModules) {
    FakeModule module("myCodec", 0);
    EXPECT_TRUE(manager.registerExternalCodec(&module));
    // 0x10024 is 0x10000 plus 36, the next position after the 35 built-in rows. The upper part
    // keeps application ids apart from the built-in range.
    EXPECT_EQ(manager.codecIdForName("MYCODEC"), 0x10024u);
    EXPECT_EQ(manager.payloadTypes().at(0), 0x10024u);
    // Refers into the manager's table, so it must not be read after setPayloadTable replaces the
    // table below.
    const RtpPayloadManager::CodecEntry &entry = manager.codecs().at(0x10024);
    EXPECT_FALSE(entry.builtIn);
    EXPECT_EQ(entry.module, &module);
    EXPECT_EQ(entry.tavrixType, -1);
    EXPECT_NE(dynamic_cast<ExternalEncoder *>(manager.createEncoder(0x10024, false).get()), nullptr);
    std::unique_ptr<IDecoder> external = manager.createDecoderForPayloadType(0);
    ASSERT_NE(dynamic_cast<ExternalDecoder *>(external.get()), nullptr);
    EXPECT_EQ(external->rtpPayloadType, 0);

    // A new table drops it.
    manager.setPayloadTable(ConfigurationObjects::builtInRtpMap());
    EXPECT_EQ(manager.codecIdForName("myCodec"), 0u);
    EXPECT_EQ(manager.payloadTypes().at(0), 1u);
}

TEST(RtpPayloadManager, TableRowsReserveApplicationCodecs) {
    FakeEngineFormat format(8000, 1);
    RtpPayloadManager manager(&format);
    std::vector<RtpMapEntry> table = ConfigurationObjects::builtInRtpMap();
    // A name that is no built-in codec still reserves an application id, but nothing can be
    // created from it until a module of that name registers.
    table.push_back(row("myCodec", -1, 101));
    manager.setPayloadTable(table);
    EXPECT_EQ(manager.codecIdForName("myCodec"), 0x10024u);
    EXPECT_EQ(manager.createEncoder(0x10024, false), nullptr);
    EXPECT_EQ(manager.createDecoder(0x10024), nullptr);

    FakeModule module("mycodec", 0);
    manager.registerExternalCodec(&module);
    // The reserved row keeps its payload type 101 over the module's 0, so type 0 stays with codec
    // 1. The names match without regard to case, and the count stays 36 because the row is filled,
    // not added again.
    EXPECT_EQ(manager.codecs().at(0x10024).rtpPayloadType, 101);
    EXPECT_EQ(manager.codecs().at(0x10024).module, &module);
    EXPECT_EQ(manager.payloadTypes().at(101), 0x10024u);
    EXPECT_EQ(manager.payloadTypes().at(0), 1u);
    EXPECT_EQ(manager.codecs().size(), 36u);
}

TEST(RtpPayloadManager, ModuleNamedLikeABuiltInTakesItsRow) {
    FakeEngineFormat format(8000, 1);
    RtpPayloadManager manager(&format);
    manager.setPayloadTable(ConfigurationObjects::builtInRtpMap());
    FakeModule module("ctG729a", 55);
    manager.registerExternalCodec(&module);
    // The module takes over row 4, but the table's payload type 18 holds against its own 55.
    EXPECT_FALSE(manager.codecs().at(4).builtIn);
    EXPECT_EQ(manager.codecs().at(4).rtpPayloadType, 18);
    EXPECT_NE(dynamic_cast<ExternalEncoder *>(manager.createEncoder(4, false).get()), nullptr);
    // Forgetting the module does not bring the built-in codec back, so id 4 gives null for both
    // encoder and decoder.
    manager.forgetExternalCodec(&module);
    EXPECT_EQ(manager.createEncoder(4, false), nullptr);
    EXPECT_EQ(manager.createDecoder(4), nullptr);
}
