/*
 * Checks how quantiser indices are packed into the 7-byte channel frame at 2400 bit/s and read
 * back. Known records are compared with fixed bytes, and a voiced frame is sent through packing
 * and unpacking. The remaining tests damage packed frames: single flipped bits in an unvoiced
 * frame must be repaired, while certain pitch codes and double errors must be reported by a true
 * return. To damage a chosen field, the tests keep their own table from transmitted position to
 * logical bit.
 */
#include "melpe/channel_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "index_records.h"

namespace melpe {
namespace {

using Frame = std::array<uint8_t, 7>;

// Each byte becomes two digits and a space, which with the terminator fills the four-byte buffer.
// The last space is then removed.
std::string hex(const Frame& f) {
  std::string s;
  char b[4];
  for (uint8_t v : f) {
    std::snprintf(b, sizeof b, "%02X ", v);
    s += b;
  }
  s.pop_back();
  return s;
}

// The sync value is a reference because packing changes it for the next frame. The caller has to
// keep one variable per stream.
Frame pack(MelpeQuantIndices q, int16_t& sync) {
  Frame f;
  melpePack2400(q, sync, f.data());
  return f;
}

TEST(MelpeChannelFrame, PacksKnownRecordsToKnownBytes) {
  int16_t sync = 0;
  EXPECT_EQ(hex(pack(voicedRecord(), sync)), "27 43 01 01 60 00 20");
  // The same record gives a different last byte, 20 and then 00, because the sync bit alternates
  // from frame to frame.
  EXPECT_EQ(hex(pack(voicedRecord(), sync)), "27 43 01 01 60 00 00");
  sync = 0;
  MelpeQuantIndices silent{};
  silent.uvFlag[0] = 1;
  EXPECT_EQ(hex(pack(silent, sync)), "00 00 00 00 00 00 20");
  sync = 0;
  EXPECT_EQ(hex(pack(unvoicedRecord(), sync)), "40 0A 24 B4 F3 B4 35");
}

TEST(MelpeChannelFrame, VoicedFrameRoundTrips) {
  int16_t sync = 0;
  MelpeQuantIndices in = voicedRecord();
  in.jitterIndex[0] = 1;
  in.msvqIndex[0] = 127;
  in.msvqIndex[1] = 33;
  in.msvqIndex[2] = 1;
  in.msvqIndex[3] = 62;
  in.fsIndex = 201;
  in.gainIndex[0] = 6;
  for (int pitch : {0, 43, 98}) {
    in.pitchIndex = static_cast<int16_t>(pitch);
    const Frame f = pack(in, sync);
    // The frame carries 54 bits in 56, so the top two bits of the last byte stay zero.
    EXPECT_EQ(f[6] & 0xC0, 0);
    MelpeQuantIndices out{};
    ASSERT_FALSE(melpeUnpack2400(f.data(), out));
    EXPECT_EQ(out.pitchIndex, pitch);
    EXPECT_EQ(out.uvFlag[0], 0);
    EXPECT_EQ(out.gainIndex[0], in.gainIndex[0]);
    EXPECT_EQ(out.gainIndex[1], in.gainIndex[1]);
    EXPECT_EQ(out.jitterIndex[0], 1);
    EXPECT_EQ(out.bpvcIndex[0], 15);
    EXPECT_EQ(out.fsIndex, 201);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out.msvqIndex[i], in.msvqIndex[i]);
  }
}

// Which logical bits each protected or harmless field occupies: gains 0-8
// (with sync 5), pitch 9-15, jitter 16, voicing 17-20, first LSF stage
// 21-27, Fourier field 46-53.
const int kOrder[54] = {0,  17, 9,  28, 34, 3,  4,  39, 1,  2,  13, 38, 14, 10, 11, 40, 15, 21,
                        27, 45, 12, 26, 25, 33, 20, 24, 23, 32, 44, 46, 22, 31, 53, 52, 51, 7,
                        6,  19, 18, 29, 37, 30, 36, 35, 43, 42, 16, 41, 50, 49, 48, 47, 8,  5};

// Covers logical bits 0 to 27 and 46 to 53, which is 28 + 8 = 36 bits. The 18 bits between them
// are the ones the error test leaves out.
bool inProtectedField(int logical) { return logical <= 27 || logical >= 46; }

TEST(MelpeChannelFrame, SingleBitErrorsInAnUnvoicedFrameAreCorrected) {
  int16_t sync = 0;
  const Frame clean = pack(unvoicedRecord(), sync);
  int flipped = 0;
  for (int i = 0; i < 54; ++i) {
    if (!inProtectedField(kOrder[i])) continue;
    Frame f = clean;
    // Transmitted bit i sits in byte i / 8, counted from the least significant bit: bit 13 is bit
    // 5 of byte 1.
    f[i / 8] ^= static_cast<uint8_t>(1 << (i % 8));
    MelpeQuantIndices out{};
    ASSERT_FALSE(melpeUnpack2400(f.data(), out)) << "transmitted bit " << i;
    EXPECT_EQ(out.uvFlag[0], 1) << i;
    EXPECT_EQ(out.gainIndex[0], 5) << i;
    EXPECT_EQ(out.gainIndex[1], 20) << i;
    EXPECT_EQ(out.msvqIndex[0], 100) << i;
    EXPECT_EQ(out.msvqIndex[1], 10) << i;
    EXPECT_EQ(out.jitterIndex[0], 1) << i;
    EXPECT_EQ(out.bpvcIndex[0], 0) << i;
    ++flipped;
  }
  // Guards the loop itself: with a wrong table or field test, fewer flips could pass unnoticed.
  EXPECT_EQ(flipped, 36);
}

// Searches the table for the transmitted position of a logical bit, then sets or clears it there.
// A logical number that is not in the table leaves the frame unchanged.
void setLogical(Frame& f, int logical, int value) {
  for (int i = 0; i < 54; ++i) {
    if (kOrder[i] != logical) continue;
    const uint8_t mask = static_cast<uint8_t>(1 << (i % 8));
    f[i / 8] = static_cast<uint8_t>(value ? (f[i / 8] | mask) : (f[i / 8] & ~mask));
  }
}

TEST(MelpeChannelFrame, ErasedCodesAndUncorrectableWords) {
  for (int code : {3, 96}) {
    int16_t sync = 0;
    Frame f = pack(voicedRecord(), sync);
    // Writes the seven pitch bits, least significant first, at logical bits 9 to 15. Code 3 sets
    // bits 9 and 10, code 96 sets bits 14 and 15, and both are reported as erased.
    for (int b = 0; b < 7; ++b) setLogical(f, 9 + b, (code >> b) & 1);
    MelpeQuantIndices out{};
    EXPECT_TRUE(melpeUnpack2400(f.data(), out)) << code;
  }
  // Errors in the two top bits of the first LSF stage give a syndrome the
  // (8,4) code cannot correct.
  int16_t sync = 0;
  Frame f = pack(unvoicedRecord(), sync);
  setLogical(f, 27, 0);  // 100 = 0b1100100: bit 6 set
  setLogical(f, 26, 0);  // bit 5 set
  MelpeQuantIndices out{};
  EXPECT_TRUE(melpeUnpack2400(f.data(), out));
}

}  // namespace
}  // namespace melpe
