/*
 * Reads a bridge's election binding leniently: a key of the wrong type is reported to the active
 * audit, if there is one, and then passed over. Each special entry starts from an ordinary field
 * and replaces its read step, and two of them their reset step too. The "given" flags record which
 * of a newer and an older key was usable, leaving the choice between them to the user of the
 * record.
 */
#include "config/bridge_election_binding.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

namespace {

// "domainId" counts only as text; another type leaves the older key to stand.
FieldEntry<NsmResourceBinding> bindingDomainEntry() {
    FieldEntry<NsmResourceBinding> entry = field("domainId", &NsmResourceBinding::domainId);
    // Text and flag are reset together, so a reused record cannot claim a domain from an earlier
    // document.
    entry.reset = [](NsmResourceBinding &record, const NsmResourceBinding &) {
        record.domainId.clear();
        record.domainIdGiven = false;
    };
    entry.read = [](NsmResourceBinding &record, const Json &json) {
        const Json *value = binding::findKey("domainId", json);
        if (value == nullptr) {
            return true;
        }
        // Presence is tracked apart from the content: "domainId": "" sets the flag with an empty
        // text, while "domainId": 7 leaves it false.
        if (value->is_string()) {
            record.domainId = value->get_ref<const std::string &>();
            record.domainIdGiven = true;
        } else if (ReadAudit *audit = binding::activeReadAudit()) {
            audit->noteRefusedType(*value, "a string", "using \"nsmDomainId\" instead");
        }
        // True for a refused type as well, so one bad key does not fail the whole record.
        return true;
    };
    return entry;
}

// A binding object is taken only as an object; anything else is named and
// passed over, so that the older key may stand instead.
FieldEntry<BridgeElectionBinding> bindingObjectEntry(const char *key, NsmResourceBinding BridgeElectionBinding::*member,
                                                     bool BridgeElectionBinding::*given) {
    // One builder serves both keys; the member pointers select which binding and which flag the
    // lambdas touch.
    FieldEntry<BridgeElectionBinding> entry = field(key, member);
    entry.reset = [member, given](BridgeElectionBinding &record, const BridgeElectionBinding &) {
        (record.*member).clear();
        record.*given = false;
    };
    entry.read = [key, member, given](BridgeElectionBinding &record, const Json &json) {
        const Json *value = binding::findKey(key, json);
        if (value == nullptr) {
            return true;
        }
        // An empty object {} still counts as given.
        if (value->is_object()) {
            readRecord(*value, record.*member);
            record.*given = true;
        } else if (ReadAudit *audit = binding::activeReadAudit()) {
            audit->noteRefusedType(*value, "an object", "ignoring it");
        }
        return true;
    };
    return entry;
}

// Negative whole numbers count as 0; fractions and other types as absent.
FieldEntry<BridgeElectionBinding> lossGraceEntry() {
    FieldEntry<BridgeElectionBinding> entry = field("lossGraceMs", &BridgeElectionBinding::lossGraceMs);
    entry.read = [](BridgeElectionBinding &record, const Json &json) {
        // Set first, so that a missing key and a refused type both leave 0.
        record.lossGraceMs = 0;
        const Json *grace = binding::findKey("lossGraceMs", json);
        if (grace == nullptr) {
            return true;
        }
        // Tested before the signed case because the JSON library counts unsigned numbers as
        // integers too; values beyond the int64_t range are thus kept whole.
        if (grace->is_number_unsigned()) {
            record.lossGraceMs = grace->get<uint64_t>();
        } else if (grace->is_number_integer()) {
            const int64_t value = grace->get<int64_t>();
            // -5 becomes 0 here; cast directly it would turn into an enormous grace.
            record.lossGraceMs = value < 0 ? 0 : static_cast<uint64_t>(value);
        } else if (ReadAudit *audit = binding::activeReadAudit()) {
            audit->noteRefusedType(*grace, "a whole number", "using the default 0");
        }
        return true;
    };
    return entry;
}

} // namespace

TAVRIX_RECORD_TABLE(NsmResourceBinding) {
    using C = NsmResourceBinding;
    // Both domain keys are read independently, so the older value is available even when the newer
    // one stands.
    return {
        field("id", &C::id),
        bindingDomainEntry(),
        field("nsmDomainId", &C::nsmDomainId),
        field("nsmNodeId", &C::nsmNodeId),
    };
}

TAVRIX_RECORD_TABLE(BridgeElectionBinding) {
    using C = BridgeElectionBinding;
    return {
        bindingObjectEntry("nsmResource", &C::nsmResource, &C::nsmResourceGiven),
        bindingObjectEntry("resource", &C::resource, &C::resourceGiven),
        lossGraceEntry(),
    };
}

} // namespace ConfigurationObjects
