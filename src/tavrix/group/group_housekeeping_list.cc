#include "tavrix/group/group_housekeeping_list.h"

#include "tavrix/group/group.h"

void GroupHousekeepingList::add(Group *group) {
    if (group == nullptr || group->housekeepingIndex_ != Group::kNotHousekept) return;
    group->housekeepingIndex_ = groups_.size();
    groups_.push_back(group);
}

void GroupHousekeepingList::remove(Group *group) {
    if (!contains(group)) return;
    const size_t at = group->housekeepingIndex_;
    Group *last = groups_.back();
    groups_[at] = last;
    last->housekeepingIndex_ = at;
    groups_.pop_back();
    group->housekeepingIndex_ = Group::kNotHousekept;
}

bool GroupHousekeepingList::contains(const Group *group) const {
    if (group == nullptr) return false;
    const size_t at = group->housekeepingIndex_;
    return at < groups_.size() && groups_[at] == group;
}

void GroupHousekeepingList::housekeep() {
    // A group listed during the pass (by another group's step) has its first
    // step in the next pass, as if its turn had come before it gained work.
    pass_.assign(groups_.begin(), groups_.end());
    for (Group *group : pass_) {
        if (!contains(group)) continue;
        group->performHouseKeeping();
        if (contains(group) && !group->hasHousekeepingWork()) remove(group);
    }
    pass_.clear();
}
