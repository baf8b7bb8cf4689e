/*
 * Documents are read while a ReadAudit is active, and the tests check the lines it gives about
 * unknown keys, unfit values and refusals. An audit has to exist before the read starts, and its
 * findings are then asked for with the same parsed root that was read. The helpers compare the
 * audited record with one read without an audit, since watching a read must not change its result.
 * The last tests go through readDocument, which parses text, logs the findings as warnings and
 * returns the reason for a refusal, or an empty string.
 */
#include "config/read_audit.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/bridging_configuration.h"
#include "config/bridging_server_configuration.h"
#include "config/document_reader.h"
#include "config/engine_policy.h"
#include "config/json_binding.h"
#include "config/zuvanpoint.h"
#include "support/log_capture.h"

namespace ConfigurationObjects {
namespace {

using Lines = std::vector<std::string>;

// Reads `text` into a fresh record under an audit; the findings, and the
// record's written form for comparing with an unaudited read.
struct AuditedRead {
    // Compared as a whole, so the wording, number and order of the lines all matter.
    Lines findings;
    std::string written;
    bool accepted = false;
    // Stays empty for an accepted read; failureReason is asked only after a refusal.
    std::string reason;
};

// The order matters: the audit is created after parsing and before readRecord, so that it sees
// exactly this read. The root is declared first and therefore outlives the audit. The record is
// written even after a refusal, so check accepted before relying on the written form.
template <class R> AuditedRead readAudited(const std::string &text, std::size_t maxLines = 20) {
    Json root;
    EXPECT_TRUE(parseJsonText(text.c_str(), root)) << text;
    AuditedRead result;
    R record;
    ReadAudit audit;
    result.accepted = readRecord(root, record);
    result.findings = audit.findings(root, maxLines);
    result.reason = result.accepted ? "" : audit.failureReason(root);
    result.written = serializeRecord(record);
    return result;
}

// The audited read accepts `text`, reads the same record as a plain read,
// and reports exactly `findings`.
template <class R> void expectAcceptedAsUnaudited(const std::string &text, const Lines &findings) {
    R plain;
    // A failed ASSERT leaves only this helper, so the calling loop goes on with its next case.
    ASSERT_TRUE(deserializeRecord(text.c_str(), plain));
    const AuditedRead read = readAudited<R>(text);
    ASSERT_TRUE(read.accepted);
    EXPECT_EQ(read.written, serializeRecord(plain));
    EXPECT_EQ(read.findings, findings);
}

// The bridging document has a deserialize of its own that takes the parsed root, so the template
// above does not fit. Its written form is pieced together from the groups and then the bridges.
AuditedRead readBridging(const std::string &text) {
    Json root;
    EXPECT_TRUE(parseJsonText(text.c_str(), root)) << text;
    AuditedRead result;
    BridgingConfiguration document;
    ReadAudit audit;
    result.accepted = document.deserialize(root);
    result.findings = audit.findings(root);
    for (const Group &group : document.groups) result.written += group.serialize();
    for (const Bridge &bridge : document.bridges) result.written += bridge.serialize();
    return result;
}

// Must join the parts in the same order as readBridging, groups before bridges, or equal documents
// would compare as different.
std::string unauditedBridging(const std::string &text) {
    BridgingConfiguration document;
    EXPECT_TRUE(document.deserialize(text.c_str()));
    std::string written;
    for (const Group &group : document.groups) written += group.serialize();
    for (const Bridge &bridge : document.bridges) written += bridge.serialize();
    return written;
}

TEST(ReadAudit, AMistypedAndAnUnknownKeyAreNamedByPathAndTheReadIsUnchanged) {
    // Only two lines are expected. Bridge "b2" has no groups and the first address has no port,
    // but a missing key is not a finding here. Nothing is said about "_attached" or the keys
    // inside it either.
    const std::string text = R"({"bridges":[{"id":"b1","groups":["g1"]},{"id":"b2"},
        {"id":"b3","groups":["g1"],"colour":"red"}],
        "groups":[{"id":"g1","type":1,"rx":{"address":"239.1.1.1","prot":5000},"tx":{"address":"239.1.1.2","port":5001},
                   "_attached":{"anything":{"goes":1}},"txAudio":{}}]})";
    const AuditedRead read = readBridging(text);
    ASSERT_TRUE(read.accepted);
    EXPECT_EQ(read.written, unauditedBridging(text));
    EXPECT_EQ(read.findings, (Lines{"unknown key \"bridges[2].colour\" ignored",
                                    "unknown key \"groups[0].rx.prot\" ignored"}));
}

TEST(ReadAudit, AWronglyTypedKnownKeyNamesTheDefaultUsedInstead) {
    struct Case {
        const char *text;
        const char *finding;
    };
    // Each line gives the path, the type found, the type expected and the value used instead. For
    // an object there is no single value, so the line speaks of the defaults of its keys. One
    // number among the certificates discards the whole array, including "a". The texts carry an
    // empty enginePolicy because the document is refused without that key.
    const Case cases[] = {
        {R"({"enginePolicy":{},"bridgingConfigurationFileCheckSecs":"5"})",
         "key \"bridgingConfigurationFileCheckSecs\" has the wrong type (a string where a number belongs) - using "
         "the default 60"},
        {R"({"enginePolicy":{},"externalHealthCheckResponder":{"immediateClose":0}})",
         "key \"externalHealthCheckResponder.immediateClose\" has the wrong type (a number where a boolean belongs) "
         "- using the default true"},
        {R"({"enginePolicy":{},"statusReport":[]})",
         "key \"statusReport\" has the wrong type (an array where an object belongs) - using the defaults of its "
         "keys"},
        {R"({"enginePolicy":{},"nsm":{"nodes":[{"stateMachine":{"networking":{"port":"9000"}}}]}})",
         "key \"nsm.nodes[0].stateMachine.networking.port\" has the wrong type (a string where a number belongs) - "
         "using the default 8513"},
        {R"({"enginePolicy":{"security":{"caCertificates":["a",1]}}})",
         "key \"enginePolicy.security.caCertificates\" has the wrong type (an array with an element of another type "
         "where an array of strings belongs) - using the default []"},
        // Taken, by the rule that keeps the low bits, but never silently.
        {R"({"enginePolicy":{"internals":{"tuning":{"maxActiveRtpProcessors":-1}}}})",
         "key \"enginePolicy.internals.tuning.maxActiveRtpProcessors\" holds the negative number -1 where an "
         "unsigned number belongs - using its low bits, 4294967295"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        expectAcceptedAsUnaudited<BridgingServerConfiguration>(c.text, Lines{c.finding});
    }
}

// A whole number an integer key cannot hold is taken as every integer always
// was, by its low bits (4294967297 as a 1 ms budget), but named with what the
// key now holds; a fraction that large is refused as before.
TEST(ReadAudit, ANumberOutsideAnIntegerKeysRangeIsNamedWithWhatWasKept) {
    struct Case {
        const char *timelines;
        Lines findings;
    };
    const std::string budget = "key \"enginePolicy.timelines.rawQueryBudgetMs\" ";
    // The kept value is what remains in 32 bits, read as signed: 4294967297 - 2^32 = 1, 2147483648
    // - 2^32 = -2147483648, and 18446744073709551615 has all low bits set, which is -1. The number
    // 1e20 is parsed as floating point and is too large to convert, so the default is used.
    const Case cases[] = {
        {R"("rawQueryBudgetMs":4294967297)",
         {budget + "holds the number 4294967297, outside the range of a signed 32-bit number - using its low bits, 1"}},
        {R"("rawQueryBudgetMs":-4294967297)",
         {budget +
          "holds the number -4294967297, outside the range of a signed 32-bit number - using its low bits, -1"}},
        {R"("rawQueryBudgetMs":2147483648)",
         {budget + "holds the number 2147483648, outside the range of a signed 32-bit number - using its low bits, "
                   "-2147483648"}},
        {R"("rawQueryBudgetMs":1e20)",
         {budget + "has the wrong type (a number it cannot hold where a number belongs) - using the default 0"}},
        {R"("rawQueryMemoryCeilingBytes":18446744073709551615)",
         {"key \"enginePolicy.timelines.rawQueryMemoryCeilingBytes\" holds the number 18446744073709551615, outside "
          "the range of a signed 32-bit number - using its low bits, -1"}},
        // The edges are held as written.
        {R"("rawQueryBudgetMs":2147483647,"rawQueryMaxRows":-2147483648)", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timelines);
        // Each row holds only the members of the timelines object; the document around them is
        // added here.
        expectAcceptedAsUnaudited<BridgingServerConfiguration>(
            std::string(R"({"enginePolicy":{"timelines":{)") + c.timelines + "}}}", c.findings);
    }

    // Every integer member, not only these: an unsigned one in another record.
    expectAcceptedAsUnaudited<BridgingServerConfiguration>(
        R"({"enginePolicy":{"internals":{"tuning":{"maxActiveRtpProcessors":4294967296}}}})",
        Lines{"key \"enginePolicy.internals.tuning.maxActiveRtpProcessors\" holds the number 4294967296, outside the "
              "range of an unsigned 32-bit number - using its low bits, 0"});

    // The line reaches the log as every other finding does.
    LogCapture capture;
    EnginePolicy policy;
    // An empty result means the document was accepted, with or without findings. The policy is
    // itself the root here, so the path begins at "timelines", and the given document name is put
    // in front of the line.
    EXPECT_EQ(readDocument(R"({"timelines":{"rawQueryBudgetMs":4294967297}})", policy, "tag", "engine policy"), "");
    EXPECT_EQ(policy.timelines.rawQueryBudgetMs, 1);
    EXPECT_TRUE(capture.has(kLogWarning, "tag",
                            "engine policy: key \"timelines.rawQueryBudgetMs\" holds the number 4294967297, outside "
                            "the range of a signed 32-bit number - using its low bits, 1"));
}

TEST(ReadAudit, ThirtyUnknownKeysGiveTwentyLinesAndOneCount) {
    std::string text = R"({"enginePolicy":{})";
    // Counting from 100 gives every name the same length, so text order and number order agree and
    // the first and twentieth findings are known.
    for (int i = 0; i < 30; ++i) text += ",\"extra" + std::to_string(100 + i) + "\":" + std::to_string(i);
    text += "}";
    const AuditedRead read = readAudited<BridgingServerConfiguration>(text);
    // Twenty lines are shown and one more gives the number left out, 30 - 20 = 10.
    ASSERT_EQ(read.findings.size(), 21u);
    EXPECT_EQ(read.findings[0], "unknown key \"extra100\" ignored");
    EXPECT_EQ(read.findings[19], "unknown key \"extra119\" ignored");
    EXPECT_EQ(read.findings[20], "10 more unknown or wrongly typed keys not shown");
}

// The relay server forms that silently left the address empty.
TEST(ReadAudit, ARelayHostWrittenAsTextIsNamed) {
    struct Case {
        const char *text;
        Lines findings;
    };
    // The address and port belong inside the host object. In the second row the port stands beside
    // the host, so it gets a line of its own as an unknown key. The correct form in the last row
    // draws none.
    const Case cases[] = {
        {R"({"host":"tcp://127.0.0.1:17443"})",
         {"key \"host\" has the wrong type (a string where an object belongs) - using the defaults of its keys"}},
        {R"({"host":"127.0.0.1","port":17443})",
         {"key \"host\" has the wrong type (a string where an object belongs) - using the defaults of its keys",
          "unknown key \"port\" ignored"}},
        {R"({"host":{"address":"127.0.0.1","port":17443}})", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        expectAcceptedAsUnaudited<Zuvanpoint>(c.text, c.findings);
    }
}

TEST(ReadAudit, AnNsmKeyOneLevelTooDeepIsNamed) {
    // The networking section is a key of stateMachine, but here it stands beside it in the node.
    // Only the section is named, not the port inside it, because nothing below an unknown key is
    // read.
    const AuditedRead read = readAudited<BridgingServerConfiguration>(
        R"({"enginePolicy":{},"nsm":{"nodes":[{"id":"n1","stateMachine":{"id":"n1"},"networking":{"port":9000}}]}})");
    EXPECT_EQ(read.findings, Lines{"unknown key \"nsm.nodes[0].networking\" ignored"});
}

// Every key the writers write is one their readers take: a document written
// by the system itself draws no line.
TEST(ReadAudit, WrittenDocumentsDrawNoFindings) {
    // Lists get at least one entry, since an empty list would leave the keys of its elements
    // untested. The resource also needs an id, because reading drops a resource without one.
    BridgingServerConfiguration service;
    service.nsm.nodes.resize(2);
    service.nsm.nodes[0].stateMachine.resources.resize(1);
    service.nsm.nodes[0].stateMachine.resources[0].id = "r";
    service.nsm.nodes[0].periodics.resize(1);
    service.enginePolicy.rtpMap = builtInRtpMap();
    service.enginePolicy.audio.registry.inputs.resize(1);
    EXPECT_EQ(readAudited<BridgingServerConfiguration>(serializeRecord(service)).findings, Lines{});

    EnginePolicy policy;
    policy.fillExample();
    EXPECT_EQ(readAudited<EnginePolicy>(serializeRecord(policy)).findings, Lines{});

    Group example;
    example.fillExample();
    // The bridging document is put together by hand from one written group and one written bridge.
    Bridge bridge;
    bridge.groups = {"g"};
    const std::string document =
        "{\"groups\":[" + example.serialize() + "],\"bridges\":[" + bridge.serialize() + "]}";
    EXPECT_EQ(readBridging(document).findings, Lines{});

    Zuvanpoint relay;
    relay.fillExample();
    EXPECT_EQ(readAudited<Zuvanpoint>(serializeRecord(relay)).findings, Lines{});
}

TEST(ReadAudit, ARefusedDocumentSaysWhy) {
    struct Case {
        std::function<AuditedRead()> read;
        const char *reason;
    };
    // Each case reads a different record type, so a lambda wraps the call to give all rows the
    // same signature. The reasons cover a wrong top level, a missing required key, a required key
    // of the wrong type and a value out of range. The last reason names no key.
    const Case cases[] = {
        {[] { return readAudited<BridgingServerConfiguration>("[1]"); },
         "expected an object at the top level, found an array"},
        {[] { return readAudited<BridgingServerConfiguration>(R"({"id":"x"})"); }, "key \"enginePolicy\" is missing"},
        {[] { return readAudited<Group>(R"({"id":"g","type":"audio"})"); }, "key \"type\" has the wrong type"},
        {[] { return readAudited<Zuvanpoint>(R"({"host":{"port":70000}})"); }, "a value is outside its range"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        const AuditedRead read = c.read();
        EXPECT_FALSE(read.accepted);
        EXPECT_EQ(read.reason, c.reason);
    }
}

TEST(ReadAudit, AuditsNestAndEndWithTheirScope) {
    Json outer;
    ASSERT_TRUE(parseJsonText(R"({"enginePolicy":{},"outerOnly":1})", outer));
    Json inner;
    ASSERT_TRUE(parseJsonText(R"({"host":{},"innerOnly":1})", inner));
    BridgingServerConfiguration service;
    // Created before the inner audit, so the two overlap. While the inner one lives it alone
    // receives what is read.
    ReadAudit outerAudit;
    {
        ReadAudit innerAudit;
        Zuvanpoint relay;
        readRecord(inner, relay);
        EXPECT_EQ(innerAudit.findings(inner), Lines{"unknown key \"innerOnly\" ignored"});
    }
    // Leaving the scope makes the outer audit active again. It must then report only its own key,
    // so nothing of the relay read may have reached it.
    EXPECT_EQ(binding::activeReadAudit(), &outerAudit);
    readRecord(outer, service);
    EXPECT_EQ(outerAudit.findings(outer), Lines{"unknown key \"outerOnly\" ignored"});
}

TEST(DocumentReader, ReportsFindingsAsWarningsAndRefusalsAsReasons) {
    LogCapture capture;
    EnginePolicy policy;
    // A misspelled key is no reason for refusal: the result is empty, the correct key is read and
    // the misspelled one ends up as a warning.
    EXPECT_EQ(readDocument(R"({"dataDirectory":"/d","dataDirectroy":"/x"})", policy, "tag", "engine policy"), "");
    EXPECT_EQ(policy.dataDirectory, "/d");
    EXPECT_TRUE(capture.has(kLogWarning, "tag", "engine policy: unknown key \"dataDirectroy\" ignored"));

    struct Case {
        const char *text;
        const char *reason;
    };
    // The column is where the text stops making sense and not where the bad word begins. In
    // "{nope" the n could start null and the o at column 3 breaks that; in "{} trailing" the t and
    // r could start true, and the a at column 6 breaks that.
    const Case cases[] = {
        {"", "the text is empty"},
        {"{nope", "not JSON at line 1 column 3"},
        {"{\n  \"a\": 1,\n  \"b\": ]\n}", "not JSON at line 3 column 8"},
        {"{} trailing", "not JSON at line 1 column 6"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The record is given a value first, which shows that a text that does not parse leaves
        // the record alone.
        EnginePolicy untouched;
        untouched.dataDirectory = "kept";
        EXPECT_EQ(readDocument(c.text, untouched, "tag", "engine policy"), c.reason);
        EXPECT_EQ(untouched.dataDirectory, "kept");
    }
}

// A text handed over is let go once it is parsed, so that a large document
// is not held beside its parsed form while its record is read; one that does
// not parse stays with its caller, who may still name it.
TEST(DocumentReader, AGivenTextIsFreedOnceParsedAndKeptWhenRefused) {
    struct Case {
        std::string text;
        const char *reason;
        bool freed;
    };
    // The first text holds a string of 1048576 characters, far beyond what a string stores inside
    // itself, so its memory is really at stake. In the second, dataDirectory has the wrong type,
    // but the text still parses, so it is accepted and freed.
    const std::vector<Case> cases = {
        {R"({"dataDirectory":"/d","security":{"caCertificates":[")" + std::string(1 << 20, 'A') + R"("]}})", "",
         true},
        {R"({"dataDirectory":7})", "", true},
        {"{nope", "not JSON at line 1 column 3", false},
        {"", "the text is empty", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        // A copy is handed over, so that c.text remains for comparing afterwards.
        std::string text = c.text;
        EnginePolicy policy;
        LogCapture capture;
        EXPECT_EQ(readDocument(std::move(text), policy, "tag", "engine policy"), c.reason);
        if (c.freed) {
            EXPECT_TRUE(text.empty());
            // Being empty is not enough, as a cleared string may keep its storage. Its capacity
            // has to fall to that of a new string.
            EXPECT_EQ(text.capacity(), std::string().capacity());
        } else {
            // The text was passed with std::move, yet it must be unchanged here: readDocument may
            // take it over only after it has parsed.
            EXPECT_EQ(text, c.text);
        }
    }
}

} // namespace
} // namespace ConfigurationObjects
