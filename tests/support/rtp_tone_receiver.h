#pragma once

// Test tool: joins a multicast group on an interface and decodes every RTP
// stream it hears with the engine's own decoders, chosen by payload type from
// the built-in codec table (G.711 for 0, Opus for 118, ...). Per SSRC it keeps
// the decoded audio at 8000 Hz mono, packet counts, the largest gap between
// packets, the timestamps and sizes of payloads, header-only end frames (group header extension flag 0x0002) and
// the arrival times of clicks. Header-only so that only its users link the
// engine library.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/rtp_map_entry.h"
#include "media/rtp_header_extension.h"
#include "tavrix/codecs/i_decoder.h"
#include "tavrix/codecs/i_engine_audio_format.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/codecs/rtp_payload_manager.h"

struct RtpStreamReport {
    uint32_t ssrc = 0;
    int payloadType = -1;
    size_t packets = 0;
    // Packets that carried a payload (and so were decoded).
    size_t audioPackets = 0;
    // Header-only packets whose group header extension has the end flag.
    size_t endFrames = 0;
    size_t undecodable = 0;
    int64_t firstArrivalNs = 0;
    int64_t lastArrivalNs = 0;
    int64_t firstEndArrivalNs = 0;
    // Largest time between two consecutive packets of the stream.
    int64_t maxGapNs = 0;
    // The same between packets that carried a payload: the designed wait
    // before the header-only end frames does not count.
    int64_t maxAudioGapNs = 0;
    int64_t lastAudioArrivalNs = 0;
    // Packets missing from the sequence (forward jumps of up to 1000).
    size_t sequenceLost = 0;
    uint16_t lastSequence = 0;
    std::vector<int16_t> audio;
    std::vector<int64_t> clickArrivalNs;
    // Per payload packet: its arrival less the time its RTP timestamp gives
    // since the stream's first payload packet (8 kHz clock). Growth shows
    // output sliding behind the stream's own clock.
    std::vector<int64_t> audioClockOffsetNs;
    uint32_t firstAudioTimestamp = 0;
    // Per payload packet: its RTP timestamp and payload bytes.
    std::vector<uint32_t> timestamps;
    std::vector<size_t> payloadSizes;
};

inline int64_t monotonicNowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// RMS level of the samples relative to a full-scale sine, in dBFS; -200 for
// silence or no samples.
inline double levelDbfs(const int16_t *samples, size_t count) {
    if (count == 0) return -200.0;
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * double(samples[i]);
    const double rms = std::sqrt(sum / double(count));
    if (rms <= 0) return -200.0;
    return 20.0 * std::log10(rms * std::sqrt(2.0) / 32767.0);
}

// Frequency of the strongest component between 50 Hz and the Nyquist limit,
// from a Hann-windowed scan of the samples (10 Hz steps, then 0.25 Hz steps
// around the best one). 0 for fewer than 256 samples.
inline double peakFrequencyHz(const int16_t *samples, size_t count, double rate = 8000.0) {
    if (count < 256) return 0.0;
    auto power = [&](double frequency) {
        const double w = 2.0 * M_PI * frequency / rate;
        double re = 0, im = 0;
        for (size_t i = 0; i < count; ++i) {
            const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(count - 1));
            re += window * samples[i] * std::cos(w * double(i));
            im -= window * samples[i] * std::sin(w * double(i));
        }
        return re * re + im * im;
    };
    double best = 0, bestPower = -1;
    for (double f = 50.0; f < rate / 2.0; f += 10.0) {
        const double p = power(f);
        if (p > bestPower) bestPower = p, best = f;
    }
    const double coarse = best;
    for (double f = coarse - 10.0; f <= coarse + 10.0; f += 0.25) {
        const double p = power(f);
        if (p > bestPower) bestPower = p, best = f;
    }
    return best;
}

class RtpToneReceiver {
public:
    // Decoded samples above this magnitude mark a click.
    static constexpr int kClickThreshold = 20000;
    // Samples after a click in which no new click is counted (300 ms).
    static constexpr size_t kClickHoldOffSamples = 2400;

    RtpToneReceiver() : decoders_(&format_) { decoders_.setPayloadTable(ConfigurationObjects::builtInRtpMap()); }
    ~RtpToneReceiver() {
        stop();
        if (socket_ >= 0) close(socket_);
    }
    RtpToneReceiver(const RtpToneReceiver &) = delete;
    RtpToneReceiver &operator=(const RtpToneReceiver &) = delete;

    // Joins groupAddress:port on the interface with that address.
    bool open(const std::string &groupAddress, uint16_t port, std::string &error,
              const std::string &interfaceAddress = "127.0.0.1") {
        socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket_ < 0) return fail(error, "socket");
        int on = 1, off = 0;
        setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
        int buffer = 4 << 20;
        setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ip_mreq membership{};
        if (inet_pton(AF_INET, groupAddress.c_str(), &local.sin_addr) != 1 ||
            inet_pton(AF_INET, groupAddress.c_str(), &membership.imr_multiaddr) != 1 ||
            inet_pton(AF_INET, interfaceAddress.c_str(), &membership.imr_interface) != 1) {
            error = "bad address " + groupAddress + " / " + interfaceAddress;
            return false;
        }
        if (bind(socket_, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) return fail(error, "bind");
        if (setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
            return fail(error, "setsockopt(IP_ADD_MEMBERSHIP)");
        }
        return true;
    }

    void start() {
        stop();
        stopRequested_ = false;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stopRequested_ = true;
        if (thread_.joinable()) thread_.join();
    }

    std::vector<RtpStreamReport> streams() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<RtpStreamReport> out;
        for (const auto &entry : streams_) out.push_back(entry.second.report);
        return out;
    }
    // Streams' packet counts only, without copying audio (cheap to poll).
    size_t packetsFrom(uint32_t ssrc) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = streams_.find(ssrc);
        return it == streams_.end() ? 0 : it->second.report.packets;
    }
    size_t streamCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return streams_.size();
    }
    size_t malformed() const { return malformed_; }

    // For callers that serve many receivers from one thread instead of
    // start(): the socket to poll, and a read of everything waiting on it.
    int fd() const { return socket_; }
    void drain() {
        uint8_t buffer[2048];
        for (;;) {
            ssize_t n = recv(socket_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0) return;
            accept(buffer, size_t(n), monotonicNowNs());
        }
    }

    // Takes one datagram already read elsewhere (tests of the analysis).
    void accept(const uint8_t *bytes, size_t length, int64_t arrivalNs) {
        RtpPacket packet;
        if (length < RtpPacket::kFixedHeaderSize || (bytes[0] >> 6) != 2 || !packet.load(bytes, length)) {
            ++malformed_;
            return;
        }
        const size_t header = packet.headerLength();
        if (header == 0) {
            ++malformed_;
            return;
        }
        const int payloadType = bytes[1] & 0x7F;
        const uint32_t ssrc = (uint32_t(bytes[8]) << 24) | (uint32_t(bytes[9]) << 16) | (uint32_t(bytes[10]) << 8) | bytes[11];
        size_t payloadLength = length - header;
        if ((bytes[0] & 0x20) != 0 && payloadLength > 0) payloadLength -= std::min<size_t>(bytes[length - 1], payloadLength);
        HeaderExtensionInfo extension;
        const bool hasExtension = extractHeaderExtension(bytes, length, extension) == 1;

        std::lock_guard<std::mutex> lock(mutex_);
        Stream &stream = streams_[ssrc];
        RtpStreamReport &report = stream.report;
        report.ssrc = ssrc;
        report.payloadType = payloadType;
        const uint16_t sequence = uint16_t((uint16_t(bytes[2]) << 8) | bytes[3]);
        if (report.packets > 0) {
            report.maxGapNs = std::max(report.maxGapNs, arrivalNs - report.lastArrivalNs);
            const uint16_t step = uint16_t(sequence - report.lastSequence);
            if (step > 1 && step <= 1000) report.sequenceLost += step - 1u;
        }
        report.lastSequence = sequence;
        if (report.packets == 0) report.firstArrivalNs = arrivalNs;
        report.lastArrivalNs = arrivalNs;
        ++report.packets;
        if (payloadLength == 0) {
            if (hasExtension && (extension.flags & kHdrExtFlagEnd) != 0) {
                if (report.endFrames++ == 0) report.firstEndArrivalNs = arrivalNs;
            }
            return;
        }
        if (report.audioPackets > 0) {
            report.maxAudioGapNs = std::max(report.maxAudioGapNs, arrivalNs - report.lastAudioArrivalNs);
        }
        report.lastAudioArrivalNs = arrivalNs;
        const uint32_t timestamp =
            (uint32_t(bytes[4]) << 24) | (uint32_t(bytes[5]) << 16) | (uint32_t(bytes[6]) << 8) | bytes[7];
        if (report.audioPackets == 0) report.firstAudioTimestamp = timestamp;
        const int64_t clockNs = int64_t(int32_t(timestamp - report.firstAudioTimestamp)) * 125000;
        report.audioClockOffsetNs.push_back(arrivalNs - clockNs);
        report.timestamps.push_back(timestamp);
        report.payloadSizes.push_back(payloadLength);
        ++report.audioPackets;
        if (!stream.decoder || stream.decoderPayloadType != payloadType) {
            stream.decoder = decoders_.createDecoderForPayloadType(static_cast<uint16_t>(payloadType));
            stream.decoderPayloadType = payloadType;
            if (stream.decoder && !stream.decoder->start()) stream.decoder.reset();
        }
        if (!stream.decoder) {
            ++report.undecodable;
            return;
        }
        int32_t samples = stream.decoder->decode(bytes + header, payloadLength, scratch_.data(), scratch_.size());
        if (samples <= 0) {
            ++report.undecodable;
            return;
        }
        bool click = false;
        for (int32_t i = 0; i < samples; ++i) click = click || std::abs(int(scratch_[size_t(i)])) > kClickThreshold;
        if (click && (report.clickArrivalNs.empty() || report.audio.size() >= stream.lastClickSample + kClickHoldOffSamples)) {
            report.clickArrivalNs.push_back(arrivalNs);
            stream.lastClickSample = report.audio.size();
        }
        report.audio.insert(report.audio.end(), scratch_.begin(), scratch_.begin() + samples);
    }

private:
    struct EightKilohertzMono : IEngineAudioFormat {
        int32_t engineRate() override { return 8000; }
        int32_t engineChannels() override { return 1; }
    };
    struct Stream {
        RtpStreamReport report;
        std::unique_ptr<IDecoder> decoder;
        int decoderPayloadType = -1;
        size_t lastClickSample = 0;
    };

    void run() {
        std::vector<uint8_t> buffer(65536);
        while (!stopRequested_) {
            pollfd descriptor{socket_, POLLIN, 0};
            if (poll(&descriptor, 1, 20) <= 0) continue;
            ssize_t n = recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) continue;
            accept(buffer.data(), size_t(n), monotonicNowNs());
        }
    }

    bool fail(std::string &error, const char *what) {
        error = std::string(what) + " failed: " + std::strerror(errno);
        return false;
    }

    EightKilohertzMono format_;
    RtpPayloadManager decoders_;
    std::vector<int16_t> scratch_ = std::vector<int16_t>(16000);
    int socket_ = -1;
    std::thread thread_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<size_t> malformed_{0};
    mutable std::mutex mutex_;
    std::map<uint32_t, Stream> streams_;
};
