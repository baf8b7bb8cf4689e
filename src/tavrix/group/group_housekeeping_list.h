#pragma once

#include <cstddef>
#include <vector>

class Group;

// The groups whose housekeeping step has something to look at: a failover
// deadline, RTCP names, zombie processors, bridge transmitters, or presence
// work. An idle group is not listed, so a housekeeping pass costs nothing per
// idle group. A group lists itself when it gains such work
// (Group::setHousekeepingList); a pass drops the groups it leaves with none.
// engineMainQ only.
class GroupHousekeepingList {
public:
    GroupHousekeepingList() = default;
    GroupHousekeepingList(const GroupHousekeepingList &) = delete;
    GroupHousekeepingList &operator=(const GroupHousekeepingList &) = delete;

    // Lists group once (a listed group stays where it is).
    void add(Group *group);
    // Unlists group; nothing when it is not listed.
    void remove(Group *group);
    bool contains(const Group *group) const;
    size_t size() const { return groups_.size(); }
    // One housekeeping step for each group listed when the pass starts, then
    // drops each of them that is left with nothing to look at.
    void housekeep();

private:
    std::vector<Group *> groups_;
    // The pass's copy of groups_, kept for its buffer.
    std::vector<Group *> pass_;
};
