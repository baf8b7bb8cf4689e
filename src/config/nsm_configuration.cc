/*
 * Binds the election's link, its static resources and its timing to JSON. The configuration's
 * table nests the other two records: the link is read as an ordinary field, while the resources go
 * through a reader of their own that filters the list. Defaults given here apply when a document
 * is read and mostly repeat the member initializers, so a change to one usually needs the other.
 */
#include "config/nsm_configuration.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(NsmNetworking) {
    using C = NsmNetworking;
    // The port's default differs on purpose from the member's initial 0: a link that was read
    // without a port gets 8513, one that was never read keeps 0.
    return {
        field("address", &C::address),
        field("port", &C::port).orDefault(8513).inRange(0, kMaxPort),
        field("ttl", &C::ttl).orDefault(1),
        field("priority", &C::priority).orDefault(priVoice),
        field("txOversend", &C::txOversend).orDefault(0),
        field("rxImpairment", &C::rxImpairment),
        field("txImpairment", &C::txImpairment),
        field("cryptoPassword", &C::cryptoPassword)
            .orDefault("")
            .warnedWhenSet("the election's messages travel unencrypted, whatever this says"),
        field("maxUdpPayloadBytes", &C::maxUdpPayloadBytes).orDefault(800),
    };
}

TAVRIX_RECORD_TABLE(NsmNodeResource) {
    return {
        field("id", &NsmNodeResource::id),
        field("priority", &NsmNodeResource::priority).orDefault(-1),
    };
}

namespace {

// Unlike an ordinary list, elements that are not objects or have no id are
// dropped rather than read at their defaults.
FieldEntry<NsmConfiguration> resourcesEntry() {
    // Starts from the ordinary entry and replaces just its reader, so the key and everything else
    // field() sets up stay as for any other list.
    FieldEntry<NsmConfiguration> entry = field("resources", &NsmConfiguration::resources);
    entry.read = [](NsmConfiguration &record, const Json &json) {
        record.resources.clear();
        const Json *list = binding::findKey("resources", json);
        // A missing key or a value that is not an array counts as an empty list, not as a failure;
        // the old contents are already gone by then.
        if (list == nullptr || !list->is_array()) {
            return true;
        }
        for (const Json &element : *list) {
            if (!element.is_object()) {
                continue;
            }
            // A fresh resource for each element keeps values from leaking between them. From
            // [{"id": "a"}, 7, {"priority": 3}] one resource remains: "a" with priority -1.
            NsmNodeResource resource;
            readRecord(element, resource);
            if (!resource.id.empty()) {
                record.resources.push_back(std::move(resource));
            }
        }
        return true;
    };
    return entry;
}

} // namespace

TAVRIX_RECORD_TABLE(NsmConfiguration) {
    using C = NsmConfiguration;
    return {
        field("id", &C::id),
        field("favorUptime", &C::favorUptime).orDefault(false).inert(),
        field("networking", &C::networking),
        resourcesEntry(),
        field("tokenStart", &C::tokenStart).orDefault(1000000),
        field("tokenEnd", &C::tokenEnd).orDefault(2000000),
        field("intervalSecs", &C::intervalSecs).orDefault(1),
        field("transitionSecsFactor", &C::transitionSecsFactor).orDefault(3),
        field("internalMultiplier", &C::internalMultiplier).orDefault(1),
        field("goingActiveRandomDelayMs", &C::goingActiveRandomDelayMs).orDefault(500),
        field("logCommandOutput", &C::logCommandOutput).orDefault(false),
    };
}

} // namespace ConfigurationObjects
