#include "http/status_report_poster.h"

#include <utility>

#include "foundation/i_logger.h"
#include "http/url_retriever.h"
#include "platform/platform.h"
#include "platform/thread_start.h"

namespace {

constexpr int32_t kDefaultTimeoutSecs = 3;
constexpr int32_t kMaxTimeoutSecs = 30;

}  // namespace

std::string StatusReportPoster::joinUrl(const std::string &base, const char *leaf) {
    if (base.empty() || leaf == nullptr || *leaf == '\0') return std::string();
    const size_t last = base.find_last_not_of("/\\");
    if (last == std::string::npos) return std::string();
    return base.substr(0, last + 1) + "/" + leaf;
}

uint32_t StatusReportPoster::timeoutMsFor(int32_t timeoutSecs) {
    if (timeoutSecs <= 0) timeoutSecs = kDefaultTimeoutSecs;
    if (timeoutSecs > kMaxTimeoutSecs) timeoutSecs = kMaxTimeoutSecs;
    return static_cast<uint32_t>(timeoutSecs) * 1000;
}

void StatusReportPoster::postJsonAsync(ILogger *logger, const char *tag, const std::string &url,
                                       const std::string &body,
                                       const ConfigurationObjects::StatusUploadConfiguration &settings,
                                       int32_t nextUpdateSecs) {
    postAsync(logger, tag, url, body, "application/json", settings, nextUpdateSecs);
}

void StatusReportPoster::postAsync(ILogger *logger, const char *tag, const std::string &url, const std::string &body,
                                   const char *contentType,
                                   const ConfigurationObjects::StatusUploadConfiguration &settings,
                                   int32_t nextUpdateSecs) {
    if (url.empty()) return;
    Request request;
    request.url = url;
    request.body = body;
    request.contentType = contentType != nullptr && *contentType != '\0' ? contentType : "application/octet-stream";
    request.settings = settings;
    request.nextUpdateSecs = nextUpdateSecs;
    request.logger = logger;
    request.tag = tag != nullptr ? tag : "";
    AsyncPoster::instance().enqueue(std::move(request));
}

void StatusReportPoster::stop() { AsyncPoster::instance().stop(); }

StatusReportPoster::AsyncPoster &StatusReportPoster::AsyncPoster::instance() {
    static AsyncPoster poster;
    return poster;
}

StatusReportPoster::AsyncPoster::~AsyncPoster() { stop(); }

size_t StatusReportPoster::AsyncPoster::queuedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

void StatusReportPoster::AsyncPoster::enqueue(Request request) {
    if (request.url.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        // A thread that cannot be had now is asked for again by the next
        // upload; this one waits queued meanwhile.
        if (!worker_.joinable()) {
            std::string why;
            if (!startThread(worker_, ThreadClass::normal, "statusUpload", [this] { threadMain(); }, &why) &&
                request.logger != nullptr) {
                request.logger->error(request.tag.c_str(), "cannot start the status upload thread (%s)", why.c_str());
            }
        }
        bool replaced = false;
        for (Request &waiting : queue_) {
            if (waiting.url == request.url) {
                waiting = std::move(request);
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            if (queue_.size() >= kMaxQueued) queue_.pop_front();
            queue_.push_back(std::move(request));
        }
    }
    wake_.notify_one();
}

void StatusReportPoster::AsyncPoster::stop() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        queue_.clear();
        worker = std::move(worker_);
    }
    wake_.notify_all();
    if (worker.joinable()) worker.join();
}

void StatusReportPoster::AsyncPoster::threadMain() {
    for (;;) {
        Request request;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) break;
            request = std::move(queue_.front());
            queue_.pop_front();
        }
        post(request.logger, request.tag.c_str(), request.url, request.body, request.contentType.c_str(),
             request.settings, nullptr, request.nextUpdateSecs);
    }
}

bool StatusReportPoster::AsyncPoster::post(ILogger *logger, const char *tag, const std::string &url,
                                           const std::string &body, const char *contentType,
                                           const ConfigurationObjects::StatusUploadConfiguration &settings,
                                           PostResult *result, int32_t nextUpdateSecs) {
    if (url.empty()) {
        if (result != nullptr) *result = PostResult{true, 0};
        return true;
    }
    const std::string type = contentType != nullptr && *contentType != '\0' ? contentType : "application/octet-stream";
    const ConfigurationObjects::Tls tls = settings.tls;
    UrlRetriever retriever;
    retriever.setTlsConfiguration(&tls);
    retriever.setPath(url);
    retriever.setMethod("POST");
    retriever.setBody(body);
    retriever.clearHeaders();
    retriever.addHeader("Content-Type: " + type);
    if (!settings.apiKey.empty()) retriever.addHeader("X-Tavrix-Api-Key: " + settings.apiKey);
    if (nextUpdateSecs > 0) retriever.addHeader("X-Tavrix-Next-Update: " + std::to_string(nextUpdateSecs));
    retriever.setTimeoutMs(timeoutMsFor(settings.timeoutSecs));
    // A response whose body was cut or could not be parsed is no verdict.
    const bool fetched = retriever.fetchSync() && retriever.resultCode() == UrlRetriever::kNone;
    const uint32_t status = retriever.httpStatus();
    const bool ok = fetched && status >= 200 && status <= 299;
    if (logger != nullptr && tag != nullptr && *tag != '\0') {
        if (ok) {
            if (logger->isLoggable(kLogDebug)) {
                logger->debug(tag, "status upload POST ok (http=%d, bytes=%zu)", static_cast<int>(status), body.size());
            }
        } else if (logger->isLoggable(kLogWarning)) {
            logger->warning(tag, "status upload POST failed (http=%d, reason=%s, bytes=%zu)", static_cast<int>(status),
                            UrlRetriever::resultName(retriever.resultCode()), body.size());
        }
    }
    if (result != nullptr) *result = PostResult{ok, status};
    return ok;
}
