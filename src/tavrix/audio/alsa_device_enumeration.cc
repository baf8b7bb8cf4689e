/*
 * Turns ALSA's PCM name hints into the engine's list of audio devices. The hints are first copied
 * into plain strings, so the ALSA list can be freed before the records are built. Building the
 * records makes no ALSA call and works on any vector of hints, including an empty one.
 */
#include "tavrix/audio/alsa_device_enumeration.h"

#include <alsa/asoundlib.h>

#include <cstdlib>

#include "foundation/i_logger.h"
#include "tavrix/audio/alsa_pcm.h"

namespace {

constexpr const char *kDefaultHardwareId = "-1";
constexpr const char *kDefaultPcm = "default";

// Without a newline, find gives npos and substr returns the whole text; "Card A\nFront" becomes
// "Card A".
std::string firstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

// Copies and frees one hint field; ALSA returns null for a missing one.
std::string takeHint(const void *hint, const char *id) {
    // ALSA allocates the returned string with malloc and leaves it to the caller, hence the copy
    // followed by free.
    char *value = snd_device_name_get_hint(hint, id);
    if (value == nullptr) return std::string();
    std::string out(value);
    free(value);
    return out;
}

std::vector<AlsaDeviceHint> readPcmHints() {
    std::vector<AlsaDeviceHint> hints;
    AlsaPcm::routeLibraryMessages();
    void **list = nullptr;
    // Card -1 asks for the hints of all cards. On failure the empty result still leaves the caller
    // with the default record.
    const int err = snd_device_name_hint(-1, "pcm", &list);
    if (err < 0 || list == nullptr) {
        if (ILogger *log = processLog()) log->warning("AlsaDevices", "snd_device_name_hint failed");
        return hints;
    }
    for (void **at = list; *at != nullptr; ++at) {
        AlsaDeviceHint hint{takeHint(*at, "NAME"), takeHint(*at, "DESC"), takeHint(*at, "IOID")};
        if (!hint.name.empty()) hints.push_back(std::move(hint));
    }
    snd_device_name_free_hint(list);
    return hints;
}

} // namespace

void appendAudioDeviceRecords(bool outputs, const std::vector<AlsaDeviceHint> &hints,
                              std::vector<SystemAudioDeviceInfo> &list) {
    const char *skipped = outputs ? "Input" : "Output";
    SystemAudioDeviceInfo defaultDevice;
    defaultDevice.hardwareId = kDefaultHardwareId;
    defaultDevice.name = kDefaultPcm;
    defaultDevice.isDefault = true;
    for (const AlsaDeviceHint &hint : hints) {
        // If several hints named "default" have a description, the last one wins.
        if (hint.name == kDefaultPcm && !hint.description.empty()) defaultDevice.name = firstLine(hint.description);
    }
    list.push_back(defaultDevice);
    for (const AlsaDeviceHint &hint : hints) {
        // A hint without a direction has an empty ioid, matches neither word and so is listed for
        // both outputs and inputs. The "default" hint also passes, giving a record of its own
        // beside "-1".
        if (hint.ioid == skipped) continue;
        SystemAudioDeviceInfo info;
        info.hardwareId = hint.name;
        info.name = firstLine(hint.description);
        list.push_back(std::move(info));
    }
}

bool enumerateAudioDevices(bool outputs, std::vector<SystemAudioDeviceInfo> &list) {
    appendAudioDeviceRecords(outputs, readPcmHints(), list);
    return true;
}
