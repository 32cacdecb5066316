// The report links of the generic report service, kept in order of
// preference: every packet goes through the first connected link. The group
// learns servers by source, ranks links by source plus quality, drops
// expired access-point servers, asks for new ones, and (under the domain
// limit) connects only to addresses the domain checker confirmed.
//
// Main queue only: calls, timers, transport and domain-checker callbacks.
#ifndef ZP_REPORT_REPORT_LINK_GROUP_H
#define ZP_REPORT_REPORT_LINK_GROUP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "report/report_clock.h"
#include "report/report_item.h"
#include "report/report_link_stats.h"
#include "report/report_log_sink.h"
#include "report/report_packet_header.h"

namespace zorva::report {

class IReportDomainChecker;
class ReportLink;
class ReportTransportHelper;

// Server sources; a higher value is preferred.
inline constexpr int32_t kReportSourceDns = 2;
inline constexpr int32_t kReportSourceAp = 3;
inline constexpr int32_t kReportSourceLocalAp = 4;
inline constexpr int32_t kReportSourceSpecific = 5;
inline constexpr int32_t kReportSourceDebug = 99;

// Links made from DNS answers at most: answers naming ever new hosts must
// not add links without end (nothing else removes them). A new one takes
// the place of the oldest that is neither active nor connected.
inline constexpr size_t kReportMaxDnsLinks = 8;

// The source as logged: "2, server from dns" ...; anything beyond 0 to 4 is
// "99, server from debug".
const char* reportServerSourceName(int32_t source);

// One report server as a source names it: an IP text and a port.
struct ReportServerAddress {
  std::string ip;
  uint16_t port = 0;
};

class IReportLinkGroup {
 public:
  using ConnectedCallback = std::function<void()>;
  using AckCallback = std::function<void(const ReportPacketHeader&)>;
  // Called with the monotonic ms when every access-point server is gone.
  using RequestServersCallback = std::function<void(uint64_t nowMs)>;

  virtual ~IReportLinkGroup() = default;

  // Installed once by the service; both run on the main queue.
  virtual void setCallbacks(ConnectedCallback onConnected, AckCallback onAck) = 0;
  // 0 when sent, or when the group was inactive and has started to connect
  // (the packet is then not sent); 1 when no link is connected.
  virtual int send(int32_t kind, const ReportPacketHeader& header, std::string_view payload) = 0;
  // Closes every link; the next send activates the group again.
  virtual void deactivate() = 0;
  virtual bool isActive() const = 0;
  virtual bool hasLinks() const = 0;
  virtual uint32_t txBytes() const = 0;
  virtual uint32_t rxBytes() const = 0;

  virtual void refreshServers(const std::vector<ReportServerAddress>&, int32_t) {}
  virtual void clear() {}
  // Drops expired access-point servers (no request), then reconnects every
  // link.
  virtual void reconnectLinks() {}
  virtual void resetStats() {}
  virtual bool getDeliveryStats(int32_t, ReportLinkStats::Counts&) const { return false; }
  virtual void setRequestServersCallback(RequestServersCallback) {}
  virtual void logRemoteServer() {}
};

class ReportLinkGroup : public IReportLinkGroup {
 public:
  // `helper`, `config`, `clock` and `log` must outlive the group;
  // `domainChecker` (null when the domain limit is off) too.
  ReportLinkGroup(ReportTransportHelper& helper, const GenericReportConfig& config,
                  ReportClock& clock, ReportLogSink& log,
                  IReportDomainChecker* domainChecker = nullptr);
  ~ReportLinkGroup() override;
  ReportLinkGroup(const ReportLinkGroup&) = delete;
  ReportLinkGroup& operator=(const ReportLinkGroup&) = delete;

  // ---- IReportLinkGroup
  void setCallbacks(ConnectedCallback onConnected, AckCallback onAck) override;
  int send(int32_t kind, const ReportPacketHeader& header, std::string_view payload) override;
  void deactivate() override;
  bool isActive() const override { return active_; }
  bool hasLinks() const override { return !links_.empty(); }
  uint32_t txBytes() const override { return txBytes_; }
  uint32_t rxBytes() const override { return rxBytes_; }
  void refreshServers(const std::vector<ReportServerAddress>& servers, int32_t source) override;
  void clear() override;
  void reconnectLinks() override;
  void resetStats() override;
  bool getDeliveryStats(int32_t kind, ReportLinkStats::Counts& out) const override;
  void setRequestServersCallback(RequestServersCallback callback) override {
    requestServers_ = std::move(callback);
  }
  void logRemoteServer() override;

  void rankAndConnect(bool prune);
  void pruneExpired(bool request);
  // Makes room for one more link of source 2 when kReportMaxDnsLinks are there.
  void dropOldestDnsLinkIfFull();
  void connectBest();

  // The links in preference order.
  std::vector<const ReportLink*> linksForTest() const;
  ReportLink* linkForTest(size_t index);
  const ReportLinkStats& totalStatsForTest() const { return total_; }
  bool connectTimerRunningForTest() const { return connectTimer_->isRunning(); }
  bool summaryTimerRunningForTest() const { return summaryTimer_->isRunning(); }

 private:
  using LinkList = std::list<std::unique_ptr<ReportLink>>;

  std::unique_ptr<ReportLink> makeLink(const ip::sockaddr_t& address, int32_t source,
                                       const GenericReportConfig& config);
  void onLinkConnected(ReportLink& link);
  void onLinkPacket(ReportLink& link, const ReportPacketHeader& header, size_t length);
  void onConnectTimeout();
  void onLinkSummary();
  void onPendingExpiry();
  void startSummaryTimers(bool pending);
  uint32_t score(const ReportLink& link) const;

  // Fixed after construction.
  ReportTransportHelper& helper_;
  const GenericReportConfig& config_;
  // Servers from a local access point keep the defaults of when the group
  // was made.
  const GenericReportConfig localApConfig_;
  ReportClock& clock_;
  ReportLogSink& log_;
  IReportDomainChecker* const domainChecker_;
  std::unique_ptr<ReportTimer> connectTimer_;
  std::unique_ptr<ReportTimer> summaryTimer_;
  std::unique_ptr<ReportTimer> pendingTimer_;

  LinkList links_;
  ReportLinkStats total_;
  ConnectedCallback onConnected_;
  AckCallback onAck_;
  RequestServersCallback requestServers_;
  uint32_t txBytes_ = 0;
  uint32_t rxBytes_ = 0;
  bool active_ = false;
  // Ends with the group: callbacks that outlive a deleted link or group
  // check it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_LINK_GROUP_H
