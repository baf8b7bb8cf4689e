#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// The outcome of a transmit request on a group, reported to the host.
class GroupTxDetail : public ConfigurationObjectBase {
public:
    // Transmit outcome codes.
    static constexpr int32_t kTxStarted = 1;
    static constexpr int32_t kTxEnded = 2;
    static constexpr int32_t kNotAnAudioGroup = -1;
    static constexpr int32_t kNotJoined = -2;
    static constexpr int32_t kNotConnected = -3;
    static constexpr int32_t kAlreadyTransmitting = -4;
    static constexpr int32_t kInvalidParameters = -5;
    static constexpr int32_t kPriorityTooLow = -6;
    static constexpr int32_t kOthersActive = -7;
    static constexpr int32_t kAudioSourceUnavailable = -8;
    static constexpr int32_t kGroupNotFound = -9;
    static constexpr int32_t kBridgedNotMultistream = -11;
    static constexpr int32_t kReBeginWithoutTx = -13;

    // Group id.
    std::string id;
    int32_t status = 0;
    int32_t localPriority = 0;
    // The competing priority; written only with kPriorityTooLow.
    int32_t remotePriority = 0;
    // Written only with kOthersActive.
    int32_t nonFdxMsHangRemaining = 0;
    uint32_t txId = 0;

    void clear();
    // The text handed to the host: the detail object wrapped under the one
    // key "groupTxDetail"; "{}" when it cannot be written.
    std::string serialize(int indent = -1) const;
};
TAVRIX_DECLARE_RECORD_JSON(GroupTxDetail)

} // namespace ConfigurationObjects
