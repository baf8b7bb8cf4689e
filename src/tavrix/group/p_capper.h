#pragma once

// Writes datagrams into a classic pcap file (microsecond timestamps, Ethernet
// link type) for diagnosis with common network analysers. The group does not
// see the real link, IP and UDP headers, so every record carries synthetic
// ones: zero MAC and IPv4 addresses, UDP ports 998 -> 999. One writer per
// group and direction. Thread-safe: records from several reader threads are
// serialised, never interleaved.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

class PCapper {
public:
    // Bytes of the file's global header, and of the headers before each
    // record's datagram (pcap record header 16, Ethernet 14, IPv4 20, UDP 8).
    static constexpr size_t kGlobalHeaderBytes = 24;
    static constexpr size_t kRecordHeaderBytes = 58;
    // Largest datagram whose lengths fit the 16-bit IPv4 total length.
    static constexpr size_t kMaxDatagramBytes = 65535 - 28;

    PCapper() = default;
    virtual ~PCapper();
    PCapper(const PCapper &) = delete;
    PCapper &operator=(const PCapper &) = delete;

    // Keeps the name and the limit (maxMb x 1000000 bytes of records; 0 = no
    // limit), holds the file's folder open, looked up by path once, and
    // opens the file in it; true when it is open.
    bool start(const std::string &fileName, uint32_t maxMb);
    // As above for the file `name` in the open folder directoryFd (the
    // writer keeps a copy of the handle; directoryPath only names it in
    // lines): every open, rollovers included, is relative to that handle, so
    // no link planted above the file later is ever followed.
    bool start(int directoryFd, const std::string &directoryPath, const std::string &name, uint32_t maxMb);
    // Starts the file afresh and writes a global header; true when it is
    // open. The file is always one this process creates, exclusively and
    // readable by its owner and group only (0640): a file left from an
    // earlier run, a regular file of this user with no other name, is
    // replaced, never truncated or changed in place. A symbolic link, or a
    // file of another user or with other hard links, is never written
    // through: the open fails with a warning that says what was found.
    bool open();
    // Appends one record of the n datagram bytes, timestamped with the UTC
    // system clock. Before a record would take the file past its limit the
    // file starts over (new global header), so it holds only the newest
    // records; if that reopen fails the writer stays closed. Nothing is
    // written without an open file, without bytes, for n = 0 or for n beyond
    // kMaxDatagramBytes.
    void record(const uint8_t *bytes, size_t n);
    void close();

    // Makes (mode 0750) or checks each folder of `relative` below `root`
    // (made when missing, not checked: the engine's own data folder), each
    // opened relative to the one above it without following a link and
    // checked on its handle. A folder that is a symbolic link, belongs to
    // another user or that others may write is passed over, as the runtime
    // folder is, and `why` says what was found. The last folder's handle,
    // for the caller to close, or -1.
    static int openDirectory(const std::string &root, const std::string &relative, std::string &why);

    bool isOpen() const;
    const std::string &fileName() const { return fileName_; }
    uint32_t maxBytes() const { return maxBytes_; }
    // Record bytes in the current file; the global header is not counted.
    uint32_t bytesWritten() const;

private:
    bool openLocked();
    void closeLocked();
    void closeDirectoryLocked();

    mutable std::mutex mutex_;
    std::string fileName_;
    // The folder the file is made in, and the file's name there.
    int directoryFd_ = -1;
    std::string name_;
    FILE *file_ = nullptr;
    uint32_t maxBytes_ = 0;
    uint32_t bytesWritten_ = 0;
    uint8_t globalHeader_[kGlobalHeaderBytes] = {};
    uint8_t recordHeader_[kRecordHeaderBytes] = {};
};
