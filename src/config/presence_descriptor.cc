#include "config/presence_descriptor.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "config/json_binding.h"

namespace ConfigurationObjects {

namespace {

// Descriptors arrive from other nodes, so every integer is taken leniently:
// integers and fractions (cut toward zero) are kept modulo the width of T,
// booleans count as 0 and 1. Anything else, and numbers too large to be
// finite, leave `member` as it was.
template <class T> void readWrappedInteger(const char *key, T &member, const Json &json) {
    const Json *value = binding::findKey(key, json);
    if (value == nullptr) {
        return;
    }
    if (!value->is_number_float()) {
        binding::convertInteger(*value, member, /*acceptBoolean=*/true);
        return;
    }
    const double number = value->get_ref<const Json::number_float_t &>();
    if (!std::isfinite(number)) {
        return;
    }
    const double modulus = std::ldexp(1.0, std::numeric_limits<std::make_unsigned_t<T>>::digits);
    double wrapped = std::fmod(std::trunc(number), modulus);
    if (wrapped < 0) {
        wrapped += modulus;
    }
    member = binding::wrapInteger<T>(static_cast<std::uint64_t>(wrapped));
}

template <class R, class T> FieldEntry<R> wrappedInteger(const char *key, T R::*member) {
    FieldEntry<R> entry = field(key, member);
    entry.read = [key, member](R &record, const Json &json) {
        readWrappedInteger(key, record.*member, json);
        return true;
    };
    return entry;
}

// The writer's last step for a part that vanishes when unset: whatever the
// other entries wrote is replaced by JSON null.
template <class R> FieldEntry<R> nullWhenUnset() {
    FieldEntry<R> entry;
    entry.write = [](const R &record, Json &object) {
        if (!record.isSet()) {
            object = nullptr;
        }
    };
    return entry;
}

// Written only when it is given (not the unset value).
FieldEntry<Location> writtenWhenGiven(const char *key, double Location::*member) {
    FieldEntry<Location> entry = field(key, member);
    entry.write = [key, member](const Location &record, Json &object) {
        if (record.*member != kPresenceValueUnset) {
            object[key] = record.*member;
        }
    };
    return entry;
}

// Latitude and longitude are both required: without both as numbers the
// reading stops here and the location stays unset (the ts already read is
// kept). Failing the nested read is how it stops; the descriptor's reader
// absorbs the failure.
FieldEntry<Location> coordinates() {
    FieldEntry<Location> entry;
    entry.reset = [](Location &record, const Location &proto) {
        record.latitude = proto.latitude;
        record.longitude = proto.longitude;
    };
    entry.read = [](Location &record, const Json &json) {
        double latitude = kPresenceValueUnset;
        double longitude = kPresenceValueUnset;
        if (!getRequired("latitude", latitude, json) || !getRequired("longitude", longitude, json)) {
            return false;
        }
        record.latitude = latitude;
        record.longitude = longitude;
        return true;
    };
    entry.write = [](const Location &record, Json &object) {
        object["latitude"] = record.latitude;
        object["longitude"] = record.longitude;
    };
    return entry;
}

FieldEntry<PresenceDescriptor> selfEntry() {
    FieldEntry<PresenceDescriptor> entry = field("self", &PresenceDescriptor::self);
    entry.write = [](const PresenceDescriptor &record, Json &object) {
        if (record.self) {
            object["self"] = true;
        }
    };
    return entry;
}

} // namespace

TAVRIX_RECORD_TABLE(PresenceDescriptorGroupItem) {
    using C = PresenceDescriptorGroupItem;
    return {
        field("groupId", &C::groupId),
        field("alias", &C::alias),
        wrappedInteger("status", &C::status),
    };
}

void PresenceDescriptorGroupItem::fillExample() {
    groupId = "{123-456}";
    alias = "MYALIAS";
    status = 0;
}

TAVRIX_RECORD_TABLE(Location) {
    using C = Location;
    FieldEntry<C> ts = wrappedInteger("ts", &C::ts);
    ts.write = [](const C &record, Json &object) {
        if (record.ts != 0) {
            object["ts"] = record.ts;
        }
    };
    return {
        ts,
        coordinates(),
        listedOnly<C>(field("latitude", &C::latitude).required()),
        listedOnly<C>(field("longitude", &C::longitude).required()),
        writtenWhenGiven("altitude", &C::altitude),
        writtenWhenGiven("direction", &C::direction),
        writtenWhenGiven("speed", &C::speed),
        nullWhenUnset<C>(),
    };
}

void Location::fillExample() {
    ts = 123456;
    latitude = 123.456;
    longitude = 456.789;
    altitude = 123.0;
    direction = 1.0;
    speed = 1234.0;
}

TAVRIX_RECORD_TABLE(Connectivity) {
    using C = Connectivity;
    return {
        wrappedInteger("type", &C::type),
        wrappedInteger("strength", &C::strength),
        wrappedInteger("rating", &C::rating),
        nullWhenUnset<C>(),
    };
}

void Connectivity::fillExample() {
    type = 1;
    strength = 2;
    rating = 3;
}

TAVRIX_RECORD_TABLE(Power) {
    using C = Power;
    return {
        wrappedInteger("source", &C::source),
        wrappedInteger("state", &C::state),
        wrappedInteger("level", &C::level),
        nullWhenUnset<C>(),
    };
}

// Sample values that make the example's power show up in its text.
void Power::fillExample() {
    source = 1;
    state = 2;
    level = 75;
}

// Table order is the reading order.
TAVRIX_RECORD_TABLE(PresenceDescriptor) {
    using C = PresenceDescriptor;
    return {
        selfEntry(),
        wrappedInteger("ts", &C::ts),
        wrappedInteger("nextUpdate", &C::nextUpdate),
        field("identity", &C::identity),
        field("comment", &C::comment),
        wrappedInteger("disposition", &C::disposition),
        // Each element is one item; an element that is not an object gives
        // an item with every default. A value that is not an array leaves
        // the list empty.
        field("groupAliases", &C::groupAliases),
        field("location", &C::location),
        field("custom", &C::custom),
        field("announceOnReceive", &C::announceOnReceive),
        field("connectivity", &C::connectivity),
        field("power", &C::power),
    };
}

void PresenceDescriptor::fillExample() {
    clear();
    self = true;
    ts = 123;
    nextUpdate = 0;
    identity.fillExample();
    comment = "This is a comment";
    disposition = 123;
    PresenceDescriptorGroupItem item;
    item.fillExample();
    groupAliases.push_back(item);
    location.fillExample();
    custom = "{}";
    announceOnReceive = true;
    connectivity.fillExample();
    power.fillExample();
}

std::string PresenceDescriptor::serialize(int indent) const { return serializeRecord(*this, indent); }

bool PresenceDescriptor::deserialize(const char *text) { return deserializeRecord(text, *this); }

} // namespace ConfigurationObjects
