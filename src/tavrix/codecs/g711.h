#pragma once

#include <cstdint>

// G.711 u-law and A-law (ITU-T G.711, segment method). Coding goes through
// four process-wide tables: 64 KiB per law for encoding (indexed by the
// sample's 16 bits read as unsigned) and 256 entries per law for decoding.
// The block converters build the tables on first use (once, thread-safe), so
// no codec can read them unbuilt; the engine's start-up builds them early.

int16_t alawToLinear(uint8_t code);
int16_t ulawToLinear(uint8_t code);
uint8_t linearToAlaw(int16_t sample);
uint8_t linearToUlaw(int16_t sample);

void buildAlawDecodeTable();
void buildUlawDecodeTable();
void buildAlawEncodeTable();
void buildUlawEncodeTable();
// Builds all four tables exactly once.
void ensureG711Tables();

// count <= 0 converts nothing.
void encodeAlawBlock(int64_t count, const int16_t *samples, uint8_t *codes);
void encodeUlawBlock(int64_t count, const int16_t *samples, uint8_t *codes);
void decodeAlawBlock(int64_t count, const uint8_t *codes, int16_t *samples);
void decodeUlawBlock(int64_t count, const uint8_t *codes, int16_t *samples);
