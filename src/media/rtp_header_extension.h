#pragma once

#include <cstddef>
#include <cstdint>

// The two RTP header extensions of the system and their readers/writers.
//
// Group header extension, profile 0x0778: flags word (BE16), priority, field
// flags, then the present optional fields in this order: alias (16 bytes),
// node id (16), sub-channel tag (BE16), transmission id (BE32).
//
// Blob header extension, profile 0x0779: version 1, reserved, blob payload
// type, source node id (16), target node id (16): 35 bytes declared as 36.

constexpr uint16_t kGroupHeaderExtensionProfile = 0x0778;
constexpr uint16_t kBlobHeaderExtensionProfile = 0x0779;

// Flags word bits of the group header extension.
constexpr uint16_t kHdrExtFlagEmergency = 0x0001;
constexpr uint16_t kHdrExtFlagEnd = 0x0002;
constexpr uint16_t kHdrExtFlagAuto = 0x0004;
constexpr uint16_t kHdrExtFlagStickyTid = 0x0008;
constexpr uint16_t kHdrExtFlagTidInvalidated = 0x0010;
// Receivers mute this alias specializer; it travels in the alias field, in
// the two bytes after the alias text's terminating zero.
constexpr uint16_t kHdrExtFlagRxMuteSpc = 0x0020;
constexpr uint16_t kHdrExtFlagStart = 0x0040;

// Field flags of the group header extension.
constexpr uint8_t kHdrExtFieldAlias = 0x01;
constexpr uint8_t kHdrExtFieldNodeId = 0x02;
constexpr uint8_t kHdrExtFieldSubchannelTag = 0x04;
constexpr uint8_t kHdrExtFieldTxId = 0x08;

constexpr size_t kHdrExtAliasSize = 16;
constexpr size_t kHdrExtNodeIdSize = 16;
// Enough room for any group header extension buildHeaderExtension writes.
constexpr size_t kHdrExtMaxDataSize = 84;
// The writer declares 8 + the present fields (4 zero bytes after the last),
// so all four fields make 46 bytes, 12 words once rounded.
constexpr uint16_t kHdrExtMaxWords = 12;
constexpr size_t kBlobHdrExtDataSize = 35;
constexpr uint16_t kBlobHdrExtWords = 9;

struct HeaderExtensionInfo {
    int32_t valid = 0;
    uint16_t flags = 0;
    uint8_t priority = 0;
    uint8_t fieldFlags = 0;
    // Space padded, not zero terminated.
    char alias[kHdrExtAliasSize] = {0};
    uint8_t nodeId[kHdrExtNodeIdSize] = {0};
    uint16_t subchannelTag = 0;
    uint32_t txId = 0;
    bool aliasSpecializerPresent = false;
    uint16_t aliasSpecializer = 0;
};

struct BlobHeaderInfo {
    uint8_t valid = 0;
    uint8_t reserved = 0;
    uint8_t payloadType = 0;
    uint8_t sourceNodeId[kHdrExtNodeIdSize] = {0};
    uint8_t targetNodeId[kHdrExtNodeIdSize] = {0};
};

// Writes the group header extension data into `out` (zeroed by the caller,
// kHdrExtMaxDataSize bytes are enough) and returns its declared length: 4
// with no fields, else 8 + the sizes of the present fields. The alias field
// takes the alias text (trailing spaces dropped, at most 16 bytes, cut at a
// UTF-8 character boundary); with kHdrExtFlagRxMuteSpc the two bytes after
// the first zero of `alias` follow the text's end in the field.
uint16_t buildHeaderExtension(uint16_t flags, uint8_t priority, uint8_t fieldFlags,
                              const uint8_t alias[kHdrExtAliasSize], const uint8_t nodeId[kHdrExtNodeIdSize],
                              uint16_t subchannelTag, uint32_t txId, uint8_t *out);

// Reads the group header extension of an RTP packet of `length` bytes. 1 with
// `info` filled, 0 when there is none or it does not fit: the extension must
// lie within the packet (12 + 4 CC + 4 + 4 words bytes), declare 1 to 12
// words, and every field its flags announce must lie within those words.
// Never reads past `length`.
int32_t extractHeaderExtension(const uint8_t *packet, size_t length, HeaderExtensionInfo &info);

// Reads the blob header extension: 2 with `info` filled, 0 unless the packet
// holds a 9-word 0x0779 extension of version 1 entirely within `length`.
int32_t extractBlobHeaderExtension(const uint8_t *packet, size_t length, BlobHeaderInfo &info);

// Writes the 35-byte blob header extension data into `out`.
void buildBlobHeaderExtension(uint8_t payloadType, const uint8_t sourceNodeId[kHdrExtNodeIdSize],
                              const uint8_t targetNodeId[kHdrExtNodeIdSize], uint8_t out[kBlobHdrExtDataSize]);
