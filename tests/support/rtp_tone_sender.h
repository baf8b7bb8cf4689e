#pragma once

// Test tool: a multicast RTP talker sending a sine tone (or a pulse train) as G.711 u-law
// (payload type 0), 20 ms frames, one fixed SSRC, marker on the first packet.
// Optional clicks (a short full-scale burst at the start of a frame) mark
// moments a receiver can time. Header-only so that only its users link the
// engine library. Sockets and threads belong to the namespace of the thread
// that opens/starts them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavrix/codecs/g711.h"
#include "tavrix/codecs/rtp_packet.h"

struct RtpToneSenderOptions {
    std::string groupAddress = "239.19.0.1";
    uint16_t port = 0;
    // Address of the interface the datagrams leave by (lo's by default).
    std::string interfaceAddress = "127.0.0.1";
    double frequencyHz = 1000.0;
    // RMS level relative to a full-scale sine.
    double levelDbfs = -12.0;
    uint32_t ssrc = 0x70A1E001u;
    int ttl = 1;
    // A click at the start of every n-th frame (0: none), the first one in
    // frame clickFirstFrame (inside the talk spurt, not at its start).
    int clickEveryFrames = 0;
    int clickFirstFrame = 25;
    // Above 0: a pulse train of that rate (one full-level sample per period)
    // instead of the tone, a voice-like source for vocoders.
    double pulseHz = 0.0;
};

class RtpToneSender {
public:
    static constexpr int kFrameMs = 20;
    static constexpr int kFrameSamples = 160;
    static constexpr int kClickSamples = 16;
    static constexpr int16_t kClickAmplitude = 30000;

    explicit RtpToneSender(RtpToneSenderOptions options) : options_(std::move(options)) {}
    ~RtpToneSender() {
        stop();
        if (socket_ >= 0) close(socket_);
    }
    RtpToneSender(const RtpToneSender &) = delete;
    RtpToneSender &operator=(const RtpToneSender &) = delete;

    bool open(std::string &error) {
        socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket_ < 0) return fail(error, "socket");
        in_addr interface{};
        if (inet_pton(AF_INET, options_.interfaceAddress.c_str(), &interface) != 1) {
            error = "bad interface address " + options_.interfaceAddress;
            return false;
        }
        unsigned char ttl = static_cast<unsigned char>(options_.ttl);
        unsigned char loop = 1;
        if (setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface)) != 0 ||
            setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
            setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
            return fail(error, "setsockopt(multicast)");
        }
        destination_.sin_family = AF_INET;
        destination_.sin_port = htons(options_.port);
        if (inet_pton(AF_INET, options_.groupAddress.c_str(), &destination_.sin_addr) != 1) {
            error = "bad group address " + options_.groupAddress;
            return false;
        }
        return true;
    }

    // Sends the next frame now; false when the send fails.
    bool sendFrame() {
        int16_t pcm[kFrameSamples];
        const double amplitude = 32767.0 * std::pow(10.0, options_.levelDbfs / 20.0);
        for (int i = 0; i < kFrameSamples; ++i) {
            if (options_.pulseHz > 0) {
                const uint64_t period = uint64_t(std::lround(8000.0 / options_.pulseHz));
                pcm[i] = static_cast<int16_t>(sampleIndex_++ % period == 0 ? std::lround(amplitude) : 0);
                continue;
            }
            pcm[i] = static_cast<int16_t>(
                std::lround(amplitude * std::sin(2.0 * M_PI * options_.frequencyHz * double(sampleIndex_++) / 8000.0)));
        }
        const bool click = options_.clickEveryFrames > 0 && frames_ >= uint64_t(options_.clickFirstFrame) &&
                           (frames_ - uint64_t(options_.clickFirstFrame)) % uint64_t(options_.clickEveryFrames) == 0;
        if (click) {
            for (int i = 0; i < kClickSamples; ++i) pcm[i] = (i & 1) ? -kClickAmplitude : kClickAmplitude;
        }
        uint8_t payload[kFrameSamples];
        encodeUlawBlock(kFrameSamples, pcm, payload);
        RtpPacket packet;
        if (!packet.buildSkeleton(0, payload, sizeof(payload)) ||
            !packet.buildHeader(0, frames_ == 0, options_.ssrc, static_cast<uint16_t>(sequence_++),
                                static_cast<uint32_t>(frames_ * kFrameSamples), nullptr, 0, 0)) {
            return false;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        ssize_t sent = sendto(socket_, packet.data(), packet.length(), 0, reinterpret_cast<sockaddr *>(&destination_),
                              sizeof(destination_));
        if (click) {
            std::lock_guard<std::mutex> lock(clickMutex_);
            clickSendTimesNs_.push_back(int64_t(now.tv_sec) * 1000000000 + now.tv_nsec);
        }
        ++frames_;
        return sent == static_cast<ssize_t>(packet.length());
    }

    // Sends `frames` frames paced every 20 ms on an absolute schedule, on a
    // thread of its own; stop() ends it early, join() waits for it.
    void start(int frames) {
        stop();
        stopRequested_ = false;
        thread_ = std::thread([this, frames] {
            timespec due{};
            clock_gettime(CLOCK_MONOTONIC, &due);
            for (int i = 0; i < frames && !stopRequested_; ++i) {
                sendFrame();
                due.tv_nsec += kFrameMs * 1000000L;
                if (due.tv_nsec >= 1000000000L) {
                    due.tv_nsec -= 1000000000L;
                    ++due.tv_sec;
                }
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
                }
            }
        });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    void stop() {
        stopRequested_ = true;
        join();
    }

    uint64_t framesSent() const { return frames_; }
    uint32_t ssrc() const { return options_.ssrc; }
    std::vector<int64_t> clickSendTimesNs() const {
        std::lock_guard<std::mutex> lock(clickMutex_);
        return clickSendTimesNs_;
    }

private:
    bool fail(std::string &error, const char *what) {
        error = std::string(what) + " failed: " + std::strerror(errno);
        return false;
    }

    RtpToneSenderOptions options_;
    int socket_ = -1;
    sockaddr_in destination_{};
    std::atomic<uint64_t> frames_{0};
    uint64_t sampleIndex_ = 0;
    uint32_t sequence_ = 0x1200;
    std::thread thread_;
    std::atomic<bool> stopRequested_{false};
    mutable std::mutex clickMutex_;
    std::vector<int64_t> clickSendTimesNs_;
};
