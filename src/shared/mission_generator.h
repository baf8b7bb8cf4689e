#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Turns a pass phrase into a sample mission: a JSON document (keys in byte
// order, indented 3 spaces) with a presence group "Mission Control" and N
// audio groups, each with its own id, crypto password, multicast address and
// port, optionally all reaching one relay server.
//
// Every id, password, address and port is drawn from a byte pool derived
// from the pass phrase, the attempt counter and the identity (certificate
// and private key), so equal inputs give equal missions; only "meta"."created"
// and "generator"."execMs" differ between runs. The order of the draws is
// part of that promise and never changes.
//
// One generator serves one call on one thread.
class MissionGenerator {
public:
    // Most audio groups a mission may have: beyond it the pool offers too
    // few distinct draws to be sure of an answer.
    static constexpr int32_t kMaxGroups = 1000;
    // Attempts (counter values) tried before giving up.
    static constexpr uint64_t kMaxAttempts = 64;
    static constexpr uint64_t kPoolSize = 16384;

    MissionGenerator() = default;
    virtual ~MissionGenerator();
    MissionGenerator(const MissionGenerator &) = delete;
    MissionGenerator &operator=(const MissionGenerator &) = delete;

    // The mission text, or "" (with an error line, tag "MissionGenerator")
    // when the pool cannot be made, the count exceeds kMaxGroups, no attempt
    // is accepted, or a text is not valid UTF-8. A count of 0 or less gives
    // only "Mission Control"; an empty relay host gives no "zuvanpoints"; an
    // empty name gives "Sample Generated Mission". The identity texts may be
    // PEM or references the crypto layer resolves.
    std::string generate(const char *passphrase, int32_t count, const char *relayHost, const char *missionName,
                         const char *certificatePem, const char *privateKeyPem);

private:
    void reset();
    // n fresh bytes from the pool (none that equals an earlier draw over
    // the shorter length); false when every start position is taken.
    bool draw(size_t n, std::vector<uint8_t> &out);
    // The next group's port: odd for the presence group, even for audio.
    uint16_t nextPort(bool presence);

    std::unique_ptr<unsigned char[]> pool_;
    uint64_t poolSize_ = 0;
    uint64_t cursor_ = 0;
    std::vector<std::vector<uint8_t>> draws_;
    uint16_t lastPort_ = 0;
};
