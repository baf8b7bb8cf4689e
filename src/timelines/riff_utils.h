#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class HeldFolder;
class ISigner;
class IVerifier;

// Writer and reader of the system's audio files: 16-bit PCM RIFF/WAVE with an
// optional "json" metadata chunk and, when signed, a "cert" chunk (the
// signer's certificate PEM) and a "sig " chunk (hexadecimal signature).
//
// Layout of what write produces, in order: "RIFF" + (file length - 8),
// "WAVE", ["json"], "fmt ", "data", ["cert", "sig "]. Chunk sizes are always
// even: an odd payload is followed by a zero pad byte that the size counts.
// The "fmt " block align is written as 2 whatever the channel count.
//
// The signature covers "WAVE" and every chunk but "sig ", header, payload and
// pad, in file order; the "RIFF" header is not covered. A signed file proves
// only that it is unchanged since it was signed with the certificate it
// carries itself: whoever calls read with a verifier decides whether to trust
// that certificate.
//
// Stateless free functions; callable from any thread (on different files).
// Failures are error lines under the tag "RiffUtils" and a false result.
namespace RiffUtils {

// Writes the file atomically: everything goes to a temporary file in the
// same directory (ReplacingFile), forced to the disk and only then renamed
// over `path`, so a failure or a crash part-way leaves any earlier file at
// `path` as it was, and a crash after it never leaves part of the new one.
// `metadata` (NUL-terminated, may be null) becomes the "json" chunk; with a
// signer the file is signed (the signer must have been initialised).
bool write(const char *path, int32_t channels, int32_t sampleRate, const int16_t *samples, size_t sampleCount,
           const char *metadata, ISigner *signer);

// The same for `name` in a held folder, nothing resolved again: the
// temporary is made in it (platformOpenRegularFileAt, createNew) and renamed
// with renameat. Lines name the file by folder.pathOf(name).
bool writeAt(const HeldFolder &folder, const std::string &name, int32_t channels, int32_t sampleRate,
             const int16_t *samples, size_t sampleCount, const char *metadata, ISigner *signer);

// The most a file read by read may hold: one byte less than 2 GiB.
constexpr uint64_t kMaxFileBytes = 0x7FFFFFFFull;

// Reads a file, opened by platformOpenRegularFile: what its name leads to is
// looked at first, so a FIFO, a device, a directory or a socket is refused
// unopened; a regular file is opened without waiting and judged again on its
// descriptor, and one of more than kMaxFileBytes is refused unread, each
// with an error line naming the reason ("cannot open '<path>' for read: it
// is a FIFO (named pipe), not a regular file"); nothing past the size it had when
// opened is read, so a read never waits and never reads more than
// kMaxFileBytes. Every output may be null (not wanted); wanted outputs are
// cleared first. Texts are NUL-terminated and, like the samples, allocated
// with new[]; the caller frees them with delete[], also when the read fails
// (texts handed over before the failure stay the caller's). No samples gives
// a null array. The sample count counts single values across all channels.
//
// With a verifier the file must carry a certificate and a signature: the
// verifier is started with the certificate, fed the signed bytes and
// finished with the signature, and true then also means it verified.
//
// With synthesizeMetadata, a wanted metadata output of a regular file that
// has no "json" chunk receives a made-up timeline event (see riff_utils.cc).
//
// Besides our own even-sized chunks, a chunk of odd size followed by an
// uncounted pad byte (as other tools write them) is accepted.
//
// Any number of "data" chunks read as one, in time linear in the file's size:
// their buffer grows at least twofold, never past the size judged at the
// open; with no samples wanted they are counted (and verified), never held.
//
// maxFileBytes lowers the bound for a caller that takes less (it is judged
// on the descriptor like kMaxFileBytes, which stays the most); with `cancel`
// the read looks at it between blocks of at most kReadBlockBytes of samples
// read or converted, and once it holds gives up with no error line and
// false, so that a read no longer wanted ends within one block.
bool read(const char *path, int32_t *channels, int32_t *sampleRate, int16_t **samples, uint64_t *sampleCount,
          char **metadata, IVerifier *verifier, bool synthesizeMetadata, char **certificatePem,
          char **signatureHex, uint64_t maxFileBytes = kMaxFileBytes, const std::atomic<bool> *cancel = nullptr);

// The same for `name` in a held folder, opened by platformOpenRegularFileAt
// (a link at the name is refused, never followed); lines and made-up
// metadata name the file by folder.pathOf(name).
bool readAt(const HeldFolder &folder, const std::string &name, int32_t *channels, int32_t *sampleRate,
            int16_t **samples, uint64_t *sampleCount, char **metadata, IVerifier *verifier, bool synthesizeMetadata,
            char **certificatePem, char **signatureHex, uint64_t maxFileBytes = kMaxFileBytes,
            const std::atomic<bool> *cancel = nullptr, int *openError = nullptr);

// The most sample bytes read, or converted, between two looks at a read's
// `cancel`.
constexpr size_t kReadBlockBytes = size_t{1} << 20;

// Writes one chunk at the current position: header (id, size rounded up to
// even), payload (none when null or length 0) and a zero pad byte when
// `length` is odd. Every byte written is given to the signer (when not null)
// and counted in `byteCounter` (when not null). False on a short write or a
// length that does not fit a chunk.
bool writeChunk(FILE *file, const char id[4], const void *payload, size_t length, uint64_t *byteCounter,
                ISigner *signer);

// Looks for the first chunk `id` of a well-formed RIFF/WAVE file. Found: its
// size in `size` and its payload in `payload` (new[] of size + 1 bytes, the
// last one 0, so that a text payload is NUL-terminated; null for size 0).
// The file position is restored in every case.
bool findChunk(FILE *file, const char id[4], char **payload, uint32_t *size);

// Rewrites the "RIFF" header at the start of the file with `size`.
bool updateRiffHeader(FILE *file, uint32_t size);

// For tests: called on the reading thread with read's path each time its walk
// is about to read a chunk header, the file's own "RIFF" header first (after
// the file was opened and judged). Null removes it.
void setBeforeChunkHeaderHookForTesting(void (*hook)(const char *path));

// What a read has done with the "data" chunks it walked so far.
struct ReadTally {
    uint64_t dataChunks = 0;
    uint64_t dataBytes = 0;
    // Times the buffer of the samples kept was made larger, and the bytes
    // those times copied from the smaller buffer into the larger.
    uint64_t growths = 0;
    uint64_t bytesMoved = 0;
    // What the buffer can hold since it last grew.
    uint64_t bufferBytes = 0;
};

// For tests and benchmarks: called on the reading thread with read's path and
// its tally each time the buffer of the samples grew. Null removes it.
void setDataGrowthHookForTesting(void (*hook)(const char *path, const ReadTally &tally));

}  // namespace RiffUtils
