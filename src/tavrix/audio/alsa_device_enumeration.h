#pragma once

#include <string>
#include <vector>

#include "tavrix/audio/audio_device_info.h"

// One ALSA PCM name hint as snd_device_name_hint gives it: its name, its
// description (possibly several lines) and its direction ("Input",
// "Output", or empty for both).
struct AlsaDeviceHint {
    std::string name;
    std::string description;
    std::string ioid;
};

// Appends the records of the given direction for these hints: first "-1",
// the default device (named after the "default" hint's description, or
// "default"), then one record per hint of that direction with the hint's
// name as hardware id and the first line of its description as name.
void appendAudioDeviceRecords(bool outputs, const std::vector<AlsaDeviceHint> &hints,
                              std::vector<SystemAudioDeviceInfo> &list);

// Appends the playback (outputs true) or capture devices ALSA's name hints
// list. Always true: a machine without a sound card still has the default
// record.
bool enumerateAudioDevices(bool outputs, std::vector<SystemAudioDeviceInfo> &list);
