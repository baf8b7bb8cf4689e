/* A host application of the engine library, in plain C99.
 *
 * It does what a host does: registers its callbacks, initialises and starts
 * the engine with a policy, creates two audio groups on loopback multicast,
 * bridges them, talks into the first group with a plain UDP socket and
 * listens to the second through its own socket (the groups only bridge and
 * play into the engine's null speaker, so no sound card is needed), reads the first group's
 * statistics, then stops and shuts the engine down. On the way it stops and
 * starts the engine once more and puts a function on the application timer.
 * Every result code and every expected callback is checked; the program ends
 * with 0 only when all steps passed.
 *
 * Built twice from this file (see CMakeLists.txt): c-host links the library
 * through pkg-config, c-host-dlopen loads it at run time by path.
 *
 * Usage: c-host <work folder>
 *        c-host-dlopen <work folder> <path of libtavrix.so>
 * The work folder holds identity-cert.pem and identity-key.pem (the node's
 * certificate and key) and receives the engine's data. Run it where loopback
 * carries multicast and nothing leaves the host, such as a network namespace
 * of its own. C_HOST_VERBOSE=1 prints every library log line. */
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE

#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <tavrix.h>

#ifdef C_HOST_DLOPEN
#include <dlfcn.h>
#endif

#ifndef M_PI
#define M_PI 3.14159265358979323846
#endif

/* ---- the exports this host uses ---- */

#define HOST_FUNCTIONS(X)                                                                   \
    X(const char *, tavrixGetVersion, (void))                                               \
    X(int32_t, tavrixSetLogLevel, (int32_t))                                                \
    X(int32_t, tavrixSetLoggingOutputOverride, (TavrixLogOutputFunction))                   \
    X(int32_t, tavrixRegisterEventCallbacks, (const TavrixEventCallbacks *))                \
    X(int32_t, tavrixInitialize, (const char *, const char *, const char *))                \
    X(int32_t, tavrixStart, (void))                                                         \
    X(int32_t, tavrixStop, (void))                                                          \
    X(int32_t, tavrixShutdown, (void))                                                      \
    X(int32_t, tavrixCreateGroup, (const char *))                                           \
    X(int32_t, tavrixCreateBridge, (const char *))                                          \
    X(int32_t, tavrixJoinGroup, (const char *))                                             \
    X(int32_t, tavrixQueryGroupStats, (const char *))                                       \
    X(int32_t, tavrixRegisterForHighResolutionTimerNative, (uint32_t, TavrixHighResTimerFunction)) \
    X(int32_t, tavrixUnregisterFromHighResolutionTimerNative, (void))

/* One function pointer for each entry of HOST_FUNCTIONS, so the rest of the program calls the
   library the same way in both builds. A new entry in that list extends this struct and both
   versions of loadApi at once. */
typedef struct HostApi {
#define DECLARE_MEMBER(result, name, parameters) result(*name) parameters;
    HOST_FUNCTIONS(DECLARE_MEMBER)
#undef DECLARE_MEMBER
} HostApi;

/* Filled by loadApi, which has to succeed before any call goes through it. */
static HostApi api;

#ifdef C_HOST_DLOPEN
/* Kept after loading so that main can close it once the run is over. */
static void *library;

/* RTLD_NOW resolves the functions the library itself needs while it loads, so a missing one fails
   here and not in the middle of the run. The first export that cannot be found ends the lookup
   with 0, leaving the members after it null. */
static int loadApi(const char *path) {
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "c-host: cannot load %s: %s\n", path, dlerror());
        return 0;
    }
    /* POSIX allows a data pointer from dlsym to be read as a function. */
#define LOOK_UP(result, name, parameters)                                    \
    *(void **)(&api.name) = dlsym(library, #name);                           \
    if (api.name == NULL) {                                                  \
        fprintf(stderr, "c-host: %s does not export %s\n", path, #name);     \
        return 0;                                                            \
    }
    HOST_FUNCTIONS(LOOK_UP)
#undef LOOK_UP
    return 1;
}
#else
/* Assigning each function to its member lets the compiler compare the signature in HOST_FUNCTIONS
   with the one the header declares. The lookup by name in the other build has no such check. */
static int loadApi(const char *path) {
    (void)path;
#define TAKE_ADDRESS(result, name, parameters) api.name = name;
    HOST_FUNCTIONS(TAKE_ADDRESS)
#undef TAKE_ADDRESS
    return 1;
}
#endif

/* ---- what the callbacks saw ---- */

enum { MAX_ID = 64, MAX_STATS = 8192 };

/* The meeting point of the callbacks and the thread in run. The mutex guards the fields below it,
   and each change to a counter is followed by a broadcast on changed. Counters are not reset, not
   even over a restart of the engine, so a wait names the total it expects and an event that came
   before the wait still counts. */
typedef struct Seen {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    int engineStarted;
    int engineStopped;
    int groupsCreated;
    int groupCreateFailed;
    int groupsJoined;
    int groupJoinFailed;
    int groupsConnected;
    int bridgesCreated;
    int bridgeCreateFailed;
    int statsReports;
    char statsId[MAX_ID];
    char statsJson[MAX_STATS];
    int timerCalls;
    int timerOrderBroken;
    /* The code of the latest timer call; 3 stands for a finished tick, after which code 1 is due. */
    int32_t lastTimerCode;
} Seen;

/* The values go by position, so a field added to Seen needs its value at the same place here. The
   closing 3 is lastTimerCode, which makes code 1 the first one expected. */
static Seen seen = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "", "", 0,
                    0, 3};
static int verbose;

/* The counter has to be a field of seen, since the lock taken here is the one waitFor and
   readCount hold while they read it. The broadcast wakes every waiter, and each looks at its own
   counter again. */
static void count(int *counter) {
    pthread_mutex_lock(&seen.mutex);
    *counter += 1;
    pthread_cond_broadcast(&seen.changed);
    pthread_mutex_unlock(&seen.mutex);
}

static void onEngineStarted(const char *json) {
    (void)json;
    count(&seen.engineStarted);
}
static void onEngineStopped(const char *json) {
    (void)json;
    count(&seen.engineStopped);
}
static void onGroupCreated(const char *id, const char *extra) {
    (void)extra;
    printf("c-host: group %s created\n", id);
    count(&seen.groupsCreated);
}
static void onGroupCreateFailed(const char *id, const char *extra) {
    fprintf(stderr, "c-host: group %s not created: %s\n", id, extra);
    count(&seen.groupCreateFailed);
}
static void onGroupJoined(const char *id, const char *extra) {
    (void)extra;
    printf("c-host: group %s joined\n", id);
    count(&seen.groupsJoined);
}
static void onGroupJoinFailed(const char *id, const char *extra) {
    fprintf(stderr, "c-host: group %s not joined: %s\n", id, extra);
    count(&seen.groupJoinFailed);
}
static void onGroupConnected(const char *id, const char *extra) {
    (void)extra;
    printf("c-host: group %s connected\n", id);
    count(&seen.groupsConnected);
}
static void onBridgeCreated(const char *id, const char *extra) {
    (void)extra;
    printf("c-host: bridge %s created\n", id);
    count(&seen.bridgesCreated);
}
static void onBridgeCreateFailed(const char *id, const char *extra) {
    fprintf(stderr, "c-host: bridge %s not created: %s\n", id, extra);
    count(&seen.bridgeCreateFailed);
}
/* Copies id and report under the mutex, so run can read them after the callback has returned. Text
   that does not fit is cut, the report after 8191 characters, and a later report replaces the
   earlier one. */
static void onGroupStatsReport(const char *id, const char *json, const char *extra) {
    (void)extra;
    pthread_mutex_lock(&seen.mutex);
    snprintf(seen.statsId, sizeof seen.statsId, "%s", id);
    snprintf(seen.statsJson, sizeof seen.statsJson, "%s", json);
    seen.statsReports += 1;
    pthread_cond_broadcast(&seen.changed);
    pthread_mutex_unlock(&seen.mutex);
}

/* Runs on the engine's main thread, three calls per tick: (1,1) (2,0) (3,1). */
static void onTimer(int32_t code, uint64_t value) {
    pthread_mutex_lock(&seen.mutex);
    /* The code due follows from the last one: after 1 comes 1 % 3 + 1 = 2, after 2 comes 3, after
       3 comes 1 again. The value must be 0 with code 2 and 1 with the others. The flag stays set
       once raised, so one look at the end of the run covers all ticks. */
    if (code != seen.lastTimerCode % 3 + 1 || value != (code == 2 ? 0u : 1u)) seen.timerOrderBroken = 1;
    seen.lastTimerCode = code;
    seen.timerCalls += 1;
    pthread_cond_broadcast(&seen.changed);
    pthread_mutex_unlock(&seen.mutex);
}

static void onLogLine(int32_t level, const char *tag, const char *line) {
    (void)tag;
    /* Warnings and worse always; everything when asked. */
    if (verbose || level <= 2) fprintf(stderr, "%s\n", line);
}

/* Waits up to seconds for *counter to reach at least target. */
static int waitFor(const int *counter, int target, int seconds, const char *what) {
    struct timespec deadline;
    int reached;
    /* A condition variable with default attributes measures its deadline on CLOCK_REALTIME, so the
       time must come from that clock. As the deadline is a fixed point, wake-ups for other
       counters do not lengthen the wait. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    pthread_mutex_lock(&seen.mutex);
    /* All counters share one condition variable, so a wake-up only says that something changed. */
    while (*counter < target) {
        if (pthread_cond_timedwait(&seen.changed, &seen.mutex, &deadline) == ETIMEDOUT) break;
    }
    /* Compared once more under the lock: an event that arrives just as the time runs out still
       counts as reached. */
    reached = *counter >= target;
    pthread_mutex_unlock(&seen.mutex);
    if (!reached) fprintf(stderr, "c-host: FAILED: no %s within %d s\n", what, seconds);
    return reached;
}

/* Takes the lock because callbacks may change the counter at the same moment; the answer can be
   out of date as soon as it returns. */
static int readCount(const int *counter) {
    int value;
    pthread_mutex_lock(&seen.mutex);
    value = *counter;
    pthread_mutex_unlock(&seen.mutex);
    return value;
}

static int expectResult(const char *call, int32_t result, int32_t expected) {
    if (result == expected) return 1;
    fprintf(stderr, "c-host: FAILED: %s returned %d, expected %d\n", call, (int)result, (int)expected);
    return 0;
}

/* Leaves the enclosing function with 0, so it fits only functions that return 1 for success. Where
   such functions nest, each level prints its own line, which gives the way to the failed step. It
   must not stand where seen.mutex is held, as the return would leave it locked. The condition is
   evaluated once, so calls with effects may stand in it. */
#define CHECK(condition)                                                 \
    do {                                                                 \
        if (!(condition)) {                                              \
            fprintf(stderr, "c-host: FAILED at line %d\n", __LINE__);    \
            return 0;                                                    \
        }                                                                \
    } while (0)

/* ---- the tone: G.711 u-law RTP, 20 ms frames ---- */

enum { FRAME_SAMPLES = 160, FRAMES_SENT = 150, RTP_HEADER = 12 };

/* These addresses and ports must agree with the JSON further down: the talker sends to the "rx" of
   GROUP_A, and the listener takes the "tx" of GROUP_B. */
static const char *const GROUP_A_RX = "239.19.41.1";
static const uint16_t GROUP_A_RX_PORT = 22001;
static const char *const GROUP_B_TX = "239.19.42.2";
static const uint16_t GROUP_B_TX_PORT = 22004;
static const uint32_t TALKER_SSRC = 0x0C057001u;

/* Encodes one sample as a sign bit, a three-bit exponent and a four-bit mantissa, all inverted.
   Traced for 1000: with the bias it is 1132, whose highest bit 0x400 gives exponent 3; 1132 >> 6
   is 17, so the mantissa is 1, and the inverse of 0x31 is 0xCE. */
static uint8_t linearToUlaw(int16_t sample) {
    const int bias = 0x84;
    int magnitude = sample;
    int sign = 0;
    int exponent = 7;
    int mask;
    int mantissa;
    if (magnitude < 0) {
        magnitude = -magnitude;
        sign = 0x80;
    }
    /* 32635 plus the bias of 132 is 32767, so no bit above 0x4000, where the search starts, can be
       set. The bias also sets at least bit 0x80, the place that belongs to exponent 0. */
    if (magnitude > 32635) magnitude = 32635;
    magnitude += bias;
    for (mask = 0x4000; (magnitude & mask) == 0 && exponent > 0; mask >>= 1) exponent -= 1;
    mantissa = (magnitude >> (exponent + 3)) & 0x0F;
    return (uint8_t)~(sign | (exponent << 4) | mantissa);
}

/* Undoes linearToUlaw up to its rounding: 0xCE inverts to 0x31, (8 + 132) << 3 is 1120, and less
   the bias that leaves 988 for the 1000 that went in. The largest result is 32124, which fits the
   return type. */
static int16_t ulawToLinear(uint8_t code) {
    int value;
    code = (uint8_t)~code;
    value = (((code & 0x0F) << 3) + 0x84) << ((code & 0x70) >> 4);
    return (int16_t)((code & 0x80) != 0 ? 0x84 - value : value - 0x84);
}

/* The monotonic clock keeps the pace of the frames and the listening time free of changes to the
   system's date. */
static int64_t nowNs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

/* Sends through the loopback interface, and with a TTL of 1 no router would pass the frames on.
   The caller gets the destination filled in and owns the socket; on failure the socket is closed
   already and -1 returned. */
static int openTalker(struct sockaddr_in *destination) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct in_addr loopback;
    unsigned char ttl = 1;
    if (fd < 0) return -1;
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
        close(fd);
        return -1;
    }
    memset(destination, 0, sizeof *destination);
    destination->sin_family = AF_INET;
    destination->sin_port = htons(GROUP_A_RX_PORT);
    inet_pton(AF_INET, GROUP_A_RX, &destination->sin_addr);
    return fd;
}

static int openListener(void) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    struct sockaddr_in local;
    struct ip_mreq membership;
    if (fd < 0) return -1;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(GROUP_B_TX_PORT);
    inet_pton(AF_INET, GROUP_B_TX, &local.sin_addr);
    inet_pton(AF_INET, GROUP_B_TX, &membership.imr_multiaddr);
    membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    /* The order counts: SO_REUSEADDR acts on the bind that follows it, and lets the port be shared
       with another socket that sets it too. Binding to the group's address, not to any address,
       keeps out datagrams sent to other groups on the same port. The membership names loopback,
       where the engine's groups live. */
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, (struct sockaddr *)&local, sizeof local) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        fprintf(stderr, "c-host: listener: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

/* Running totals over the packets from group B. Level and frequency are worked out from them at
   the end, so no audio has to be stored. */
typedef struct Heard {
    int packets;
    int otherPayloadTypes;
    int ourSsrc;
    /* Decoded audio after the first ten packets (the talk spurt's start). */
    double sumOfSquares;
    long samples;
    long zeroCrossings;
    int16_t previous;
} Heard;

/* Takes one datagram apart and adds it to the totals. What is too short for an RTP header or not
   version 2 leaves no trace; another payload type is counted but not decoded, as its bytes would
   not be u-law. */
static void hear(Heard *heard, const uint8_t *packet, ssize_t size) {
    uint32_t ssrc;
    ssize_t offset;
    ssize_t i;
    if (size < RTP_HEADER || (packet[0] >> 6) != 2) return;
    ssrc = ((uint32_t)packet[8] << 24) | ((uint32_t)packet[9] << 16) | ((uint32_t)packet[10] << 8) | packet[11];
    heard->packets += 1;
    if (ssrc == TALKER_SSRC) heard->ourSsrc += 1;
    if ((packet[1] & 0x7F) != 0) {
        heard->otherPayloadTypes += 1;
        return;
    }
    /* The header grows by 4 bytes for each contributing source, and an extension adds 4 bytes plus
       the number of 32-bit words it states. With one source and an extension of two words the
       audio starts at 12 + 4 + 4 + 8 = 28. */
    offset = RTP_HEADER + 4 * (packet[0] & 0x0F);
    if ((packet[0] & 0x10) != 0 && size >= offset + 4) {
        offset += 4 + 4 * (((ssize_t)packet[offset + 2] << 8) | packet[offset + 3]);
    }
    /* The second test also catches an extension length that points past the end of the datagram. */
    if (heard->packets <= 10 || offset >= size) return;
    for (i = offset; i < size; ++i) {
        int16_t sample = ulawToLinear(packet[i]);
        heard->sumOfSquares += (double)sample * sample;
        /* Zero counts as positive here, so a sample of exactly 0 between the half waves does not
           add a crossing of its own. */
        if ((sample >= 0) != (heard->previous >= 0)) heard->zeroCrossings += 1;
        heard->previous = sample;
        heard->samples += 1;
    }
}

/* Talks 3 s of a 1000 Hz tone at -12 dBFS into group A and listens to group
 * B meanwhile and for up to 5 s after. */
static int talkAndListen(void) {
    struct sockaddr_in destination;
    int talker = openTalker(&destination);
    int listener = openListener();
    Heard heard;
    uint8_t frame[RTP_HEADER + FRAME_SAMPLES];
    uint8_t received[2048];
    int64_t next = nowNs();
    int64_t listenUntil;
    int sent = 0;
    double level;
    double frequency;
    memset(&heard, 0, sizeof heard);
    CHECK(talker >= 0 && listener >= 0);
    /* 150 frames of 20 ms and 5000 ms more make 8000 ms. In nanoseconds that is 8,000,000,000, too
       much for a 32-bit int, hence the cast before the multiplication. */
    listenUntil = next + (int64_t)(FRAMES_SENT * 20 + 5000) * 1000000;
    while (nowNs() < listenUntil) {
        struct pollfd wanted;
        int64_t waitNs;
        if (sent < FRAMES_SENT && nowNs() >= next) {
            int i;
            /* The level is meant as RMS against a full scale of 32767, and a sine's peak lies
               sqrt(2) above its RMS: 32767 * 0.2512 * 1.4142 is about 11640, well inside 16 bits. */
            const double amplitude = 32767.0 * pow(10.0, -12.0 / 20.0) * sqrt(2.0);
            frame[0] = 0x80;
            frame[1] = (uint8_t)(sent == 0 ? 0x80 : 0x00); /* marker on the first, payload type 0 */
            /* The sequence number goes up by one a frame, highest byte first. */
            frame[2] = (uint8_t)(sent >> 8);
            frame[3] = (uint8_t)sent;
            /* The timestamp counts samples, not time: frame 2 carries 2 * 160 = 320, which is 00
               00 01 40 in these four bytes. */
            frame[4] = (uint8_t)((sent * FRAME_SAMPLES) >> 24);
            frame[5] = (uint8_t)((sent * FRAME_SAMPLES) >> 16);
            frame[6] = (uint8_t)((sent * FRAME_SAMPLES) >> 8);
            frame[7] = (uint8_t)(sent * FRAME_SAMPLES);
            frame[8] = (uint8_t)(TALKER_SSRC >> 24);
            frame[9] = (uint8_t)(TALKER_SSRC >> 16);
            frame[10] = (uint8_t)(TALKER_SSRC >> 8);
            frame[11] = (uint8_t)TALKER_SSRC;
            for (i = 0; i < FRAME_SAMPLES; ++i) {
                /* The sample number runs on from frame to frame, so the sine has no jump at the
                   frame borders that would add false crossings. */
                const double t = (double)(sent * FRAME_SAMPLES + i) / 8000.0;
                frame[RTP_HEADER + i] = linearToUlaw((int16_t)(amplitude * sin(2.0 * M_PI * 1000.0 * t)));
            }
            if (sendto(talker, frame, sizeof frame, 0, (struct sockaddr *)&destination, sizeof destination) !=
                (ssize_t)sizeof frame) {
                fprintf(stderr, "c-host: sendto: %s\n", strerror(errno));
            }
            /* A frame that could not be sent counts as well; otherwise the loop would try the same
               one again without keeping its pace. */
            sent += 1;
            /* Steps from the planned time, not from now, so a late frame does not delay those
               after it: the loop catches up and the average stays at 50 frames a second. */
            next += 20 * 1000000;
        }
        /* Two seconds of decoded audio, 16000 samples, are enough to end early, but not before the
           last frame is out. With less the loop goes on to listenUntil, and the checks below judge
           what has come in. */
        if (sent >= FRAMES_SENT && heard.samples >= 8000L * 2) break;
        /* While frames remain, the wait ends when the next one is due; afterwards 50 ms a round
           are enough to notice the end of the listening time. */
        waitNs = sent < FRAMES_SENT ? next - nowNs() : 50 * 1000000;
        wanted.fd = listener;
        wanted.events = POLLIN;
        wanted.revents = 0;
        /* poll counts in milliseconds and would wait without end on a negative time, so a frame
           already due makes it 0. Rounding down means the last part of a millisecond is spent in
           short rounds, not in sending late. */
        if (poll(&wanted, 1, waitNs > 0 ? (int)(waitNs / 1000000) : 0) > 0) {
            ssize_t size = recv(listener, received, sizeof received, 0);
            if (size > 0) hear(&heard, received, size);
        }
    }
    /* Closed ahead of the checks on what was heard, since each of those may return. */
    close(talker);
    close(listener);
    printf("c-host: sent %d frames into group A, heard %d packets from group B\n", sent, heard.packets);
    CHECK(heard.packets > 0);
    /* The bridge talks under its own SSRC, in group B's encoding. */
    CHECK(heard.ourSsrc == 0);
    CHECK(heard.otherPayloadTypes == 0);
    CHECK(heard.samples >= 8000);
    /* The mean square against full scale squared is a ratio of powers, hence 10 and not 20 before
       the logarithm. That puts the result on the same scale as the -12 dBFS sent. */
    level = 10.0 * log10(heard.sumOfSquares / (double)heard.samples / (32767.0 * 32767.0));
    /* A sine crosses zero twice a cycle: 2000 crossings in 8000 samples, one second, make 1000 Hz. */
    frequency = (double)heard.zeroCrossings / 2.0 / ((double)heard.samples / 8000.0);
    printf("c-host: heard %.1f s of audio, %.0f Hz at %.1f dBFS\n", (double)heard.samples / 8000.0, frequency, level);
    CHECK(frequency > 950.0 && frequency < 1050.0);
    /* Leaves 8 dB below and 6 dB above the level sent, so the check finds silence or strong
       distortion, not small differences in gain. */
    CHECK(level > -20.0 && level < -6.0);
    return 1;
}

/* ---- the host's run ---- */

static int unsafeForJson(const char *text) { return strpbrk(text, "\"\\") != NULL; }

/* The groups only bridge: no microphone ("inputId" -1), and they play into
 * the engine's built-in null speaker, an output whose name and hardware id
 * are NULL_SPEAKER, as tavrixGetAudioDevices lists it. With the policy's
 * "hardwareEnabled" false the engine touches no sound card, so the host runs
 * the same on a machine without one. No timeline: the engine keeps none here. */
#define NULL_SPEAKER "76964560-4910-4523-9F06-0CA9ADCB7490"
#define GROUP_AUDIO "\"audio\":{\"inputId\":-1,\"outputHardwareId\":\"" NULL_SPEAKER "\"}"
static const char *const GROUP_A =
    "{\"id\":\"c-host-a\",\"name\":\"C host A\",\"type\":1,\"interfaceName\":\"lo\","
    "\"rx\":{\"address\":\"239.19.41.1\",\"port\":22001},\"tx\":{\"address\":\"239.19.41.2\",\"port\":22002},"
    "\"txAudio\":{\"encoder\":1,\"framingMs\":20},\"bridgeTargetOutputDetail\":{\"mode\":1},"
    GROUP_AUDIO ",\"timeline\":{\"enabled\":false}}";
static const char *const GROUP_B =
    "{\"id\":\"c-host-b\",\"name\":\"C host B\",\"type\":1,\"interfaceName\":\"lo\","
    "\"rx\":{\"address\":\"239.19.42.1\",\"port\":22003},\"tx\":{\"address\":\"239.19.42.2\",\"port\":22004},"
    "\"txAudio\":{\"encoder\":1,\"framingMs\":20},\"bridgeTargetOutputDetail\":{\"mode\":1},"
    GROUP_AUDIO ",\"timeline\":{\"enabled\":false}}";
/* Names its groups by the "id" of GROUP_A and GROUP_B; the calls that join them and ask for
   statistics use the same ids. */
static const char *const BRIDGE =
    "{\"id\":\"c-host-ab\",\"name\":\"C host A-B\",\"groups\":[\"c-host-a\",\"c-host-b\"]}";
static const char *const IDENTITY =
    "{\"nodeId\":\"{6c0a7c63-3a0b-4c43-9c55-0c0570000001}\",\"userId\":\"c-host\",\"displayName\":\"C host\"}";

/* A tick cut short by a stop or an unregistration starts the order anew. */
static void expectNewTick(void) {
    pthread_mutex_lock(&seen.mutex);
    seen.lastTimerCode = 3;
    pthread_mutex_unlock(&seen.mutex);
}

/* Takes the number of starts already seen, because the counter runs on: the second start passes 1
   and waits for a total of 2. Returning only after the callback lets the next step rely on a
   running engine. */
static int startEngine(int startsSoFar) {
    CHECK(expectResult("tavrixStart", api.tavrixStart(), TAVRIX_RESULT_OK));
    CHECK(waitFor(&seen.engineStarted, startsSoFar + 1, 10, "onEngineStarted"));
    return 1;
}

/* Counts like startEngine. The wait for the callback matters before a restart, so that the next
   start does not meet an engine still stopping. */
static int stopEngine(int stopsSoFar) {
    CHECK(expectResult("tavrixStop", api.tavrixStop(), TAVRIX_RESULT_OK));
    CHECK(waitFor(&seen.engineStopped, stopsSoFar + 1, 20, "onEngineStopped"));
    return 1;
}

/* Takes the engine through its whole life in a fixed order and returns 0 at the first step that
   fails, leaving the engine in whatever state it has reached; main does the shutdown then. The
   callbacks are registered before anything is initialised, so no early event is missed. */
static int run(const char *folder) {
    TavrixEventCallbacks callbacks;
    char policy[4096];
    int statsOk;
    int written;

    /* Callbacks this host does not set stay null. */
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.onEngineStarted = onEngineStarted;
    callbacks.onEngineStopped = onEngineStopped;
    callbacks.onGroupCreated = onGroupCreated;
    callbacks.onGroupCreateFailed = onGroupCreateFailed;
    callbacks.onGroupJoined = onGroupJoined;
    callbacks.onGroupJoinFailed = onGroupJoinFailed;
    callbacks.onGroupConnected = onGroupConnected;
    callbacks.onBridgeCreated = onBridgeCreated;
    callbacks.onBridgeCreateFailed = onBridgeCreateFailed;
    callbacks.onGroupStatsReport = onGroupStatsReport;

    /* The folder goes into the policy as it is, without escaping, so a quote or a backslash in it
       would change the JSON. */
    CHECK(!unsafeForJson(folder));
    written = snprintf(policy, sizeof policy,
                       "{\"dataDirectory\":\"%s/data\",\"networking\":{\"defaultNic\":\"lo\"},"
                       "\"audio\":{\"hardwareEnabled\":false},"
                       "\"timelines\":{\"enabled\":false},"
                       "\"security\":{\"certificate\":{\"certificate\":\"@%s/identity-cert.pem\","
                       "\"key\":\"@%s/identity-key.pem\"}}}",
                       folder, folder, folder);
    /* snprintf returns the length the whole text needs, so 4096 or more means the policy was cut. */
    CHECK(written > 0 && (size_t)written < sizeof policy);

    printf("c-host: engine library version %s\n", api.tavrixGetVersion());
    CHECK(expectResult("tavrixSetLogLevel", api.tavrixSetLogLevel(verbose ? 4 : 2), TAVRIX_RESULT_OK));
    CHECK(expectResult("tavrixSetLoggingOutputOverride", api.tavrixSetLoggingOutputOverride(onLogLine),
                       TAVRIX_RESULT_OK));
    CHECK(expectResult("tavrixRegisterEventCallbacks", api.tavrixRegisterEventCallbacks(&callbacks),
                       TAVRIX_RESULT_OK));
    fprintf(stderr, "c-host: two calls come too early on purpose; the library warns about each\n");
    CHECK(expectResult("tavrixCreateGroup before tavrixInitialize", api.tavrixCreateGroup(GROUP_A),
                       TAVRIX_RESULT_NOT_INITIALIZED));
    CHECK(expectResult("tavrixInitialize", api.tavrixInitialize(policy, IDENTITY, NULL), TAVRIX_RESULT_OK));
    CHECK(expectResult("tavrixCreateGroup before tavrixStart", api.tavrixCreateGroup(GROUP_A),
                       TAVRIX_RESULT_NOT_STARTED));
    CHECK(startEngine(0));

    CHECK(expectResult("tavrixCreateGroup(A)", api.tavrixCreateGroup(GROUP_A), TAVRIX_RESULT_OK));
    CHECK(expectResult("tavrixCreateGroup(B)", api.tavrixCreateGroup(GROUP_B), TAVRIX_RESULT_OK));
    /* The bridge refers to both groups, so both must be reported as created before it is. */
    CHECK(waitFor(&seen.groupsCreated, 2, 10, "onGroupCreated for both groups"));
    CHECK(readCount(&seen.groupCreateFailed) == 0);
    CHECK(expectResult("tavrixCreateBridge", api.tavrixCreateBridge(BRIDGE), TAVRIX_RESULT_OK));
    CHECK(waitFor(&seen.bridgesCreated, 1, 10, "onBridgeCreated"));
    CHECK(expectResult("tavrixJoinGroup(A)", api.tavrixJoinGroup("c-host-a"), TAVRIX_RESULT_OK));
    CHECK(expectResult("tavrixJoinGroup(B)", api.tavrixJoinGroup("c-host-b"), TAVRIX_RESULT_OK));
    CHECK(waitFor(&seen.groupsJoined, 2, 10, "onGroupJoined for both groups"));
    /* The tone starts only once both ends are connected; frames sent earlier could be lost and
       make the packet counts below fall short. */
    CHECK(waitFor(&seen.groupsConnected, 2, 10, "onGroupConnected for both groups"));
    CHECK(readCount(&seen.groupJoinFailed) == 0);

    CHECK(talkAndListen());

    CHECK(expectResult("tavrixQueryGroupStats", api.tavrixQueryGroupStats("c-host-a"), TAVRIX_RESULT_OK));
    CHECK(waitFor(&seen.statsReports, 1, 10, "onGroupStatsReport"));
    /* The report is read in place, so the lock is held throughout. The verdict leaves the block in
       statsOk because a CHECK inside would return with the mutex locked. */
    pthread_mutex_lock(&seen.mutex);
    {
        /* Group A received the talker: its "rxTraffic" counts packets. */
        const char *rx = strstr(seen.statsJson, "\"rxTraffic\"");
        const char *packets = rx != NULL ? strstr(rx, "\"packets\":") : NULL;
        /* The 10 skips the length of "packets": with its quotes and colon. A missing key gives 0
           and fails the test, which asks for at least half of the 150 frames, that is 75. */
        const unsigned long long count = packets != NULL ? strtoull(packets + 10, NULL, 10) : 0;
        printf("c-host: stats of %s: %llu packets received\n", seen.statsId, count);
        statsOk = strcmp(seen.statsId, "c-host-a") == 0 && count >= FRAMES_SENT / 2;
    }
    pthread_mutex_unlock(&seen.mutex);
    CHECK(statsOk);

    /* A registration ends with the engine's stop; the host registers again
     * after the next start. */
    expectNewTick();
    CHECK(expectResult("tavrixRegisterForHighResolutionTimerNative",
                       api.tavrixRegisterForHighResolutionTimerNative(20, onTimer), TAVRIX_RESULT_OK));
    /* Six calls are two full ticks, so the step from code 3 back to code 1 is seen as well. */
    CHECK(waitFor(&seen.timerCalls, 6, 10, "application timer calls"));
    CHECK(stopEngine(0));
    CHECK(startEngine(1));
    {
        /* timerCalls still holds the calls from before the restart; waiting for a plain 6 would
           succeed at once without a single new call. */
        const int before = readCount(&seen.timerCalls);
        expectNewTick();
        CHECK(expectResult("tavrixRegisterForHighResolutionTimerNative after a restart",
                           api.tavrixRegisterForHighResolutionTimerNative(20, onTimer), TAVRIX_RESULT_OK));
        CHECK(waitFor(&seen.timerCalls, before + 6, 10, "application timer calls after a restart"));
    }
    CHECK(expectResult("tavrixUnregisterFromHighResolutionTimerNative",
                       api.tavrixUnregisterFromHighResolutionTimerNative(), TAVRIX_RESULT_OK));
    /* Covers both registrations, as nothing clears the flag between them. */
    CHECK(readCount(&seen.timerOrderBroken) == 0);

    CHECK(stopEngine(1));
    CHECK(expectResult("tavrixShutdown", api.tavrixShutdown(), TAVRIX_RESULT_OK));
    /* A shutdown has to take the engine back to the state before tavrixInitialize, not just to a
       stopped one. */
    CHECK(expectResult("tavrixStart after tavrixShutdown", api.tavrixStart(), TAVRIX_RESULT_NOT_INITIALIZED));
    return 1;
}

/* Ends with 0 when all steps passed, 1 when loading or a step failed and 2 when an argument is
   missing. */
int main(int argc, char **argv) {
    const char *folder = argc > 1 ? argv[1] : NULL;
    const char *libraryPath = argc > 2 ? argv[2] : NULL;
    const char *verboseSetting = getenv("C_HOST_VERBOSE");
    int passed;
    verbose = verboseSetting != NULL && verboseSetting[0] == '1';
    /* Line buffering keeps the progress lines in step with stderr even when the output goes to a
       file or a pipe. */
    setvbuf(stdout, NULL, _IOLBF, 0);
#ifdef C_HOST_DLOPEN
    if (folder == NULL || libraryPath == NULL) {
        fprintf(stderr, "usage: %s <work folder> <path of libtavrix.so>\n", argv[0]);
        return 2;
    }
#else
    if (folder == NULL) {
        fprintf(stderr, "usage: %s <work folder>\n", argv[0]);
        return 2;
    }
#endif
    if (!loadApi(libraryPath)) return 1;
    passed = run(folder);
    /* A run that passed has shut the engine down itself. After a failure the engine may still be
       running, and unloading the library below would take the code away from under its threads. */
    if (!passed) api.tavrixShutdown();
#ifdef C_HOST_DLOPEN
    if (dlclose(library) != 0) {
        fprintf(stderr, "c-host: dlclose: %s\n", dlerror());
        passed = 0;
    }
#endif
    printf("c-host: %s\n", passed ? "all steps passed" : "FAILED");
    return passed ? 0 : 1;
}
