/*
 * Pins the JSON form of several settings records: what a default record writes, what a read makes
 * of missing and ill-typed keys, and what fillExample leaves behind. Text goes into a record
 * through readText or deserializeRecord and comes back through serializeRecord, where the expected
 * texts list keys alphabetically. One test follows the watchdog values on into the task executor's
 * own struct. The tests share no state.
 */
#include <gtest/gtest.h>

#include "config/external_module.h"
#include "config/json_binding.h"
#include "config/status_upload_configuration.h"
#include "config/tuning_settings.h"
#include "config/watchdog_settings.h"
#include "record_test_helpers.h"

namespace ConfigurationObjects {
namespace {

TEST(WatchdogSettings, DefaultsReadAndFillExample) {
    // The whole text is compared, so a renamed key, an added key or a changed default fails here.
    EXPECT_EQ(serializeRecord(WatchdogSettings()),
              R"({"abortOnHang":true,"enabled":true,"hangDetectionMs":2000,"intervalMs":5000,)"
              R"("slowExecutionThresholdMs":100})");
    // A value of the wrong type is passed over without failing the read: 0 leaves enabled at true
    // and the string "1" leaves intervalMs at 5000, while the proper boolean for abortOnHang is
    // taken.
    const auto read = readText<WatchdogSettings>(R"({"enabled":0,"intervalMs":"1","abortOnHang":false})");
    EXPECT_TRUE(read.enabled) << "a number is not a boolean";
    EXPECT_EQ(read.intervalMs, 5000);
    EXPECT_FALSE(read.abortOnHang);

    WatchdogSettings changed = read;
    // With abortOnHang already false from the read, every field is now off its default, so
    // fillExample has to reset each of them.
    changed.enabled = false;
    changed.intervalMs = 1;
    changed.hangDetectionMs = 2;
    changed.slowExecutionThresholdMs = 3;
    changed.fillExample();
    EXPECT_EQ(serializeRecord(changed), serializeRecord(WatchdogSettings()));
    EXPECT_FALSE(changed.isExample());
}

TEST(WatchdogSettings, ExecutorCopyTakesEveryValue) {
    WatchdogSettings record;
    // Each value differs from its default, so a field left out of the copy would show up as the
    // executor's default.
    record.enabled = false;
    record.intervalMs = 7000;
    record.hangDetectionMs = 3000;
    record.abortOnHang = false;
    record.slowExecutionThresholdMs = 250;
    const TaskExecutor::WatchdogSettings copy = toExecutorWatchdogSettings(record);
    EXPECT_FALSE(copy.enabled);
    EXPECT_EQ(copy.intervalMs, 7000);
    EXPECT_EQ(copy.hangDetectionMs, 3000);
    EXPECT_FALSE(copy.abortOnHang);
    EXPECT_EQ(copy.slowExecutionThresholdMs, 250);

    // Both sides start from the same defaults.
    const TaskExecutor::WatchdogSettings defaults = toExecutorWatchdogSettings(WatchdogSettings());
    const TaskExecutor::WatchdogSettings executorDefaults;
    EXPECT_EQ(defaults.enabled, executorDefaults.enabled);
    EXPECT_EQ(defaults.intervalMs, executorDefaults.intervalMs);
    EXPECT_EQ(defaults.hangDetectionMs, executorDefaults.hangDetectionMs);
    EXPECT_EQ(defaults.abortOnHang, executorDefaults.abortOnHang);
    EXPECT_EQ(defaults.slowExecutionThresholdMs, executorDefaults.slowExecutionThresholdMs);
}

TEST(TuningSettings, UnsignedLimitsWrapAndFillExampleZeroes) {
    // A negative number is not refused but wraps into the unsigned 32-bit field: -1 becomes
    // 4294967296 - 1 = 4294967295, and is written back as that.
    const auto read = readText<TuningSettings>(R"({"maxPooledRtpMb":-1,"maxActiveRtpProcessors":7})");
    EXPECT_EQ(read.maxPooledRtpMb, 4294967295u);
    const std::string text = serializeRecord(read);
    EXPECT_NE(text.find("\"maxPooledRtpMb\":4294967295"), std::string::npos) << text;
    EXPECT_NE(text.find("\"maxActiveRtpProcessors\":7"), std::string::npos) << text;

    TuningSettings tuning = read;
    // The result must equal a new record, whose maxActiveRtpProcessors is 64, so the 7 read above
    // goes back to 64 and not to zero.
    tuning.fillExample();
    EXPECT_EQ(serializeRecord(tuning), serializeRecord(TuningSettings()));
    EXPECT_FALSE(tuning.isExample());
    // The values 1 to 10 are all different, so a limit stored under another limit's key can be
    // told apart.
    expectStableRoundTrip<TuningSettings>(
        R"({"maxPooledRtpMb":1,"maxPooledRtpObjects":2,"maxActiveRtpObjects":3,"maxPooledBlobMb":4,)"
        R"("maxPooledBlobObjects":5,"maxActiveBlobObjects":6,"maxPooledBufferMb":7,"maxPooledBufferObjects":8,)"
        R"("maxActiveBufferObjects":9,"maxActiveRtpProcessors":10})");
}

TEST(TuningSettings, ActiveRtpProcessorsAreLimitedUnlessZeroIsGivenExplicitly) {
    struct Case {
        const char *text;
        uint32_t expected;
    };
    // An absent key and an explicit 0 must stay distinct: the first gives 64, the second is kept
    // as 0.
    for (const Case &c : {Case{"{}", 64}, Case{R"({"maxActiveRtpProcessors":0})", 0},
                          Case{R"({"maxActiveRtpProcessors":3})", 3}}) {
        EXPECT_EQ(readText<TuningSettings>(c.text).maxActiveRtpProcessors, c.expected) << c.text;
    }
    EXPECT_EQ(TuningSettings().maxActiveRtpProcessors, 64u);
}

TEST(StatusUploadConfiguration, ReadsTlsAndRoundTrips) {
    EXPECT_EQ(serializeRecord(StatusUploadConfiguration()),
              R"({"apiKey":"","baseUrl":"","timeoutSecs":3,"tls":{"allowSelfSignedCertificates":false,)"
              R"("caCertificates":[],"crlSerials":[],"issuerRestrictions":{"elements":[],"elementsType":0,"type":0},)"
              R"("subjectRestrictions":{"elements":[],"elementsType":0,"type":0},"useOsTrustStore":true,)"
              R"("verifyPeers":true}})");
    // A boolean is accepted for a number, so true reads as 1, although a number is not accepted
    // for a boolean.
    const auto read = readText<StatusUploadConfiguration>(R"({"timeoutSecs":true,"tls":{"verifyPeers":false}})");
    EXPECT_EQ(read.timeoutSecs, 1);
    EXPECT_FALSE(read.tls.verifyPeers);

    const std::string full =
        expectStableRoundTrip<StatusUploadConfiguration>(R"({"baseUrl":"https://h/s","timeoutSecs":9,"apiKey":"k1",)"
                                                         R"("tls":{"caCertificates":["c"],"useOsTrustStore":false}})");
    // The ordinary text must carry the real key, since the record is read back from it; only the
    // redacted form masks it.
    EXPECT_NE(full.find("\"apiKey\":\"k1\""), std::string::npos);
    StatusUploadConfiguration upload;
    ASSERT_TRUE(deserializeRecord(full.c_str(), upload));
    EXPECT_NE(serializeRedacted(upload).find("\"apiKey\":\"***\""), std::string::npos);
}

TEST(ExternalModule, ConfigurationIsCopiedWholeAndWrittenWhenNotEmpty) {
    struct Row {
        const char *input;
        const char *written;
    };
    // An empty object, an empty array, null and an absent key are all left out when writing, but 0
    // and an empty string are written: the rule is about empty documents, not falsy ones. The last
    // row also shows an ill-typed name reading as empty.
    const Row rows[] = {
        {R"({"name":"n","file":"f","configuration":{}})", R"({"file":"f","name":"n"})"},
        {R"({"name":"n","file":"f","configuration":[]})", R"({"file":"f","name":"n"})"},
        {R"({"name":"n","file":"f"})", R"({"file":"f","name":"n"})"},
        {R"({"name":"n","file":"f","configuration":null})", R"({"file":"f","name":"n"})"},
        {R"({"name":"n","configuration":0})", R"({"configuration":0,"file":"","name":"n"})"},
        {R"({"name":"n","configuration":""})", R"({"configuration":"","file":"","name":"n"})"},
        {R"({"configuration":{"a":[1]},"name":5})", R"({"configuration":{"a":[1]},"file":"","name":""})"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(serializeRecord(readText<ExternalModule>(row.input)), row.written) << row.input;
    }

    // A re-read without the key empties the document but keeps its type.
    ExternalModule module = readText<ExternalModule>(R"({"configuration":{"a":1}})");
    ASSERT_TRUE(deserializeRecord(R"({"name":"x"})", module));
    EXPECT_TRUE(module.configuration.value().is_object());
    EXPECT_TRUE(module.configuration.value().empty());
    ASSERT_TRUE(deserializeRecord(R"({"configuration":7})", module));
    // An array has no keys but still reads successfully, so the number 7 is emptied to the number
    // 0, just as the object above became an empty object.
    ASSERT_TRUE(deserializeRecord("[]", module));
    EXPECT_EQ(module.configuration.value(), Json(0));

    ExternalModule moved(std::move(module));
    // The moved-to record holds the 0, while the source is left null rather than 0.
    EXPECT_EQ(moved.configuration.value(), Json(0));
    EXPECT_TRUE(module.configuration.isNull()); // NOLINT(bugprone-use-after-move): JSON members are moved out
}

} // namespace
} // namespace ConfigurationObjects
