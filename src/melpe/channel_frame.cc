/*
 * Converts between the quantiser's index record and the 7-byte channel frame. Packing first puts
 * parity into the spare fields of an unvoiced frame, then lays the fields out as 54 logical bits
 * and sends those in the order of a table; unpacking runs the same steps backwards and corrects
 * bit errors at the end. Both directions keep their read or write position in the record itself,
 * so it has to be reset before each pass over a buffer.
 */
#include "melpe/channel_frame.h"

#include "melpe/tables.h"

namespace melpe {

namespace {

constexpr int kBits = 54;

// Parity rows of the two codes, column j = data bit j (leftmost first).
constexpr uint8_t kRows84[4] = {0b1101, 0b1011, 0b0111, 0b1110};
// Each data bit is covered by at least two rows, so its syndrome differs from that of a lone
// parity bit error.
constexpr uint8_t kRows74[3] = {0b1101, 0b1011, 0b0111};
// Syndrome -> code word position to flip; -1 no error, -2 uncorrectable.
constexpr int8_t kSyndrome84[16] = {-1, 7, 6, -2, 5, -2, -2, 2, 4, -2, -2, 1, -2, 0, 3, -2};
// Every nonzero syndrome names a position, so this code never reports a word as uncorrectable; two
// wrong bits lead to a wrong flip instead.
constexpr int8_t kSyndrome74[8] = {-1, 6, 5, 2, 4, 1, 0, 3};

int bit(int value, int position) { return (value >> position) & 1; }

// Data 1,0,1,0 against row 0b1101 shares only the leftmost bit, so the parity is 1.
int parityBit(const uint8_t row, const int data[4]) {
  int p = 0;
  for (int j = 0; j < 4; ++j)
    if (row & (8 >> j)) p ^= data[j];
  return p;
}

// word[0..3] data, word[4..] parity; returns the flipped position, -1 or -2.
int correct(int* word, const uint8_t* rows, int parityCount, const int8_t* syndromes) {
  int syndrome = 0;
  for (int i = 0; i < parityCount; ++i) {
    // The first row gives the syndrome's highest bit. If only word[0] is wrong, rows 0, 1 and 3 of
    // the (8,4) code fail, which makes 0b1101 = 13, and entry 13 of the table is position 0.
    const int s = parityBit(rows[i], word) ^ word[4 + i];
    syndrome |= s << (parityCount - 1 - i);
  }
  const int position = syndromes[syndrome];
  if (position >= 0) word[position] ^= 1;
  return position;
}

// Bits of `value` listed from code word position 0 (the given bit numbers).
void load(int* word, int value, const int* bits, int count) {
  for (int i = 0; i < count; ++i) word[i] = bit(value, bits[i]);
}

// The reverse of load: clears each listed bit before setting it, so the other bits of value
// survive. Storing 0,1,0 through kMsvqLow turns 0b1111111 into 0b1111010.
int16_t store(int16_t value, const int* word, const int* bits, int count) {
  int v = value;
  for (int i = 0; i < count; ++i) v = (v & ~(1 << bits[i])) | (word[i] << bits[i]);
  return static_cast<int16_t>(v);
}

// Bit numbers for load and store, highest first. Pack and unpack must use the same lists, or
// parity would be checked against other bits than it was made from.
constexpr int kMsvqHigh[4] = {6, 5, 4, 3};
constexpr int kMsvqLow[3] = {2, 1, 0};
constexpr int kBpvcBits[4] = {3, 2, 1, 0};
constexpr int kFsHigh[3] = {7, 6, 5};
constexpr int kFsMid[3] = {4, 3, 2};
constexpr int kFsLow[2] = {1, 0};
constexpr int kGain1High[4] = {4, 3, 2, 1};

struct Field {
  int16_t* value;
  int bits;
};

// Writes n bits of value, least significant first, at the record's position
// in a buffer of words of wordBits bits each.
void writeBits(uint8_t* buffer, int wordBits, MelpeQuantIndices& indices, int value, int n) {
  for (int i = 0; i < n; ++i) {
    const uint8_t b = static_cast<uint8_t>((value >> i) & 1);
    uint8_t& word = buffer[indices.channelPointer];
    // The first bit of a word overwrites it, so the buffer needs no clearing beforehand.
    if (indices.channelBit == 0)
      word = b;
    else
      word = static_cast<uint8_t>(word | (b << indices.channelBit));
    if (++indices.channelBit == wordBits) {
      indices.channelBit = 0;
      ++indices.channelPointer;
    }
  }
}

int readBits(const uint8_t* buffer, int wordBits, MelpeQuantIndices& indices, int n) {
  int value = 0;
  for (int i = 0; i < n; ++i) {
    value |= ((buffer[indices.channelPointer] >> indices.channelBit) & 1) << i;
    if (++indices.channelBit == wordBits) {
      indices.channelBit = 0;
      ++indices.channelPointer;
    }
  }
  return value;
}

}  // namespace

// Needs word[0..3] to hold 0 or 1. The (7,4) code leaves word[7] untouched.
void hammingParity(int word[8], bool extended) {
  const int count = extended ? 4 : 3;
  for (int i = 0; i < count; ++i) word[4 + i] = parityBit(extended ? kRows84[i] : kRows74[i], word);
}

bool hammingCorrect(int word[8], bool extended) {
  return extended ? correct(word, kRows84, 4, kSyndrome84) != -2 : correct(word, kRows74, 3, kSyndrome74) != -2;
}

void melpePack2400(MelpeQuantIndices& q, int16_t& syncBit, uint8_t out[kFrameBytes2400]) {
  // Table entry 0 is kept for unvoiced frames, so quantiser index 0 uses entry 1 and index 98
  // entry 99.
  int code = q.pitchIndex + 1;
  if (q.uvFlag[0] != 0) {
    code = 0;
    int word[8];
    load(word, q.msvqIndex[0], kMsvqHigh, 4);
    for (int i = 0; i < 4; ++i) word[4 + i] = parityBit(kRows84[i], word);
    // With 0b1010000 as the first LSF stage the data bits are 1,0,1,0 and the four parity bits
    // 1,0,1,0, so bpvcIndex[0] becomes 10.
    q.bpvcIndex[0] = store(q.bpvcIndex[0], word + 4, kBpvcBits, 4);

    load(word, q.msvqIndex[0], kMsvqLow, 3);
    // Only three bits are left to protect, so the fourth data bit is fixed at 0 here and in the
    // unpacker.
    word[3] = 0;
    for (int i = 0; i < 3; ++i) word[4 + i] = parityBit(kRows74[i], word);
    q.fsIndex = store(q.fsIndex, word + 4, kFsHigh, 3);

    load(word, q.gainIndex[1], kGain1High, 4);
    for (int i = 0; i < 3; ++i) word[4 + i] = parityBit(kRows74[i], word);
    q.fsIndex = store(q.fsIndex, word + 4, kFsMid, 3);

    word[0] = bit(q.gainIndex[1], 0);
    word[1] = bit(q.gainIndex[0], 2);
    word[2] = bit(q.gainIndex[0], 1);
    word[3] = bit(q.gainIndex[0], 0);
    for (int i = 0; i < 3; ++i) word[4 + i] = parityBit(kRows74[i], word);
    q.fsIndex = store(q.fsIndex, word + 4, kFsLow, 2);
    // fsIndex is full after 3 + 3 + 2 parity bits, so the ninth travels in the jitter bit.
    q.jitterIndex[0] = static_cast<int16_t>(word[6]);
  }
  if (code < 0 || code > 99) code = 0;
  q.pitchIndex = Tables::pitchCode[code];
  syncBit = static_cast<int16_t>(1 - syncBit);

  uint8_t logical[kBits];
  q.channelPointer = 0;
  q.channelBit = 0;
  const int fields[11][2] = {{q.gainIndex[1], 5}, {syncBit, 1},       {q.gainIndex[0], 3},  {q.pitchIndex, 7},
                             {q.jitterIndex[0], 1}, {q.bpvcIndex[0], 4}, {q.msvqIndex[0], 7}, {q.msvqIndex[1], 6},
                             {q.msvqIndex[2], 6},  {q.msvqIndex[3], 6},  {q.fsIndex, 8}};
  // One bit per byte, so the reordering below can pick bits by index. The widths add up to 54.
  for (const auto& f : fields) writeBits(logical, 1, q, f[0], f[1]);

  q.channelPointer = 0;
  q.channelBit = 0;
  for (int i = 0; i < kFrameBytes2400; ++i) out[i] = 0;
  for (int i = 0; i < kBits; ++i) writeBits(out, 8, q, logical[Tables::bitOrder2400[i]], 1);
}

bool melpeUnpack2400(const uint8_t in[kFrameBytes2400], MelpeQuantIndices& q) {
  uint8_t logical[kBits];
  q.channelPointer = 0;
  q.channelBit = 0;
  for (int i = 0; i < kBits; ++i)
    logical[Tables::bitOrder2400[i]] = static_cast<uint8_t>(readBits(in, 8, q, 1));

  q.channelPointer = 0;
  q.channelBit = 0;
  int16_t sync = 0;
  Field fields[11] = {{&q.gainIndex[1], 5}, {&sync, 1},           {&q.gainIndex[0], 3},  {&q.pitchIndex, 7},
                      {&q.jitterIndex[0], 1}, {&q.bpvcIndex[0], 4}, {&q.msvqIndex[0], 7}, {&q.msvqIndex[1], 6},
                      {&q.msvqIndex[2], 6},  {&q.msvqIndex[3], 6},  {&q.fsIndex, 8}};
  for (Field& f : fields) *f.value = static_cast<int16_t>(readBits(logical, 1, q, f.bits));
  // Already set for a frame that is reported as erased by its pitch code; the other fields then
  // hold the raw received bits.
  q.uvFlag[0] = 0;

  const int code = q.pitchIndex;
  int setBits = 0;
  for (int b = 0; b < 7; ++b) setBits += bit(code, b);
  if (setBits == 2) return true;
  if (setBits >= 3) {
    // Undoes the + 1 of the packer. The comparison uses the saved code, so writing pitchIndex
    // inside the loop does not disturb it.
    for (int k = 1; k < 100; ++k)
      if (Tables::pitchCode[k] == code) q.pitchIndex = static_cast<int16_t>(k - 1);
    return false;
  }
  q.uvFlag[0] = 1;
  q.pitchIndex = 0;
  int word[8];
  load(word, q.msvqIndex[0], kMsvqHigh, 4);
  load(word + 4, q.bpvcIndex[0], kBpvcBits, 4);
  // Checked before any other word, so on failure the gains and LSF indices stay as received.
  if (correct(word, kRows84, 4, kSyndrome84) == -2) return true;
  q.msvqIndex[0] = store(q.msvqIndex[0], word, kMsvqHigh, 4);
  q.bpvcIndex[0] = 0;

  load(word, q.msvqIndex[0], kMsvqLow, 3);
  word[3] = 0;
  load(word + 4, q.fsIndex, kFsHigh, 3);
  correct(word, kRows74, 3, kSyndrome74);
  // Writes back three bits only; a correction that hits the fixed fourth bit is dropped.
  q.msvqIndex[0] = store(q.msvqIndex[0], word, kMsvqLow, 3);

  load(word, q.gainIndex[1], kGain1High, 4);
  load(word + 4, q.fsIndex, kFsMid, 3);
  correct(word, kRows74, 3, kSyndrome74);
  q.gainIndex[1] = store(q.gainIndex[1], word, kGain1High, 4);

  word[0] = bit(q.gainIndex[1], 0);
  word[1] = bit(q.gainIndex[0], 2);
  word[2] = bit(q.gainIndex[0], 1);
  word[3] = bit(q.gainIndex[0], 0);
  load(word + 4, q.fsIndex, kFsLow, 2);
  word[6] = bit(q.jitterIndex[0], 0);
  correct(word, kRows74, 3, kSyndrome74);
  q.gainIndex[1] = static_cast<int16_t>((q.gainIndex[1] & ~1) | word[0]);
  q.gainIndex[0] = static_cast<int16_t>((word[1] << 2) | (word[2] << 1) | word[3]);
  // The received bit was parity and is used up by the correction above, so it is replaced only
  // now.
  q.jitterIndex[0] = 1;
  return false;
}

}  // namespace melpe
