#pragma once

#include <string>

// The bridge server's status writer and statistics intake. Both run on
// "bridgeSrvMainQ".
class IStatusReporter {
public:
    virtual ~IStatusReporter() = default;
    // At the end of every housekeeping pass.
    virtual void produceStatusReportIfNeeded() = 0;
    virtual void applyGroupStatsReport(const std::string &groupId, const std::string &statsJson) = 0;
};

// Writes nothing: status reports are not part of this build yet.
class NullStatusReporter : public IStatusReporter {
public:
    void produceStatusReportIfNeeded() override {}
    void applyGroupStatsReport(const std::string &, const std::string &) override {}
};
