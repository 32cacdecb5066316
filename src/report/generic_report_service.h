// The generic report service: numbers report items, keeps them in the resend
// cache until the report server acknowledges them, sends them through the
// best report link, resends the cache in slices when a link connects, and
// deactivates the links after a quiet period with nothing cached.
//
// Runs on the main queue only (its timers, the link callbacks and every
// call); no locks.
#ifndef ZP_REPORT_GENERIC_REPORT_SERVICE_H
#define ZP_REPORT_GENERIC_REPORT_SERVICE_H

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "report/http_report.h"
#include "report/report_clock.h"
#include "report/report_item.h"
#include "report/report_item_cache.h"
#include "report/report_link_group.h"
#include "report/report_log_sink.h"
#include "report/report_packet_header.h"

namespace zorva::report {

// Exchanges the resend cache with its persisted document: takes the items to
// keep and hands back the ones it held.
class IReportCacheStore {
 public:
  virtual ~IReportCacheStore() = default;
  virtual std::map<uint64_t, ReportItem> exchange(std::map<uint64_t, ReportItem> items) = 0;
};

// Told of acknowledgements and link connections; optional.
class IReportServiceObserver {
 public:
  virtual ~IReportServiceObserver() = default;
  virtual void onReportAck(const ReportPacketHeader& header) = 0;
  virtual void onReportLinkConnected() = 0;
  virtual void onReportServersRefreshed(const std::vector<ReportServerAddress>&, int32_t) {}
  // An item went over HTTP and left the cache.
  virtual void onHttpReportPosted(uint64_t) {}
};

class GenericReportService {
 public:
  // `clock`, `store` (may be null) and `log` must outlive the service.
  GenericReportService(std::unique_ptr<IReportLinkGroup> links, ReportClock& clock,
                       IReportCacheStore* store, ReportLogSink& log);
  // Over a ReportLinkGroup of its own that reads this service's
  // configuration. `helper` and `domainChecker` (null: no domain limit) must
  // outlive the service too.
  GenericReportService(ReportTransportHelper& helper, ReportClock& clock, IReportCacheStore* store,
                       ReportLogSink& log, IReportDomainChecker* domainChecker = nullptr);
  virtual ~GenericReportService();
  GenericReportService(const GenericReportService&) = delete;
  GenericReportService& operator=(const GenericReportService&) = delete;

  // Numbers, caches and sends the item. Returns the link group's result: 0
  // sent or activating, 1 no connected link (the item stays cached).
  virtual int sendReport(ReportItem item);

  virtual GenericReportConfig& config() { return config_; }

  // The link group's total counts for `kind` (0: all kinds); false when
  // nothing was counted for it.
  virtual bool getDeliveryStats(int32_t kind, ReportLinkStats::Counts& out) const {
    return links_->getDeliveryStats(kind, out);
  }
  virtual void resetStats() { links_->resetStats(); }
  virtual void refreshServers(const std::vector<ReportServerAddress>& servers, int32_t source);
  virtual void clearLinks() { links_->clear(); }
  virtual void reconnectLinks() { links_->reconnectLinks(); }
  virtual void setRequestServersCallback(IReportLinkGroup::RequestServersCallback callback) {
    links_->setRequestServersCallback(std::move(callback));
  }
  // The configured cache size; a value below 1 is ignored with a log line
  // and the current capacity kept. True when applied.
  bool applyCacheSize(int64_t size);

  virtual bool hasLinks() const { return links_->hasLinks(); }
  virtual uint32_t txBytes() const { return links_->txBytes(); }
  virtual uint32_t rxBytes() const { return links_->rxBytes(); }
  virtual uint64_t cachedItemCount() const { return cache_.size(); }
  // Every later packet carries `qos` as its qos byte; -1 restores the
  // computed one.
  virtual void setQosOverride(int32_t qos) { qosOverride_ = qos; }
  virtual bool isActive() const { return links_->isActive(); }
  // Null is ignored. Borrowed: must outlive the service or be replaced.
  virtual void setObserver(IReportServiceObserver* observer);
  // Turns HTTP reporting of protected items on (or applies a new
  // configuration): 0 applied, -1 without a URL generator or facility.
  virtual int enableHttpReport(const HttpReportConfig& config);
  virtual void disableHttpReport();
  const HttpReportManager* httpReportManagerForTest() const { return http_.get(); }
  virtual void addProtectedClasses(const std::vector<uint32_t>& reportIds);
  virtual void dumpStats();

  const ReportItemCache& cacheForTest() const { return cache_; }
  uint64_t nextSeqForTest() const { return nextSeq_; }
  bool sliceTimerRunningForTest() const { return sliceTimer_->isRunning(); }

 private:
  void start();
  int sendItem(uint64_t seq, const ReportItem& item, bool fresh);
  void onLinkConnected();
  void onAck(const ReportPacketHeader& header);
  void restartIdleCheck();
  void onIdleTick();
  void onIdleCheck();
  void sendSlice();
  void sendRange(const ReportItemCache::Queue& queue, uint64_t begin, uint64_t end);
  bool stillValid(const ReportItem& item);

  struct Cursor {
    bool done = true;
    uint64_t next = 0;
    uint64_t last = 0;
  };
  // Sends the cursor's next range within `budget` numbers; returns the
  // numbers covered.
  uint64_t advanceCursor(Cursor& cursor, const ReportItemCache::Queue& queue, uint64_t budget);

  // Fixed after construction.
  std::unique_ptr<IReportLinkGroup> links_;
  ReportClock& clock_;
  IReportCacheStore* store_;
  ReportLogSink& log_;
  std::unique_ptr<ReportTimer> sliceTimer_;
  std::unique_ptr<ReportTimer> statsTimer_;
  std::unique_ptr<ReportTimer> idleTimer_;

  GenericReportConfig config_;
  ReportItemCache cache_;
  std::unique_ptr<HttpReportManager> http_;
  IReportServiceObserver* observer_ = nullptr;
  uint64_t nextSeq_ = 0;
  Cursor protectedCursor_;
  Cursor normalCursor_;
  uint64_t lastActivityMs_ = 0;
  // The send the idle check's period counts from, and whether the timer
  // runs a shorter period to reach one period after a later send.
  uint64_t idleOriginMs_ = 0;
  bool idleShortened_ = false;
  int32_t qosOverride_ = -1;
};

}  // namespace zorva::report

#endif  // ZP_REPORT_GENERIC_REPORT_SERVICE_H
