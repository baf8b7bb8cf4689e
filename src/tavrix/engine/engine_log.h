#pragma once

#include "foundation/tagged_log.h"

// Log helpers for the Engine's translation units; all lines carry the tag
// "Engine".
inline constexpr char kEngineLogTag[] = "Engine";
using EngineLog = TaggedLog<kEngineLogTag>;
