// The console views of the bridge server.
//
// Until status reports land the views say so.

#include "bridge/bridge_server.h"

void BridgeServer::showBridges(FILE *out) { std::fprintf(out, "bridge view not available\n"); }

void BridgeServer::showConfiguration(FILE *out) { std::fprintf(out, "configuration view not available\n"); }

void BridgeServer::showStats(FILE *out) {
    std::fprintf(out, "stats unavailable (bridge server busy or not running)\n");
}
