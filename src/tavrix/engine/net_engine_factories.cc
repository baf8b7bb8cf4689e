/*
 * Plugs the concrete network classes into the engine's factory table as lambdas that capture
 * nothing. Datagram connections are handed out as raw pointers and come back through
 * releaseDatagramConnection, whereas a relay link is owned by the unique_ptr it arrives in.
 */
#include "tavrix/engine/net_engine_factories.h"

#include <type_traits>

#include "tavrix/engine/engine_globals.h"

#include "net/app_transport.h"
#include "net/udp_socket_connection.h"
#include "relay/leaf.h"

// The Engine hands over the control function it stored at registration; the
// transport calls it with the same eight arguments.
static_assert(std::is_same_v<NetworkDeviceControlFn, AppNetworkDeviceCallback>,
              "engine and transport agree on the network device control function");

void fillDatagramConnectionMakers(EngineFactories &factories) {
    factories.makeUdpConnection = [](const char *name, int32_t flags, IPacketReceiver *receiver,
                                     uint64_t contextTag) -> IDatagramSocketConnection * {
        return new UdpSocketConnection(name, flags, receiver, contextTag);
    };
    factories.makeAppTransport = [](const char *name, int32_t flags, IPacketReceiver *receiver, uint64_t contextTag,
                                    NetworkDeviceControlFn controlFn,
                                    uint16_t deviceId) -> IDatagramSocketConnection * {
        return new AppTransport(name, flags, receiver, contextTag, controlFn, deviceId);
    };
    factories.releaseDatagramConnection = [](IDatagramSocketConnection *connection) {
        // Accepts null. The delete pairs with the plain new in both makers above, so a maker that
        // allocates differently needs its own release.
        if (connection == nullptr) return;
        connection->stop();
        delete connection;
    };
}

void fillRelayLinkMaker(EngineFactories &factories) {
    factories.makeLeaf = [](ILeafNotifications *target, void *context, const std::string &deviceId,
                            const std::string &nodeId) -> std::unique_ptr<Leaf> {
        // The link gets the flag's address, not its value at this moment, so the engine globals
        // must outlive every link made here.
        return std::make_unique<Leaf>(target, context, deviceId, nodeId, &engineGlobals().networkSystemOnline);
    };
}
