#pragma once

#include "config/bridging_server_configuration.h"

// The daemon's process-wide objects. They exist before main runs and are
// destroyed after it returns, so the daemon stops every thread that reads
// them before it exits.

// The service configuration: all defaults until the entry point loads the
// file; read afterwards by the status writer and the service entry.
extern ConfigurationObjects::BridgingServerConfiguration serviceConfiguration;
