#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

// The diagnostic CSV file that every inbound RTP processor of the process
// writes one line per packet into. One writer per file name for the life of
// the process: the first processor that asks for a name empties the file and
// writes the header line, later ones share the same writer. Lines from
// several processors never interleave within a line. Thread-safe.
class RtpCsvLog {
public:
    static constexpr size_t kMaxFileNameLength = 260;
    static constexpr const char *kHeaderLine = "wallclock,wallclock_delta,jitter,marker,seq,ts\n";

    // The process's writer for fileName; null when the name is empty, too
    // long, or the file cannot be opened (a later call tries again). It is
    // opened without waiting and only as a regular file: a FIFO, a device, a
    // directory or a socket is refused, never written or emptied, and so is
    // a name another user may have planted in a shared folder (a link, or a
    // file of theirs; platformOpenRegularFile). The file is made when
    // missing, its folder is not ("its folder '<folder>' does not exist").
    // The first
    // refusal of a name sets `refusal` (when given) to its reason, for one
    // line; later refusals of that name leave it empty.
    static std::shared_ptr<RtpCsvLog> forFile(const std::string &fileName, std::string *refusal = nullptr);

    explicit RtpCsvLog(std::FILE *file, std::string fileName);
    ~RtpCsvLog();
    RtpCsvLog(const RtpCsvLog &) = delete;
    RtpCsvLog &operator=(const RtpCsvLog &) = delete;

    // Writes and flushes one packet line: arrival and arrival delta in
    // milliseconds, jitter in milliseconds, marker, sequence, timestamp.
    void writePacket(uint64_t arrivalMs, uint64_t arrivalDeltaMs, double jitterMs, int marker, uint32_t sequence,
                     uint32_t timestamp);
    const std::string &fileName() const { return fileName_; }

private:
    std::mutex mutex_;
    std::FILE *file_;
    std::string fileName_;
};
