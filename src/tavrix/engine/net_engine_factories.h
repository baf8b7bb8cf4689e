#pragma once

#include "tavrix/engine/engine_factories.h"

// Fills the datagram connection makers of `factories` with this area's
// classes: UdpSocketConnection for groups without a network device,
// AppTransport over a registered application network device otherwise, and
// their release (stop, then delete). The other makers are left as they are.
void fillDatagramConnectionMakers(EngineFactories &factories);

// Fills makeLeaf with the relay link over TLS, which follows the process's
// network flag.
void fillRelayLinkMaker(EngineFactories &factories);
