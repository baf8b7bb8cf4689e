// Hostile packet sequences through one inbound RTP processor, with polls of
// every size in between. Each packet is copied into an allocation of exactly
// its size, so a read past a datagram's end is caught; the processor's own
// consistency checks (samples in queue against the queued packets) must
// never fire, which the fatal-line logger turns into a crash.
//
// Input: one settings byte, then records of
//   [kind][length hi][length lo][length bytes]
// where kind bit 0 selects a poll (length = samples wanted, payload none)
// instead of a packet, and bit 1 a mixing poll.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "../support/inbound_rtp_owner_double.h"
#include "foundation/i_logger.h"
#include "tavrix/group/inbound_rtp_processor.h"

namespace {

// Writes nothing; aborts on the lines that mean the queue lost track of its
// samples.
class AbortOnBrokenQueueLogger : public ILogger {
public:
    void debug(const char *, const char *, ...) override {}
    void info(const char *, const char *, ...) override {}
    void warning(const char *, const char *, ...) override {}
    void error(const char *, const char *format, ...) override {
        va_list args;
        va_start(args, format);
        check(format, args, "out-of-sync");
        va_end(args);
    }
    void fatal(const char *, const char *format, ...) override {
        va_list args;
        va_start(args, format);
        check(format, args, "_samplesInQueue");
        va_end(args);
    }

private:
    static void check(const char *format, va_list args, const char *bad) __attribute__((format(printf, 1, 0))) {
        char text[1024];
        std::vsnprintf(text, sizeof(text), format, args);
        if (std::strstr(text, bad) != nullptr) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static AbortOnBrokenQueueLogger logger;
    processLogger.store(&logger);
    if (size < 1) return 0;
    const uint8_t settings = data[0];
    size_t at = 1;

    InboundRtpOwnerDouble owner;
    ConfigurationObjects::RtpProfile profile;
    profile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;
    profile.jitterMinMs = 20;
    profile.jitterMaxMs = (settings & 0x01) != 0 ? 200 : 10000;
    profile.jitterMaxTrimMs = (settings & 0x02) != 0 ? 0 : 250;
    InboundRtpProcessor processor(&owner, 0x11223344, profile);
    processor.setQueueingEnabled((settings & 0x04) == 0);
    processor.setReportToBridge((settings & 0x08) != 0);
    processor.setInboundAliasGenerationPolicy((settings >> 4) & 0x01);
    processor.setRxTag((settings & 0x20) != 0 ? 9 : 0);
    processor.setPriorityOverride((settings & 0x40) != 0 ? 4 : 0);

    std::vector<int16_t> out(4000);
    InboundRtpProcessor::PacketChanges changes;
    while (at + 3 <= size) {
        const uint8_t kind = data[at];
        size_t length = (static_cast<size_t>(data[at + 1]) << 8) | data[at + 2];
        at += 3;
        if ((kind & 0x01) != 0) {
            unsigned wanted = static_cast<unsigned>(length % (out.size() + 1));
            processor.pollSourceAudio(out.data(), wanted, (kind & 0x02) != 0);
            continue;
        }
        if (length > size - at) length = size - at;
        std::unique_ptr<uint8_t[]> exact(new uint8_t[length > 0 ? length : 1]);
        if (length > 0) std::memcpy(exact.get(), data + at, length);
        at += length;
        processor.processPacket(length > 0 ? exact.get() : nullptr, length, changes);
    }
    bool mute = false;
    int left = 0, right = 0, gain = 0;
    processor.getMixParameters(&mute, &left, &right, &gain);
    processor.isExpired(0);
    return 0;
}
