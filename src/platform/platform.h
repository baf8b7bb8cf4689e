#pragma once

// The layer between the system and the operating system: start-up, abort,
// thread names, trusted roots and a few process queries. Linux implementation.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct x509_store_st X509_STORE;

// Called on the main thread only, around everything else. Each call re-reads
// TAVRIX_PLATFORM_DEBUG_ON_ABORT; the first also ignores SIGPIPE so that a
// peer closing a socket never ends the process.
bool platformStartup();
void platformShutdown();
int32_t platformStartupCount();

// Ends the process at once (abort), or with TAVRIX_PLATFORM_DEBUG_ON_ABORT set
// raises a breakpoint trap and returns once it is continued. Goes through one
// replaceable hook so that tests can observe it.
void platformAbort();
using PlatformAbortHook = void (*)();
// Installs a hook (null restores the default) and returns the previous one.
PlatformAbortHook platformSetAbortHook(PlatformAbortHook hook);
// What the default hook does now: true = trap and return, false = abort.
bool platformAbortTraps();
// Ends the process at once with exitStatus (no clean-up), through the same
// hook as platformAbort when one is installed; the hook reads the status
// with platformEndingExitStatus.
void platformExitProcess(int32_t exitStatus);
// The status of the last platformExitProcess call, or -1 for an abort.
int32_t platformEndingExitStatus();

void platformNotifyAppStateChange(const char *name);
bool platformIsAudioSystemOnline();

// Thread names, as the logger prints them. Keyed by the kernel thread id.
int32_t setCurrentThreadName(const char *name);
void clearCurrentThreadName();
// Zero-fills the buffer, then copies the calling thread's name (cut to fit).
void platformCurrentThreadName(char *buffer, size_t size);
uint32_t platformCurrentThreadId();

void platformDefaultCaStoreNames(std::vector<std::string> &names);
// Adds the certificates of each named store to the X509 store: "ROOT" is the
// system CA bundle, any other name a PEM file or a hashed certificate
// directory. Each file (a named one, or an entry of a hashed directory) is
// read whole by platformReadRegularFile, at most kMaxWholeFileBytes: a
// FIFO, a device, a socket or a larger file is refused unread, and when
// `refusals` is given, "'<path>' refused: <reason>" is added to it, as it is
// for a hashed directory that cannot be read ("the folder cannot be read:
// <system text>", or "the folder's reading stopped part way: ..."); a name
// that does not exist is skipped in silence. `failedReads`, when given,
// counts the files and folders of those refused whose read failed for what
// the system did at that moment (RegularFileRead::failedForNow, a folder
// that cannot be read or whose reading stopped part way), which judge
// nothing of the stores. Returns how many certificates were offered.
int32_t platformAddCaCertificatesFromSystemStores(X509_STORE *store, const std::vector<std::string> *names,
                                                  std::vector<std::string> *refusals = nullptr,
                                                  int32_t *failedReads = nullptr);
// Where the system CA bundle lives.
const char *platformCaBundlePath();

// The machine-wide folder for program data ("/var/lib").
std::string platformProgramDataDirectory();

// System log: one message per line; ident is the event source name.
void platformSyslogOpen(const char *ident);
// level: 0 fatal, 1 error, 2 warning, 3 info.
void platformSyslogWrite(int32_t level, const char *line);

namespace Utils {

bool isDebuggerAttached();
bool isProcessElevated();
// The SCHED_FIFO priority of every ThreadClass::realTime thread (one
// priority for the whole road, see thread_start.h): the environment's
// TAVRIX_REALTIME_PRIORITY when it is a whole number from 0 to 99, else 10.
// Deliberately low: a runaway thread at the top real-time priority would
// starve the kernel's own threads and freeze the machine. 0: stay in the
// normal class.
int32_t timeCriticalPriority();
// The two halves of startThread (thread_start.h), which calls them as a
// thread's first step; nothing else does, so that a thread's class is chosen
// where it starts. Kept here for that helper and its tests.
//
// Puts the calling thread in SCHED_FIFO at timeCriticalPriority(). A thread
// or process it starts begins in the normal class (SCHED_RESET_ON_FORK),
// whatever that thread forgets to set. Best effort: real-time scheduling
// needs privileges; false when refused or switched off (priority 0), and the
// thread is then put in the normal class, not left in whatever class it
// inherited.
bool setCurrentThreadTimeCritical();
// Puts the calling thread in the normal class (SCHED_OTHER), its nice value
// kept: a thread inherits the class of the thread that starts it, so one
// started from a real-time thread (one of ours, or a host's own) would
// otherwise do all its work, however long, ahead of every normal program on
// its core. Lowering needs no privilege; false only when the system refuses.
bool setCurrentThreadNormalPriority();
int32_t hardwareConcurrency();
void getOsVersion(int32_t &major, int32_t &minor, int32_t &patch);
int32_t maxFileDescriptors();
int32_t processId();
int32_t lastSocketError();

}  // namespace Utils
