#pragma once

// The one way the system starts a thread: the scheduling class is chosen at
// the start, by the starter, and the thread takes it (and its name) before it
// runs any of its work. A thread inherits the class of the thread that
// starts it, so a class left to chance is the starter's, which may be a
// host's real-time thread or engineMainQ.

#include <functional>
#include <string>
#include <thread>

enum class ThreadClass {
    // The road between the network and the audio clock: every thread a
    // packet or a frame passes through (the socket loop, the relay link's
    // reader, writer, queue and UDP media, the host's network device reader,
    // the audio devices, the core timers, engineMainQ). All of them run
    // SCHED_FIFO at the one priority Utils::timeCriticalPriority(): at equal
    // FIFO priority a woken thread does not preempt the running one, so a
    // producer hands over a whole batch before its consumer runs, instead of
    // two context switches per item. SCHED_RESET_ON_FORK is set, so anything
    // such a thread starts begins in the normal class. Without the privilege
    // (or with priority 0) the thread runs in the normal class.
    realTime,
    // Bulk work (file loads, the database, logs, HTTP, certificates, the
    // election, the daemon's housekeeping): SCHED_OTHER, its nice value kept.
    normal,
};

// Starts `thread` running `body`. The new thread first takes its names and
// `threadClass`, then runs body, then drops its log name (a kernel thread id
// is reused). `name` is the name the log prints (as setCurrentThreadName;
// empty: none) and, as systemThreadName gives it, the name the system shows;
// `systemName` is the system's name of a thread whose lines the log leaves
// unnamed (an empty `name`), and is not used otherwise. A thread with neither
// would show the name of the thread that started it.
//
// A class the system refuses is said once per process, on standard error
// (the logger lies above this layer, and may itself be starting): the thread
// runs on in the class it inherited. Real-time refused for want of the
// privilege is no such refusal: the thread then runs in the normal class, as
// ThreadClass says. What is refused is the normal class itself, to a thread
// started from an idle-class (SCHED_IDLE) thread of a process that may not
// raise it (no CAP_SYS_NICE, RLIMIT_NICE too low).
//
// `thread` must not be joinable. Returns false when the system gives no
// thread or no memory for it (std::system_error, std::bad_alloc): `thread`
// is left unjoinable, body is destroyed unrun on the calling thread, and
// `why`, when given, says what failed. Never throws. The caller detaches or
// joins as it would any thread.
bool startThread(std::thread &thread, ThreadClass threadClass, std::string name, std::function<void()> body,
                 std::string *why = nullptr, const char *systemName = nullptr) noexcept;

// The system's limit on a thread's name, its terminating zero left out.
constexpr size_t kSystemThreadNameLength = 15;

// The name the system shows (ps -L, top -H, /proc/<pid>/task/<tid>/comm)
// for a thread started as `name`: the name itself when it fits, else its
// first 8 and last 6 characters joined by '~' ("apiNotificationQ-WD" shows
// as "apiNotif~onQ-WD"), so that the start that says what it is and the end
// that tells a queue from its watchdog ("-WD") both stay.
std::string systemThreadName(const std::string &name);

// For tests: every later start of a thread named `name` fails as if the
// system had no thread to give (EAGAIN), until called again with null.
// The text is copied. A start reads one flag while no name is refused.
void refuseThreadStartsNamedForTesting(const char *name);
