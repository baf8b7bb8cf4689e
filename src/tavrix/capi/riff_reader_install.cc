/*
 * Hands the address of RiffUtils::read to the audio reader seam.
 */
#include "tavrix/capi/riff_reader_install.h"

#include "tavrix/audio/riff_reader_seam.h"
#include "timelines/riff_utils.h"

void installRiffReader() { setRiffReader(&RiffUtils::read); }
