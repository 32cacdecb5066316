// HTTP reporting, the second delivery path: items of the resend cache's
// protected queue are posted one at a time to an HTTP endpoint and leave the
// cache when it answers 200. HttpChecker paces it, HttpReporter performs
// the POST requests with backoff, HttpReportManager joins them to the cache.
//
// Main queue only: the HTTP client's callbacks, the timers and the calls of
// the generic report service.
#ifndef ZP_REPORT_HTTP_REPORT_H
#define ZP_REPORT_HTTP_REPORT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "report/report_clock.h"
#include "report/report_item_cache.h"
#include "report/report_log_sink.h"
#include "transport/http_client.h"

namespace transport {
class TransportFacility;
}

namespace zorva::report {

struct HttpReportConfig {
  // Makes the HTTP client; must outlive whatever holds the configuration.
  ::transport::TransportFacility* facility = nullptr;
  int64_t resendIntervalMs = 2000;
  int64_t qosCheckIntervalMs = 20000;
  // The request URL for a report id.
  std::function<std::string(uint64_t reportId)> urlGenerator;
};

// The generator the report service installs: `reportUrl` + "sentTs=" +
// the wall-clock seconds at the call + "&id=" + the report id. `clock` must
// outlive the generator.
std::function<std::string(uint64_t)> makeHttpReportUrlGenerator(std::string reportUrl,
                                                                ReportClock& clock);

// The log name of an HTTP client error reason ("kInternalError" ...
// "kRequestTimeout", else "kUnknow").
const char* httpReportErrorName(int reason);

// ---- checker ---------------------------------------------------------------------------

class IHttpCheckerSink {
 public:
  virtual ~IHttpCheckerSink() = default;
  virtual void onCheckerWork() = 0;
  virtual void onCheckerNoWork() = 0;
};

// Every interval, asks its predicate whether there is work and tells the
// sink to send the next item or to cancel what is in flight.
class HttpChecker {
 public:
  // `sink` (may be null), `clock` and `log` must outlive the checker.
  HttpChecker(IHttpCheckerSink* sink, ReportClock& clock, uint64_t intervalMs, ReportLogSink& log);
  ~HttpChecker();
  HttpChecker(const HttpChecker&) = delete;
  HttpChecker& operator=(const HttpChecker&) = delete;

  void setSink(IHttpCheckerSink* sink) { sink_ = sink; }
  // (Re)starts the timer with `predicate`, the first tick one interval on.
  void start(std::function<bool()> predicate);
  // Stops and deletes the timer; a later start makes a new one.
  void stop();
  // A running timer takes a changed interval; an unchanged one is left.
  void setInterval(uint64_t ms);
  bool isRunning() const { return timer_ != nullptr && timer_->isRunning(); }

 private:
  void tick();

  IHttpCheckerSink* sink_;
  ReportClock& clock_;
  ReportLogSink& log_;
  uint64_t intervalMs_;
  std::function<bool()> predicate_;
  std::unique_ptr<ReportTimer> timer_;
};

// ---- reporter --------------------------------------------------------------------------

// The item in flight; seq kNoSeq when there is none.
struct HttpReportRecord {
  static constexpr uint32_t kNoSeq = UINT32_MAX;
  uint32_t seq = kNoSeq;
  uint32_t reportId = 0;
  std::string payload;
};

class IHttpReporterSink {
 public:
  virtual ~IHttpReporterSink() = default;
  // The endpoint answered 200 for the item of `seq`.
  virtual void onPosted(uint32_t seq) = 0;
};

class HttpReporter : public ::transport::IHttpClientObserver {
 public:
  static constexpr uint32_t kRequestTimeoutMs = 5000;

  // `sink`, `clock`, `config` and `log` must outlive the reporter.
  HttpReporter(IHttpReporterSink& sink, ReportClock& clock, const HttpReportConfig& config,
               ReportLogSink& log);
  ~HttpReporter() override;
  HttpReporter(const HttpReporter&) = delete;
  HttpReporter& operator=(const HttpReporter&) = delete;

  // Posts `record`, which becomes the record in flight.
  void send(const HttpReportRecord& record);
  // Forgets the record in flight, stops retrying and aborts the request.
  void cancel();
  bool isBusy() const;
  uint32_t retryCountForTest() const { return retries_; }
  const HttpReportRecord& recordForTest() const { return record_; }

  // ---- IHttpClientObserver
  void OnConnected(::transport::IHttpClient* client, bool ok) override;
  void OnResponse(::transport::IHttpClient* client,
                  const ::transport::HttpResponseMessage& response) override;
  void OnError(::transport::IHttpClient* client, int error) override;

 private:
  void makeClient();
  void scheduleResend();
  void resendCheck();
  std::string remoteText() const;

  IHttpReporterSink& sink_;
  ReportClock& clock_;
  const HttpReportConfig& config_;
  ReportLogSink& log_;
  HttpReportRecord record_;
  uint64_t requestStartMs_ = 0;
  bool resendPending_ = false;
  bool resendTimerActive_ = false;
  std::unique_ptr<::transport::IHttpClient, ::transport::HttpClientReleaser> client_;
  std::unique_ptr<ReportTimer> resendTimer_;
  uint32_t retries_ = 0;
};

// ---- manager ---------------------------------------------------------------------------

class HttpReportManager : public IHttpCheckerSink, public IHttpReporterSink {
 public:
  // `cache`, `clock` and `log` must outlive the manager.
  HttpReportManager(ReportItemCache& cache, const HttpReportConfig& config, ReportClock& clock,
                    ReportLogSink& log);
  ~HttpReportManager() override;
  HttpReportManager(const HttpReportManager&) = delete;
  HttpReportManager& operator=(const HttpReportManager&) = delete;

  // Starts the checker (at every send of the generic service); nothing when
  // active already or without a URL generator or facility.
  void activate();
  void deactivate();
  // False (nothing changed) without a URL generator or facility.
  bool setHttpReportConfig(const HttpReportConfig& config);
  // A report link acknowledged an item: the request in flight is dropped.
  void onLinkAck();
  uint32_t postedCount() const { return posted_; }
  void setResultCallback(std::function<void(uint64_t seq)> callback) {
    resultCallback_ = std::move(callback);
  }
  bool isActive() const { return active_; }
  const HttpReporter& reporterForTest() const { return *reporter_; }
  const HttpChecker& checkerForTest() const { return *checker_; }

 private:
  // ---- IHttpCheckerSink
  void onCheckerWork() override { sendNext(); }
  void onCheckerNoWork() override { reporter_->cancel(); }
  // ---- IHttpReporterSink
  void onPosted(uint32_t seq) override;

  void sendNext();

  ReportItemCache& cache_;
  ReportLogSink& log_;
  HttpReportConfig config_;
  bool active_ = false;
  uint32_t posted_ = 0;
  std::function<void(uint64_t)> resultCallback_;
  std::unique_ptr<HttpChecker> checker_;
  std::unique_ptr<HttpReporter> reporter_;
  // Ends with the manager: a posted sendNext checks it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zorva::report

#endif  // ZP_REPORT_HTTP_REPORT_H
