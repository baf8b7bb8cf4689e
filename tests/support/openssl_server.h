#pragma once

// Runs Debian's `openssl s_server` as a real TLS peer on a free port of
// 127.0.0.1, with the given identity and extra options. Its standard input
// is a pipe held open for its whole life (at end of input s_server drops the
// connection); its output goes to a file the test reads. Tests only.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/test_certificates.h"

class OpenSslServer {
public:
    OpenSslServer(const TestCertificate &identity, const std::vector<std::string> &extraArgs);
    ~OpenSslServer();
    OpenSslServer(const OpenSslServer &) = delete;
    OpenSslServer &operator=(const OpenSslServer &) = delete;

    // True once the server listens.
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    // Everything it printed so far.
    std::string output() const;
    bool waitForOutput(const std::string &text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    ScopedTempDir dir_;
    pid_t pid_ = -1;
    int input_ = -1;
    uint16_t port_ = 0;
    bool ready_ = false;
};
