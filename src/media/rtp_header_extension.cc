/*
 * Reads and writes the data of the two RTP header extensions: the group one with its optional
 * fields and the blob one of fixed size. Both readers start with locateExtension, which keeps the
 * data within the packet, and then check profile and size themselves before they touch a field.
 * They parse into a local record and copy it out only on success, so a failed read leaves the
 * caller's `info` as it was. The writers produce the extension data alone, not the profile and
 * word count that precede it in a packet.
 */
#include "media/rtp_header_extension.h"

#include <cstring>

#include "foundation/utils_text.h"

namespace {

uint16_t readBe16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The shifted bytes are widened to uint32_t first; as an int, a byte of 0x80 or more shifted by 24
// would reach the sign bit.
uint32_t readBe32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void writeBe16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void writeBe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Finds the extension of an RTP packet: its profile, its data and the data
// length in bytes (4 x declared words), all within `length`. False when the
// packet has no extension or it runs past the end.
bool locateExtension(const uint8_t *packet, size_t length, uint16_t &profile, const uint8_t *&data,
                     size_t &dataLength) {
    // 12 bytes is the fixed RTP header, and bit 0x10 of its first byte announces an extension.
    if (packet == nullptr || length < 12 || (packet[0] & 0x10) == 0) {
        return false;
    }
    // The low four bits count CSRC entries of 4 bytes each. With two of them the header is 20
    // bytes and the extension data starts at 24, after the profile and the word count.
    size_t headerLength = 12 + 4 * static_cast<size_t>(packet[0] & 0x0F);
    if (length < headerLength + 4) {
        return false;
    }
    profile = readBe16(packet + headerLength);
    dataLength = 4 * static_cast<size_t>(readBe16(packet + headerLength + 2));
    // The subtraction cannot wrap, because the check above has already found room for the header
    // and these 4 bytes.
    if (length - headerLength - 4 < dataLength) {
        return false;
    }
    data = packet + headerLength + 4;
    return true;
}

}  // namespace

uint16_t buildHeaderExtension(uint16_t flags, uint8_t priority, uint8_t fieldFlags,
                              const uint8_t alias[kHdrExtAliasSize], const uint8_t nodeId[kHdrExtNodeIdSize],
                              uint16_t subchannelTag, uint32_t txId, uint8_t *out) {
    writeBe16(out, flags);
    out[2] = priority;
    out[3] = fieldFlags;
    if (fieldFlags == 0) {
        return 4;
    }
    size_t position = 4;
    if ((fieldFlags & kHdrExtFieldAlias) != 0 && alias != nullptr) {
        // The text ends at the first zero of the given bytes; what follows
        // that zero may be the specializer, so only the text is trimmed.
        const uint8_t *zero = static_cast<const uint8_t *>(memchr(alias, 0, kHdrExtAliasSize));
        size_t textEnd = zero != nullptr ? static_cast<size_t>(zero - alias) : kHdrExtAliasSize;
        while (textEnd > 0 && alias[textEnd - 1] == ' ') {
            textEnd -= 1;
        }
        // One byte longer than the field, so that an alias using all 16 bytes still ends in a zero
        // when passed on as a C string.
        char text[kHdrExtAliasSize + 1] = {0};
        memcpy(text, alias, textEnd);
        char field[kHdrExtAliasSize + 1] = {0};
        Utils::copyUtf8Truncated(field, text, sizeof(field), false);
        size_t written = strnlen(field, kHdrExtAliasSize);
        memcpy(out + position, field, written);
        if ((flags & kHdrExtFlagRxMuteSpc) != 0 && zero != nullptr) {
            // The specializer follows the text's terminating zero.
            size_t from = static_cast<size_t>(zero - alias) + 1;
            // Leaves one zero between text and specializer; that zero is not written here but
            // comes from the caller's zeroed buffer. For "AB", two spaces, 0, 0x12, 0x34 the text
            // trims to 2 bytes, so the pair moves from offsets 5 and 6 to 3 and 4.
            size_t to = written + 1;
            // Neither offset may leave the 16-byte field: a 14-byte text leaves room for the first
            // specializer byte only, a 15-byte text for none.
            for (size_t i = 0; i < 2 && from + i < kHdrExtAliasSize && to + i < kHdrExtAliasSize; ++i) {
                out[position + to + i] = alias[from + i];
            }
        }
        position += kHdrExtAliasSize;
    } else if ((fieldFlags & kHdrExtFieldAlias) != 0) {
        // A flagged field without a source still takes up its space, because a reader finds the
        // later fields by adding up the sizes of those before them.
        position += kHdrExtAliasSize;
    }
    if ((fieldFlags & kHdrExtFieldNodeId) != 0) {
        if (nodeId != nullptr) {
            memcpy(out + position, nodeId, kHdrExtNodeIdSize);
        }
        position += kHdrExtNodeIdSize;
    }
    if ((fieldFlags & kHdrExtFieldSubchannelTag) != 0) {
        writeBe16(out + position, subchannelTag);
        position += 2;
    }
    if ((fieldFlags & kHdrExtFieldTxId) != 0) {
        writeBe32(out + position, txId);
        position += 4;
    }
    // Four zero bytes are counted after the last field.
    return static_cast<uint16_t>(position + 4);
}

int32_t extractHeaderExtension(const uint8_t *packet, size_t length, HeaderExtensionInfo &info) {
    uint16_t profile = 0;
    const uint8_t *data = nullptr;
    size_t dataLength = 0;
    if (!locateExtension(packet, length, profile, data, dataLength)) {
        return 0;
    }
    // The lower bound covers the four fixed bytes read below without a further check.
    if (profile != kGroupHeaderExtensionProfile || dataLength < 4 || dataLength > 4u * kHdrExtMaxWords) {
        return 0;
    }
    HeaderExtensionInfo read;
    read.flags = readBe16(data);
    read.priority = data[2];
    read.fieldFlags = data[3];
    // Older senders always carried an alias without flagging it.
    if (read.fieldFlags == 0 && dataLength >= 20) {
        // 20 bytes are the four fixed ones plus a whole alias, so the alias is sure to fit below.
        read.fieldFlags = kHdrExtFieldAlias;
    }
    size_t position = 4;
    // Captures position by reference, so each call tests the offset reached so far.
    auto fits = [&](size_t size) { return position + size <= dataLength; };
    if ((read.fieldFlags & kHdrExtFieldAlias) != 0) {
        if (!fits(kHdrExtAliasSize)) {
            return 0;
        }
        memcpy(read.alias, data + position, kHdrExtAliasSize);
        char *zero = static_cast<char *>(memchr(read.alias, 0, kHdrExtAliasSize));
        if (zero != nullptr) {
            size_t at = static_cast<size_t>(zero - read.alias);
            // Set by any zero in the field, even one that only pads a short alias, so the
            // specializer may be present and still be 0.
            read.aliasSpecializerPresent = true;
            uint8_t high = at + 1 < kHdrExtAliasSize ? static_cast<uint8_t>(read.alias[at + 1]) : 0;
            uint8_t low = at + 2 < kHdrExtAliasSize ? static_cast<uint8_t>(read.alias[at + 2]) : 0;
            // Must be read before the padding below overwrites it. "AB", 0, 0x12, 0x34 gives
            // specializer 0x1234 and an alias of "AB" with 14 spaces.
            read.aliasSpecializer = static_cast<uint16_t>((high << 8) | low);
            memset(read.alias + at, ' ', kHdrExtAliasSize - at);
        }
        position += kHdrExtAliasSize;
    }
    if ((read.fieldFlags & kHdrExtFieldNodeId) != 0) {
        if (!fits(kHdrExtNodeIdSize)) {
            return 0;
        }
        memcpy(read.nodeId, data + position, kHdrExtNodeIdSize);
        position += kHdrExtNodeIdSize;
    }
    if ((read.fieldFlags & kHdrExtFieldSubchannelTag) != 0) {
        if (!fits(2)) {
            return 0;
        }
        read.subchannelTag = readBe16(data + position);
        position += 2;
    }
    if ((read.fieldFlags & kHdrExtFieldTxId) != 0) {
        if (!fits(4)) {
            return 0;
        }
        read.txId = readBe32(data + position);
        position += 4;
    }
    read.valid = 1;
    info = read;
    return 1;
}

int32_t extractBlobHeaderExtension(const uint8_t *packet, size_t length, BlobHeaderInfo &info) {
    uint16_t profile = 0;
    const uint8_t *data = nullptr;
    size_t dataLength = 0;
    if (!locateExtension(packet, length, profile, data, dataLength)) {
        return 0;
    }
    // The size is tested before data[0] is read, as an extension may declare zero words. The 36
    // bytes are the 35 of content and one of padding, which is ignored.
    if (profile != kBlobHeaderExtensionProfile || dataLength != 4u * kBlobHdrExtWords || data[0] != 1) {
        return 0;
    }
    BlobHeaderInfo read;
    read.valid = 1;
    read.reserved = data[1];
    read.payloadType = data[2];
    memcpy(read.sourceNodeId, data + 3, kHdrExtNodeIdSize);
    memcpy(read.targetNodeId, data + 3 + kHdrExtNodeIdSize, kHdrExtNodeIdSize);
    info = read;
    return 2;
}

void buildBlobHeaderExtension(uint8_t payloadType, const uint8_t sourceNodeId[kHdrExtNodeIdSize],
                              const uint8_t targetNodeId[kHdrExtNodeIdSize], uint8_t out[kBlobHdrExtDataSize]) {
    out[0] = 1;
    out[1] = 0;
    out[2] = payloadType;
    memcpy(out + 3, sourceNodeId, kHdrExtNodeIdSize);
    // A missing target is sent as 16 zero bytes; the source id has no such fallback and must be
    // given.
    if (targetNodeId != nullptr) {
        memcpy(out + 3 + kHdrExtNodeIdSize, targetNodeId, kHdrExtNodeIdSize);
    } else {
        memset(out + 3 + kHdrExtNodeIdSize, 0, kHdrExtNodeIdSize);
    }
}
