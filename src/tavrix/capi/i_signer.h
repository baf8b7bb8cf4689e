#pragma once

// The interface lives with the RIFF/WAVE reader and writer that use it.
#include "timelines/i_signer.h"
