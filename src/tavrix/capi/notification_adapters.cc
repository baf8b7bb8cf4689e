/*
 * Turns notifications into calls of host callbacks on apiNotificationQ. Macro lists generate the
 * notification methods, and each one calls the deliver function for its argument kind. That
 * function may write a debug line, copies the borrowed arguments into a closure and gives it to
 * post, which queues it. The gate and the host's callback slot are read only when the task runs,
 * so switching notifications off or replacing a callback also affects events that are already
 * queued.
 */
#include "tavrix/capi/notification_adapters.h"

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/i_logger.h"
#include "tavrix.h"
#include "tavrix/capi/event_callback_record.h"
#include "tavrix/capi/library_frame.h"

MyEngineNotifications myEngineNotifications;
MyBridgeNotifications myBridgeNotifications;
MyZuvanpointNotifications myZuvanpointNotifications;
MyGroupNotifications myGroupNotifications;

namespace {

// The host callback type of each argument kind.
template <class Kind> struct KindCallback;
// These tags stay undefined because they only select a KindCallback specialisation. Their names
// must match the deliver functions, since the macros at the end paste them together: IdExtra leads
// to deliverIdExtra.
struct Json;
struct IdExtra;
struct IdExtraShown;
struct IdJsonExtra;
struct IdCountExtra;
struct IdRoundtrip;
struct IdLevels;
struct IdJsonBytes;
struct IdBytes;
// The primary template has no body, so a table entry whose kind lacks a specialisation here fails
// to compile.
template <> struct KindCallback<Json> { using type = TavrixJsonCallback; };
template <> struct KindCallback<IdExtra> { using type = TavrixIdExtraCallback; };
template <> struct KindCallback<IdExtraShown> { using type = TavrixIdExtraCallback; };
template <> struct KindCallback<IdJsonExtra> { using type = TavrixIdJsonExtraCallback; };
template <> struct KindCallback<IdCountExtra> { using type = TavrixIdCountExtraCallback; };
template <> struct KindCallback<IdRoundtrip> { using type = TavrixRoundtripCallback; };
template <> struct KindCallback<IdLevels> { using type = TavrixVolumeCallback; };
template <> struct KindCallback<IdJsonBytes> { using type = TavrixIdJsonBytesExtraCallback; };
template <> struct KindCallback<IdBytes> { using type = TavrixIdBytesExtraCallback; };

// The table and the public record must agree on every member's slot and type.
#define TAVRIX_CHECK_SLOT(name, slot, kind)                                                                            \
    static_assert(offsetof(TavrixEventCallbacks, name) == (slot) * sizeof(void *), #name " slot");                    \
    static_assert(std::is_same<decltype(TavrixEventCallbacks::name), KindCallback<kind>::type>::value, #name " type");
// With 8-byte pointers, slot 3 must sit at offset 24. Reordering or retyping a member of the
// record therefore stops the build, where post would otherwise call a function through the wrong
// type.
TAVRIX_ALL_NOTIFICATIONS(TAVRIX_CHECK_SLOT)
#undef TAVRIX_CHECK_SLOT

std::string text(const char *value) { return value != nullptr ? std::string(value) : std::string(); }

// A received payload copy, shared by the copies of its delivery task and
// released exactly once: after the call, or with the task when it never runs.
using Payload = std::shared_ptr<std::vector<uint8_t>>;

// The result is never null, so a delivery can call p->data() without a test. The copy is needed
// because the task runs later, when the caller's buffer may be gone.
Payload copyPayload(const uint8_t *bytes, uint64_t size) {
    auto payload = std::make_shared<std::vector<uint8_t>>();
    if (bytes != nullptr && size > 0) {
        payload->assign(bytes, bytes + size);
    }
    return payload;
}

// One null test at the call site covers both a missing logger and a disabled debug level, and it
// spares the string copies made only for the log line.
ILogger *debugLogger() {
    ILogger *logger = LibraryFrame::instance().logger();
    return logger != nullptr && logger->isLoggable(kLogDebug) ? logger : nullptr;
}

// Posts the delivery of one event; `call` receives the host member, cast to
// its type, when the gate is open and the member is set.
template <class Kind, class Call> void post(const char *name, size_t slot, Call call) {
    // `name` is captured as a bare pointer and must outlive the queued task; the macros pass
    // string literals. The closure has to be copyable to fit std::function, and mutable because
    // payload deliveries change their captures. A refused submission is not reported to the
    // caller: the event ends there and its copies are freed.
    LibraryFrame::instance().submitNotification(name, [name, slot, call = std::move(call)]() mutable {
        LibraryFrame &frame = LibraryFrame::instance();
        // Nothing tests the gate at posting time, so an event posted while it was closed is still
        // delivered if it has opened by now.
        if (!frame.notificationGateOpen()) {
            ILogger *logger = frame.logger();
            if (logger != nullptr) logger->warning(LibraryFrame::kTag, "abort notifyConsumer(%s)", name);
            return;
        }
        // The slot is read once into a local, so the null test and the call use the same pointer
        // even if the host changes the callback in between.
        void *member = EventCallbackRecord::instance().member(slot);
        if (member == nullptr) return;
        // The cast relies on slot and Kind agreeing with the public record, which the assertions
        // above check at compile time.
        call(reinterpret_cast<typename KindCallback<Kind>::type>(member));
    });
}

// For example, -5 becomes 0 and 70000 becomes 65535, where a bare cast would turn 70000 into 4464.
uint16_t clampLevel(int32_t level) {
    if (level < 0) return 0;
    if (level > 65535) return 65535;
    return static_cast<uint16_t>(level);
}

// The text is copied before this returns, so the caller may free it at once. A null argument
// reaches the host as an empty string, and the host's pointer is good only during its call.
void deliverJson(const char *tag, const char *name, size_t slot, const char *json) {
    if (ILogger *logger = debugLogger()) logger->debug(tag, "%s", name);
    post<Json>(name, slot, [j = text(json)](TavrixJsonCallback fn) { fn(j.c_str()); });
}

void deliverIdExtra(const char *tag, const char *name, size_t slot, const char *id, const char *extra) {
    if (ILogger *logger = debugLogger()) logger->debug(tag, "%s '%s'", name, text(id).c_str());
    post<IdExtra>(name, slot, [i = text(id), e = text(extra)](TavrixIdExtraCallback fn) { fn(i.c_str(), e.c_str()); });
}

// Differs from deliverIdExtra only in the debug line, which also shows the extra text; the host
// callback type is the same.
void deliverIdExtraShown(const char *tag, const char *name, size_t slot, const char *id, const char *extra) {
    if (ILogger *logger = debugLogger()) logger->debug(tag, "%s '%s', [%s]", name, text(id).c_str(), text(extra).c_str());
    post<IdExtraShown>(name, slot,
                       [i = text(id), e = text(extra)](TavrixIdExtraCallback fn) { fn(i.c_str(), e.c_str()); });
}

// The debug line names the id alone and leaves out the JSON and the extra text.
void deliverIdJsonExtra(const char *tag, const char *name, size_t slot, const char *id, const char *json,
                        const char *extra) {
    if (ILogger *logger = debugLogger()) logger->debug(tag, "%s '%s'", name, text(id).c_str());
    post<IdJsonExtra>(name, slot, [i = text(id), j = text(json), e = text(extra)](TavrixIdJsonExtraCallback fn) {
        fn(i.c_str(), j.c_str(), e.c_str());
    });
}

void deliverIdCountExtra(const char *tag, const char *name, size_t slot, const char *id, uint64_t count,
                         const char *extra) {
    if (ILogger *logger = debugLogger()) {
        // The cast matches %zu and affects the log line only; the host gets the full 64-bit count.
        logger->debug(tag, "%s '%s', count=%zu", name, text(id).c_str(), static_cast<size_t>(count));
    }
    post<IdCountExtra>(name, slot, [i = text(id), count, e = text(extra)](TavrixIdCountExtraCallback fn) {
        fn(i.c_str(), count, e.c_str());
    });
}

// Both numbers go to the host unchanged, with no clamping, and neither appears in the debug line.
void deliverIdRoundtrip(const char *tag, const char *name, size_t slot, const char *id, int32_t rtMs, int32_t rating,
                        const char *extra) {
    if (ILogger *logger = debugLogger()) logger->debug(tag, "%s '%s'", name, text(id).c_str());
    post<IdRoundtrip>(name, slot, [i = text(id), rtMs, rating, e = text(extra)](TavrixRoundtripCallback fn) {
        fn(i.c_str(), rtMs, rating, e.c_str());
    });
}

void deliverIdLevels(const char *tag, const char *name, size_t slot, const char *id, int32_t leftLevel,
                     int32_t rightLevel, const char *extra) {
    if (ILogger *logger = debugLogger()) logger->debug(tag, "%s '%s'", name, text(id).c_str());
    // Levels outside 0..65535 are clamped rather than wrapped, so that an
    // overflowing level never reads as a quiet one.
    post<IdLevels>(name, slot,
                   [i = text(id), l = clampLevel(leftLevel), r = clampLevel(rightLevel),
                    e = text(extra)](TavrixVolumeCallback fn) { fn(i.c_str(), l, r, e.c_str()); });
}

void deliverIdJsonBytes(const char *tag, const char *name, size_t slot, const char *id, const char *json,
                        const uint8_t *bytes, uint64_t size, const char *extra) {
    if (ILogger *logger = debugLogger()) {
        // Logs the size of the payload, not its contents.
        logger->debug(tag, "%s '%s', %zu bytes", name, text(id).c_str(), static_cast<size_t>(size));
    }
    post<IdJsonBytes>(name, slot,
                      [i = text(id), j = text(json), p = copyPayload(bytes, size), size,
                       e = text(extra)](TavrixIdJsonBytesExtraCallback fn) mutable {
                          fn(i.c_str(), j.c_str(), p->data(), size, e.c_str());
                          // Drops this hold on the bytes as soon as the host returns, without
                          // waiting for the closure to be destroyed. `p` is null afterwards, so
                          // the closure can run only once.
                          p.reset();
                      });
}

void deliverIdBytes(const char *tag, const char *name, size_t slot, const char *id, const uint8_t *bytes,
                    uint64_t size, const char *extra) {
    if (ILogger *logger = debugLogger()) {
        logger->debug(tag, "%s '%s', %zu bytes", name, text(id).c_str(), static_cast<size_t>(size));
    }
    post<IdBytes>(name, slot,
                  [i = text(id), p = copyPayload(bytes, size), size, e = text(extra)](TavrixIdBytesExtraCallback fn) mutable {
                      // The host must copy any bytes it wants to keep, because the buffer may be
                      // freed by the reset that follows.
                      fn(i.c_str(), p->data(), size, e.c_str());
                      p.reset();
                  });
}

}  // namespace

// The kind picks the parameter list, the deliver function and the argument list by token pasting,
// and #name yields the literal that post needs. An entry (onX, 4, IdBytes) would become a method
// onX that calls deliverIdBytes(tag_, "onX", 4, ...).
#define TAVRIX_ENGINE_OPERATION(name, slot, kind)                                                                      \
    void MyEngineNotifications::name(TAVRIX_PARAMS_##kind) { deliver##kind(tag_, #name, slot, TAVRIX_ARGS_##kind); }
#define TAVRIX_BRIDGE_OPERATION(name, slot, kind)                                                                      \
    void MyBridgeNotifications::name(TAVRIX_PARAMS_##kind) { deliver##kind(tag_, #name, slot, TAVRIX_ARGS_##kind); }
#define TAVRIX_ZUVANPOINT_OPERATION(name, slot, kind)                                                                  \
    void MyZuvanpointNotifications::name(TAVRIX_PARAMS_##kind) {                                                       \
        deliver##kind(tag_, #name, slot, TAVRIX_ARGS_##kind);                                                          \
    }
#define TAVRIX_GROUP_OPERATION(name, slot, kind)                                                                       \
    void MyGroupNotifications::name(TAVRIX_PARAMS_##kind) { deliver##kind(tag_, #name, slot, TAVRIX_ARGS_##kind); }

// Each list expands into the method definitions of one class, so a new entry gets its body here
// without handwritten code, provided its kind has a deliver function above.
TAVRIX_ENGINE_NOTIFICATIONS(TAVRIX_ENGINE_OPERATION)
TAVRIX_BRIDGE_NOTIFICATIONS(TAVRIX_BRIDGE_OPERATION)
TAVRIX_ZUVANPOINT_NOTIFICATIONS(TAVRIX_ZUVANPOINT_OPERATION)
TAVRIX_GROUP_NOTIFICATIONS(TAVRIX_GROUP_OPERATION)
