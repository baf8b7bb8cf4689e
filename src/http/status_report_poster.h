#pragma once

// Uploads status documents to an HTTP(S) collector without ever blocking the
// caller: postAsync copies the request into a queue and returns; one worker
// thread posts the queued requests one after the other. Shared by every
// status report of the process (the bridge server's and the election's), so
// a slow collector holds at most one POST in flight and 32 waiting requests,
// and only the newest document per URL.
//
// The API key and the documents are never logged.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "config/status_upload_configuration.h"

class ILogger;

class StatusReportPoster {
public:
    // One queued upload; owns copies of everything it needs.
    struct Request {
        std::string url;
        std::string body;
        std::string contentType;
        ConfigurationObjects::StatusUploadConfiguration settings;
        int32_t nextUpdateSecs = 0;
        // Where the outcome is logged; may be null.
        ILogger *logger = nullptr;
        std::string tag;
    };

    struct PostResult {
        bool ok = false;
        uint32_t httpStatus = 0;
    };

    // base without its trailing "/" and "\" characters, then "/" and leaf;
    // empty when base or leaf is empty or nothing of base is left.
    static std::string joinUrl(const std::string &base, const char *leaf);
    // The whole-fetch time-out for "timeoutSecs": 1 to 30 s as given, more
    // than 30 as 30, 0 or less as 3.
    static uint32_t timeoutMsFor(int32_t timeoutSecs);

    // postAsync with "application/json".
    static void postJsonAsync(ILogger *logger, const char *tag, const std::string &url, const std::string &body,
                              const ConfigurationObjects::StatusUploadConfiguration &settings,
                              int32_t nextUpdateSecs);
    // Queues one upload on the process-wide poster; nothing for an empty url.
    // Returns at once; any thread.
    static void postAsync(ILogger *logger, const char *tag, const std::string &url, const std::string &body,
                          const char *contentType, const ConfigurationObjects::StatusUploadConfiguration &settings,
                          int32_t nextUpdateSecs);
    // Ends the process-wide poster: queued requests are dropped, a POST in
    // flight runs to its end (bounded by its time-out), later requests are
    // refused. Called while the logger still works; the poster's destructor
    // repeats it at exit.
    static void stop();

    class AsyncPoster {
    public:
        static constexpr size_t kMaxQueued = 32;

        AsyncPoster() = default;
        ~AsyncPoster();
        AsyncPoster(const AsyncPoster &) = delete;
        AsyncPoster &operator=(const AsyncPoster &) = delete;

        // The process-wide poster, made on first use.
        static AsyncPoster &instance();

        // Queues the request (the first one starts the worker). A request to
        // a url already waiting replaces that one in its place; a full queue
        // drops its oldest request. Dropped once stopped.
        void enqueue(Request request);
        // One POST on the calling thread; true when the collector answered
        // with a 2xx status.
        static bool post(ILogger *logger, const char *tag, const std::string &url, const std::string &body,
                         const char *contentType, const ConfigurationObjects::StatusUploadConfiguration &settings,
                         PostResult *result, int32_t nextUpdateSecs);
        void stop();
        size_t queuedCount() const;

    private:
        void threadMain();

        mutable std::mutex mutex_;
        std::condition_variable wake_;
        std::deque<Request> queue_;
        std::thread worker_;
        bool stop_ = false;
    };
};
