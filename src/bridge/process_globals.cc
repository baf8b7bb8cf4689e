/*
 * Defines the single configuration object that the whole process shares.
 */
#include "bridge/process_globals.h"

ConfigurationObjects::BridgingServerConfiguration serviceConfiguration;
