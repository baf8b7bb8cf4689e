#pragma once

#include "foundation/tagged_log.h"

// Log helpers for the Group's translation units; all lines carry the tag
// "Group".
inline constexpr char kGroupLogTag[] = "Group";
using GroupLog = TaggedLog<kGroupLogTag>;
