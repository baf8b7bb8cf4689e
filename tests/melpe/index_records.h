#pragma once

// Index records of one voiced and one unvoiced 2400 bit/s frame.

#include "melpe/frame_parameters.h"

namespace melpe {

inline MelpeQuantIndices voicedRecord() {
  MelpeQuantIndices q{};
  q.pitchIndex = 43;
  q.gainIndex[0] = 0;
  q.gainIndex[1] = 15;
  q.bpvcIndex[0] = 15;
  return q;
}

inline MelpeQuantIndices unvoicedRecord() {
  MelpeQuantIndices q{};
  q.uvFlag[0] = 1;
  q.msvqIndex[0] = 100;
  q.msvqIndex[1] = 10;
  q.msvqIndex[2] = 20;
  q.msvqIndex[3] = 30;
  q.gainIndex[0] = 5;
  q.gainIndex[1] = 20;
  return q;
}

}  // namespace melpe
