/*
 * Presence descriptors are read from JSON text and written back, and the tests check which parts
 * count as set, how unfit values are treated and what a failed read leaves behind. Two small
 * helpers carry the work: readDescriptor turns text into a descriptor, and writtenDescriptor also
 * writes it and parses the result. Location, connectivity and power each decide through isSet()
 * whether they are written as an object or as null. Reading replaces the whole descriptor, but
 * only once the text has been parsed.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/json_binding.h"
#include "config/presence_descriptor.h"
#include "record_test_helpers.h"
#include "written_json.h"

namespace ConfigurationObjects {
namespace {

PresenceDescriptor readDescriptor(const char *text) {
    PresenceDescriptor descriptor;
    // A failed read is reported here but does not stop the test, so the caller still gets a
    // descriptor to check.
    EXPECT_TRUE(descriptor.deserialize(text)) << text;
    return descriptor;
}

Json writtenDescriptor(const char *text) {
    return parsed(readDescriptor(text).serialize().c_str());
}

// Checks every value and not only isSet(), because a location with one valid coordinate must not
// keep it. The ts is left out on purpose: it may survive in an unset location.
void expectLocationUnset(const Location &location) {
    EXPECT_FALSE(location.isSet());
    EXPECT_EQ(location.latitude, kPresenceValueUnset);
    EXPECT_EQ(location.longitude, kPresenceValueUnset);
    EXPECT_EQ(location.altitude, kPresenceValueUnset);
    EXPECT_EQ(location.direction, kPresenceValueUnset);
    EXPECT_EQ(location.speed, kPresenceValueUnset);
}

TEST(PresenceDescriptor, DefaultsWriteEveryKeyButSelfAndNullParts) {
    // Unset parts keep their keys and hold null, so a receiver finds them in every descriptor.
    // Only self is missing altogether while it is false.
    const Json json = writtenJson(PresenceDescriptor());
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"announceOnReceive", "comment", "connectivity", "custom",
                                                      "disposition", "groupAliases", "identity", "location",
                                                      "nextUpdate", "power", "ts"}));
    EXPECT_TRUE(json["location"].is_null());
    EXPECT_TRUE(json["connectivity"].is_null());
    EXPECT_TRUE(json["power"].is_null());
    EXPECT_EQ(json["groupAliases"], Json::array());
    EXPECT_TRUE(json["ts"].is_number_unsigned());
}

TEST(PresenceDescriptor, LocationNeedsBothCoordinates) {
    struct Case {
        const char *text;
        bool set;
    };
    // Each coordinate must be a number; true and "10" do not count, and one good coordinate is not
    // enough. Zero for both is a real position, so zero cannot serve as the mark for "unset", and
    // kPresenceValueUnset is compared instead.
    const Case cases[] = {
        {R"({"location":null})", false},
        {R"({"location":{"latitude":10}})", false},
        {R"({"location":{"latitude":10,"longitude":true}})", false},
        {R"({"location":{"latitude":"10","longitude":20}})", false},
        {R"({"location":{"latitude":0,"longitude":0}})", true},
        {R"({"location":{"latitude":-5.5,"longitude":7}})", true},
    };
    for (const Case &c : cases) {
        const PresenceDescriptor descriptor = readDescriptor(c.text);
        EXPECT_EQ(descriptor.location.isSet(), c.set) << c.text;
        if (!c.set) {
            expectLocationUnset(descriptor.location);
        }
        // The written form must agree with isSet(): null exactly when the location is not set.
        EXPECT_EQ(writtenDescriptor(c.text)["location"].is_null(), !c.set) << c.text;
    }
    const Json zero = writtenDescriptor(R"({"location":{"latitude":0,"longitude":0}})")["location"];
    EXPECT_EQ(zero, parsed(R"({"latitude":0.0,"longitude":0.0})"));
}

TEST(PresenceDescriptor, LocationWithoutCoordinatesKeepsItsTsButStaysUnset) {
    // The longitude is missing, so latitude 1 and altitude 5 are both discarded while ts 77 stays.
    // The failed location does not end the read: the comment is still taken.
    const PresenceDescriptor descriptor =
        readDescriptor(R"({"location":{"ts":77,"latitude":1,"altitude":5},"comment":"still read"})");
    EXPECT_EQ(descriptor.location.ts, 77u);
    expectLocationUnset(descriptor.location);
    EXPECT_EQ(descriptor.comment, "still read");
}

TEST(PresenceDescriptor, LocationWritesOnlyGivenValues) {
    // One missing coordinate turns the whole location into null. With both present, the optional
    // values appear only once they are given, and a ts that was never set is left out too.
    Location location;
    location.latitude = 10;
    location.longitude = kPresenceValueUnset;
    EXPECT_TRUE(writtenJson(location).is_null());

    location.longitude = 20;
    EXPECT_EQ(writtenJson(location), parsed(R"({"latitude":10.0,"longitude":20.0})"));

    location.ts = 9;
    location.speed = 3.5;
    EXPECT_EQ(writtenJson(location), parsed(R"({"latitude":10.0,"longitude":20.0,"ts":9,"speed":3.5})"));

    // An optional value of the wrong type counts as not given and does not cost the location its
    // coordinates. Unlike the integer keys, speed does not accept a boolean.
    const PresenceDescriptor read = readDescriptor(
        R"({"location":{"latitude":1,"longitude":2,"altitude":3,"direction":"north","speed":false}})");
    EXPECT_EQ(read.location.altitude, 3.0);
    EXPECT_EQ(read.location.direction, kPresenceValueUnset);
    EXPECT_EQ(read.location.speed, kPresenceValueUnset);
}

TEST(PresenceDescriptor, ConnectivityAndPowerVanishUntilSet) {
    // Connectivity depends on its type: a strength of 5 alone is written as null. Once the type is
    // set, all three keys are written, including a rating of 0.
    Connectivity connectivity;
    connectivity.strength = 5;
    EXPECT_TRUE(writtenJson(connectivity).is_null());
    connectivity.type = 2;
    EXPECT_EQ(writtenJson(connectivity), parsed(R"({"type":2,"strength":5,"rating":0})"));

    // Power depends on its level. Source and state do not make it count as set, and a level of 0
    // that was read is written as null again.
    Power power;
    power.source = 1;
    power.state = 1;
    EXPECT_TRUE(writtenJson(power).is_null());
    power.level = 50;
    EXPECT_EQ(writtenJson(power), parsed(R"({"source":1,"state":1,"level":50})"));

    const Json written = writtenDescriptor(R"({"power":{"source":1,"state":1,"level":0}})");
    EXPECT_TRUE(written["power"].is_null());
    // Integer keys convert where they can: true becomes 1 and 4.7 becomes 4. A string such as "x"
    // gives the default 0.
    const PresenceDescriptor read =
        readDescriptor(R"({"connectivity":{"type":true,"strength":4.7,"rating":"x"},"power":null})");
    EXPECT_EQ(read.connectivity.type, 1);
    EXPECT_EQ(read.connectivity.strength, 4);
    EXPECT_EQ(read.connectivity.rating, 0);
    EXPECT_FALSE(read.power.isSet());
}

TEST(PresenceDescriptor, IntegersWrapAndAcceptBooleans) {
    struct Case {
        const char *text;
        uint32_t ts;
    };
    // Numbers are cut toward zero first and then kept to 32 bits. So 4294967297, which is 2^32 +
    // 1, gives 1, and -1.5 becomes -1 and then 4294967295. A numeric string is not converted and
    // leaves 0.
    const Case cases[] = {
        {R"({"ts":4294967297})", 1u},
        {R"({"ts":2.9})", 2u},
        {R"({"ts":true})", 1u},
        {R"({"ts":false})", 0u},
        {R"({"ts":-1})", 4294967295u},
        {R"({"ts":-1.5})", 4294967295u},
        {R"({"ts":4294967298.7})", 2u},
        {R"({"ts":"7"})", 0u},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(readDescriptor(c.text).ts, c.ts) << c.text;
    }
    // 4294967296.5 loses its fraction and is then exactly 2^32, whose low 32 bits are 0.
    const PresenceDescriptor other = readDescriptor(R"({"nextUpdate":4294967296.5,"disposition":true})");
    EXPECT_EQ(other.nextUpdate, 0u);
    EXPECT_EQ(other.disposition, 1u);
}

TEST(PresenceDescriptor, GroupAliasesTakeEveryElement) {
    // An element that is no object is kept as a default item, so positions do not shift. The
    // status is held in 16 bits: 65537 is 65536 + 1 and becomes 1.
    const PresenceDescriptor descriptor = readDescriptor(R"({"groupAliases":[5,{"alias":"a","status":65537}]})");
    ASSERT_EQ(descriptor.groupAliases.size(), 2u);
    EXPECT_EQ(writtenJson(descriptor.groupAliases[0]), writtenJson(PresenceDescriptorGroupItem()));
    EXPECT_EQ(descriptor.groupAliases[1].alias, "a");
    EXPECT_EQ(descriptor.groupAliases[1].groupId, "");
    EXPECT_EQ(descriptor.groupAliases[1].status, 1u);

    // The example has an alias already, so the empty list proves that an object in place of the
    // array clears what was there.
    PresenceDescriptor filled;
    filled.fillExample();
    ASSERT_TRUE(filled.deserialize(R"({"groupAliases":{"alias":"a"}})"));
    EXPECT_TRUE(filled.groupAliases.empty());
}

TEST(PresenceDescriptor, SelfIsWrittenOnlyWhenTrue) {
    PresenceDescriptor descriptor;
    EXPECT_FALSE(writtenJson(descriptor).contains("self"));
    // Leaving the key out loses nothing, because an absent self reads as false. The number 1 is
    // not accepted for true, unlike the integer keys, which do accept booleans.
    EXPECT_FALSE(readDescriptor(descriptor.serialize().c_str()).self);

    descriptor.self = true;
    EXPECT_EQ(writtenJson(descriptor)["self"], true);
    EXPECT_TRUE(readDescriptor(descriptor.serialize().c_str()).self);
    EXPECT_FALSE(readDescriptor(R"({"self":1})").self);
}

TEST(PresenceDescriptor, BadTextLeavesTheDescriptorUnchanged) {
    // The descriptor starts with example values, so a reset or a partial read would change its
    // written form. The texts include a null pointer and a valid object followed by more text,
    // which is refused as a whole.
    PresenceDescriptor filled;
    filled.fillExample();
    const std::string before = filled.serialize();
    for (const char *text : {static_cast<const char *>(nullptr), "", "not json", "{", "{} x"}) {
        EXPECT_FALSE(filled.deserialize(text)) << (text ? text : "null");
        EXPECT_EQ(filled.serialize(), before);
    }
}

TEST(PresenceDescriptor, ReadingStartsFromDefaults) {
    PresenceDescriptor descriptor;
    descriptor.fillExample();
    // The example values must all go, including those whose keys are absent here. A comment of the
    // wrong type gives an empty string and not the earlier comment.
    ASSERT_TRUE(descriptor.deserialize(R"({"identity":{"userId":"u"},"comment":5})"));
    EXPECT_EQ(descriptor.identity.userId, "u");
    EXPECT_EQ(descriptor.identity.nodeId, "");
    EXPECT_EQ(descriptor.comment, "");
    EXPECT_FALSE(descriptor.self);
    EXPECT_TRUE(descriptor.groupAliases.empty());
    expectLocationUnset(descriptor.location);
    EXPECT_EQ(descriptor.location.ts, 0u);
    EXPECT_FALSE(descriptor.connectivity.isSet());
    EXPECT_FALSE(descriptor.power.isSet());
    // Comparing the whole text also fixes the order of the keys and the exact form of empty parts.
    EXPECT_EQ(descriptor.serialize(), R"({"announceOnReceive":false,"comment":"","connectivity":null,"custom":"",)"
                                      R"("disposition":0,"groupAliases":[],"identity":{"avatar":"","displayName":"",)"
                                      R"("nodeId":"","userId":"u"},"location":null,"nextUpdate":0,"power":null,"ts":0})");
}

TEST(PresenceDescriptor, ExampleRoundTripsWithEveryPart) {
    PresenceDescriptor example;
    example.fillExample();
    EXPECT_FALSE(example.isExample());
    // The example sets every optional part, so this covers the keys that a default descriptor
    // leaves out or writes as null. The parts are then compared as parsed values, where the order
    // of keys does not matter.
    const std::string written = expectStableRoundTrip<PresenceDescriptor>(example.serialize().c_str());
    EXPECT_EQ(written, example.serialize());
    const Json json = parsed(written.c_str());
    EXPECT_EQ(json["self"], true);
    EXPECT_EQ(json["ts"], 123);
    EXPECT_EQ(json["comment"], "This is a comment");
    EXPECT_EQ(json["groupAliases"], parsed(R"([{"alias":"MYALIAS","groupId":"{123-456}","status":0}])"));
    EXPECT_EQ(json["location"], parsed(R"({"altitude":123.0,"direction":1.0,"latitude":123.456,)"
                                       R"("longitude":456.789,"speed":1234.0,"ts":123456})"));
    EXPECT_EQ(json["connectivity"], parsed(R"({"rating":3,"strength":2,"type":1})"));
    EXPECT_FALSE(json["power"].is_null());
    EXPECT_EQ(json["custom"], "{}");
    EXPECT_EQ(json["announceOnReceive"], true);
}

} // namespace
} // namespace ConfigurationObjects
