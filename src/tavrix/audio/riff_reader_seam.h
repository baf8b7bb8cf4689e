#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

class IVerifier;

// How the C interface reads signed RIFF/WAVE files: the timelines area plugs
// its reader in here (the RIFF exports need no Engine, so the seam is
// library-wide). With no reader plugged in every read fails.
//
// The reader's contract: every output may be null (not wanted); texts are
// NUL-terminated and, like the samples, allocated with new[]: the caller
// frees them with delete[], also when the read fails. With a verifier the
// reader starts it with the embedded certificate, feeds it the signed bytes
// and finishes it with the embedded signature; true then also means the
// signature verified. With synthesizeMetadata a file without metadata gets
// some made from its name and times. The file is opened once and judged on
// its descriptor: one of more than maxFileBytes (or of more than the
// reader's own bound, when that is less) is refused unread, and no byte past
// the size it had then is read. With `cancel` the reader looks at it between
// blocks of the samples (at most 1 MiB read or converted between two looks)
// and, once it holds, gives up quietly with false.
using RiffReadFunction =
    std::function<bool(const char *path, int32_t *channels, int32_t *sampleRate, int16_t **samples,
                       uint64_t *sampleCount, char **metadata, IVerifier *verifier, bool synthesizeMetadata,
                       char **certificatePem, char **signatureHex, uint64_t maxFileBytes,
                       const std::atomic<bool> *cancel)>;

// The bound to pass for "the reader's own": the largest there is.
constexpr uint64_t kRiffReaderOwnBound = UINT64_MAX;

// Any thread; an empty function removes the reader. Reads already running
// finish with the reader they started with.
void setRiffReader(RiffReadFunction reader);
// The reader plugged in now (empty when none); any thread.
RiffReadFunction currentRiffReader();
