#pragma once

// Receiver of the timeline manager's events, each with the group id, the
// event (or grooming) JSON and an extra text that may be null. Called on the
// manager's queue; implementations copy and return without blocking.
class IGroupTimelineEventNotifier {
public:
    virtual ~IGroupTimelineEventNotifier() = default;
    virtual void onGroupTimelineEventStarted(const char *id, const char *json, const char *extra) = 0;
    virtual void onGroupTimelineEventUpdated(const char *id, const char *json, const char *extra) = 0;
    virtual void onGroupTimelineEventEnded(const char *id, const char *json, const char *extra) = 0;
    virtual void onGroupTimelineGroomed(const char *id, const char *json, const char *extra) = 0;
};
