/*
 * Binds each discovery log tag to a TaggedLog type; the tags are named arrays because a string
 * literal cannot be a template argument.
 */
#pragma once

#include "foundation/tagged_log.h"

inline constexpr char kDiscoveryLogTag[] = "DiscoveryManager";
using DiscoveryLog = TaggedLog<kDiscoveryLogTag>;
inline constexpr char kVennorilParserLogTag[] = "VennorilParser";
using VennorilParserLog = TaggedLog<kVennorilParserLogTag>;
inline constexpr char kTrelliswareParserLogTag[] = "TrelliswareParser";
using TrelliswareParserLog = TaggedLog<kTrelliswareParserLogTag>;
