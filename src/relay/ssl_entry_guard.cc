/*
 * Aborts the process when two threads are inside one TLS session at once, using a mutex-guarded
 * map of occupants. enter and leave don't consult the enabled flag themselves.
 */
#include "relay/ssl_entry_guard.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace SslEntryCheck {
namespace {

std::atomic<bool> g_enabled{false};
std::mutex g_mutex;
// Session -> the thread inside it.
std::unordered_map<SSL *, std::thread::id> g_inside;

}  // namespace

void setEnabled(bool on) { g_enabled.store(on); }

bool enabled() { return g_enabled.load(std::memory_order_relaxed); }

void enter(SSL *session) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_inside.find(session);
    // The same thread may enter again; only a different thread's id is fatal.
    if (it != g_inside.end() && it->second != std::this_thread::get_id()) {
        fprintf(stderr, "two threads inside one TLS session %p\n", static_cast<void *>(session));
        abort();
    }
    g_inside[session] = std::this_thread::get_id();
}

void leave(SSL *session) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_inside.erase(session);
}

}  // namespace SslEntryCheck

// Affects the calling thread and threads it creates later, which inherit the mask; writes to a
// closed peer then fail with EPIPE.
void blockBrokenPipeSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
