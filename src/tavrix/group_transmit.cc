// Group transmit path: beginning and ending transmissions and the audio
// capture callbacks of the group's audio input.
//
// Until the transmit path lands no transmission begins.

#include "tavrix/group.h"

bool Group::beginTx(int32_t, uint32_t) { return false; }

bool Group::beginTxAdvanced(const std::string &, bool) { return false; }

bool Group::endTx(int32_t) {
    if (configuration_.type != ConfigurationObjects::Group::gtAudio) return false;
    transmitting_ = false;
    return true;
}

bool Group::onAudioCapturePreEncode(const int16_t *, uint32_t, int32_t) { return false; }
void Group::onAudioCaptured(const uint8_t *, uint32_t, uint32_t, int32_t) {}
uint32_t Group::getRequestedEncoder() { return static_cast<uint32_t>(configuration_.txAudio.resolvedCodecId); }
int32_t Group::getRequestedFramingMs() { return configuration_.txAudio.framingMs; }
int32_t Group::getRequestedBlockCount() { return configuration_.txAudio.blockCount; }
bool Group::getRequestedDtx() { return configuration_.txAudio.dtx; }
void Group::onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double) {}

void Group::startTxTimer() {}
void Group::stopTxTimer() {}
