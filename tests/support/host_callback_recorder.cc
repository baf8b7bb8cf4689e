/*
 * Turns calls through the library's C callback table into Event values in one process-wide list
 * that tests can query or wait on. Function templates, one per callback signature and instantiated
 * by slot number, copy the arguments on the calling thread and pass the event to record(). That
 * appends it under mutex_ and wakes waiters, so callbacks may arrive on other threads while a test
 * reads. Events pile up until clear() or install() empties the list.
 */
#include "support/host_callback_recorder.h"

#include "tavrix/group/notification_events.h"

namespace {

std::string copyText(const char *text) { return text != nullptr ? std::string(text) : std::string("<null>"); }

// Must run on the thread that made the callback, since it takes the thread id here.
HostCallbackRecorder::Event makeEvent(size_t slot, std::vector<std::string> texts) {
    HostCallbackRecorder::Event event;
    event.slot = slot;
    event.texts = std::move(texts);
    event.thread = std::this_thread::get_id();
    return event;
}

// The slot is a template argument because the C signature has no user pointer to carry it:
// recordJson<3> and recordJson<4> are separate functions.
template <size_t Slot> void recordJson(const char *json) {
    HostCallbackRecorder::instance().record(makeEvent(Slot, {copyText(json)}));
}
template <size_t Slot> void recordIdExtra(const char *id, const char *extra) {
    HostCallbackRecorder::instance().record(makeEvent(Slot, {copyText(id), copyText(extra)}));
}
template <size_t Slot> void recordIdExtraShown(const char *id, const char *extra) { recordIdExtra<Slot>(id, extra); }
template <size_t Slot> void recordIdJsonExtra(const char *id, const char *json, const char *extra) {
    HostCallbackRecorder::instance().record(makeEvent(Slot, {copyText(id), copyText(json), copyText(extra)}));
}
template <size_t Slot> void recordIdCountExtra(const char *id, uint64_t count, const char *extra) {
    HostCallbackRecorder::Event event = makeEvent(Slot, {copyText(id), copyText(extra)});
    event.count = count;
    HostCallbackRecorder::instance().record(std::move(event));
}
template <size_t Slot> void recordIdRoundtrip(const char *id, int32_t rtMs, int32_t rating, const char *extra) {
    HostCallbackRecorder::Event event = makeEvent(Slot, {copyText(id), copyText(extra)});
    event.first = rtMs;
    event.second = rating;
    HostCallbackRecorder::instance().record(std::move(event));
}
template <size_t Slot> void recordIdLevels(const char *id, uint16_t left, uint16_t right, const char *extra) {
    HostCallbackRecorder::Event event = makeEvent(Slot, {copyText(id), copyText(extra)});
    event.first = left;
    event.second = right;
    HostCallbackRecorder::instance().record(std::move(event));
}
template <size_t Slot>
void recordIdJsonBytes(const char *id, const char *json, const uint8_t *bytes, uint64_t size, const char *extra) {
    HostCallbackRecorder::Event event = makeEvent(Slot, {copyText(id), copyText(json), copyText(extra)});
    // Null bytes leave event.bytes empty while event.size keeps the reported size: null with size
    // 160 gives 0 bytes and size 160.
    if (bytes != nullptr) event.bytes.assign(bytes, bytes + size);
    event.size = size;
    HostCallbackRecorder::instance().record(std::move(event));
}
template <size_t Slot> void recordIdBytes(const char *id, const uint8_t *bytes, uint64_t size, const char *extra) {
    HostCallbackRecorder::Event event = makeEvent(Slot, {copyText(id), copyText(extra)});
    if (bytes != nullptr) event.bytes.assign(bytes, bytes + size);
    event.size = size;
    HostCallbackRecorder::instance().record(std::move(event));
}
template <size_t Slot> void recordReserved() { HostCallbackRecorder::instance().record(makeEvent(Slot, {})); }

}  // namespace

HostCallbackRecorder &HostCallbackRecorder::instance() {
    // Never deleted, so a callback during static destruction still finds a live mutex and list.
    static HostCallbackRecorder *recorder = new HostCallbackRecorder();
    return *recorder;
}

TavrixEventCallbacks HostCallbackRecorder::callbacks() {
    TavrixEventCallbacks record = {};
// An entry (foo, 7, IdExtra) becomes record.foo = &recordIdExtra<7>; a kind whose signature
// differs from the member's fails to compile.
#define TAVRIX_RECORDER_MEMBER(name, slot, kind) record.name = &record##kind<slot>;
    TAVRIX_ALL_NOTIFICATIONS(TAVRIX_RECORDER_MEMBER)
#undef TAVRIX_RECORDER_MEMBER
    record.reserved35 = &recordReserved<35>;
    record.reserved36 = &recordReserved<36>;
    record.reserved37 = &recordReserved<37>;
    record.reserved65 = &recordReserved<65>;
    record.reserved66 = &recordReserved<66>;
    record.reserved67 = &recordReserved<67>;
    return record;
}

void HostCallbackRecorder::install() {
    // Clearing comes before registering, so an event raised during registration is kept.
    clear();
    TavrixEventCallbacks record = callbacks();
    tavrixRegisterEventCallbacks(&record);
}

void HostCallbackRecorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

std::vector<HostCallbackRecorder::Event> HostCallbackRecorder::events() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can walk it unlocked while callbacks append.
    return events_;
}

std::vector<HostCallbackRecorder::Event> HostCallbackRecorder::eventsOfSlot(size_t slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> matching;
    for (const Event &event : events_) {
        if (event.slot == slot) matching.push_back(event);
    }
    return matching;
}

bool HostCallbackRecorder::waitForEvents(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts events of all slots since the last clear, and returns at once if n are already there.
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
}

void HostCallbackRecorder::record(Event event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Waiters may want different counts, so all are woken, after the lock is released.
    changed_.notify_all();
}
