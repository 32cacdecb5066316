/*
 * Drains the protected queue over HTTP, one request at a time. A checker tick finds the queue
 * non-empty, the manager copies its first item into a record, and the reporter posts it and
 * retries until a 200 or a cancel. A 200 comes back through onPosted, which removes the item and
 * queues the next post, so a backlog does not wait for further ticks. The reporter reads the
 * manager's own configuration by reference, and the cache belongs to the generic report service,
 * whose link acknowledgements cancel the request in flight.
 */
#include "report/http_report.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"
#include "transport/http_message.h"
#include "transport/transport_facility.h"

namespace zorva::report {
namespace {

// Raw levels of the HTTP reporting lines.
constexpr int kHttpReportLogInfo = 1;
constexpr int kHttpReportLogError = 3;

// The wait before a third or later retry when the resend interval is 0.
constexpr int64_t kHttpReportZeroIntervalFallbackMs = 5000;

}  // namespace

// The parameters are appended as they are, so `reportUrl` must already end where a query parameter
// can start: "report?" at second 1000 for id 7 gives "report?sentTs=1000&id=7". Each request calls
// the generator anew, so a retry carries its own time.
std::function<std::string(uint64_t)> makeHttpReportUrlGenerator(std::string reportUrl,
                                                                ReportClock& clock) {
  return [url = std::move(reportUrl), &clock](uint64_t reportId) {
    return url + "sentTs=" + std::to_string(clock.wallSeconds()) +
           "&id=" + std::to_string(reportId);
  };
}

// The reason is an index into the table: 0 gives "kInternalError", 7 "kRequestTimeout", and -1 or
// 8 the fallback.
const char* httpReportErrorName(int reason) {
  static constexpr const char* kNames[] = {"kInternalError",     "kInvalidDns",   "kTransportNotReady",
                                           "kSocketError",       "kTlsHandShakeError",
                                           "kSocketClose",       "kContentError", "kRequestTimeout"};
  if (reason < 0 || reason >= static_cast<int>(std::size(kNames))) return "kUnknow";
  return kNames[reason];
}

// ---- checker ---------------------------------------------------------------------------

HttpChecker::HttpChecker(IHttpCheckerSink* sink, ReportClock& clock, uint64_t intervalMs,
                         ReportLogSink& log)
    : sink_(sink), clock_(clock), log_(log), intervalMs_(intervalMs) {}

HttpChecker::~HttpChecker() = default;

void HttpChecker::start(std::function<bool()> predicate) {
  if (!timer_) timer_ = clock_.createTimer();
  predicate_ = std::move(predicate);
  timer_->start([this] { tick(); }, static_cast<uint32_t>(intervalMs_));
  log_.line(kHttpReportLogInfo, "[RS-HTTP] http checker start with interval", intervalMs_);
}

// May be called when nothing runs. The predicate stays, but without a timer nothing calls it.
void HttpChecker::stop() {
  if (!timer_) return;
  timer_->stop();
  timer_.reset();
}

void HttpChecker::setInterval(uint64_t ms) {
  // A restart begins a whole new interval, so setting the same value again must not touch the
  // timer, or repeated calls would keep putting the tick off.
  if (ms == intervalMs_) return;
  intervalMs_ = ms;
  if (isRunning()) timer_->start([this] { tick(); }, static_cast<uint32_t>(intervalMs_));
}

void HttpChecker::tick() {
  if (!predicate_ || sink_ == nullptr) return;
  if (predicate_()) {
    sink_->onCheckerWork();
  } else {
    sink_->onCheckerNoWork();
  }
}

// ---- reporter --------------------------------------------------------------------------

HttpReporter::HttpReporter(IHttpReporterSink& sink, ReportClock& clock,
                           const HttpReportConfig& config, ReportLogSink& log)
    : sink_(sink), clock_(clock), config_(config), log_(log) {
  makeClient();
}

HttpReporter::~HttpReporter() {
  // The timer goes first because its callback uses the client.
  resendTimer_.reset();
  client_.reset();
}

// Called again at each send, so a reporter built without a facility can still get its client
// later. Once made, the client is kept, and a facility set afterwards has no effect on it.
void HttpReporter::makeClient() {
  if (client_) return;
  if (config_.facility == nullptr) {
    log_.line(kHttpReportLogError, "[RS-HTTP] http reporter need transport helper to init");
    return;
  }
  client_ = config_.facility->CreateHttpClient(this);
  if (client_) client_->SetTimeout(kRequestTimeoutMs);
}

void HttpReporter::send(const HttpReportRecord& record) {
  makeClient();
  if (!client_ || !config_.urlGenerator) {
    log_.line(kHttpReportLogError,
              "[RS-HTTP] cant start http req, with null http client or null url_generator");
    return;
  }
  // resendCheck passes record_ itself, which needs no copy.
  if (&record != &record_) record_ = record;
  // The backoff in resendCheck counts from here, the start of the request, not from its failure.
  requestStartMs_ = clock_.nowMs();
  ::transport::HttpHeaders headers{{"Content-Length", std::to_string(record_.payload.size())},
                                   {"Connection", "close"}};
  const ::transport::HttpRequestMessage request(::transport::kHttpPost,
                                                config_.urlGenerator(record_.reportId),
                                                std::move(headers), record_.payload);
  // No retry is scheduled here; the item is still in the cache, and a later checker tick can pick
  // it up again.
  if (!client_->Request(request)) {
    log_.line(kHttpReportLogError, "[RS-HTTP] http request not started, url:", request.url);
  }
}

// The record is cleared before Close(), so a callback that arrives during the close finds no
// record and schedules no resend.
void HttpReporter::cancel() {
  if (client_) {
    record_ = HttpReportRecord{};
    resendPending_ = false;
  }
  resendTimer_.reset();
  resendTimerActive_ = false;
  if (client_ && client_->IsBusy()) client_->Close();
}

// A record waiting for its retry counts as busy too; otherwise the manager would replace it with
// the queue's first item between two attempts.
bool HttpReporter::isBusy() const { return client_ && (resendPending_ || client_->IsBusy()); }

// Gives ":0" when there is no client.
std::string HttpReporter::remoteText() const {
  const auto remote = client_ ? client_->GetRemoteAddress() : std::pair<std::string, uint16_t>{};
  return remote.first + ":" + std::to_string(remote.second);
}

void HttpReporter::OnConnected(::transport::IHttpClient*, bool ok) {
  // A connection that ends before its answer; after an answer the record
  // is gone and closing is the normal end of a "Connection: close" post.
  if (ok || record_.seq == HttpReportRecord::kNoSeq) return;
  log_.line(kHttpReportLogError, "[RS-HTTP] connecting abort, remote: " + remoteText());
}

void HttpReporter::OnResponse(::transport::IHttpClient*,
                              const ::transport::HttpResponseMessage& response) {
  // Only 200 counts as delivered; any other status, 204 included, leads to a resend.
  if (response.statusCode == 200) {
    resendPending_ = false;
    resendTimer_.reset();
    resendTimerActive_ = false;
    // The number is saved and the record cleared before the sink is told, because the callback
    // behind onPosted may cancel or even destroy this reporter. Nothing here may touch a member
    // after that call.
    const uint32_t seq = record_.seq;
    record_.seq = HttpReportRecord::kNoSeq;
    if (seq != HttpReportRecord::kNoSeq) sink_.onPosted(seq);
    return;
  }
  log_.line(kHttpReportLogInfo, "[RS-HTTP] http response code: " +
                                    std::to_string(response.statusCode) + "will start resend" +
                                    ", remote ip: " + remoteText());
  scheduleResend();
}

void HttpReporter::OnError(::transport::IHttpClient*, int error) {
  log_.line(kHttpReportLogError, "[RS-HTTP] http error with reason:" +
                                     std::string(httpReportErrorName(error)) + ", remote ip: " +
                                     remoteText());
  scheduleResend();
}

// Starts the retry timer after a failure; does nothing once the record has been delivered or
// cancelled.
void HttpReporter::scheduleResend() {
  if (record_.seq == HttpReportRecord::kNoSeq) return;
  resendPending_ = true;
  // A timer already running is left alone, so repeated failures don't push its next tick away.
  if (resendTimerActive_) return;
  resendTimerActive_ = true;
  resendTimer_ = clock_.createTimer();
  // An interval of 0 or less becomes 1 ms.
  resendTimer_->start([this] { resendCheck(); },
                      static_cast<uint32_t>(std::max<int64_t>(config_.resendIntervalMs, 1)));
}

// Runs at each tick of the retry timer and sends only when the backoff has passed. The wait is
// min(retries_, 3) * interval * 2 from the start of the last request: at 2000 ms that is 0, 4000,
// 8000 and then 12000 ms.
void HttpReporter::resendCheck() {
  if (record_.seq == HttpReportRecord::kNoSeq || !client_ || client_->IsBusy()) return;
  const int64_t m = std::min<uint32_t>(retries_, 3);
  int64_t interval = config_.resendIntervalMs;
  // Without this, an interval of 0 would make every wait 0. With it, retries_ at 2 waits 20000 ms
  // and at 3 or more 30000 ms.
  if (interval == 0 && m >= 2) interval = kHttpReportZeroIntervalFallbackMs;
  if (clock_.nowMs() < requestStartMs_ + static_cast<uint64_t>(m * interval * 2)) return;
  ++retries_;
  resendPending_ = false;
  send(record_);
}

// ---- manager ---------------------------------------------------------------------------

HttpReportManager::HttpReportManager(ReportItemCache& cache, const HttpReportConfig& config,
                                     ReportClock& clock, ReportLogSink& log)
    : cache_(cache), log_(log), config_(config) {
  // Takes the member, not the parameter: the reporter keeps a reference, which must stay valid and
  // must see later configurations.
  reporter_ = std::make_unique<HttpReporter>(*this, clock, config_, log);
  checker_ = std::make_unique<HttpChecker>(this, clock,
                                           static_cast<uint64_t>(config_.qosCheckIntervalMs), log);
}

HttpReportManager::~HttpReportManager() {
  *alive_ = false;
  // The checker goes before the reporter, since its tick calls into the reporter.
  checker_->stop();
  checker_.reset();
  reporter_.reset();
}

bool HttpReportManager::setHttpReportConfig(const HttpReportConfig& config) {
  if (!config.urlGenerator || config.facility == nullptr) {
    log_.line(kHttpReportLogError,
              "[RS-HTTP] SetHttpReportConfig fail, null url_generator or null helper");
    return false;
  }
  // Reaches the reporter at once through its reference, so even the retry of a record already in
  // flight uses the new URL generator and interval.
  config_ = config;
  checker_->setInterval(static_cast<uint64_t>(config_.qosCheckIntervalMs));
  return true;
}

void HttpReportManager::activate() {
  if (!config_.urlGenerator || config_.facility == nullptr) {
    log_.line(kHttpReportLogError,
              "[RS-HTTP] cant Activate with null url generator or null helper");
    return;
  }
  // Returning here keeps the checker's interval running; a restart at each send would put the
  // first tick off for as long as reports keep coming.
  if (active_) return;
  active_ = true;
  posted_ = 0;
  // The first tick comes one whole interval later, so items a link has had acknowledged by then
  // are gone from the queue and are not posted.
  checker_->start([this] { return !cache_.protectedQueue().empty(); });
}

void HttpReportManager::deactivate() {
  active_ = false;
  checker_->stop();
  reporter_->cancel();
}

// Cancels whatever record is in flight, not only the acknowledged one. If its item is still
// cached, a later checker tick posts it again.
void HttpReportManager::onLinkAck() { reporter_->cancel(); }

// Takes the item with the lowest number. It stays in the cache until onPosted, so a failed or
// cancelled post loses nothing.
void HttpReportManager::sendNext() {
  if (cache_.protectedQueue().empty() || reporter_->isBusy()) return;
  const auto& [seq, item] = *cache_.protectedQueue().begin();
  // Copied because a link acknowledgement may remove the cached item while the request runs.
  HttpReportRecord record;
  record.seq = static_cast<uint32_t>(seq);
  record.reportId = item.reportId;
  record.payload = item.payload;
  reporter_->send(record);
}

void HttpReportManager::onPosted(uint32_t seq) {
  cache_.remove(seq);
  ++posted_;
  // A copy of the pointer on the stack: the result callback may destroy the manager, and alive_
  // with it, yet the flag must still be readable afterwards.
  const std::shared_ptr<bool> alive = alive_;
  if (resultCallback_) resultCallback_(seq);
  if (!*alive) return;
  // The answer arrives inside the HTTP client's own callback, where it is
  // still busy with the finished request: the next post goes on the queue's
  // next turn.
  base::runOnQueue(xpal_mpq_main(), 0, "http-report-next",
                   [this, alive](uint64_t, void*) {
                     // Checked once more, because the manager may have been destroyed between the
                     // posting of this task and its turn.
                     if (*alive) sendNext();
                   });
}

}  // namespace zorva::report
