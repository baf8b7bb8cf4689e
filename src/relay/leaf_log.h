#pragma once

#include "foundation/tagged_log.h"

inline constexpr char kLeafLogTag[] = "Leaf";
// Lines of the relay link; object-bound ones begin with "{%p}".
using LeafLog = TaggedLog<kLeafLogTag>;
