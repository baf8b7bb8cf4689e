/* The engine library's C interface. Plain C: every export takes and returns
 * C types; texts are NUL-terminated UTF-8. Results: 0 success (for requests:
 * queued), negative values are the TAVRIX_RESULT_ codes below. A text that an
 * export returns belongs to the library and stays valid until the same thread
 * calls another text-returning export. */
#ifndef TAVRIX_H
#define TAVRIX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TAVRIX_API __attribute__((visibility("default")))
#else
#define TAVRIX_API
#endif

#define TAVRIX_RESULT_OK 0
#define TAVRIX_RESULT_GENERAL_FAILURE (-1)
#define TAVRIX_RESULT_NOT_INITIALIZED (-2)
#define TAVRIX_RESULT_ALREADY_INITIALIZED (-3)
#define TAVRIX_RESULT_NOT_ACCEPTED (-4)
#define TAVRIX_RESULT_NOT_STARTED (-5)
#define TAVRIX_RESULT_ALREADY_STARTED (-6)
#define TAVRIX_RESULT_CRYPTO_MODULE_INITIALIZATION_FAILED (-8)
#define TAVRIX_RESULT_HIGH_RES_TIMER_ALREADY_REGISTERED (-9)

/* Host callback shapes. Every pointer handed to a callback is valid only
 * during the call; no text is ever null (a missing one is ""). */
typedef void (*TavrixJsonCallback)(const char *json);
typedef void (*TavrixIdExtraCallback)(const char *id, const char *extra);
typedef void (*TavrixIdJsonExtraCallback)(const char *id, const char *json, const char *extra);
typedef void (*TavrixIdCountExtraCallback)(const char *id, uint64_t count, const char *extra);
typedef void (*TavrixRoundtripCallback)(const char *id, int32_t rtMs, int32_t rating, const char *extra);
typedef void (*TavrixVolumeCallback)(const char *id, uint16_t leftLevel, uint16_t rightLevel, const char *extra);
typedef void (*TavrixIdJsonBytesExtraCallback)(const char *id, const char *json, const uint8_t *bytes,
                                               uint64_t size, const char *extra);
typedef void (*TavrixIdBytesExtraCallback)(const char *id, const uint8_t *bytes, uint64_t size,
                                           const char *extra);
typedef void (*TavrixReservedCallback)(void);

/* The host's event functions, registered whole with
 * tavrixRegisterEventCallbacks. A null member means the host does not want
 * that event. Every member is called on the library's notification thread,
 * one at a time, in the order the events happened. The position of each
 * member is fixed. */
typedef struct TavrixEventCallbacks {
    TavrixJsonCallback onEngineStarted;                         /* 0 */
    TavrixJsonCallback onEngineStopped;                         /* 1 */
    TavrixIdExtraCallback onZpLeafPausingConnectionAttempt;     /* 2 */
    TavrixIdExtraCallback onZpLeafConnecting;                   /* 3 */
    TavrixIdExtraCallback onZpLeafConnected;                    /* 4 */
    TavrixIdExtraCallback onZpLeafDisconnected;                 /* 5 */
    TavrixRoundtripCallback onZpLeafRoundtripReport;            /* 6 */
    TavrixIdExtraCallback onGroupCreated;                       /* 7 */
    TavrixIdExtraCallback onGroupCreateFailed;                  /* 8 */
    TavrixIdExtraCallback onGroupDeleted;                       /* 9 */
    TavrixIdExtraCallback onGroupConnected;                     /* 10 */
    TavrixIdExtraCallback onGroupConnectFailed;                 /* 11 */
    TavrixIdExtraCallback onGroupDisconnected;                  /* 12 */
    TavrixIdExtraCallback onGroupJoined;                        /* 13 */
    TavrixIdExtraCallback onGroupJoinFailed;                    /* 14 */
    TavrixIdExtraCallback onGroupLeft;                          /* 15 */
    TavrixIdCountExtraCallback onGroupMembershipCountChanged;   /* 16 */
    TavrixIdJsonExtraCallback onGroupNodeDiscovered;            /* 17 */
    TavrixIdJsonExtraCallback onGroupNodeRediscovered;          /* 18 */
    TavrixIdJsonExtraCallback onGroupNodeUndiscovered;          /* 19 */
    TavrixIdExtraCallback onGroupRxStarted;                     /* 20 */
    TavrixIdExtraCallback onGroupRxEnded;                       /* 21 */
    TavrixIdJsonExtraCallback onGroupRxSpeakersChanged;         /* 22 */
    TavrixIdExtraCallback onGroupRxMuted;                       /* 23 */
    TavrixIdExtraCallback onGroupRxUnmuted;                     /* 24 */
    TavrixIdExtraCallback onGroupTxStarted;                     /* 25 */
    TavrixIdExtraCallback onGroupTxEnded;                       /* 26 */
    TavrixIdExtraCallback onGroupTxFailed;                      /* 27 */
    TavrixIdExtraCallback onGroupTxUsurpedByPriority;           /* 28 */
    TavrixIdExtraCallback onGroupMaxTxTimeExceeded;             /* 29 */
    TavrixIdExtraCallback onGroupTxMuted;                       /* 30 */
    TavrixIdExtraCallback onGroupTxUnmuted;                     /* 31 */
    TavrixIdJsonExtraCallback onGroupAssetDiscovered;           /* 32 */
    TavrixIdJsonExtraCallback onGroupAssetRediscovered;         /* 33 */
    TavrixIdJsonExtraCallback onGroupAssetUndiscovered;         /* 34 */
    TavrixReservedCallback reserved35;                          /* 35, never called */
    TavrixReservedCallback reserved36;                          /* 36, never called */
    TavrixReservedCallback reserved37;                          /* 37, never called */
    TavrixIdExtraCallback onGroupBlobSent;                      /* 38 */
    TavrixIdExtraCallback onGroupBlobSendFailed;                /* 39 */
    TavrixIdJsonBytesExtraCallback onGroupBlobReceived;         /* 40 */
    TavrixIdExtraCallback onGroupRtpSent;                       /* 41 */
    TavrixIdExtraCallback onGroupRtpSendFailed;                 /* 42 */
    TavrixIdJsonBytesExtraCallback onGroupRtpReceived;          /* 43 */
    TavrixIdExtraCallback onGroupRawSent;                       /* 44 */
    TavrixIdExtraCallback onGroupRawSendFailed;                 /* 45 */
    TavrixIdBytesExtraCallback onGroupRawReceived;              /* 46 */
    TavrixIdJsonExtraCallback onGroupTimelineEventStarted;      /* 47 */
    TavrixIdJsonExtraCallback onGroupTimelineEventUpdated;      /* 48 */
    TavrixIdJsonExtraCallback onGroupTimelineEventEnded;        /* 49 */
    /* onGroupTimelineReport answers from the timeline's own query queue,
     * not the group's: a query asked before tavrixDeleteGroup may be
     * answered after onGroupDeleted. Grooming runs on the slow I/O queue,
     * and onGroupTimelineGroomed may name a group deleted meanwhile. */
    TavrixIdJsonExtraCallback onGroupTimelineReport;            /* 50 */
    TavrixIdExtraCallback onGroupTimelineReportFailed;          /* 51 */
    TavrixIdJsonExtraCallback onGroupTimelineGroomed;           /* 52 */
    TavrixIdJsonExtraCallback onGroupHealthReport;              /* 53 */
    TavrixIdExtraCallback onGroupHealthReportFailed;            /* 54 */
    TavrixIdExtraCallback onBridgeCreated;                      /* 55 */
    TavrixIdExtraCallback onBridgeCreateFailed;                 /* 56 */
    TavrixIdExtraCallback onBridgeDeleted;                      /* 57 */
    TavrixIdJsonExtraCallback onGroupStatsReport;               /* 58 */
    TavrixIdExtraCallback onGroupStatsReportFailed;             /* 59 */
    TavrixVolumeCallback onGroupRxVolumeChanged;                /* 60 */
    TavrixIdJsonExtraCallback onGroupRxDtmf;                    /* 61 */
    TavrixJsonCallback onEngineAudioDevicesRefreshed;           /* 62 */
    TavrixIdExtraCallback onGroupReconfigured;                  /* 63 */
    TavrixIdExtraCallback onGroupReconfigurationFailed;         /* 64 */
    TavrixReservedCallback reserved65;                          /* 65, never called */
    TavrixReservedCallback reserved66;                          /* 66, never called */
    TavrixReservedCallback reserved67;                          /* 67, never called */
    TavrixJsonCallback onEngineGroupByGroupPcmPowerLevels;      /* 68 */
    TavrixJsonCallback onEngineAudioDeviceEvent;                /* 69 */
} TavrixEventCallbacks;

/* Receives every library log line (level 0 fatal .. 4 debug, tag, the whole
 * line) on the notification thread once an override is set. */
typedef void (*TavrixLogOutputFunction)(int32_t level, const char *tag, const char *line);

/* Library frame. The library sets itself up on the first call that needs it;
 * a host need not call tavrixWin32LibraryInit. Both entries may be called in
 * any order and any number of times. */
TAVRIX_API int32_t tavrixWin32LibraryInit(void);
TAVRIX_API int32_t tavrixWin32LibraryDeinit(void);
TAVRIX_API int32_t tavrixEnableNotifications(int32_t enable);
TAVRIX_API int32_t tavrixEnableSyslog(int32_t enable);
TAVRIX_API int32_t tavrixEnableWatchdog(int32_t enable);
/* The library's logger as an opaque pointer (a C++ ILogger); null before set-up. */
TAVRIX_API void *tavrixGetLoggerNative(void);
TAVRIX_API const char *tavrixGetVersion(void);
TAVRIX_API int32_t tavrixLogMsg(int32_t level, const char *tag, const char *message);
TAVRIX_API int32_t tavrixSetLogLevel(int32_t level);
TAVRIX_API int32_t tavrixSetLogTagExtension(const char *extension);
TAVRIX_API int32_t tavrixSetLoggingOutputOverride(TavrixLogOutputFunction fn);
/* Never 0: -4 for a non-empty text with a non-zero second argument, else -1. */
TAVRIX_API int32_t tavrixValidateConfiguration(const char *configuration, intptr_t reserved);

/* Event callbacks. A null record counts as a record of nulls. */
TAVRIX_API int32_t tavrixRegisterEventCallbacks(const TavrixEventCallbacks *callbacks);

/* Lifecycle. tavrixInitialize, tavrixStart and tavrixShutdown block until
 * their work has run; tavrixStop returns at once and onEngineStopped follows.
 * tavrixStart answers -1, the engine left stopped, when the engine's threads
 * cannot be had. Never call tavrixShutdown from a callback. */
TAVRIX_API int32_t tavrixInitialize(const char *enginePolicyJson, const char *userIdentityJson,
                                    const char *initializationText);
TAVRIX_API int32_t tavrixStart(void);
TAVRIX_API int32_t tavrixStop(void);
TAVRIX_API int32_t tavrixShutdown(void);

/* Groups and bridges. Each request is queued and returns at once; its outcome
 * comes back as events (onGroupCreated, onGroupJoined, onBridgeCreated ...).
 * 0: queued; -2 not initialized; -5 not started; -4 refused by the topology
 * lane of the call pacer (create, join, leave, create bridge, and while that
 * lane is paced also the two deletions, so that no deletion overtakes the
 * creation before it). A null text counts as the empty text. */
TAVRIX_API int32_t tavrixCreateGroup(const char *groupConfigurationJson);
TAVRIX_API int32_t tavrixDeleteGroup(const char *groupId);
TAVRIX_API int32_t tavrixJoinGroup(const char *groupId);
TAVRIX_API int32_t tavrixLeaveGroup(const char *groupId);
TAVRIX_API int32_t tavrixCreateBridge(const char *bridgeConfigurationJson);
TAVRIX_API int32_t tavrixDeleteBridge(const char *bridgeId);

/* Transmission, reception, data and reports on an existing group. Each
 * request is queued and returns at once; its outcome comes back as events
 * (onGroupTxStarted, onGroupTxFailed, onGroupRxMuted, onGroupBlobSent,
 * onGroupStatsReport ...). A request naming an unknown group raises the
 * failure event where the host waits for an outcome (transmit starts,
 * reconfiguration, reports) and otherwise only logs. A transmit start is
 * answered by onGroupTxStarted, which exactly one onGroupTxEnded follows
 * later, or by onGroupTxFailed, which no end follows; a start made while the
 * group transmits already gets no second onGroupTxStarted (the running
 * transmission's one end still comes).
 * 0: queued; -1 bad argument (blob, raw and RTP sizes 0 or above 65535 bytes;
 * a null byte pointer with a size above 0; any internal failure); -2 not
 * initialized; -4 tavrixBeginGroupTxAdvanced parameters that cannot be read;
 * -5 not started, or a stop that another thread began while the request was
 * made (a request that returns 0 is queued before the stop's own work, so its
 * outcome arrives, before onEngineStopped). Null texts count as the empty
 * text. Byte arguments are copied before the call returns. Tags and payload
 * ids keep their low 16 bits. */
TAVRIX_API int32_t tavrixBeginGroupTx(const char *groupId, int32_t priority, uint32_t flags);
TAVRIX_API int32_t tavrixBeginGroupTxAdvanced(const char *groupId, const char *advancedTxParamsJson);
TAVRIX_API int32_t tavrixEndGroupTx(const char *groupId);
TAVRIX_API int32_t tavrixMuteGroupRx(const char *groupId);
TAVRIX_API int32_t tavrixUnmuteGroupRx(const char *groupId);
TAVRIX_API int32_t tavrixMuteGroupTx(const char *groupId);
TAVRIX_API int32_t tavrixUnmuteGroupTx(const char *groupId);
TAVRIX_API int32_t tavrixSetGroupRxTag(const char *groupId, uint32_t tag);
TAVRIX_API int32_t tavrixSetGroupRxVolume(const char *groupId, int32_t left, int32_t right);
TAVRIX_API int32_t tavrixSetGroupRules(const char *groupId, const char *rulesJson);
TAVRIX_API int32_t tavrixReconfigureGroup(const char *groupId, const char *groupConfigurationJson);
TAVRIX_API int32_t tavrixBeginGroupPcmPowerTracking(const char *groupId);
TAVRIX_API int32_t tavrixEndGroupPcmPowerTracking(const char *groupId);
TAVRIX_API int32_t tavrixQueryGroupStats(const char *groupId);
TAVRIX_API int32_t tavrixQueryGroupHealth(const char *groupId);
TAVRIX_API int32_t tavrixQueryGroupTimeline(const char *groupId, const char *timelineQueryJson);

/* One group's traffic counters, as tavrixReadGroupTraffic fills them: the
 * caller sets groupId (compared exactly); the call sets found (1 when the
 * group exists, else 0) and the counters (0 for a group not found).
 * handle: 0, or what an earlier call set for the same groupId; the call sets
 * the group's handle (0 when not found). A caller that reads the same groups
 * again and again passes each its handle back, so that the group is found
 * without looking its id up; a handle whose group has gone, or that belongs
 * to another id, is ignored and the id is looked up. */
typedef struct TavrixGroupTraffic {
    const char *groupId;
    int32_t found;
    uint64_t rxPackets;
    uint64_t rxBytes;
    uint64_t rxErrors;
    uint64_t txPackets;
    uint64_t txBytes;
    uint64_t txErrors;
    uint64_t handle;
} TavrixGroupTraffic;
/* Reads the traffic counters of the named groups as they stand, all in one
 * task on the engine's queue, and returns once they are filled: the same
 * figures tavrixQueryGroupStats reports, without an event per group.
 * Results: 0 filled; -1 bad argument (null entries with a count above 0), a
 * call from a library callback or task, or an engine that did not run the
 * read; -2 not initialised; -5 not started. */
TAVRIX_API int32_t tavrixReadGroupTraffic(TavrixGroupTraffic *entries, uint32_t count);
TAVRIX_API int32_t tavrixSendGroupBlob(const char *groupId, const uint8_t *bytes, uint64_t size,
                                       const char *blobInfoJson);
TAVRIX_API int32_t tavrixSendGroupRaw(const char *groupId, const uint8_t *bytes, uint64_t size,
                                      const char *rawInfoJson);
TAVRIX_API int32_t tavrixSendGroupRtp(const char *groupId, const uint8_t *bytes, uint64_t size,
                                      const char *rtpHeaderJson);
TAVRIX_API int32_t tavrixRegisterGroupRtpHandler(const char *groupId, uint32_t payloadId);
TAVRIX_API int32_t tavrixUnregisterGroupRtpHandler(const char *groupId, uint32_t payloadId);
/* bytes may be null (with size 0): the event then carries no audio. -4: the
 * event JSON escapes one half of a surrogate pair without the other, or holds
 * bytes that are not UTF-8 (the event could not keep it); nothing is queued
 * and an error line says why. */
TAVRIX_API int32_t tavrixAddGroupTimelineEvent(const char *groupId, const char *timelineEventJson,
                                               const uint8_t *bytes, uint64_t size);
TAVRIX_API int32_t tavrixUpdateGroupTimelineEvent(const char *groupId, const char *timelineEventJson,
                                                  const uint8_t *bytes, uint64_t size);
TAVRIX_API int32_t tavrixDeleteGroupTimelineEvent(const char *groupId, const char *eventId);

/* Application high-resolution timer. The function is called on the engine's
 * main thread, three times per tick of its period, with the code and value
 * (1, 1), (2, 0) and (3, 1). It must return quickly: the engine waits for it. */
typedef void (*TavrixHighResTimerFunction)(int32_t code, uint64_t value);
/* One application timer at a time, at a period in milliseconds: 0; -2 not
 * initialised; -5 not started, or a stop that another thread began while the
 * call was made (a registration that returns 0 is queued before the stop's
 * own work, and ends with the stop); -9 one is registered already. An
 * interval of 0 or a null function unregisters instead. A registration
 * whose timer cannot get a thread is taken back, with an error line, and
 * never called: the next call registers again. */
TAVRIX_API int32_t tavrixRegisterForHighResolutionTimerNative(uint32_t intervalMs, TavrixHighResTimerFunction fn);
/* 0 also when none is registered; -2; -5 not started, or a stop began while
 * the call was made. Once it has returned, with 0 or with -5 for a stop under
 * way, the function is neither running nor called again (unless called from
 * inside it, when the call under way is the last). */
TAVRIX_API int32_t tavrixUnregisterFromHighResolutionTimerNative(void);

/* Security. None of these needs tavrixInitialize; each runs on the calling
 * thread and answers directly. Store passwords are hexadecimal texts (a null
 * password counts as ""). Results: 0 success, -4 refused. */

/* The library's certificate store. */
TAVRIX_API int32_t tavrixOpenCertStore(const char *fileName, const char *passwordHex);
TAVRIX_API int32_t tavrixCreateCertStore(const char *fileName, const char *passwordHex);
/* A whole store file image held in memory. */
TAVRIX_API int32_t tavrixSetCertStore(const uint8_t *image, uint64_t size, const char *passwordHex);
TAVRIX_API int32_t tavrixCloseCertStore(void);
/* Adds or replaces an element and saves the store. */
TAVRIX_API int32_t tavrixSetCertStoreCertificatePem(const char *id, const char *certificatePem,
                                                    const char *privateKeyPem, const char *tags);
TAVRIX_API int32_t tavrixSetCertStoreCertificateP12(const char *id, const uint8_t *pkcs12, uint64_t size,
                                                    const char *pkcs12Password, const char *tags);
TAVRIX_API int32_t tavrixSetCertStoreCertificateTags(const char *id, const char *tags);
TAVRIX_API int32_t tavrixDeleteCertStoreCertificate(const char *id);
/* The element's certificate PEM, or "" when there is none. */
TAVRIX_API const char *tavrixGetCertStoreCertificatePem(const char *id);
/* The open store's descriptor JSON (certificate PEMs included); without an
 * open store the JSON of an empty descriptor. */
TAVRIX_API const char *tavrixGetCertStoreDescriptor(void);
/* The descriptor JSON of another store file, or "" when it cannot be read. */
TAVRIX_API const char *tavrixQueryCertStoreContents(const char *fileName, const char *passwordHex);
/* Copies one element (which must have a private key) of another store file
 * into the library's store. Null or "" tags take the source element's. */
TAVRIX_API int32_t tavrixImportCertStoreElementFromCertStore(const char *targetId, const char *sourceId,
                                                             const char *sourceFileName,
                                                             const char *sourcePasswordHex, const char *tags);

/* Password encryption: AES-256-CBC with a key derived from the hexadecimal
 * password text; the blob is a random 16-byte IV and the padded cipher text.
 * tavrixEncrypt writes exactly 16 * (size / 16 + 2) bytes (integer
 * division), so the destination must hold that many, and returns that count.
 * tavrixDecrypt needs a destination of size - 16 bytes and returns the
 * number of clear bytes written (0 for an empty message). Neither ever
 * writes more than these sizes. -4: wrong, empty or odd-length password,
 * damaged blob (size not a multiple of 16 or below 32), null buffers. */
TAVRIX_API int64_t tavrixEncrypt(const uint8_t *source, uint64_t size, uint8_t *destination,
                                 const char *passwordHex);
TAVRIX_API int64_t tavrixDecrypt(const uint8_t *source, uint64_t size, uint8_t *destination,
                                 const char *passwordHex);

/* FIPS settings JSON {"enabled","path","debug","curves","ciphers"}: with
 * "enabled" true the FIPS provider is loaded from "path" (one attempt per
 * process; -4 when it cannot be loaded), with false nothing is loaded (0).
 * -1: unreadable JSON. */
TAVRIX_API int32_t tavrixSetFipsCrypto(const char *settingsJson);
/* 1 while the FIPS provider is in use, else 0. */
TAVRIX_API int32_t tavrixIsCryptoFipsValidated(void);

/* SHA-256 signature of the bytes with {"certificate","key"} (PEM or
 * references such as "@certstore://id"): {"certificate": the PEM,
 * "signature": upper-case hex}, or "" on failure. */
TAVRIX_API const char *tavrixGenerateSignature(const uint8_t *bytes, uint64_t size, const char *certificateJson);
/* 0 valid, -4 not valid, -1 unreadable JSON or unusable certificate. Only the
 * signature is checked against the certificate in the JSON, which must be a
 * PEM text (a reference such as "@file://..." is unusable); whether that
 * certificate is trusted is the caller's decision. */
TAVRIX_API int32_t tavrixVerifySignature(const uint8_t *bytes, uint64_t size, const char *signatureJson);
/* The descriptor JSON of the first certificate of the text, or "". */
TAVRIX_API const char *tavrixGetCertificateDescriptorFromPem(const char *pem);
/* "[{...},{...}]" with one descriptor per certificate, or "" for none. */
TAVRIX_API const char *tavrixGetArrayOfCertificateDescriptorsFromPem(const char *pem);

/* Signed RIFF/WAVE recordings. "Verified" means the file's signature is
 * valid against the certificate embedded in the file itself; it says nothing
 * about who signed: hosts judge the signer from the descriptor's "certPem"
 * and "certDescriptor". */
TAVRIX_API int32_t tavrixVerifyRiff(const char *fileName);
/* Always a descriptor: a file that cannot be read keeps its "file", with
 * "verified": false and every other member empty or zero. */
TAVRIX_API const char *tavrixGetRiffDescriptor(const char *fileName);

/* Missions: a sample mission JSON made from a pass phrase, the same for the
 * same inputs and identity (only "meta"."created" and "generator"."execMs"
 * differ). Block until done; never call them from a callback. "" on failure
 * or before tavrixInitialize. At most 1000 audio groups. tavrixGenerateMission
 * signs with the engine's identity; the store variant with the element
 * certificateId (or the one tagged "-enginedefault") of the given store. */
TAVRIX_API const char *tavrixGenerateMission(const char *passphrase, int32_t audioGroupCount,
                                             const char *relayHost, const char *missionName);
TAVRIX_API const char *tavrixGenerateMissionUsingCertStore(const char *passphrase, int32_t audioGroupCount,
                                                           const char *relayHost, const char *missionName,
                                                           const char *certStoreFileName,
                                                           const char *certStorePasswordHex,
                                                           const char *certificateId);

/* Sample exchange of the host's application audio devices, on the host's own
 * threads. An instance is the pair (device id, instance id) the host's control
 * function handed out; samples are signed 16-bit PCM, counts are samples.
 * tavrixAudioDeviceReadBuffer fills the buffer with what the engine plays on
 * that output instance and returns the number of samples written; -5 when the
 * instance is not an open application output. tavrixAudioDeviceWriteBuffer
 * queues a copy of captured samples for that input instance and returns 0
 * (samples for an instance that is not open are dropped). Both: -2 not
 * initialized, -1 a null buffer with a count above 0, or no buffer free. */
TAVRIX_API int32_t tavrixAudioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t *buffer,
                                               uint64_t sampleCount);
TAVRIX_API int32_t tavrixAudioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t *samples,
                                                uint64_t sampleCount);

/* File recordings of the default audio input. tavrixBeginFileRecording takes
 * {"id": text, "fileName": text, "maxMs": number (default 60000)}; a request
 * that cannot be read, or whose id is in use, is refused. The callback record
 * has no recording events: outcomes show only in the log. tavrixEndFileRecording
 * stops the recording of that id and writes its file; an unknown id is
 * ignored. Both: 0 queued, -2 not initialized, -5 not started (or a stop
 * began while the request was made), -1 failure. */
TAVRIX_API int32_t tavrixBeginFileRecording(const char *requestJson);
TAVRIX_API int32_t tavrixEndFileRecording(const char *recordingId);

/* Devices and platform. Device ids are 16-bit: higher bits of the argument are
 * dropped (65537 addresses device 1).
 * Application audio device control function: (device id, instance id,
 * operation, 0) -> result; operations 1 create an instance (its id, below 1
 * for none), 2 destroy it, 3 start it (0 = started), 4 stop it. */
typedef int32_t (*TavrixAudioDeviceControlFunction)(uint16_t deviceId, uint16_t instanceId, int32_t operation,
                                                    intptr_t reserved);
/* Application network device control function: (device id, operation, text,
 * buffer, size, value, 0, 0) -> result; operations 0 start (0 = started),
 * 1 stop, 2 write (buffer, size), 3 read (buffer, capacity, wait in ms in
 * value; the byte count, below 1 for none). */
typedef int32_t (*TavrixNetworkDeviceControlFunction)(uint16_t deviceId, int32_t operation, const char *text,
                                                      uint8_t *buffer, int32_t size, int32_t value,
                                                      int64_t reserved1, int64_t reserved2);
/* Run on the caller's thread. Register: the new id (1..32767) or -2 for a
 * descriptor the registry refuses; unregister: 0. All: -2 not initialized. */
TAVRIX_API int32_t tavrixAudioDeviceRegister(const char *audioDeviceDescriptorJson,
                                             TavrixAudioDeviceControlFunction controlFunction);
TAVRIX_API int32_t tavrixAudioDeviceUnregister(int32_t deviceId);
TAVRIX_API int32_t tavrixNetworkDeviceRegister(const char *networkDeviceDescriptorJson,
                                               TavrixNetworkDeviceControlFunction controlFunction);
TAVRIX_API int32_t tavrixNetworkDeviceUnregister(int32_t deviceId);
/* Listings: {"list":[...]}; "" when not initialized (audio devices) and for the
 * hardware report, which this host does not have. The interface list needs no
 * initialization; its "family" is 2 (IPv4) or 23 (IPv6). */
TAVRIX_API const char *tavrixGetAudioDevices(void);
TAVRIX_API const char *tavrixGetNetworkInterfaceDevices(void);
TAVRIX_API const char *tavrixGetHardwareReport(void);
/* Queued; 0 queued, -2 not initialized, -5 not started, or a stop that
 * another thread began while the call was made (not for
 * tavrixPlatformNotifyChanges, which a stopped engine accepts; a notice that
 * returns 0 is queued before the stop's own work). The refresh
 * answers with onEngineAudioDevicesRefreshed. Platform changes are a JSON
 * array of names such as "TAVRIX_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE". */
TAVRIX_API int32_t tavrixRefreshAudioDevices(void);
TAVRIX_API int32_t tavrixPlatformNotifyChanges(const char *changesJson);
TAVRIX_API int32_t tavrixPlatformServiceDiscovered(const char *serviceId, const char *serviceJson);
TAVRIX_API int32_t tavrixPlatformServiceRediscovered(const char *serviceId, const char *serviceJson);
TAVRIX_API int32_t tavrixPlatformServiceUndiscovered(const char *serviceId);
/* Called by the engine's discovery; this host has no service discovery of its
 * own, so both only log. */
TAVRIX_API void PlatformRequestBeginServiceDiscovery(const char *serviceType, intptr_t value);
TAVRIX_API void PlatformRequestEndServiceDiscovery(const char *serviceType, intptr_t value);
/* Presence and mission. Queued; 0, -2, -5 as for the notices above
 * (tavrixSetMissionId is accepted before the start). sendNow 1 announces at once, any other value does not;
 * an empty group id addresses every presence group. A null mission id is
 * stored as "". */
TAVRIX_API int32_t tavrixUpdatePresenceDescriptor(const char *groupId, const char *presenceDescriptorJson,
                                                  int32_t sendNow);
TAVRIX_API int32_t tavrixSetMissionId(const char *missionId);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIX_H */
