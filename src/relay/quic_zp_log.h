#pragma once

#include "foundation/tagged_log.h"

inline constexpr char kQuicZpLogTag[] = "QuicZp";
// Lines of the relay link's QUIC carrier.
using QuicZpLog = TaggedLog<kQuicZpLogTag>;
