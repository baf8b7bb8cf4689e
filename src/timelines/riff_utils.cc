#include "timelines/riff_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/i_logger.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_files.h"
#include "platform/held_folder.h"
#include "platform/path_resolver.h"
#include "platform/regular_file.h"
#include "platform/replacing_file.h"
#include "timelines/bounded_file_reader.h"
#include "timelines/i_signer.h"
#include "timelines/i_verifier.h"

namespace RiffUtils {
namespace {

constexpr char kTag[] = "RiffUtils";
constexpr size_t kChunkHeaderSize = 8;
constexpr uint32_t kFmtSize = 16;

std::atomic<void (*)(const char *)> beforeChunkHeaderHook{nullptr};
std::atomic<void (*)(const char *, const ReadTally &)> dataGrowthHook{nullptr};

void beforeChunkHeader(const char *path) {
    if (void (*hook)(const char *) = beforeChunkHeaderHook.load()) hook(path);
}

void putLe16(uint8_t *out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

void putLe32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t le16(const uint8_t *in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

uint32_t le32(const uint8_t *in) {
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

bool writeAll(FILE *file, const void *bytes, size_t length) { return fwrite(bytes, 1, length, file) == length; }

// The length of an open file, or -1; the position is left at the start.
int64_t fileLength(FILE *file) {
    if (fseeko(file, 0, SEEK_END) != 0) return -1;
    const off_t length = ftello(file);
    if (length < 0 || fseeko(file, 0, SEEK_SET) != 0) return -1;
    return static_cast<int64_t>(length);
}

char *copyText(const char *text) {
    const size_t length = strlen(text);
    char *copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
    return copy;
}

// An array of size + 1 zeroed bytes, so a text payload always ends in NUL.
std::unique_ptr<char[]> zeroedArray(uint32_t size) {
    return std::unique_ptr<char[]>(new char[static_cast<size_t>(size) + 1]());
}

// Everything between opening and closing the file; logs its own failure.
bool writeContent(FILE *file, const char *path, int32_t channels, int32_t sampleRate, const int16_t *samples,
                  size_t sampleCount, const char *metadata, ISigner *signer) {
    ILogger *log = processLog();
    static const uint8_t kPlaceholder[8] = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
    if (fseeko(file, 0, SEEK_SET) != 0 || !writeAll(file, kPlaceholder, sizeof kPlaceholder)) {
        if (log != nullptr) log->error(kTag, "failed to write riff header for '%s'", path);
        return false;
    }
    if (signer != nullptr) signer->update("WAVE", 4);
    if (!writeAll(file, "WAVE", 4)) {
        if (log != nullptr) log->error(kTag, "failed to write riff wave format for '%s'", path);
        return false;
    }
    uint64_t counter = 4;

    if (metadata != nullptr && !writeChunk(file, "json", metadata, strlen(metadata) + 1, &counter, signer)) {
        if (log != nullptr) log->error(kTag, "failed to write riff json chunk for '%s'", path);
        return false;
    }

    uint8_t format[kFmtSize];
    const uint32_t rate = static_cast<uint32_t>(sampleRate);
    const uint16_t channelCount = static_cast<uint16_t>(channels);
    putLe16(format, 1);
    putLe16(format + 2, channelCount);
    putLe32(format + 4, rate);
    putLe32(format + 8, rate * channelCount * 2u);
    putLe16(format + 12, 2);
    putLe16(format + 14, 16);
    if (!writeChunk(file, "fmt ", format, sizeof format, &counter, signer)) {
        if (log != nullptr) log->error(kTag, "failed to write riff fmt chunk for '%s'", path);
        return false;
    }

    // Samples are little-endian on disk whatever the host order.
    bool dataWritten = sampleCount <= UINT32_MAX / 2 && (samples != nullptr || sampleCount == 0);
    if (dataWritten) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        dataWritten = writeChunk(file, "data", samples, sampleCount * 2, &counter, signer);
#else
        std::vector<uint8_t> data(sampleCount * 2);
        for (size_t i = 0; i < sampleCount; ++i) putLe16(&data[i * 2], static_cast<uint16_t>(samples[i]));
        dataWritten = writeChunk(file, "data", data.data(), data.size(), &counter, signer);
#endif
    }
    if (!dataWritten) {
        if (log != nullptr) log->error(kTag, "failed to write riff data chunk for '%s'", path);
        return false;
    }

    if (signer != nullptr) {
        const char *certificate = signer->getCertificatePem();
        if (certificate == nullptr) {
            if (log != nullptr) log->error(kTag, "no certificate available for '%s'", path);
            return false;
        }
        if (certificate[0] == '\0') {
            if (log != nullptr) log->error(kTag, "no certificate data for '%s'", path);
            return false;
        }
        if (!writeChunk(file, "cert", certificate, strlen(certificate) + 1, &counter, signer)) {
            if (log != nullptr) log->error(kTag, "failed to write riff certificate chunk for '%s'", path);
            return false;
        }
        signer->finish();
        if (signer->hasFailed()) {
            if (log != nullptr) log->error(kTag, "no signature available for '%s'", path);
            return false;
        }
        const char *signature = signer->getSignatureHex();
        if (signature == nullptr) {
            if (log != nullptr) log->error(kTag, "no signature generated for '%s'", path);
            return false;
        }
        if (signature[0] == '\0') {
            if (log != nullptr) log->error(kTag, "no signature data generated for '%s'", path);
            return false;
        }
        if (!writeChunk(file, "sig ", signature, strlen(signature) + 1, &counter, nullptr)) {
            if (log != nullptr) log->error(kTag, "failed to write riff signature chunk for '%s'", path);
            return false;
        }
    }

    if (counter > UINT32_MAX || !updateRiffHeader(file, static_cast<uint32_t>(counter))) {
        if (log != nullptr) log->error(kTag, "failed to update riff header for '%s'", path);
        return false;
    }
    return true;
}

// Hands a new[] text to an output (or frees it when not wanted).
void handOver(std::unique_ptr<char[]> text, char **out) {
    if (out != nullptr) *out = text.release();
}

// A chunk of odd size is followed by a pad byte that other tools leave out
// of the size; ours never have odd sizes. 1 when such a byte is there.
uint64_t padAfter(uint32_t size, uint64_t remainingAfterPayload) {
    return (size % 2 == 1 && remainingAfterPayload > 0) ? 1 : 0;
}

// A JSON string literal of the text (file names may hold any byte).
std::string jsonString(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                char escaped[8];
                snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// Made-up metadata for a file that carries none: a compact timeline event
// named after the file, its group after the folder, keys in a fixed order.
// The modification time is taken as the end of the recording (whole
// seconds), the start lies the audio's duration before it.
char *synthesizedMetadata(const char *path, const struct stat &status, int32_t channels, int32_t sampleRate,
                          uint64_t sampleCount) {
    const std::string file = path;
    // Samples count every channel; the duration is that of the frames.
    double durationMs = 0.0;
    if (sampleRate > 0) durationMs = static_cast<double>(sampleCount) / (sampleRate / 1000.0);
    if (channels > 1) durationMs /= channels;
    // Anyone who may write the file sets its time, to whatever the file
    // system holds (tmpfs holds any): held to the latest second whose
    // milliseconds a row's int64 column keeps, the product cannot wrap.
    constexpr uint64_t kLatestSecs = static_cast<uint64_t>(INT64_MAX) / 1000;
    const uint64_t mtimeSecs = status.st_mtime > 0 ? std::min(static_cast<uint64_t>(status.st_mtime), kLatestSecs) : 0;
    const uint64_t endedMs = mtimeSecs * 1000;
    const uint64_t lengthMs = static_cast<uint64_t>(std::llround(durationMs));
    const uint64_t startedMs = endedMs > lengthMs ? endedMs - lengthMs : 0;

    char audio[96];
    snprintf(audio, sizeof audio, "{\"ms\":%.1f,\"samples\":%" PRIu64 "}", durationMs, sampleCount);
    const std::string text = "{\"tavrixEvent\":{\"id\":" + jsonString(Utils::fileNameWithoutExtension(file)) +
                             ",\"groupId\":" + jsonString(Utils::parentDirectoryName(file)) +
                             ",\"type\":1,\"direction\":4,\"started\":" + std::to_string(startedMs) +
                             ",\"ended\":" + std::to_string(endedMs) + ",\"inProgress\":false,\"audio\":" + audio +
                             ",\"uri\":" + jsonString("file://" + file) + "}}";
    return copyText(text.c_str());
}

// findChunk over the bytes `in` may read, from the file's start; the
// position is left wherever the walk ended. Every size read from the file is
// judged against the bytes left before the bound, never subtracted blind.
bool findChunkWithin(BoundedFileReader &in, const char id[4], char **payload, uint32_t *size) {
    if (payload != nullptr) *payload = nullptr;
    uint8_t header[kChunkHeaderSize];
    uint8_t wave[4];
    // A successful read of the header means the bound is at least 8.
    if (!in.seek(0) || !in.read(header, sizeof header) || std::memcmp(header, "RIFF", 4) != 0 ||
        le32(header + 4) != in.bound() - kChunkHeaderSize || !in.read(wave, sizeof wave) ||
        std::memcmp(wave, "WAVE", 4) != 0) {
        return false;
    }
    while (in.remaining() >= kChunkHeaderSize && in.read(header, sizeof header)) {
        const uint32_t chunkSize = le32(header + 4);
        if (chunkSize > in.remaining()) return false;
        if (std::memcmp(header, id, 4) == 0) {
            std::unique_ptr<char[]> bytes;
            if (chunkSize > 0) {
                bytes = zeroedArray(chunkSize);
                if (!in.read(bytes.get(), chunkSize)) return false;
            }
            if (size != nullptr) *size = chunkSize;
            handOver(std::move(bytes), payload);
            return true;
        }
        if (!in.skip(chunkSize) || !in.skip(padAfter(chunkSize, in.remaining()))) return false;
    }
    return false;
}

// The walk of read, over an open file; logs its own failures. Everything is
// read through `in`, whose bound is the file's size when it was opened and
// judged: no chunk size taken from the file is trusted past what is left
// before that bound, so nothing past it is read or allocated.
class Reader {
public:
    // keepSamples false: the "data" chunks are only counted (and, when
    // verifying, fed to the verifier), never held.
    Reader(BoundedFileReader &in, const char *path, IVerifier *verifier, bool keepSamples)
        : in_(in), path_(path), verifier_(verifier), keepSamples_(keepSamples) {}

    bool run(int32_t *channels, int32_t *sampleRate, char **metadata, char **certificatePem, char **signatureHex);

    bool hadJson() const { return hadJson_; }
    // The bytes of every "data" chunk together; data() holds them when the
    // samples are kept, and may have room for more.
    uint64_t dataBytes() const { return tally_.dataBytes; }
    std::vector<uint8_t> &data() { return data_; }
    // Looked at between blocks of the samples; the walk then ends quietly.
    void setCancel(const std::atomic<bool> *cancel) { cancel_ = cancel; }
    bool cancelled() const { return cancel_ != nullptr && cancel_->load(std::memory_order_relaxed); }

private:
    bool readSignature(uint32_t size, char **signatureHex);
    bool readJson(const uint8_t *header, uint32_t size, char **metadata);
    bool readFormat(const uint8_t *header, uint32_t size, int32_t *channels, int32_t *sampleRate);
    bool readData(const uint8_t *header, uint32_t size);
    bool readOther(const uint8_t *header, uint32_t size);
    // Makes room in data_ for `more` bytes behind those it holds.
    void growData(size_t more);
    // Reads `size` bytes of a chunk and gives them to the verifier in pieces
    // of at most kDefaultBufferBytes, holding none of them.
    bool feedVerifier(uint32_t size);
    bool verifySignature();
    // Reads bytes of a chunk and, when verifying, feeds them to the verifier.
    bool readVerified(void *bytes, size_t length);
    // Steps over the pad byte after an odd-sized chunk (fed to the verifier
    // like the rest of the chunk).
    bool skipPad(uint64_t pad);
    void verify(const void *bytes, size_t length) {
        if (verifier_ != nullptr) verifier_->update(bytes, length);
    }

    BoundedFileReader &in_;
    const char *path_;
    IVerifier *verifier_;
    ILogger *log_ = processLog();
    std::unique_ptr<char[]> signature_;
    bool hadJson_ = false;
    bool hadFormat_ = false;
    bool keepSamples_;
    std::vector<uint8_t> data_;
    // The verifier's pieces, one buffer for the whole walk.
    std::vector<uint8_t> piece_;
    ReadTally tally_;
    const std::atomic<bool> *cancel_ = nullptr;
};

bool Reader::run(int32_t *channels, int32_t *sampleRate, char **metadata, char **certificatePem,
                 char **signatureHex) {
    // A file that grew since it was judged is walked as it was then: its
    // RIFF size must match that length, and nothing past it is read.
    const uint64_t length = in_.bound();
    char *certificate = nullptr;
    uint32_t certificateSize = 0;
    const bool hasCertificate = findChunkWithin(in_, "cert", &certificate, &certificateSize);
    std::unique_ptr<char[]> certificateText(certificate);
    if (hasCertificate) {
        const char *text = certificateText != nullptr ? certificateText.get() : "";
        if (certificatePem != nullptr) *certificatePem = copyText(text);
        if (verifier_ != nullptr && !verifier_->init(text)) {
            if (log_ != nullptr) log_->error(kTag, "'%s' has an invalid certificate", path_);
            return false;
        }
    } else if (verifier_ != nullptr) {
        if (log_ != nullptr) log_->error(kTag, "'%s' has no certificate", path_);
        return false;
    }

    if (length <= 7 || !in_.seek(0)) {
        if (log_ != nullptr) log_->error(kTag, "'%s' has an invalid file size(1)", path_);
        return false;
    }
    uint8_t header[kChunkHeaderSize];
    beforeChunkHeader(path_);
    if (!in_.read(header, sizeof header)) {
        if (log_ != nullptr) log_->error(kTag, "cannot read chunk header (RIFF) from '%s'", path_);
        return false;
    }
    if (std::memcmp(header, "RIFF", 4) != 0) return false;
    const uint64_t afterHeader = length - kChunkHeaderSize;
    if (le32(header + 4) != afterHeader) {
        if (log_ != nullptr) {
            log_->error(kTag, "'%s' has mismatched sizing remainingBytes=%zu, chunk.size=%u", path_,
                        static_cast<size_t>(afterHeader), le32(header + 4));
        }
        return false;
    }
    uint8_t wave[4];
    if (!in_.read(wave, sizeof wave)) {
        if (log_ != nullptr) log_->error(kTag, "failed to read format FOURCC from '%s'", path_);
        return false;
    }
    if (std::memcmp(wave, "WAVE", 4) != 0) {
        if (log_ != nullptr) log_->error(kTag, "format of '%s' is not WAVE", path_);
        return false;
    }
    verify(wave, sizeof wave);

    // Fewer bytes left than a header are refused before anything is read:
    // bytes appended meanwhile would otherwise complete it.
    while (in_.remaining() != 0) {
        beforeChunkHeader(path_);
        if (in_.remaining() < kChunkHeaderSize || !in_.read(header, sizeof header)) {
            if (log_ != nullptr) log_->error(kTag, "cannot read chunk header from '%s'", path_);
            return false;
        }
        const uint32_t size = le32(header + 4);
        if (size > in_.remaining()) {
            if (log_ != nullptr) log_->error(kTag, "corruption detected in '%s'", path_);
            return false;
        }
        bool ok = false;
        if (std::memcmp(header, "sig ", 4) == 0) {
            ok = readSignature(size, signatureHex);
        } else if (std::memcmp(header, "json", 4) == 0) {
            ok = readJson(header, size, metadata);
        } else if (std::memcmp(header, "fmt ", 4) == 0) {
            ok = readFormat(header, size, channels, sampleRate);
        } else if (std::memcmp(header, "data", 4) == 0) {
            ok = readData(header, size);
        } else {
            ok = readOther(header, size);
        }
        if (!ok) return false;
        const uint64_t pad = padAfter(size, in_.remaining());
        // The signature chunk is outside the signed bytes, pad included.
        const bool padSkipped = std::memcmp(header, "sig ", 4) == 0 ? in_.skip(pad) : skipPad(pad);
        if (!padSkipped) {
            if (log_ != nullptr) log_->error(kTag, "cannot read chunk header from '%s'", path_);
            return false;
        }
    }

    if (!hadFormat_) {
        if (log_ != nullptr) log_->error(kTag, "'%s' has no fmt chunk", path_);
        return false;
    }
    return verifier_ == nullptr || verifySignature();
}

bool Reader::readSignature(uint32_t size, char **signatureHex) {
    if (signature_ != nullptr) {
        if (log_ != nullptr) log_->error(kTag, "duplicate 'sig' chunk from %s", path_);
        return false;
    }
    if (size == 0) {
        if (log_ != nullptr) log_->error(kTag, "corrupted sig element '%s'", path_);
        return false;
    }
    std::unique_ptr<char[]> text = zeroedArray(size);
    if (!in_.read(text.get(), size)) {
        if (log_ != nullptr) log_->error(kTag, "failed to read 'sig' chunk from %s", path_);
        return false;
    }
    signature_ = std::move(text);
    if (signatureHex != nullptr) *signatureHex = copyText(signature_.get());
    return true;
}

bool Reader::readJson(const uint8_t *header, uint32_t size, char **metadata) {
    verify(header, kChunkHeaderSize);
    if (hadJson_) {
        if (log_ != nullptr) log_->error(kTag, "duplicate 'json' chunk from %s", path_);
        return false;
    }
    hadJson_ = true;
    if (size == 0) {
        if (log_ != nullptr) log_->error(kTag, "corrupted json element '%s'", path_);
        return false;
    }
    std::unique_ptr<char[]> text = zeroedArray(size);
    if (!readVerified(text.get(), size)) {
        if (log_ != nullptr) log_->error(kTag, "failed to read 'json' chunk from %s", path_);
        return false;
    }
    handOver(std::move(text), metadata);
    return true;
}

bool Reader::readFormat(const uint8_t *header, uint32_t size, int32_t *channels, int32_t *sampleRate) {
    verify(header, kChunkHeaderSize);
    if (hadFormat_) {
        if (log_ != nullptr) log_->error(kTag, "duplicate 'fmt' chunk from %s", path_);
        return false;
    }
    hadFormat_ = true;
    if (size != kFmtSize) {
        if (log_ != nullptr) log_->error(kTag, "invalid 'fmt' chunk size from %s", path_);
        return false;
    }
    uint8_t format[kFmtSize];
    if (!readVerified(format, sizeof format)) {
        if (log_ != nullptr) log_->error(kTag, "failed to read 'fmt' chunk from %s", path_);
        return false;
    }
    if (channels != nullptr) *channels = le16(format + 2);
    if (sampleRate != nullptr) *sampleRate = static_cast<int32_t>(le32(format + 4));
    return true;
}

bool Reader::readData(const uint8_t *header, uint32_t size) {
    verify(header, kChunkHeaderSize);
    ++tally_.dataChunks;
    tally_.dataBytes += size;
    if (size == 0) return true;
    if (!keepSamples_) {
        if (cancelled()) return false;
        const bool passed = verifier_ != nullptr ? feedVerifier(size) : in_.skip(size);
        if (!passed && log_ != nullptr) log_->error(kTag, "failed to read 'data' chunk from %s", path_);
        return passed;
    }
    const size_t start = data_.size();
    growData(size);
    data_.resize(start + size);
    for (size_t done = 0; done < size;) {
        if (cancelled()) return false;
        const size_t block = std::min<size_t>(size - done, kReadBlockBytes);
        if (!readVerified(data_.data() + start + done, block)) {
            if (log_ != nullptr) log_->error(kTag, "failed to read 'data' chunk from %s", path_);
            return false;
        }
        done += block;
    }
    return true;
}

void Reader::growData(size_t more) {
    const size_t held = data_.size();
    if (more <= data_.capacity() - held) return;
    // At least doubled, so that a file of many small chunks copies each byte
    // a bounded number of times; never past what the rest of the judged file
    // could add (its bytes left, this chunk's among them), so the buffer
    // stays within the size judged at the open.
    const uint64_t most = static_cast<uint64_t>(held) + in_.remaining();
    const uint64_t doubled = std::max<uint64_t>(static_cast<uint64_t>(held) + more, 2 * data_.capacity());
    std::vector<uint8_t> grown;
    grown.reserve(static_cast<size_t>(std::min(doubled, most)));
    grown.assign(data_.begin(), data_.end());
    data_.swap(grown);
    ++tally_.growths;
    tally_.bytesMoved += held;
    tally_.bufferBytes = data_.capacity();
    if (void (*hook)(const char *, const ReadTally &) = dataGrowthHook.load()) hook(path_, tally_);
}

bool Reader::readOther(const uint8_t *header, uint32_t size) {
    verify(header, kChunkHeaderSize);
    if (verifier_ == nullptr) return in_.skip(size);
    if (feedVerifier(size)) return true;
    if (log_ != nullptr) {
        log_->error(kTag, "failed to read chunk %c%c%c%c from '%s'", header[0], header[1], header[2], header[3],
                    path_);
    }
    return false;
}

bool Reader::feedVerifier(uint32_t size) {
    // A large chunk is never held whole.
    if (piece_.empty()) piece_.resize(BoundedFileReader::kDefaultBufferBytes);
    for (uint32_t left = size; left > 0;) {
        const size_t count = std::min<size_t>(left, piece_.size());
        if (!readVerified(piece_.data(), count)) return false;
        left -= static_cast<uint32_t>(count);
    }
    return true;
}

bool Reader::readVerified(void *bytes, size_t length) {
    if (!in_.read(bytes, length)) return false;
    verify(bytes, length);
    return true;
}

bool Reader::skipPad(uint64_t pad) {
    if (pad == 0) return true;
    uint8_t byte = 0;
    return readVerified(&byte, 1);
}

bool Reader::verifySignature() {
    if (signature_ == nullptr) {
        if (log_ != nullptr) log_->error(kTag, "cannot verify '%s' as it has no signature", path_);
        return false;
    }
    const size_t length = strlen(signature_.get());
    if (length == 0 || length % 2 != 0) {
        if (log_ != nullptr) log_->error(kTag, "'%s' has an invalid signature data length", path_);
        return false;
    }
    std::vector<uint8_t> bytes(length / 2);
    const size_t count = Utils::hexToBinaryWithLength(signature_.get(), length, bytes.data());
    if (count != bytes.size() || !verifier_->finish(bytes.data(), count)) {
        if (log_ != nullptr) log_->error(kTag, "'%s' failed signature verification!", path_);
        return false;
    }
    return true;
}

}  // namespace

bool writeChunk(FILE *file, const char id[4], const void *payload, size_t length, uint64_t *byteCounter,
                ISigner *signer) {
    if (file == nullptr || length >= UINT32_MAX) return false;
    const bool padded = length % 2 == 1;
    uint8_t header[kChunkHeaderSize];
    std::memcpy(header, id, 4);
    putLe32(header + 4, static_cast<uint32_t>(length + (padded ? 1 : 0)));
    if (signer != nullptr) signer->update(header, sizeof header);
    if (!writeAll(file, header, sizeof header)) return false;
    if (byteCounter != nullptr) *byteCounter += sizeof header;
    if (payload == nullptr || length == 0) return true;

    if (signer != nullptr) signer->update(payload, length);
    if (!writeAll(file, payload, length)) return false;
    if (byteCounter != nullptr) *byteCounter += length;
    if (padded) {
        const uint8_t zero = 0;
        if (signer != nullptr) signer->update(&zero, 1);
        if (!writeAll(file, &zero, 1)) return false;
        if (byteCounter != nullptr) *byteCounter += 1;
    }
    return true;
}

bool findChunk(FILE *file, const char id[4], char **payload, uint32_t *size) {
    if (payload != nullptr) *payload = nullptr;
    if (file == nullptr) return false;
    const off_t position = ftello(file);
    if (position < 0) return false;
    // fileLength's seeks also write out what the stream still holds, so the
    // descriptor reads what the stream would.
    const int64_t length = fileLength(file);
    bool found = false;
    if (length >= 0) {
        BoundedFileReader in(fileno(file), static_cast<uint64_t>(length));
        found = findChunkWithin(in, id, payload, size);
    }
    fseeko(file, position, SEEK_SET);
    return found;
}

void setBeforeChunkHeaderHookForTesting(void (*hook)(const char *path)) { beforeChunkHeaderHook.store(hook); }

void setDataGrowthHookForTesting(void (*hook)(const char *path, const ReadTally &tally)) {
    dataGrowthHook.store(hook);
}

bool updateRiffHeader(FILE *file, uint32_t size) {
    if (file == nullptr || fseeko(file, 0, SEEK_SET) != 0) return false;
    uint8_t header[kChunkHeaderSize] = {'R', 'I', 'F', 'F'};
    putLe32(header + 4, size);
    return writeAll(file, header, sizeof header);
}

namespace {

// write() of `name` in the folder `folder`; `path` names the file in lines.
bool writeIn(int folder, const std::string &folderText, const std::string &name, const char *path, int32_t channels,
             int32_t sampleRate, const int16_t *samples, size_t sampleCount, const char *metadata, ISigner *signer) {
    ILogger *log = processLog();
    // It holds audio: its owner and group may read it, no one else.
    ReplacingFile file(folder, folderText, name, name, 0640);
    FILE *stream = file.stream();
    if (stream == nullptr) {
        if (log != nullptr) log->error(kTag, "cannot open '%s' for writing, errno=%d", path, file.error());
        return false;
    }
    if (!writeContent(stream, path, channels, sampleRate, samples, sampleCount, metadata, signer)) return false;
    // The samples are on the disk before the rename makes them the file at
    // the path: an event's row, and the rebuild after a crash, take the file
    // at its name for whole.
    if (!file.commit(ReplaceDurability::contentBeforeName)) {
        if (log != nullptr) log->error(kTag, "failed to put the new file in place at '%s', errno=%d", path, file.error());
        return false;
    }
    return true;
}

}  // namespace

bool write(const char *path, int32_t channels, int32_t sampleRate, const int16_t *samples, size_t sampleCount,
           const char *metadata, ISigner *signer) {
    ILogger *log = processLog();
    if (log != nullptr) log->debug(kTag, "writing riff of %zu samples", sampleCount);
    if (path == nullptr || path[0] == '\0') {
        if (log != nullptr) log->error(kTag, "cannot open '%s' for writing, errno=%d", "", EINVAL);
        return false;
    }
    // The folder is judged once, for the temporary and the rename alike.
    PathResolver resolver;
    if (!resolver.resolve(path, PathResolver::LastLink::keep) || !platformIsSingleName(resolver.name().c_str())) {
        const int error = resolver.systemError() != 0 ? resolver.systemError() : EINVAL;
        if (log != nullptr) log->error(kTag, "cannot open '%s' for writing, errno=%d", path, error);
        return false;
    }
    return writeIn(resolver.folder(), resolver.folderText(), resolver.name(), path, channels, sampleRate, samples,
                   sampleCount, metadata, signer);
}

bool writeAt(const HeldFolder &folder, const std::string &name, int32_t channels, int32_t sampleRate,
             const int16_t *samples, size_t sampleCount, const char *metadata, ISigner *signer) {
    ILogger *log = processLog();
    if (log != nullptr) log->debug(kTag, "writing riff of %zu samples", sampleCount);
    const std::string path = folder.pathOf(name);
    if (!platformIsSingleName(name.c_str())) {
        if (log != nullptr) log->error(kTag, "cannot open '%s' for writing, errno=%d", path.c_str(), EINVAL);
        return false;
    }
    return writeIn(folder.fd(), folder.path(), name, path.c_str(), channels, sampleRate, samples, sampleCount,
                   metadata, signer);
}

namespace {

// read() of the file `open` opens; `path` names it in lines and in made-up
// metadata.
template <class Open>
bool readOpened(const Open &open, const char *path, int32_t *channels, int32_t *sampleRate, int16_t **samples,
                uint64_t *sampleCount, char **metadata, IVerifier *verifier, bool synthesizeMetadata,
                char **certificatePem, char **signatureHex, uint64_t maxFileBytes, const std::atomic<bool> *cancel,
                int *openError = nullptr) {
    if (openError != nullptr) *openError = 0;
    if (channels != nullptr) *channels = 0;
    if (sampleRate != nullptr) *sampleRate = 0;
    if (samples != nullptr) *samples = nullptr;
    if (sampleCount != nullptr) *sampleCount = 0;
    if (metadata != nullptr) *metadata = nullptr;
    if (certificatePem != nullptr) *certificatePem = nullptr;
    if (signatureHex != nullptr) *signatureHex = nullptr;

    ILogger *log = processLog();
    // Its name looked at first, so a FIFO, a device, a directory or a socket
    // is refused unopened; a regular file is opened without waiting and
    // judged again on its descriptor, and refused unread past the bound; the
    // walk below never goes past the size judged here.
    const uint64_t bound = std::min(maxFileBytes, kMaxFileBytes);
    const RegularFileOpen opened = open();
    if (!opened.ok() && openError != nullptr) *openError = opened.systemError;
    if (!opened.ok() || opened.size > bound) {
        const std::string refusal = opened.ok() ? platformTooLargeReason(opened.size, bound) : opened.reason();
        if (opened.ok()) ::close(opened.fd);
        if (log != nullptr) {
            log->error(kTag, "cannot open '%s' for read: %s", path != nullptr ? path : "", refusal.c_str());
        }
        return false;
    }
    int32_t fileChannels = 0;
    int32_t fileRate = 0;
    BoundedFileReader in(opened.fd, opened.size);
    Reader reader(in, path, verifier, samples != nullptr);
    reader.setCancel(cancel);
    const bool ok = reader.run(&fileChannels, &fileRate, metadata, certificatePem, signatureHex);
    // The times only made-up metadata needs.
    const bool synthesize = ok && metadata != nullptr && !reader.hadJson() && synthesizeMetadata;
    struct stat status {};
    const bool examined = synthesize && ::fstat(opened.fd, &status) == 0;
    ::close(opened.fd);
    if (reader.cancelled()) {
        if (log != nullptr) log->debug(kTag, "read of '%s' given up: no longer wanted", path != nullptr ? path : "");
        return false;
    }
    if (!ok) return false;

    if (channels != nullptr) *channels = fileChannels;
    if (sampleRate != nullptr) *sampleRate = fileRate;
    const std::vector<uint8_t> &data = reader.data();
    const uint64_t count = reader.dataBytes() / 2;
    if (sampleCount != nullptr) *sampleCount = count;
    if (samples != nullptr && count > 0) {
        std::unique_ptr<int16_t[]> out(new int16_t[count]);
        constexpr uint64_t kBlockSamples = kReadBlockBytes / 2;
        for (uint64_t begin = 0; begin < count; begin += kBlockSamples) {
            if (reader.cancelled()) {
                if (log != nullptr) log->debug(kTag, "read of '%s' given up: no longer wanted", path);
                if (sampleCount != nullptr) *sampleCount = 0;
                return false;
            }
            const uint64_t end = std::min(count, begin + kBlockSamples);
            for (uint64_t i = begin; i < end; ++i) out[i] = static_cast<int16_t>(le16(&data[i * 2]));
        }
        *samples = out.release();
    }

    if (examined) {
        *metadata = synthesizedMetadata(path, status, fileChannels, fileRate, count);
    }
    return true;
}

}  // namespace

bool read(const char *path, int32_t *channels, int32_t *sampleRate, int16_t **samples, uint64_t *sampleCount,
          char **metadata, IVerifier *verifier, bool synthesizeMetadata, char **certificatePem,
          char **signatureHex, uint64_t maxFileBytes, const std::atomic<bool> *cancel) {
    return readOpened([path] { return platformOpenRegularFile(path, RegularFileAccess::read); }, path, channels,
                      sampleRate, samples, sampleCount, metadata, verifier, synthesizeMetadata, certificatePem,
                      signatureHex, maxFileBytes, cancel);
}

bool readAt(const HeldFolder &folder, const std::string &name, int32_t *channels, int32_t *sampleRate,
            int16_t **samples, uint64_t *sampleCount, char **metadata, IVerifier *verifier, bool synthesizeMetadata,
            char **certificatePem, char **signatureHex, uint64_t maxFileBytes, const std::atomic<bool> *cancel,
            int *openError) {
    const std::string path = folder.pathOf(name);
    return readOpened([&] { return folder.openFile(name, RegularFileAccess::read); }, path.c_str(), channels,
                      sampleRate, samples, sampleCount, metadata, verifier, synthesizeMetadata, certificatePem,
                      signatureHex, maxFileBytes, cancel, openError);
}

}  // namespace RiffUtils
