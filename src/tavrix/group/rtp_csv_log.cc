#include "tavrix/group/rtp_csv_log.h"

#include <cinttypes>
#include <map>
#include <set>

#include "platform/regular_file.h"

namespace {

std::mutex registryMutex;

// Writers stay open until the process ends, so that a talker that comes back
// later adds to the file instead of emptying it again.
std::map<std::string, std::shared_ptr<RtpCsvLog>> &registry() {
    static std::map<std::string, std::shared_ptr<RtpCsvLog>> writers;
    return writers;
}

// Names refused once, so that each refusal is told once.
std::set<std::string> &refusedNames() {
    static std::set<std::string> names;
    return names;
}

}  // namespace

std::shared_ptr<RtpCsvLog> RtpCsvLog::forFile(const std::string &fileName, std::string *refusal) {
    if (fileName.empty() || fileName.size() > kMaxFileNameLength) return nullptr;
    std::lock_guard<std::mutex> lock(registryMutex);
    auto &writers = registry();
    auto it = writers.find(fileName);
    if (it != writers.end()) return it->second;
    RegularFileOpen opened;
    std::FILE *file = platformOpenRegularFileStream(fileName.c_str(), RegularFileAccess::writeTruncate, &opened);
    if (file == nullptr) {
        if (refusedNames().insert(fileName).second && refusal != nullptr) *refusal = opened.reason();
        return nullptr;
    }
    std::fputs(kHeaderLine, file);
    std::fflush(file);
    auto writer = std::make_shared<RtpCsvLog>(file, fileName);
    writers.emplace(fileName, writer);
    return writer;
}

RtpCsvLog::RtpCsvLog(std::FILE *file, std::string fileName) : file_(file), fileName_(std::move(fileName)) {}

RtpCsvLog::~RtpCsvLog() {
    if (file_ != nullptr) std::fclose(file_);
}

void RtpCsvLog::writePacket(uint64_t arrivalMs, uint64_t arrivalDeltaMs, double jitterMs, int marker,
                            uint32_t sequence, uint32_t timestamp) {
    // Formatted first so that the lock covers only the write of a whole line.
    char line[512];
    int n = std::snprintf(line, sizeof(line), "%" PRIu64 ",%" PRIu64 ",%f,%d,%u,%u\n", arrivalMs, arrivalDeltaMs,
                          jitterMs, marker, sequence, timestamp);
    if (n <= 0) return;
    size_t length = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line, 1, length, file_);
    std::fflush(file_);
}
