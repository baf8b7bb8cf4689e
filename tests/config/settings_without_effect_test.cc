/*
 * Pins which settings are reported as set but without effect, and the exact wording of each
 * report. settingsWithoutEffect turns a record into lines that join the key's path with a reason,
 * and warnSettingsWithoutEffect logs such lines as warnings. The expected lines are built here
 * from the same few reason texts, so the comparison covers path, reason and order together.
 */
#include "config/settings_without_effect.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/group.h"
#include "config/json_binding.h"
#include "config/nsm_node.h"
#include "config/tls.h"
#include "record_test_helpers.h"
#include "support/log_capture.h"

namespace ConfigurationObjects {
namespace {

using Lines = std::vector<std::string>;

const char *const kSubject = "no server certificate's subject is checked against it";
const char *const kIssuer = "no server certificate's issuer is checked against it";
const char *const kSerials = "no server certificate is checked against these serial numbers";
const char *const kSigning = "the relay link signs none of its messages, whatever this says";

// The path is quoted inside the text, so the expected and reported lines must agree on every dot
// and index.
std::string line(const std::string &path, const char *why) {
    return "key \"" + path + "\" is set but has no effect: " + why;
}

// Each way a TLS record can set a key that promises a check: only a value
// other than the default is named, and only the keys marked so.
TEST(SettingsWithoutEffect, EachSetProtectionOfTlsIsNamedWithWhy) {
    struct Case {
        const char *tls;
        Lines lines;
    };
    // In the second row verifyPeers differs from its default of true and still yields no line, as
    // it is not one of the reported keys; empty lists and restrictions count as unset. In the last
    // row the restriction is named before the serials.
    const Case cases[] = {
        {"{}", {}},
        {R"({"crlSerials":[],"subjectRestrictions":{},"useOsTrustStore":true,"verifyPeers":false})", {}},
        {R"({"useOsTrustStore":false})",
         {line("up.tls.useOsTrustStore",
               "the system's roots are trusted as the engine policy's \"security\".\"useOsTrustStore\" says")}},
        {R"({"crlSerials":["0A"]})", {line("up.tls.crlSerials", kSerials)}},
        {R"({"subjectRestrictions":{"type":2}})", {line("up.tls.subjectRestrictions", kSubject)}},
        {R"({"issuerRestrictions":{"elements":["CN=a"]},"crlSerials":["1"]})",
         {line("up.tls.issuerRestrictions", kIssuer), line("up.tls.crlSerials", kSerials)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tls);
        EXPECT_EQ(settingsWithoutEffect(readText<Tls>(c.tls), "up.tls"), c.lines);
    }
    // With an empty prefix the key stands alone, without a leading dot.
    EXPECT_EQ(settingsWithoutEffect(readText<Tls>(R"({"crlSerials":["0A"]})"), ""), Lines{line("crlSerials", kSerials)});
}

// A group names each relay server by its place, in either list; an
// election node its upload's TLS and its election's password.
TEST(SettingsWithoutEffect, RecordsHoldingThemNameEachByItsPath) {
    // The first server leaves signing at its default, so only the second is named, as index 1. The
    // cluster's list counts from 0 again, and its lines follow those of the group's own list.
    const auto group = readText<Group>(
        R"({"id":"g","type":3,"zuvanpoints":[{"host":{}},{"host":{},"disableMessageSigning":true}],)"
        R"("zuvanpointCluster":{"zuvanpoints":[{"host":{},"disableMessageSigning":true}]}})");
    EXPECT_EQ(settingsWithoutEffect(group), (Lines{line("zuvanpoints[1].disableMessageSigning", kSigning),
                                                   line("zuvanpointCluster.zuvanpoints[0].disableMessageSigning",
                                                        kSigning)}));
    EXPECT_EQ(settingsWithoutEffect(readText<Group>(R"({"id":"g","type":3,"zuvanpoints":[{"host":{}}]})")), Lines{});

    const auto node = readText<NsmNode>(R"({"statusUpload":{"tls":{"crlSerials":["7"]}},)"
                                        R"("stateMachine":{"networking":{"cryptoPassword":"00"}}})");
    EXPECT_EQ(settingsWithoutEffect(node),
              (Lines{line("statusUpload.tls.crlSerials", kSerials),
                     line("stateMachine.networking.cryptoPassword",
                          "the election's messages travel unencrypted, whatever this says")}));
}

TEST(SettingsWithoutEffect, EachLineIsAWarningNamingItsDocument) {
    LogCapture capture;
    warnSettingsWithoutEffect({"first", "second"}, "Tag", "group 'g'");
    EXPECT_TRUE(capture.has(kLogWarning, "Tag", "group 'g': first"));
    EXPECT_TRUE(capture.has(kLogWarning, "Tag", "group 'g': second"));
    // Exactly two lines for two texts: no heading or summary is logged besides them.
    EXPECT_EQ(capture.lines().size(), 2u);
}

} // namespace
} // namespace ConfigurationObjects
