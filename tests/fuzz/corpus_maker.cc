// Writes the fuzz targets' seed corpora: one small, valid instance of each
// input a target reads (records and documents as the project writes them,
// certificates, keys and stores made here, WAVE files signed and unsigned,
// RTP, RTCP, blob and RFC 4733 packets, relay frames), so that a campaign
// starts past its input's first check. Every key is made on the spot; none
// belongs to any real identity. Run by scripts/make-fuzz-corpus.sh.
//
//   fuzz_corpus_maker <corpus folder> <source folder> [<list of the seeds made anew>]
//
// The list, written when its file is named, holds the seeds of kMadeAnew one
// a line: the check that the committed corpus is what this maker makes
// (tests/fuzz/corpus_check.cmake) compares only their names, and every other
// seed byte for byte.
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "config/advanced_tx_params.h"
#include "config/audio_device_descriptor.h"
#include "config/blob_info.h"
#include "config/bridge.h"
#include "config/bridging_configuration.h"
#include "config/bridging_server_configuration.h"
#include "config/cert_store.h"
#include "config/engine_policy.h"
#include "config/external_codec_descriptor.h"
#include "config/file_recording_request.h"
#include "config/group.h"
#include "config/group_stats.h"
#include "config/identity.h"
#include "config/json_binding.h"
#include "config/list_of_audio_device_descriptor.h"
#include "config/network_device_descriptor.h"
#include "config/presence_descriptor.h"
#include "config/rtp_header.h"
#include "config/rtp_map_entry.h"
#include "config/secure_signature.h"
#include "config/status_upload_configuration.h"
#include "config/zuvanpoint.h"
#include "config/zuvanpoint_cluster.h"
#include "media/rtp_header_extension.h"
#include "melpe/coder.h"
#include "melpe/encoder_state.h"
#include "nsm/wire_message.h"
#include "relay/message_header.h"
#include "shared/cert_store.h"
#include "shared/signer.h"
#include "support/relay_stand_in.h"
#include "support/test_certificates.h"
#include "tavrix/codecs/i_encoder.h"
#include "tavrix/codecs/i_engine_audio_format.h"
#include "tavrix/codecs/rtp_payload_manager.h"
#include "timelines/i_signer.h"
#include "timelines/riff_utils.h"
#include "timelines/timeline_event.h"

using Bytes = std::vector<uint8_t>;
using namespace ConfigurationObjects;

namespace {

std::string corpusRoot;
std::string sourceRoot;
int written = 0;
// "<target>/<name>" of every seed written.
std::set<std::string> writtenNames;

// The seeds whose bytes come from this run's keys and certificates, or from
// a signature made with them: every run makes them anew. Every other seed
// comes out byte for byte the same on every run; one that cannot must be
// made from fixed bytes instead, or listed here.
const std::set<std::string> kMadeAnew = {
    "capi_security/element",
    "capi_security/riff-signed",
    "capi_security/sign-pem",
    "cert_store_image/store",
    "cert_store_image/store-digest-patched",
    "descriptor_records/signature",
    "pem_list/chain",
    "pem_list/leaf",
    "pem_list/with-key",
    "pkcs12/authorities",
    "pkcs12/leaf-and-authority",
    "quic_zp_peer_verifier/expired-leaf",
    "quic_zp_peer_verifier/self-signed-authority-posing",
    "quic_zp_peer_verifier/trusted-leaf-then-authority",
    "quic_zp_peer_verifier/trusted-leaf-then-untrusted-chain",
    "quic_zp_peer_verifier/untrusted-chain-by-ip",
    "quic_zp_peer_verifier/untrusted-leaf-by-name",
    "riff_read/signed",
    "verify_signature/valid",
};

Bytes bytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }

Bytes withPrefix(uint8_t first, const Bytes &rest) {
    // Sized once and copied into: GCC 12 at -O3 takes the growing insert
    // into a one-byte vector for a write out of bounds (-Warray-bounds).
    Bytes out(rest.size() + 1);
    out[0] = first;
    std::copy(rest.begin(), rest.end(), out.begin() + 1);
    return out;
}

Bytes joined(std::initializer_list<std::string> fields) {
    Bytes out;
    bool first = true;
    for (const std::string &field : fields) {
        if (!first) out.push_back(0);
        first = false;
        out.insert(out.end(), field.begin(), field.end());
    }
    return out;
}

void put(const std::string &target, const std::string &name, const Bytes &bytes) {
    const std::string folder = corpusRoot + "/" + target;
    mkdir(folder.c_str(), 0755);
    std::ofstream file(folder + "/" + name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
        std::fprintf(stderr, "cannot write %s/%s\n", folder.c_str(), name.c_str());
        std::exit(1);
    }
    ++written;
    writtenNames.insert(target + "/" + name);
}

// Writes kMadeAnew into `path`, one seed a line; false, saying why, when
// the list names a seed this run did not make.
bool writeMadeAnewList(const std::string &path) {
    std::string text;
    for (const std::string &seed : kMadeAnew) {
        if (writtenNames.count(seed) == 0) {
            std::fprintf(stderr, "%s is listed as made anew, but no seed of that name was made\n", seed.c_str());
            return false;
        }
        text += seed + "\n";
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

void put(const std::string &target, const std::string &name, const std::string &text) {
    put(target, name, bytesOf(text));
}

Bytes readFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

template <class R> std::string example() {
    R record;
    record.fillExample();
    return serializeRecord(record);
}

template <class R> std::string plain() { return serializeRecord(R()); }

// ---- packets --------------------------------------------------------------

void be16(Bytes &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void be32(Bytes &out, uint32_t v) {
    be16(out, static_cast<uint16_t>(v >> 16));
    be16(out, static_cast<uint16_t>(v));
}

// An RTP packet: fixed header, optional extension (profile, data padded to
// words), payload.
Bytes rtp(uint8_t payloadType, uint16_t seq, uint32_t ts, uint32_t ssrc, const Bytes &payload, bool marker = false,
          uint16_t profile = 0, const Bytes &extension = {}) {
    Bytes out;
    const bool hasExtension = profile != 0;
    out.push_back(static_cast<uint8_t>(0x80 | (hasExtension ? 0x10 : 0)));
    out.push_back(static_cast<uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7f)));
    be16(out, seq);
    be32(out, ts);
    be32(out, ssrc);
    if (hasExtension) {
        const size_t words = (extension.size() + 3) / 4;
        be16(out, profile);
        be16(out, static_cast<uint16_t>(words));
        Bytes padded = extension;
        padded.resize(words * 4, 0);
        out.insert(out.end(), padded.begin(), padded.end());
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes groupExtension(uint16_t flags, const char *alias, uint32_t txId) {
    uint8_t aliasField[kHdrExtAliasSize] = {};
    std::memcpy(aliasField, alias, std::strlen(alias));
    const uint8_t node[kHdrExtNodeIdSize] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                             0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    uint8_t data[kHdrExtMaxDataSize] = {};
    const uint16_t length = buildHeaderExtension(flags, 3,
                                                 kHdrExtFieldAlias | kHdrExtFieldNodeId | kHdrExtFieldSubchannelTag |
                                                     kHdrExtFieldTxId,
                                                 aliasField, node, 9, txId, data);
    return Bytes(data, data + length);
}

Bytes blobExtension(uint8_t payloadType) {
    const uint8_t source[kHdrExtNodeIdSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t target[kHdrExtNodeIdSize] = {};
    uint8_t data[kBlobHdrExtDataSize] = {};
    buildBlobHeaderExtension(payloadType, source, target, data);
    return Bytes(data, data + kBlobHdrExtDataSize);
}

// A relay frame as it travels: the header in network order, then a JSON payload.
Bytes jsonFrame(uint16_t op, uint32_t id, const std::string &json) {
    Bytes frame(ProtocolUtils::kMessageHeaderBytes + json.size());
    ProtocolUtils::MessageHeader header{};
    header.version = 1;
    header.op = op;
    header.id = id;
    header.length = static_cast<uint16_t>(json.size());
    ProtocolUtils::writeHeader(frame.data(), header);
    ProtocolUtils::frameToNetworkOrder(frame.data());
    std::memcpy(frame.data() + ProtocolUtils::kMessageHeaderBytes, json.data(), json.size());
    return frame;
}

class Format : public IEngineAudioFormat {
public:
    int32_t engineRate() override { return 8000; }
    int32_t engineChannels() override { return 1; }
};

// One encoded frame of a 1 kHz tone for each codec name.
Bytes encodedTone(const char *codecName) {
    Format format;
    RtpPayloadManager manager(&format);
    manager.setPayloadTable(builtInRtpMap());
    std::unique_ptr<IEncoder> encoder = manager.createEncoder(manager.codecIdForName(codecName), false);
    if (!encoder || !encoder->start()) return {};
    std::vector<int16_t> tone(960);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<int16_t>(8000 * ((i % 8) < 4 ? 1 : -1));
    }
    encoder->addPcm(tone.data(), tone.size(), 1);
    uint8_t out[4000];
    uint64_t samples = 0;
    const int64_t n = encoder->encode(out, sizeof(out), samples);
    encoder->stop();
    return n > 0 ? Bytes(out, out + n) : Bytes();
}

// A signer over the project's crypto, for signed WAVE files.
class FileSigner : public ISigner {
public:
    bool init(const char *certificatePem, const char *privateKeyPem) override {
        failed_ = !signer_.init(certificatePem, privateKeyPem);
        return !failed_;
    }
    void reset() override { signer_.reset(); }
    void update(const void *data, size_t length) override { failed_ = !signer_.update(data, length) || failed_; }
    void finish() override { failed_ = !signer_.finish() || failed_; }
    bool hasFailed() override { return failed_; }
    const char *getCertificatePem() override { return signer_.getCertificatePem().c_str(); }
    const char *getSignatureHex() override { return signer_.getSignatureHex().c_str(); }

private:
    Crypto::Signer signer_;
    bool failed_ = false;
};

Bytes waveFile(const char *metadata, ISigner *signer) {
    ScopedTempDir dir;
    std::vector<int16_t> samples(400);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i % 8) < 4 ? 4000 : -4000);
    const std::string path = dir.file("seed.wav");
    if (!RiffUtils::write(path.c_str(), 1, 8000, samples.data(), samples.size(), metadata, signer)) {
        std::fprintf(stderr, "cannot write a WAVE seed\n");
        std::exit(1);
    }
    return readFile(path);
}

// A WAVE file built chunk by chunk, as other tools may lay one out: every
// size as given, no pad added.
class ChunkedWave {
public:
    ChunkedWave &chunk(const char id[4], const Bytes &payload, bool padded = false) {
        body_.insert(body_.end(), id, id + 4);
        putLe32(body_, static_cast<uint32_t>(payload.size()));
        body_.insert(body_.end(), payload.begin(), payload.end());
        if (padded) body_.push_back(0);
        return *this;
    }
    ChunkedWave &format() {
        Bytes payload;
        putLe16(payload, 1);
        putLe16(payload, 1);
        putLe32(payload, 8000);
        putLe32(payload, 16000);
        putLe16(payload, 2);
        putLe16(payload, 16);
        return chunk("fmt ", payload);
    }
    size_t size() const { return 12 + body_.size(); }
    Bytes bytes() const {
        Bytes out = bytesOf("RIFF");
        putLe32(out, static_cast<uint32_t>(4 + body_.size()));
        const Bytes wave = bytesOf("WAVE");
        out.insert(out.end(), wave.begin(), wave.end());
        out.insert(out.end(), body_.begin(), body_.end());
        return out;
    }

private:
    static void putLe16(Bytes &out, uint16_t value) {
        out.push_back(static_cast<uint8_t>(value));
        out.push_back(static_cast<uint8_t>(value >> 8));
    }
    static void putLe32(Bytes &out, uint32_t value) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    Bytes body_;
};

// WAVE files of many small chunks, each under 4,096 bytes: libFuzzer takes
// the largest seed's size as its input bound when none is given (4,096 at
// least) and cuts longer inputs at it, so these are read whole and leave the
// target's bound, and the speed of its runs, where the other seeds put them.
void putManyChunkWaves() {
    constexpr size_t kMostBytes = 4095;
    // One-sample "data" chunks: the samples' buffer grows many times.
    ChunkedWave samples;
    samples.format();
    for (uint16_t i = 0; samples.size() + 10 <= kMostBytes; ++i) {
        samples.chunk("data", Bytes{static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i >> 4)});
    }
    put("riff_read", "many-data-chunks", samples.bytes());
    // Metadata, then "data" and unknown chunks in turn, then a certificate
    // and a signature chunk (texts the verifier of the target accepts): the
    // verified walk over many chunks.
    ChunkedWave signedLayout;
    signedLayout.chunk("json", bytesOf(std::string(R"({"id":"many","type":1})") + '\0' + '\0')).format();
    const Bytes certificate = bytesOf(std::string("-----BEGIN CERTIFICATE-----\nseed\n-----END CERTIFICATE-----\n") + '\0' + '\0');
    const Bytes signature = bytesOf(std::string(64, 'a') + '\0' + '\0');
    const size_t tail = 2 * 8 + certificate.size() + signature.size();
    for (uint16_t i = 0; signedLayout.size() + 10 + 12 + tail <= kMostBytes; ++i) {
        signedLayout.chunk("data", Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
        signedLayout.chunk("LIST", Bytes{'I', 'N', 'F', 'O'});
    }
    signedLayout.chunk("cert", certificate).chunk("sig ", signature);
    put("riff_read", "many-chunks-signed-layout", signedLayout.bytes());
    // Chunks of odd size followed by a pad byte their size leaves out, as
    // other tools write them, between odd-sized "data" chunks.
    ChunkedWave odd;
    odd.format();
    for (uint8_t i = 0; odd.size() + 12 + 10 <= kMostBytes; ++i) {
        odd.chunk("data", Bytes{i, 0, i}, true);
        odd.chunk("note", Bytes{'x'}, true);
    }
    put("riff_read", "many-odd-chunks", odd.bytes());
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s <corpus folder> <source folder> [<list of the seeds made anew>]\n", argv[0]);
        return 2;
    }
    corpusRoot = argv[1];
    sourceRoot = argv[2];
    mkdir(corpusRoot.c_str(), 0755);

    // Identities made now, for certificates, keys, stores and signatures.
    CertificateOptions caOptions;
    caOptions.subject = {{"CN", "fuzz seed authority"}, {"O", "tavrix"}};
    caOptions.isCa = true;
    const TestCertificate authority = TestCertificate::selfSigned(caOptions);
    CertificateOptions leafOptions;
    leafOptions.subject = {{"CN", "fuzz seed"}, {"OU", "seeds"}};
    leafOptions.dnsNames = {"relay.test"};
    leafOptions.ipAddresses = {"127.0.0.1"};
    const TestCertificate leaf = TestCertificate::signedBy(authority, leafOptions);

    const std::string bridging = [] {
        const Bytes text = readFile(sourceRoot + "/config/bridging.json");
        return std::string(text.begin(), text.end());
    }();
    const std::string groupA =
        R"({"id":"group-a","name":"Group A","type":1,"interfaceName":"lo","rx":{"address":"239.19.1.1","port":21001},)"
        R"("tx":{"address":"239.19.1.2","port":21002},"txAudio":{}})";
    const std::string bridge = R"({"id":"bridge-ab","name":"Bridge A-B","groups":["group-a","group-b"]})";
    const std::string group = plain<Group>();

    // ---- records and documents -------------------------------------------
    put("advanced_tx_params", "plain", withPrefix(0, bytesOf(example<AdvancedTxParams>())));
    put("advanced_tx_params", "rebegin", withPrefix(1, bytesOf(example<AdvancedTxParams>())));
    put("bridging_document", "shipped", bridging);
    put("bridging_reconcile", "shipped", bridging);
    put("bridging_reconcile", "one-bridge",
        R"({"bridges":[{"id":"b1","groups":["g1","g2"]}],"groups":[{"id":"g1","type":1,"rx":{"address":"239.1.1.1",)"
        R"("port":5000},"tx":{"address":"239.1.1.1","port":5000}},{"id":"g2","type":1,"rx":{"address":"239.1.1.2",)"
        R"("port":5002},"tx":{"address":"239.1.1.2","port":5002}}]})");
    for (const auto &[name, text] : std::vector<std::pair<std::string, std::string>>{
             {"bridging", bridging},
             {"group", groupA},
             {"group-example", group},
             {"bridge", bridge},
             {"tx-params", example<AdvancedTxParams>()},
             {"zuvanpoint", plain<Zuvanpoint>()},
             {"cluster", plain<ZuvanpointCluster>()},
             {"status-upload", plain<StatusUploadConfiguration>()},
             // What the readers refuse or fill in: no text at all; a key
             // holding an escape JSON does not have; keys of several records
             // holding values of the wrong kind (each takes its default and
             // is noted as refused); a group, a relay server and a status
             // upload's TLS section with most of their keys left out.
             {"empty", ""},
             {"bad-escape", R"({"connectionStrategy":0,"connectionTimeoutSecs":5,"rolloverSecs":10,)"
                            R"("transaction\TimeoutMs":10000,"zuvanpoints":[]})"},
             {"wrong-kinds",
              R"({"connectionStrategy":"0","connectionTimeoutSecs":"5","rolloverSecs":true,"transactionTimeoutMs":[],)"
              R"("protocol":"tls","path":7,"tcpTxOptions":{"priority":"high","ttl":"1"},"verifyPeer":1,)"
              R"("allowSelfSignedCertificate":"no","timeoutSecs":"3","apiKey":5,"tls":{"verifyPeers":"yes",)"
              R"("useOsTrustStore":0,"issuerRestrictions":{"type":"x","elementsType":"y","elements":"z"}},)"
              R"("alias":5,"id":[],"groups":"g"})"},
             {"missing-keys",
              R"({"id":"g1","type":1,"rx":{"address":"239.1.1.1","port":5000},"tx":{"address":"239.1.1.1","port":5000},)"
              R"("audio":{"enabled":true},"host":{"address":"relay.test","port":443},)"
              R"("tls":{"verifyPeers":true,"subjectRestrictions":{"elements":["a"]}}})"}}) {
        put("config_records", name, text);
    }
    put("descriptor_records", "identity", example<Identity>());
    SecureSignature signatureRecord;
    signatureRecord.certificate = leaf.certificatePem();
    signatureRecord.signature = "00AB";
    put("descriptor_records", "signature", signatureRecord.serialize());
    put("descriptor_records", "cert-store", plain<ConfigurationObjects::CertStore>());
    put("engine_topology", "group", withPrefix(0, bytesOf(groupA)));
    put("engine_topology", "bridge", withPrefix(1, bytesOf(bridge)));
    put("engine_topology", "asset", withPrefix(2, bytesOf(groupA)));
    put("file_recording_request", "example", example<FileRecordingRequest>());
    put("group_records", "group", groupA);
    put("group_records", "group-example", group);
    put("group_records", "tx-params", example<AdvancedTxParams>());
    put("group_records", "stats", plain<GroupStats>());
    put("group_send_json", "audio-blob", withPrefix(0, bytesOf(example<BlobInfo>())));
    put("group_send_json", "presence-blob", withPrefix(1, bytesOf(example<BlobInfo>())));
    put("group_send_json", "rtp", withPrefix(2, bytesOf(example<RtpHeader>())));
    put("presence_descriptor", "example", example<PresenceDescriptor>());
    put("platform_notices", "change", withPrefix(0, bytesOf(R"({"interfaces":[{"name":"lo","up":true}]})")));
    put("platform_notices", "presence", withPrefix(3, bytesOf(example<PresenceDescriptor>())));
    put("request_records", "blob", example<BlobInfo>());
    put("request_records", "recording", example<FileRecordingRequest>());
    put("request_records", "codec", plain<ExternalCodecDescriptor>());
    put("request_records", "network-device", plain<NetworkDeviceDescriptor>());
    put("service_config", "policy", plain<EnginePolicy>());
    put("service_config", "service", plain<BridgingServerConfiguration>());
    put("service_config", "audio-device", plain<AudioDeviceDescriptor>());
    put("service_config", "audio-devices", plain<ListOfAudioDeviceDescriptor>());
    put("service_configuration_loader", "service", plain<BridgingServerConfiguration>());
    put("service_configuration_loader", "relay", plain<Zuvanpoint>());
    put("set_rules", "empty", "{}");
    put("set_rules", "rules", R"({"rules":[{"alias":"ALICE","mute":false,"left":100,"right":100,"gain":0}]})");

    // ---- texts --------------------------------------------------------------
    put("copy_utf8_truncated", "mixed", withPrefix(0x90, bytesOf("h\xC3\xA9llo w\xC3\xB6rld \xE2\x98\x83 \xF0\x9D\x84\x9E")));
    put("copy_utf8_truncated", "short", withPrefix(0x85, bytesOf("\xE2\x98\x83\xE2\x98\x83")));
    put("env_expansion", "value", joined({"seed", "pre $@{FZ_V} mid $@{FZ_A} post"}));
    put("env_expansion", "self", joined({"", "$@{FZ_C}$@{FZ_D}"}));
    put("find_key_value", "found", withPrefix(0x20, bytesOf("key\nfoo=1 key=value bar=2")));
    put("hex_to_binary", "even", withPrefix(0x20, bytesOf("00ff10AB7e")));
    put("hex_to_binary", "odd", withPrefix(0x07, bytesOf("abc")));
    put("parse_uuid", "braced", "{01234567-89ab-cdef-0123-456789abcdef}");
    put("parse_uuid", "bare", "01234567-89AB-CDEF-0123-456789ABCDEF");
    put("split_url", "https", "https://relay.test:8443/status?x=1");
    put("split_url", "v6", "http://[::1]:8080/");
    put("http_response", "ok", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Seed: 1\r\n\r\nhello");
    put("http_response", "no-length", "HTTP/1.0 404 Not Found\r\nServer: seed\r\n\r\nmissing");
    const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    put("web_socket_upgrade", "accepted", "dGhlIHNhbXBsZSBub25jZQ==\n" + upgrade);
    put("web_socket_upgrade", "refused", "dGhlIHNhbXBsZSBub25jZQ==\nHTTP/1.1 400 Bad Request\r\n\r\n");
    {
        const std::u16string text = u"h\u00e9llo \u2603 \U0001D11E";
        Bytes units(reinterpret_cast<const uint8_t *>(text.data()),
                    reinterpret_cast<const uint8_t *>(text.data()) + text.size() * 2);
        put("wide_to_utf8", "mixed", units);
        put("wide_to_utf8", "lone-surrogate", Bytes{0x3d, 0xd8, 0x41, 0x00});
    }

    // ---- certificates, keys, stores, signatures ----------------------------
    put("pem_list", "leaf", leaf.certificatePem());
    put("pem_list", "chain", leaf.certificatePem() + authority.certificatePem());
    put("pem_list", "with-key", leaf.certificatePem() + leaf.privateKeyPem());
    put("pkcs12", "leaf-and-authority", makePkcs12("pw", &leaf, {&authority}));
    put("pkcs12", "authorities", makePkcs12("pw", nullptr, {&authority}));
    {
        ScopedTempDir dir;
        ::CertStore store;
        const std::string path = dir.file("store");
        if (!store.create(path.c_str(), "") ||
            !store.setCertificatePem("seed", leaf.certificatePem().c_str(), leaf.privateKeyPem().c_str(), "a,b") ||
            !store.setCertificatePem("authority", authority.certificatePem().c_str(), "", "ca")) {
            std::fprintf(stderr, "cannot make a store seed\n");
            return 1;
        }
        store.close();
        put("cert_store_image", "store", withPrefix(1, readFile(path)));
        put("cert_store_image", "store-digest-patched", withPrefix(0, readFile(path)));
    }
    Crypto::Signer signer;
    const std::string signedText = "seed data";
    if (!signer.init(leaf.certificatePem().c_str(), leaf.privateKeyPem().c_str()) ||
        !signer.update(signedText.data(), signedText.size()) || !signer.finish()) {
        std::fprintf(stderr, "cannot sign a seed\n");
        return 1;
    }
    SecureSignature signature;
    signature.certificate = signer.getCertificatePem();
    signature.signature = signer.getSignatureHex();
    {
        Bytes input{static_cast<uint8_t>(signedText.size())};
        input.insert(input.end(), signedText.begin(), signedText.end());
        const std::string json = signature.serialize();
        input.insert(input.end(), json.begin(), json.end());
        put("verify_signature", "valid", input);
    }
    const nlohmann::json keyPair = {{"certificate", leaf.certificatePem()}, {"key", leaf.privateKeyPem()}};
    put("capi_security", "sign-pem", withPrefix(0, joined({"seed data", keyPair.dump()})));
    put("capi_security", "sign-store",
        withPrefix(0, joined({"seed data", R"({"certificate":"@certstore://fz","key":"@certstore://fz"})"})));
    put("capi_security", "sign-files",
        withPrefix(0, joined({"seed data", R"({"certificate":"@file://cert.pem","key":"@file://key.pem"})"})));
    put("capi_security", "fips", withPrefix(1, bytesOf(R"({"enabled":false,"debug":true})")));
    put("capi_security", "decrypt", withPrefix(2, joined({"0123456789ABCDEF", std::string(48, 'x')})));
    put("capi_security", "element",
        withPrefix(3, joined({"seed", leaf.certificatePem(), leaf.privateKeyPem(), "a,b"})));
    put("capi_security", "tags", withPrefix(4, joined({"fz", "one,two"})));

    // ---- WAVE files ---------------------------------------------------------
    FileSigner fileSigner;
    fileSigner.init(leaf.certificatePem().c_str(), leaf.privateKeyPem().c_str());
    const Bytes plainWave = waveFile(nullptr, nullptr);
    const Bytes describedWave = waveFile(R"({"id":"seed","type":1,"alias":"ALICE"})", nullptr);
    const Bytes signedWave = waveFile(R"({"id":"seed","type":1})", &fileSigner);
    put("riff_read", "plain", plainWave);
    put("riff_read", "metadata", describedWave);
    put("riff_read", "signed", signedWave);
    putManyChunkWaves();
    put("capi_security", "riff-signed", withPrefix(5, signedWave));
    put("capi_security", "riff-plain", withPrefix(5, plainWave));

    // ---- packets ------------------------------------------------------------
    const Bytes ulaw = encodedTone("ctG711ulaw");
    const Bytes start = rtp(0, 1, 160, 0x1111, ulaw, true, kGroupHeaderExtensionProfile,
                            groupExtension(kHdrExtFlagStart, "ALICE", 77));
    const Bytes middle = rtp(0, 2, 320, 0x1111, ulaw, false, kGroupHeaderExtensionProfile,
                             groupExtension(0, "ALICE", 77));
    const Bytes end = rtp(0, 3, 480, 0x1111, {}, false, kGroupHeaderExtensionProfile,
                          groupExtension(kHdrExtFlagEnd, "ALICE", 77));
    const Bytes bare = rtp(8, 9, 1600, 0x2222, encodedTone("ctG711alaw"));
    const Bytes dtmf = rtp(101, 10, 1760, 0x2222, Bytes{5, 0x8a, 0x03, 0x20}, true);
    const Bytes blob = rtp(66, 11, 0, 0x3333, bytesOf("blob seed"), false, kBlobHeaderExtensionProfile,
                           blobExtension(1));
    const Bytes rtcp = {0x80, 0xc8, 0x00, 0x06, 0x00, 0x00, 0x11, 0x11, 0, 0, 0, 0, 0, 0, 0, 0,
                        0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0};
    for (const auto &[name, packet] : std::vector<std::pair<std::string, Bytes>>{
             {"start", start}, {"middle", middle}, {"end", end}, {"bare", bare}, {"dtmf", dtmf}, {"blob", blob}}) {
        put("rtp_datagram", name, packet);
        put("rtp_extension", name, packet);
        put("group_inbound", "audio-" + name, withPrefix(0x00, packet));
        put("group_inbound", "secure-" + name, withPrefix(0x80, packet));
        put("group_inbound", "pool-" + name, withPrefix(0xc0, packet));
        put("group_inbound", "forward-" + name, withPrefix(0xe0, packet));
        put("group_inbound", "mix-" + name, withPrefix(0xf0, packet));
    }
    put("group_inbound", "audio-rtcp", withPrefix(0x01, rtcp));
    put("group_inbound", "presence-descriptor", withPrefix(0x40, bytesOf(example<PresenceDescriptor>())));
    put("group_inbound", "presence-blob", withPrefix(0x40, blob));
    put("group_inbound", "secure-raw", withPrefix(0x60, Bytes(48, 0x5a)));
    put("group_inbound", "pool-raw", withPrefix(0xa0, Bytes(64, 0xa5)));
    {
        // [settings] then records [kind][length hi][length lo][bytes].
        Bytes sequence{0x00};
        for (const Bytes &packet : {start, middle, middle, end}) {
            sequence.push_back(0);
            be16(sequence, static_cast<uint16_t>(packet.size()));
            sequence.insert(sequence.end(), packet.begin(), packet.end());
            sequence.push_back(1);
            be16(sequence, 160);
        }
        put("inbound_rtp_processor", "talk-spurt", sequence);
    }
    static const char *const kCodecs[] = {"ctPcm",        "ctG711ulaw", "ctG711alaw",  "ctGsm610", "ctG729a",
                                          "ctAmrNb12200", "ctOpus8000", "ctSpxNb8000", "ctCvsd"};
    for (size_t i = 0; i < sizeof(kCodecs) / sizeof(kCodecs[0]); ++i) {
        const Bytes frame = encodedTone(kCodecs[i]);
        if (frame.empty()) continue;
        Bytes input{static_cast<uint8_t>(i << 1), 160, 0};
        input.insert(input.end(), frame.begin(), frame.end());
        put("decoders", kCodecs[i], input);
    }
    put("relay_frame", "answer",
        jsonFrame(2, 0, R"({"clientToken":1,"result":"OK","serverToken":7,"lastCtr":3,"clientTs":99})"));
    {
        // The shared impairment table: 16 header bytes, then entries of 48
        // key bytes, six little-endian values and 8 reserved bytes.
        Bytes table(5136, 0);
        const char key[] = "group:x";
        std::memcpy(table.data() + 16, key, sizeof(key));
        for (int v = 0; v < 6; ++v) table[16 + 48 + v * 4] = static_cast<uint8_t>(10 + v);
        put("impairment_table", "one-entry", table);
    }

    // ---- HTTP and URL parsers, relay clusters and relay streams --------------
    put("http_headers", "block", withPrefix(8, bytesOf("Host: relay.test\r\nContent-Length: 5\r\nX: y\r\n\r\n")));
    put("http_headers", "folded", withPrefix(2, bytesOf("A: 1\r\n continued\r\nB:2\r\n\r\n")));
    put("http_response_head", "ok", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: seed\r\n\r\nhello");
    put("http_response_head", "no-reason", "HTTP/1.0 404\r\n\r\n");
    put("url_parts", "full", "https://user:pw@relay.test:8443/status?x=1#part");
    put("url_parts", "v6", "http://[::1]:8080/");
    put("relay_cluster", "two-servers",
        R"({"rolloverSecs":5,"zuvanpoints":[{"host":{"address":"127.0.0.1","port":7443},"sni":"relay.test"},)"
        R"({"host":{"address":"::1","port":7444},"protocol":0}]})");
    {
        // Seed byte, then frames as a relay sends them: the answer to the
        // first registration (op 2, JSON) and media for its token (op 9).
        Bytes stream{0x2a};
        const Bytes frame = jsonFrame(2, 1, R"({"clientToken":1,"result":"OK","serverToken":7})");
        stream.insert(stream.end(), frame.begin(), frame.end());
        const Bytes media = middle;
        Bytes mediaFrame(media.size() + 12);
        ProtocolUtils::buildFrame(mediaFrame.data(), 0, 9, 0, media.data(), media.size(), 7);
        ProtocolUtils::frameToNetworkOrder(mediaFrame.data());
        stream.insert(stream.end(), mediaFrame.begin(), mediaFrame.end());
        put("relay_link_dispatch", "registered-then-media", stream);
        // The control ops a relay sends besides stream traffic.
        Bytes control{0x11};
        for (const Bytes &op : {jsonFrame(16, 0, R"({"address":"127.0.0.1","cryptoType":1,"port":9,"sessionId":9,)"
                                                 R"("streamingPwd":"00ff","bytesInIvField":0,"lastCtr":0})"),
                                jsonFrame(17, 0, ""), jsonFrame(18, 0, ""),
                                jsonFrame(24, 0, R"({"material":"abc"})")}) {
            control.insert(control.end(), op.begin(), op.end());
        }
        put("relay_link_dispatch", "control-ops", control);
        // The same on a link configured as a deployed one (bit 6): UDP
        // streaming on and a verified server entry, so that op 16 sets a
        // streamer up and op 24 is signed and answered.
        control[0] = 0x51;
        put("relay_link_dispatch", "configured-control-ops", control);
        Bytes proof{0x40};
        for (const Bytes &op : {jsonFrame(24, 3, R"({"material":"0123456789abcdef0123456789abcdef"})"),
                                jsonFrame(24, 0, R"({"material":""})"), jsonFrame(24, 0, R"({"other":1})"),
                                jsonFrame(16, 0, R"({"cryptoType":2,"port":9,"sessionId":3,"streamingPwd":"pw",)"
                                                 R"("keepaliveIntervalSecs":70,"bytesInIvField":16,"lastCtr":-1})")}) {
            proof.insert(proof.end(), op.begin(), op.end());
        }
        put("relay_link_dispatch", "configured-proof-and-offer", proof);
        // The same frames inside WebSocket binary frames (bit 7 of the seed
        // byte), with a ping between them.
        Bytes framed{0xaa};
        for (const Bytes &piece : {RelayStandIn::webSocketFrame(0x82, frame),
                                   RelayStandIn::webSocketFrame(0x89, bytesOf("abc")),
                                   RelayStandIn::webSocketFrame(0x82, mediaFrame)}) {
            framed.insert(framed.end(), piece.begin(), piece.end());
        }
        put("relay_link_dispatch", "web-socket-registered-then-media", framed);
        // Control frames around the relay's binary ones: pings (answered),
        // pongs (noted) and a close (which ends the connection, so it comes
        // last), empty and at the 125-byte control limit, as the server
        // sends them (unmasked) and masked, which the reader also takes. A
        // close carries a status code (1000 normal, 1001 going away, 1011
        // server error) and a reason, a code alone, or nothing.
        auto maskedControl = [](uint8_t firstByte, const Bytes &payload) {
            const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
            Bytes frame{firstByte, static_cast<uint8_t>(0x80 | payload.size())};
            frame.insert(frame.end(), key, key + 4);
            for (size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<uint8_t>(payload[i] ^ key[i & 3]));
            return frame;
        };
        auto closePayload = [](uint16_t code, const std::string &reason) {
            Bytes payload{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
            payload.insert(payload.end(), reason.begin(), reason.end());
            return payload;
        };
        auto webSocketStream = [](uint8_t seed, std::initializer_list<Bytes> frames) {
            Bytes stream{seed};
            for (const Bytes &piece : frames) stream.insert(stream.end(), piece.begin(), piece.end());
            return stream;
        };
        const Bytes longestControl(125, 0x5a);
        put("relay_link_dispatch", "web-socket-control-frames",
            webSocketStream(0xaa, {RelayStandIn::webSocketFrame(0x89, bytesOf("abc")),
                                   RelayStandIn::webSocketFrame(0x8a, Bytes{}),
                                   RelayStandIn::webSocketFrame(0x82, frame),
                                   maskedControl(0x89, longestControl), maskedControl(0x8a, bytesOf("xyz")),
                                   RelayStandIn::webSocketFrame(0x89, Bytes{}),
                                   RelayStandIn::webSocketFrame(0x8a, longestControl),
                                   RelayStandIn::webSocketFrame(0x82, mediaFrame),
                                   RelayStandIn::webSocketFrame(0x88, closePayload(1000, "normal closure"))}));
        put("relay_link_dispatch", "web-socket-masked-close-going-away",
            webSocketStream(0x93, {maskedControl(0x89, bytesOf("keepalive")), maskedControl(0x8a, Bytes{}),
                                   maskedControl(0x88, closePayload(1001, "going away"))}));
        put("relay_link_dispatch", "web-socket-close-code-only",
            webSocketStream(0xb5, {RelayStandIn::webSocketFrame(0x82, frame),
                                   RelayStandIn::webSocketFrame(0x88, closePayload(1011, ""))}));
        put("relay_link_dispatch", "web-socket-close-empty",
            webSocketStream(0x81, {RelayStandIn::webSocketFrame(0x89, bytesOf("p")),
                                   RelayStandIn::webSocketFrame(0x88, Bytes{})}));
        // The same kinds on a link configured as a deployed one (bit 6).
        put("relay_link_dispatch", "configured-web-socket-control-frames",
            webSocketStream(0xe6, {RelayStandIn::webSocketFrame(0x89, bytesOf("ping")),
                                   maskedControl(0x89, longestControl), RelayStandIn::webSocketFrame(0x82, frame),
                                   RelayStandIn::webSocketFrame(0x8a, bytesOf("pong")),
                                   maskedControl(0x88, closePayload(1000, "bye"))}));
        // Cut points 3, 1 and 40, then the stream with a text and a close frame.
        Bytes cutStream{3, 3, 0, 1, 0, 40, 0};
        cutStream.insert(cutStream.end(), framed.begin() + 1, framed.end());
        for (uint8_t byte : Bytes{0x81, 0x03, 't', 'x', 't', 0x88, 0x00}) cutStream.push_back(byte);
        put("web_socket_frames", "frames-cut-three-times", cutStream);
        put("web_socket_frames", "masked-ping", Bytes{0, 0x89, 0x83, 1, 2, 3, 4, 'a' ^ 1, 'b' ^ 2, 'c' ^ 3});
        put("web_socket_frames", "rsv-bits", Bytes{0, 0xC2, 0x00});
        put("web_socket_frames", "long-length", Bytes{1, 2, 0, 0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0x7C, 0x0A});
        // Shared-key datagrams in plain text (mode bit 3: encrypted by the
        // target): media of the stream, a keepalive answer, another session.
        auto datagram = [](uint8_t mode, uint8_t type, uint8_t session, uint8_t counter, const Bytes &payload) {
            Bytes bytes{mode, 1, 0, type, 0, 0, 0, 0, 0, 0, 0, session, 0, 0, 0, counter};
            bytes.insert(bytes.end(), payload.begin(), payload.end());
            return bytes;
        };
        put("sku_udp_datagram", "media-aes", datagram(0x08, 0, 9, 1, mediaFrame));
        put("sku_udp_datagram", "media-chacha-pool", datagram(0x0e, 0, 9, 2, mediaFrame));
        put("sku_udp_datagram", "keepalive-answer", datagram(0x09, 2, 9, 3, Bytes(8, 0x10)));
        put("sku_udp_datagram", "other-session", datagram(0x0a, 0, 5, 4, frame));
        put("sku_udp_datagram", "undecryptable", Bytes(33, 0x5c));
    }

    // ---- the speech coder ------------------------------------------------------
    put("melpe_unpack", "voiced", Bytes{0x27, 0x43, 0x01, 0x01, 0x60, 0x00, 0x20});
    put("melpe_unpack", "unvoiced", Bytes{0x40, 0x0A, 0x24, 0xB4, 0xF3, 0xB4, 0x35});
    put("melpe_unpack", "zeros", Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20});
    // The held-out speech clip: 16-bit little-endian samples, 8000 Hz.
    const Bytes clip = readFile(sourceRoot + "/tests/data/melpe_heldout_5s.raw");
    const auto clipPart = [&clip](size_t from, size_t bytes) {
        from = std::min(from, clip.size());
        return Bytes(clip.begin() + static_cast<std::ptrdiff_t>(from),
                     clip.begin() + static_cast<std::ptrdiff_t>(std::min(clip.size(), from + bytes)));
    };
    // Half a second of it at each rate.
    for (uint8_t rate = 0; rate < 3; ++rate) {
        put("melpe_analysis", "speech-" + std::to_string(rate), withPrefix(rate, clipPart(0, 8000)));
    }
    {
        // The 2400 bit/s encoder: [bypass flag][samples, 180 a frame]. Six
        // frames of silence and of a full-scale 200 Hz square wave; twelve of
        // speech, from 0.5 s into the clip with the noise pre-processor and
        // from 1 s without it.
        put("melpe_encode", "silence", withPrefix(0, Bytes(6 * 360, 0)));
        Bytes square;
        for (int i = 0; i < 6 * 180; ++i) {
            const uint16_t sample = (i / 20) % 2 == 0 ? 0x7fff : 0x8000;
            square.push_back(static_cast<uint8_t>(sample));
            square.push_back(static_cast<uint8_t>(sample >> 8));
        }
        put("melpe_encode", "square", withPrefix(0, square));
        put("melpe_encode", "speech", withPrefix(0, clipPart(8000, 12 * 360)));
        put("melpe_encode", "speech-bypass", withPrefix(1, clipPart(16000, 12 * 360)));
    }
    {
        // The decoders: [post-filter bypass flag][frames of the rate]. Frames
        // of all zeros and of all ones, bytes from a generator of fixed seed
        // (so that a remake gives the same), and the encoder's own frames of
        // the clip from its start.
        struct DecoderSeeds {
            const char *target;
            int16_t rate;
            uint8_t onesFlag;
            int plainFrames, randomFrames, speechFrames;
        };
        for (const DecoderSeeds &d : {DecoderSeeds{"melpe_decode", 2400, 0x01, 20, 60, 50},
                                      DecoderSeeds{"melpe_decode_1200", 1200, 0xff, 12, 30, 29},
                                      DecoderSeeds{"melpe_decode_600", 600, 0xff, 20, 60, 25}}) {
            const size_t frameBytes = static_cast<size_t>(melpe::melpeFrameBytes(d.rate));
            const size_t frameSamples = static_cast<size_t>(melpe::melpeFrameSamples(d.rate));
            put(d.target, "zeros", withPrefix(0, Bytes(d.plainFrames * frameBytes, 0x00)));
            put(d.target, "ones", withPrefix(d.onesFlag, Bytes(d.plainFrames * frameBytes, 0xff)));
            std::mt19937 generator(static_cast<uint32_t>(d.rate));
            Bytes random;
            for (size_t i = 0; i < 1 + d.randomFrames * frameBytes; ++i) {
                random.push_back(static_cast<uint8_t>(generator()));
            }
            put(d.target, "random", random);
            auto encoder = std::make_unique<melpe::MelpeEncoderState>();
            melpe::melpeEncoderInit(encoder.get());
            Bytes speech{0};
            for (int frame = 0; frame < d.speechFrames; ++frame) {
                const Bytes part = clipPart(frame * frameSamples * 2, frameSamples * 2);
                std::vector<int16_t> samples(frameSamples, 0);
                std::memcpy(samples.data(), part.data(), part.size());
                uint8_t out[16] = {};
                melpe::melpeEncode(encoder.get(), samples.data(), 0, d.rate, out);
                speech.insert(speech.end(), out, out + frameBytes);
            }
            put(d.target, "speech", speech);
        }
        // Three 600 bit/s superframes whose full-scale pulse dispersion once
        // overflowed 32 bits in the synthesis.
        put("melpe_decode_600", "dispersion_overflow",
            Bytes{0x00, 0xf5, 0x07, 0x2d, 0x6d, 0xff, 0xff, 0xff, 0xfb, 0x40, 0xff, 0xfa,
                  0xa6, 0x9d, 0x00, 0x8b, 0xc0, 0x89, 0x9f, 0xe3, 0xe1, 0xe8, 0x00, 0x01});
    }
    {
        Bytes words;
        for (int16_t v : {16384, -16384, 32767, -32768, 5, 1, 100, 0, 20480, 4096, -1, 15, 12, 7}) {
            words.push_back(static_cast<uint8_t>(v & 0xff));
            words.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
        }
        put("melpe_kernels", "edges", words);
    }
    {
        // [flags][length: 3 bytes][capacity byte: (byte & 3) frames of output
        // plus (byte >> 2) samples][bytes repeated to the length]: the cut at
        // the capacity after whole frames, inside a frame, or before the first.
        const Bytes voiced{0x27, 0x43, 0x01, 0x01, 0x60, 0x00, 0x20};
        const Bytes unvoiced{0x40, 0x0A, 0x24, 0xB4, 0xF3, 0xB4, 0x35};
        auto seed = [](uint8_t flags, uint32_t length, uint8_t capacity, const Bytes &body) {
            Bytes input{flags, static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
                        static_cast<uint8_t>(length), capacity};
            input.insert(input.end(), body.begin(), body.end());
            return input;
        };
        Bytes both = voiced;
        both.insert(both.end(), unvoiced.begin(), unvoiced.end());
        Bytes counting;
        for (uint8_t i = 0; i < 11; ++i) counting.push_back(i);
        put("codec_melpe_decoder", "2400-narrow", seed(0x00, 15, 0x0b, both));
        put("codec_melpe_decoder", "2400-wide-long", seed(0x01, 70000, 0x1b, both));
        put("codec_melpe_decoder", "1200-narrow", seed(0x02, 22, 0x03, counting));
        put("codec_melpe_decoder", "600-wide-small-capacity", seed(0x0D, 700, 0x40, unvoiced));
        put("codec_melpe_decoder", "empty", seed(0x00, 0, 0, Bytes{}));
        put("codec_melpe_decoder", "no-frame-sizes", seed(0x06, 70, 0x03, voiced));
    }

    // ---- discovery: SAP adverts, SSDP notices, Cistech announcements, gateway documents
    // A SAP advert as the engine sends one (header, payload type, group,
    // node, tool and digest lines), and one whose group line holds six
    // tokens; a header with flags no advert has; with an odd first byte,
    // group lines the target wraps into an advert, one with a port out of
    // range and lines ending in a bare line feed.
    put("sap_reader", "advert",
        std::string(" \x00\x00\xc5\xf4\xe0\x02\x7f\xfe"
                    "application/vnd.zuvantek.eap\x00"
                    "a=tavrixgroup:G1 1 239.1.1.1 5000\r\nt=0 0\r\na=tavrixnode:NODE\r\na=tool:Tavrix Engine 1\r\n"
                    "a=tavrixdigest:E86FCB6DD83F968AFF9CC1C9CB674A5AB6895055AF324A3A56BF4873D70F6477\r\n",
                    204));
    put("sap_reader", "six_tokens",
        std::string(" \x00\x00Yi\xe0\x02\x7f\xfe"
                    "application/vnd.zuvantek.eap\x00"
                    "a=tavrixgroup:G2 2 239.1.1.1 5000 239.1.1.2 6000 x\r\nt=0 0\r\na=tavrixnode:N\r\n"
                    "a=tavrixdigest:91477D3E7F50D1C3228D6566ACE88B31D65E49A2EC2B750D5C829EE2898CA727\r\n",
                    194));
    put("sap_reader", "bad_flags", Bytes{'1', 0x00, 0x00, 0x12, '4'});
    put("sap_reader", "wrapped_lines", std::string("\x01" "a=tavrixgroup:G3 1 239.1.1.1 70000\nb=odd\n"));
    // An SSDP notice as a gateway sends it, and one in lower case, without
    // its closing blank line, with a version past any count and a file URL.
    put("ssdp_reader", "notify",
        std::string("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nX-VENNORIL-ID: dev1\r\nX-VENNORIL-CV: 3\r\n"
                    "LOCATION: http://192.0.2.10:9/x\r\nCACHE-CONTROL: max-age=1800\r\n\r\n"));
    put("ssdp_reader", "lower_no_end",
        std::string("notify * HTTP/1.1\r\nx-vennoril-id: d\r\nx-vennoril-cv: 99999999999999\r\n"
                    "location: file:///x\r\ncache-control: no-cache, max-age=0"));
    {
        // [sender: 1 IPv4, 2 IPv6][the announcement]: a channel on a
        // multicast address, from either kind of sender, and (the second
        // byte odd: the signature written in) a name field at its longest.
        const std::string announcement = std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 14) +
                                         "gv1\x05_roip\x04_tcp\x05local" + std::string(13, '\0') +
                                         "CH1-239.5.5.5-5000\"";
        put("cistech_reader", "announcement", "\x01" + announcement);
        put("cistech_reader", "ipv6_sender", "\x02" + announcement);
        put("cistech_reader", "long_field",
            std::string("\x01\x01", 2) + std::string(46, '\0') + std::string(100, 'N') + "-1.2.3.4-65535");
    }
    // [first document]\0[second]: a Vennoril device whose talk groups hold a
    // number among the objects; Trellisware channels and their two ports,
    // the same and differing, with an empty ingress among them.
    put("gateway_documents", "vennoril",
        std::string(R"({"thingInfo":{"id":"dev1"},"talkGroups":[{"id":"TG1","type":1},7]})") + '\0' + "[]");
    put("gateway_documents", "trellisware",
        std::string(R"([{"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"C1","comsec_key":"K1"},{"name":"C2"}]}])") +
            '\0' +
            R"([{"ingress":{"enable":true,"address":"239.2.2.2","port":6000},)"
            R"("egress":{"enable":true,"address":"239.2.2.2","port":6000}},{"ingress":{}}])");
    put("gateway_documents", "ports_differ",
        std::string(R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"C1","comsec_key":"K1"}]})") + '\0' +
            R"([{"ingress":{"enable":true,"address":"239.2.2.2","port":6000},)"
            R"("egress":{"enable":true,"address":"239.2.2.2","port":6001}}])");

    // ---- timelines ----------------------------------------------------------------
    {
        TimelineEvent event;
        event.setId("{4d2c1a7e-0000-4000-8000-00000000c0de}");
        event.setType(1);
        event.setKind(6);
        event.setStarted(1700000000000);
        event.setDirection(1);
        event.setGroupId("group-a");
        event.setAlias("ALICE");
        put("timeline_event", "audio", event.toJsonText(true));
        put("timeline_event", "bare", event.toJsonText(false));
    }
    // A host's event JSON texts: kept ones, and ones the event would lose.
    put("timeline_event_json", "object", R"({"note":"hello","n":[1,2.5,-3e2,true,null],"o":{}})");
    put("timeline_event_json", "pair", R"(["\ud83d\ude00","\uD800\uDC00"])");
    put("timeline_event_json", "escaped_backslash", R"(["\\ud800","\"\u00e9\""])");
    put("timeline_event_json", "utf8", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]");
    put("timeline_event_json", "lone_high", R"(["\ud800x"])");
    put("timeline_event_json", "lone_low_key", R"({"\uDC00":0})");
    put("timeline_event_json", "cut_escape", R"(["\ud800\u12"])");
    put("timeline_event_json", "overlong", "[\"\xC0\xAF\"]");
    put("timeline_event_json", "past_unicode", "[\"\xF4\x90\x80\x80\"]");
    put("timeline_event_json", "cut_character", "[\"\xE2\x82\"]");
    put("timeline_event_json", "after_value", "[1]\xC0\xAF");
    put("timeline_query", "none", "");
    put("timeline_query", "empty", "{}");
    put("timeline_query", "all", R"({"maxCount":0,"onlyCommitted":false})");
    put("timeline_query", "alias", R"({"onlyAlias":"O'Brien"})");
    put("timeline_query", "raw", R"({"sql":"SELECT event_id, alias FROM timeline_events WHERE type = 1"})");
    {
        // Costly to prepare: a chain of CTEs each using the one before twice,
        // and a join of a CTE SQLite does not materialise, planned for each
        // of several subqueries.
        std::string chain = "WITH c0(x) AS (SELECT 'a')";
        for (int i = 1; i <= 18; ++i) {
            const std::string previous = "c" + std::to_string(i - 1);
            chain += ", c" + std::to_string(i) + "(x) AS (SELECT (SELECT max(x) FROM " + previous +
                     ") || (SELECT min(x) FROM " + previous + "))";
        }
        put("timeline_query", "raw_chain", R"({"sql":")" + chain + R"( SELECT x FROM c18"})");
        std::string join = "WITH t AS NOT MATERIALIZED (SELECT * FROM timeline_events), j AS NOT MATERIALIZED "
                           "(SELECT t0.event_id AS x FROM t t0";
        for (int i = 1; i < 16; ++i) join += ", t t" + std::to_string(i);
        join += " WHERE t0.type = t1.type";
        for (int i = 1; i < 16; ++i) {
            join += " AND t" + std::to_string(i) + ".group_id = t" + std::to_string((i * 7) % 16) + ".group_id";
        }
        join += ") SELECT (SELECT count(*) FROM j)";
        for (int i = 1; i < 8; ++i) join += " + (SELECT count(*) FROM j)";
        put("timeline_query", "raw_join", R"({"sql":")" + join + R"( AS n"})");
    }

    // ---- election messages ---------------------------------------------------------
    {
        const Bytes state = {0x5A, 0x56, 0x4E, 0x53, 0x01, 0x01, 0x00, 0x00, 0x05, 0x6E, 0x6F,
                             0x72, 0x74, 0x68, 0x01, 0x01, 0x62, 0x03, 0x00, 0x00, 0x00, 0x64};
        const Bytes departure = {0x5A, 0x56, 0x4E, 0x53, 0x01, 0x02, 0x00, 0x00, 0x05,
                                 0x6E, 0x6F, 0x72, 0x74, 0x68, 0x01, 0x01, 0x62};
        put("nsm_decode_wire_message", "state", state);
        put("nsm_decode_wire_message", "departure", departure);
        put("nsm_unwrap_cot_event", "bare", state);
        static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string base64;
        for (size_t i = 0; i < state.size(); i += 3) {
            const uint32_t n = (static_cast<uint32_t>(state[i]) << 16) |
                               (i + 1 < state.size() ? static_cast<uint32_t>(state[i + 1]) << 8 : 0) |
                               (i + 2 < state.size() ? state[i + 2] : 0);
            base64 += kAlphabet[(n >> 18) & 63];
            base64 += kAlphabet[(n >> 12) & 63];
            base64 += i + 1 < state.size() ? kAlphabet[(n >> 6) & 63] : '=';
            base64 += i + 2 < state.size() ? kAlphabet[n & 63] : '=';
        }
        put("nsm_unwrap_cot_event", "cot",
            R"(<?xml version="1.0" encoding="UTF-8"?><event version="2.0" uid="n1" type="t" )"
            R"(time="2026-01-31T12:00:05.250Z" start="2026-01-31T12:00:05.250Z" stale="2026-01-31T12:00:08.250Z" )"
            R"(how="h"><detail><contact callsign="A&quot;B"/><status>Operational</status><__zvtnsm data=")" +
                base64 + R"("/><a>1&lt;2</a></detail></event>)");
    }

    // ---- QUIC: datagrams before the handshake, peer chains, the session ----------
    {
        // [length hi][length lo][datagram]...: packets of each header form a
        // server might send before the handshake is done.
        put("quic_zp_handshake", "empty", Bytes{});
        put("quic_zp_handshake", "initial_like",
            Bytes{
                0x00, 0x42, 0xc0, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x20, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            });
        put("quic_zp_handshake", "short_header",
            Bytes{
                0x00, 0x30, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x15, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            });
        put("quic_zp_handshake", "stateless_reset_like",
            Bytes{
                0x00, 0x29, 0x41, 0x0a, 0xbd, 0xbb, 0xfa, 0x17, 0x1e, 0x6e, 0xe9, 0xed, 0xe1, 0x39, 0x0d,
                0xd4, 0x62, 0x1a, 0x13, 0x3e, 0xbd, 0x6d, 0x46, 0xd2, 0x74, 0x54, 0xa8, 0x1f, 0x03, 0xfe,
                0xad, 0x35, 0x49, 0x7f, 0xc1, 0x77, 0xcf, 0x84, 0xa0, 0x45, 0x14, 0x8b, 0x61,
            });
        put("quic_zp_handshake", "version_negotiation",
            Bytes{
                0x00, 0x32, 0x80, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 0x01, 0xff, 0x00, 0x00, 0x1d,
            });
    }
    {
        // [flags][length hi][length lo][DER]...: flag bit 0 puts the target's
        // trusted leaf in front; bit 1 checks "127.0.0.1", bit 2
        // "relay.example". The certificates here come from an authority the
        // target does not trust, so that the fuzzer starts from well-formed
        // DER of every kind: a leaf with names, its authority, an expired
        // leaf, a leaf that claims to be an authority.
        CertificateOptions otherCa;
        otherCa.subject = {{"CN", "fuzz other authority"}};
        otherCa.isCa = true;
        const TestCertificate authority = TestCertificate::selfSigned(otherCa);
        CertificateOptions named;
        named.subject = {{"CN", "relay.example"}};
        named.serial = 7;
        named.dnsNames = {"relay.example"};
        named.ipAddresses = {"127.0.0.1"};
        const TestCertificate leaf = TestCertificate::signedBy(authority, named);
        CertificateOptions old = named;
        old.notBeforeOffsetSecs = -20 * 86400;
        old.notAfterOffsetSecs = -10 * 86400;
        const TestCertificate expired = TestCertificate::signedBy(authority, old);
        CertificateOptions posing = named;
        posing.isCa = true;
        const TestCertificate selfMade = TestCertificate::selfSigned(posing);
        auto chain = [](uint8_t flags, std::initializer_list<const TestCertificate *> entries) {
            Bytes out{flags};
            for (const TestCertificate *entry : entries) {
                unsigned char *der = nullptr;
                const int length = i2d_X509(entry->certificate(), &der);
                if (length > 0) {
                    be16(out, static_cast<uint16_t>(length));
                    out.insert(out.end(), der, der + length);
                }
                OPENSSL_free(der);
            }
            return out;
        };
        put("quic_zp_peer_verifier", "empty_list", Bytes{0x02});
        put("quic_zp_peer_verifier", "garbage_entry", Bytes{0x00, 0x00, 0x05, 0x30, 0x03, 0x02, 0x01, 0x01});
        put("quic_zp_peer_verifier", "leaf_and_garbage", Bytes{0x03, 0x00, 0x04, 0x30, 0x82, 0x01, 0x00});
        put("quic_zp_peer_verifier", "leaf_named_ip", Bytes{0x03});
        put("quic_zp_peer_verifier", "leaf_only", Bytes{0x01});
        put("quic_zp_peer_verifier", "leaf_wrong_name", Bytes{0x05});
        put("quic_zp_peer_verifier", "untrusted-chain-by-ip", chain(0x02, {&leaf, &authority}));
        put("quic_zp_peer_verifier", "untrusted-leaf-by-name", chain(0x04, {&leaf}));
        put("quic_zp_peer_verifier", "trusted-leaf-then-untrusted-chain", chain(0x03, {&leaf, &authority}));
        put("quic_zp_peer_verifier", "expired-leaf", chain(0x00, {&expired, &authority}));
        put("quic_zp_peer_verifier", "self-signed-authority-posing", chain(0x06, {&selfMade}));
        put("quic_zp_peer_verifier", "trusted-leaf-then-authority", chain(0x01, {&authority}));
    }
    {
        // [listener][kind][length hi][length lo][bytes]...: kind 0 the
        // listener sends on the stream, 1 a raw datagram, 2 the client
        // writes, 3 the listener closes with a code.
        auto record = [](Bytes &out, uint8_t kind, const Bytes &bytes) {
            out.push_back(kind);
            be16(out, static_cast<uint16_t>(bytes.size()));
            out.insert(out.end(), bytes.begin(), bytes.end());
        };
        const Bytes answer = jsonFrame(2, 1, R"({"clientToken":1,"result":"OK","serverToken":7})");
        Bytes stream{0x00};
        record(stream, 2, jsonFrame(1, 1, R"({"clientToken":1,"missionId":"m","streamId":"s"})"));
        record(stream, 0, answer);
        record(stream, 0, bytesOf("more bytes on the stream"));
        put("quic_zp_session", "write-then-answer", stream);
        Bytes opened{0x01};
        record(opened, 0, answer);
        record(opened, 2, bytesOf("ping"));
        put("quic_zp_session", "listener-opens-stream", opened);
        Bytes garbage{0x00};
        Bytes shortHeader(48, 0x00);
        shortHeader[0] = 0x40;
        record(garbage, 1, shortHeader);
        record(garbage, 1, Bytes(30, 0xa5));
        record(garbage, 0, bytesOf("still alive"));
        put("quic_zp_session", "datagrams-after-handshake", garbage);
        Bytes closing{0x00};
        record(closing, 0, bytesOf("abc"));
        record(closing, 3, Bytes{0x01, 0x02});
        put("quic_zp_session", "listener-closes", closing);
    }

    // ---- the election's received messages and its commands' output ------------------
    {
        // [node set-up][datagram]: bits 0-2 seconds ticked before, bit 3 a high
        // priority, bit 4 a second resource, bit 5 a fixed token; or
        // [node set-up]([length hi][length lo][datagram])..., where a length of
        // 0 runs a tick.
        const Bytes state = {0x5A, 0x56, 0x4E, 0x53, 0x01, 0x01, 0x00, 0x00, 0x05, 0x6E, 0x6F,
                             0x72, 0x74, 0x68, 0x01, 0x01, 0x62, 0x03, 0x00, 0x00, 0x00, 0x64};
        const Bytes departure = {0x5A, 0x56, 0x4E, 0x53, 0x01, 0x02, 0x00, 0x00, 0x05,
                                 0x6E, 0x6F, 0x72, 0x74, 0x68, 0x01, 0x01, 0x62};
        put("nsm_election_message", "active-claim-on-idle", withPrefix(0x00, state));
        put("nsm_election_message", "active-claim-while-going-active", withPrefix(0x23, state));
        put("nsm_election_message", "active-claim-against-active", withPrefix(0x3e, state));
        put("nsm_election_message", "departure-of-owner", withPrefix(0x07, departure));
        // "north" owns "b" and "c", then departs each in a datagram of its
        // own, back to back; or departs "b", claims it again and departs "c".
        auto wire = [](uint8_t type, const std::vector<std::string> &ids) {
            std::string out;
            nsm::WireMessageWriter writer(out, type, "north", ids.size());
            for (const std::string &id : ids) {
                if (type == nsm::kWireTypeState) {
                    writer.addStateEntry(id, static_cast<uint8_t>(nsm::State::ACTIVE), 0x64);
                } else {
                    writer.addDepartureEntry(id);
                }
            }
            writer.setCount(ids.size());
            return bytesOf(out);
        };
        auto datagrams = [](uint8_t setUp, const std::vector<Bytes> &each) {
            Bytes out{setUp};
            for (const Bytes &datagram : each) {
                be16(out, static_cast<uint16_t>(datagram.size()));
                out.insert(out.end(), datagram.begin(), datagram.end());
            }
            return out;
        };
        const Bytes owns = wire(nsm::kWireTypeState, {"b", "c"});
        const Bytes tick;
        put("nsm_election_message", "departures-back-to-back",
            datagrams(0x10, {owns, tick, wire(nsm::kWireTypeDeparture, {"b"}), wire(nsm::kWireTypeDeparture, {"c"})}));
        put("nsm_election_message", "departure-taken-back-by-a-claim",
            datagrams(0x10, {owns, tick, wire(nsm::kWireTypeDeparture, {"b"}), owns,
                             wire(nsm::kWireTypeDeparture, {"c"})}));
    }
    put("nsm_command_output", "location", withPrefix(1, bytesOf(R"({"lat":"51.5","lon":-0.12,"ce":10,"hae":"5","le":3})")));
    put("nsm_command_output", "location-out-of-range", withPrefix(1, bytesOf(R"({"lat":91,"lon":"x"})")));
    put("nsm_command_output", "token-range",
        withPrefix(0, bytesOf(R"([{"key":"other","value":"x"},{"key":"external_token_range","value":"2000000-3000000"}])")));
    put("nsm_command_output", "token-range-reversed",
        withPrefix(0, bytesOf(R"([{"key":"external_token_range","value":"30-20"}])")));

    // ---- the HTTP client's read loop -------------------------------------------------
    // [chunk size | 0x80 for HEAD][response as the server sends it, then closes].
    put("url_retriever_response", "content-length",
        withPrefix(0, bytesOf("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")));
    put("url_retriever_response", "content-length-in-chunks",
        withPrefix(3, bytesOf("HTTP/1.1 200 OK\r\nServer: seed\r\nContent-Length: 11\r\n\r\nhello world")));
    put("url_retriever_response", "body-shorter-than-length",
        withPrefix(7, bytesOf("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort")));
    put("url_retriever_response", "body-until-close", withPrefix(0, bytesOf("HTTP/1.0 200 OK\r\n\r\nall of it")));
    put("url_retriever_response", "head-request", withPrefix(0x80, bytesOf("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n")));
    put("url_retriever_response", "length-out-of-range",
        withPrefix(0, bytesOf("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nx")));
    put("url_retriever_response", "two-lengths",
        withPrefix(1, bytesOf("HTTP/1.1 204 No Content\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc")));

    // ---- the C interface's engine calls ---------------------------------------
    put("capi_engine", "create", withPrefix(0, bytesOf(R"({"id":"S","type":1,"interfaceName":"lo",)"
                                                       R"("rx":{"address":"239.19.9.3","port":29003},)"
                                                       R"("tx":{"address":"239.19.9.3","port":29003}})")));
    put("capi_engine", "reconfigure-secure",
        withPrefix(1, bytesOf(R"({"id":"G","type":1,"interfaceName":"lo","cryptoPassword":"0123456789ABCDEF",)"
                              R"("rx":{"address":"239.19.9.1","port":29001},"tx":{"address":"239.19.9.1","port":29001}})")));
    put("capi_engine", "raw-send", withPrefix(0x82, joined({"{}", "raw seed bytes"})));
    put("capi_engine", "audio-device", withPrefix(3, bytesOf(plain<AudioDeviceDescriptor>())));
    put("capi_engine", "policy", withPrefix(4, bytesOf(R"({"audio":{"hardwareEnabled":false}})")));

    if (argc == 4 && !writeMadeAnewList(argv[3])) return 1;
    std::printf("wrote %d seeds into %s\n", written, corpusRoot.c_str());
    return 0;
}
