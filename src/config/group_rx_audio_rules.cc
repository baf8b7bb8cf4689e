/*
 * Reads a group's playback rules for single talkers from JSON. Both tables start from the common
 * field entries but swap in their own readers where a bad value must be ignored instead of wrapped
 * or defaulted. Those readers report success whatever they find, so one bad number or element does
 * not cost the rest of the document.
 */
#include "config/group_rx_audio_rules.h"

#include <limits>

#include "config/json_binding.h"

namespace ConfigurationObjects {

namespace {

// A JSON whole number T holds as it is; anything else keeps the reset value.
template <class T> FieldEntry<GroupRxAudioRule> exactNumber(const char *key, T GroupRxAudioRule::*member) {
    FieldEntry<GroupRxAudioRule> entry = field(key, member);
    // Only the reader is replaced; reset and write stay those of field(). The common reader would
    // keep the low bits, so an ssrc of 4294967297 would become 1 and could match another talker.
    entry.read = [key, member](GroupRxAudioRule &record, const Json &json) {
        const Json *value = binding::findKey(key, json);
        if (value == nullptr) {
            return true;
        }
        // Tested first because is_number_integer is also true for unsigned values.
        if (value->is_number_unsigned()) {
            const auto number = value->get_ref<const Json::number_unsigned_t &>();
            if (number <= static_cast<Json::number_unsigned_t>(std::numeric_limits<T>::max())) {
                record.*member = static_cast<T>(number);
            }
        } else if (value->is_number_integer()) {
            const auto number = value->get_ref<const Json::number_integer_t &>();
            if (binding::holdsInteger<T>(number)) {
                record.*member = static_cast<T>(number);
            }
        }
        return true;
    };
    return entry;
}

// Each element that is an object becomes a rule; the others are passed over.
FieldEntry<GroupRxAudioRules> rulesEntry() {
    FieldEntry<GroupRxAudioRules> entry = field("rxAudio", &GroupRxAudioRules::rxAudio);
    entry.read = [](GroupRxAudioRules &record, const Json &json) {
        const Json *list = binding::findKey("rxAudio", json);
        if (list == nullptr || !list->is_array()) {
            return true;
        }
        for (const Json &element : *list) {
            if (!element.is_object()) {
                continue;
            }
            GroupRxAudioRule rule;
            // The result can be ignored: no key of a rule is required, so {} simply gives a rule
            // at its defaults.
            readRecord(element, rule);
            // Appending relies on readRecord having cleared the record, and with it this list,
            // before the entries are read.
            record.rxAudio.push_back(std::move(rule));
        }
        return true;
    };
    return entry;
}

} // namespace

TAVRIX_RECORD_TABLE(GroupRxAudioRule) {
    using C = GroupRxAudioRule;
    return {
        field("alias", &C::alias),
        field("nodeId", &C::nodeId),
        exactNumber("ssrc", &C::ssrc),
        exactNumber("leftPerc", &C::leftPerc),
        exactNumber("rightPerc", &C::rightPerc),
        exactNumber("gainPerc", &C::gainPerc),
        field("muted", &C::muted),
    };
}

TAVRIX_RECORD_TABLE(GroupRxAudioRules) {
    return {
        rulesEntry(),
    };
}

} // namespace ConfigurationObjects
