#pragma once

#include <gtest/gtest.h>

#include "support/host_callback_recorder.h"
#include "support/host_log_lines.h"
#include "tavrix.h"
#include "tavrix/capi/api_lifecycle.h"

// A test of the C interface: the host's log lines are recorded at debug
// level, the event callbacks go to the recorder, and whatever the test set up
// in the library is torn down again (shut down, the production engine makers
// again, no log override, no callbacks).
class LibraryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        HostLogLines::clear();
        ASSERT_EQ(tavrixSetLogLevel(4), 0);
        ASSERT_EQ(tavrixSetLoggingOutputOverride(&HostLogLines::record), 0);
        HostCallbackRecorder::instance().install();
    }
    void TearDown() override {
        tavrixShutdown();
        setEngineFactoriesProvider(nullptr);
        tavrixSetLoggingOutputOverride(nullptr);
        tavrixRegisterEventCallbacks(nullptr);
    }
};
