#pragma once

// A check for tests that no TLS session is entered by two threads at once:
// while switched on, every reader and writer call into a relay link's session
// goes through SslEntryGuard, and a second thread found inside the same
// session aborts the process. Off, it costs one relaxed load.

#include <atomic>

typedef struct ssl_st SSL;

namespace SslEntryCheck {

void setEnabled(bool on);
bool enabled();
// Marks the calling thread inside the session; aborts when another is inside.
void enter(SSL *session);
void leave(SSL *session);

}  // namespace SslEntryCheck

// Blocks SIGPIPE for the calling thread: a write to a connection the peer
// closed then fails with EPIPE instead of ending the process, whatever the
// host made of the signal.
void blockBrokenPipeSignal();

class SslEntryGuard {
public:
    explicit SslEntryGuard(SSL *session) : session_(SslEntryCheck::enabled() ? session : nullptr) {
        if (session_ != nullptr) SslEntryCheck::enter(session_);
    }
    ~SslEntryGuard() {
        if (session_ != nullptr) SslEntryCheck::leave(session_);
    }
    SslEntryGuard(const SslEntryGuard &) = delete;
    SslEntryGuard &operator=(const SslEntryGuard &) = delete;

private:
    SSL *session_;
};
