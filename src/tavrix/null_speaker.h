#pragma once

#include "tavrix/audio_output.h"

// The output of the engine's built-in device: takes its mix on the engine's
// 100 ms timer and discards it.
class NullSpeaker : public AudioOutput {};
