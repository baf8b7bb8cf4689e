/*
 * Converts between 16-bit linear PCM and 8-bit A-law and u-law codes. The single-sample functions
 * do the arithmetic, and the build functions run them over every possible input to fill the
 * tables. The block converters then need just one lookup per sample, after ensureG711Tables() has
 * made sure the tables are filled.
 */
#include "tavrix/codecs/g711.h"

#include <mutex>

namespace {

int16_t alawDecodeTable[256];
int16_t ulawDecodeTable[256];
uint8_t alawEncodeTable[65536];
uint8_t ulawEncodeTable[65536];
std::once_flag tablesBuilt;

// Highest magnitude of each segment, in the scaled units of the encoder: sample >> 3 for A-law,
// sample >> 2 plus a bias of 33 for u-law. The index of the first end not below the value is the
// segment number.
const int32_t kAlawSegmentEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
const int32_t kUlawSegmentEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

} // namespace

int16_t alawToLinear(uint8_t code) {
    // The XOR undoes the inversion of alternate bits; bit 7 then means positive. The 8 added below
    // selects the middle of a 16-wide step, so 0xD5 gives +8, 0x55 gives -8 and no code decodes to
    // 0.
    int32_t x = code ^ 0x55;
    int32_t t = (x & 0x0F) << 4;
    int32_t seg = (x >> 4) & 7;
    if (seg == 0) {
        t += 8;
    } else if (seg == 1) {
        t += 0x108;
    } else {
        t = (t + 0x108) << (seg - 1);
    }
    return static_cast<int16_t>((x & 0x80) ? t : -t);
}

int16_t ulawToLinear(uint8_t code) {
    int32_t x = static_cast<uint8_t>(~code);
    // The bias 0x84 is added before the shift and removed after it. Code 0xFF gives 132 - 132 = 0,
    // and code 0x80 gives (252 << 7) - 132 = 32124.
    int32_t t = (((x & 0x0F) << 3) + 0x84) << ((x >> 4) & 7);
    return static_cast<int16_t>((x & 0x80) ? (0x84 - t) : (t - 0x84));
}

uint8_t linearToAlaw(int16_t sample) {
    int32_t v = sample >> 3;
    int32_t mask;
    if (sample >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        // Maps -1 to 0 and -4096 to 4095, so the lowest sample still falls in the last segment.
        v = -v - 1;
    }
    int32_t seg = 0;
    while (seg < 8 && v > kAlawSegmentEnds[seg]) seg++;
    if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    // Segments 0 and 1 have the same step size, hence the same shift. Sample 1000 gives v = 125,
    // segment 2 and code 0x2F, sent as 0xFA, which decodes to 1008.
    int32_t code = (seg << 4) | ((v >> (seg < 2 ? 1 : seg)) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}

uint8_t linearToUlaw(int16_t sample) {
    int32_t v = sample >> 2;
    int32_t mask;
    if (v < 0) {
        v = -v;
        mask = 0x7F;
    } else {
        mask = 0xFF;
    }
    // 8159 + 33 = 8192 is one past the last segment end, so the loudest samples leave the search
    // with seg 8 and take the extreme code: 32767 becomes 0x80.
    if (v > 8159) v = 8159;
    v += 33;
    int32_t seg = 0;
    while (seg < 8 && v > kUlawSegmentEnds[seg]) seg++;
    if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    // Sample 1000 gives v = 250 + 33 = 283, segment 3 and code 0x31, sent as 0xCE, which decodes
    // to 988.
    int32_t code = (seg << 4) | ((v >> (seg + 1)) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}

void buildAlawDecodeTable() {
    for (int32_t i = 0; i < 256; i++) alawDecodeTable[i] = alawToLinear(static_cast<uint8_t>(i));
}

void buildUlawDecodeTable() {
    for (int32_t i = 0; i < 256; i++) ulawDecodeTable[i] = ulawToLinear(static_cast<uint8_t>(i));
}

void buildAlawEncodeTable() {
    // Index 65535 stands for sample -1. The block encoders index with the matching uint16_t cast,
    // so the two must change together.
    for (int32_t i = 0; i < 65536; i++) alawEncodeTable[i] = linearToAlaw(static_cast<int16_t>(static_cast<uint16_t>(i)));
}

void buildUlawEncodeTable() {
    for (int32_t i = 0; i < 65536; i++) ulawEncodeTable[i] = linearToUlaw(static_cast<int16_t>(static_cast<uint16_t>(i)));
}

void ensureG711Tables() {
    std::call_once(tablesBuilt, [] {
        buildAlawDecodeTable();
        buildAlawEncodeTable();
        buildUlawEncodeTable();
        buildUlawDecodeTable();
    });
}

void encodeAlawBlock(int64_t count, const int16_t *samples, uint8_t *codes) {
    if (count <= 0) return;
    ensureG711Tables();
    for (int64_t i = 0; i < count; i++) codes[i] = alawEncodeTable[static_cast<uint16_t>(samples[i])];
}

void encodeUlawBlock(int64_t count, const int16_t *samples, uint8_t *codes) {
    if (count <= 0) return;
    ensureG711Tables();
    for (int64_t i = 0; i < count; i++) codes[i] = ulawEncodeTable[static_cast<uint16_t>(samples[i])];
}

void decodeAlawBlock(int64_t count, const uint8_t *codes, int16_t *samples) {
    if (count <= 0) return;
    ensureG711Tables();
    for (int64_t i = 0; i < count; i++) samples[i] = alawDecodeTable[codes[i]];
}

void decodeUlawBlock(int64_t count, const uint8_t *codes, int16_t *samples) {
    if (count <= 0) return;
    ensureG711Tables();
    for (int64_t i = 0; i < count; i++) samples[i] = ulawDecodeTable[codes[i]];
}
