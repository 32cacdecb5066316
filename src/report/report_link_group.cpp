#include "report/report_link_group.h"

#include <iterator>
#include <utility>

#include "base/log/log.h"
#include "report/report_domain_checker.h"
#include "report/report_link.h"
#include "report/report_transport_helper.h"

namespace zorva::report {
namespace {

// Raw levels of the group's trace and error lines.
constexpr int kReportGroupLogTrace = 0;
constexpr int kReportGroupLogError = 3;

// The bytes of framing and transport counted per packet beside its payload.
constexpr uint32_t kReportPacketOverhead = 28;

}  // namespace

const char* reportServerSourceName(int32_t source) {
  switch (source) {
    case 0:
      return "0, server from debug";
    case 1:
      return "1, server from hard code";
    case kReportSourceDns:
      return "2, server from dns";
    case kReportSourceAp:
      return "3, server from ap";
    case kReportSourceLocalAp:
      return "4, server from local ap";
    default:
      return "99, server from debug";
  }
}

ReportLinkGroup::ReportLinkGroup(ReportTransportHelper& helper, const GenericReportConfig& config,
                                 ReportClock& clock, ReportLogSink& log,
                                 IReportDomainChecker* domainChecker)
    : helper_(helper),
      config_(config),
      localApConfig_(GenericReportConfig{}),
      clock_(clock),
      log_(log),
      domainChecker_(domainChecker),
      connectTimer_(clock.createTimer()),
      summaryTimer_(clock.createTimer()),
      pendingTimer_(clock.createTimer()),
      total_(config, clock) {}

ReportLinkGroup::~ReportLinkGroup() {
  *alive_ = false;
  if (domainChecker_) domainChecker_->dropOwner(this);
  connectTimer_.reset();
  summaryTimer_.reset();
  pendingTimer_.reset();
  links_.clear();
}

void ReportLinkGroup::setCallbacks(ConnectedCallback onConnected, AckCallback onAck) {
  onConnected_ = std::move(onConnected);
  onAck_ = std::move(onAck);
}

std::unique_ptr<ReportLink> ReportLinkGroup::makeLink(const ip::sockaddr_t& address,
                                                      int32_t source,
                                                      const GenericReportConfig& config) {
  auto link = std::make_unique<ReportLink>(
      address, source, config, helper_, [this](ReportLink& l) { onLinkConnected(l); },
      [this](ReportLink& l, const ReportPacketHeader& h, size_t n) { onLinkPacket(l, h, n); },
      clock_, log_);
  link->setRefreshedTime(clock_.nowMs());
  return link;
}

int ReportLinkGroup::send(int32_t kind, const ReportPacketHeader& header,
                          std::string_view payload) {
  if (!active_) {
    active_ = true;
    rankAndConnect(true);
    return 0;
  }
  ReportLink* connected = nullptr;
  for (auto& link : links_) {
    if (link->isConnected()) {
      connected = link.get();
      break;
    }
  }
  if (connected == nullptr) {
    if (!links_.empty()) {
      log_.line(kReportGroupLogTrace, "[RS] waiting link connected, transport list size:",
                links_.size());
    }
    log_.line(kReportGroupLogTrace, "[RS] no edge connected in hand");
    return 1;
  }
  connected->sendReportPacket(kind, header, payload);
  total_.onSent(kind, header);
  txBytes_ += static_cast<uint32_t>(payload.size()) + kReportPacketOverhead;
  startSummaryTimers(true);
  return 0;
}

void ReportLinkGroup::startSummaryTimers(bool pending) {
  if (!summaryTimer_->isRunning()) {
    summaryTimer_->start([this] { onLinkSummary(); }, config_.linkSummaryIntervalMs);
  }
  if (pending && !pendingTimer_->isRunning()) {
    pendingTimer_->start([this] { onPendingExpiry(); }, config_.linkSummaryIntervalMs);
  }
}

void ReportLinkGroup::onLinkConnected(ReportLink&) {
  if (onConnected_) onConnected_();
}

void ReportLinkGroup::onLinkPacket(ReportLink&, const ReportPacketHeader& header, size_t length) {
  total_.onAck(header.seq);
  rxBytes_ += static_cast<uint32_t>(length) + kReportPacketOverhead;
  const std::shared_ptr<bool> alive = alive_;
  if (onAck_) onAck_(header);
  if (!*alive) return;
  startSummaryTimers(false);
}

void ReportLinkGroup::deactivate() {
  for (auto& link : links_) link->close();
  active_ = false;
  connectTimer_->stop();
}

void ReportLinkGroup::clear() { links_.clear(); }

void ReportLinkGroup::reconnectLinks() {
  pruneExpired(false);
  for (auto& link : links_) link->reconnect();
}

void ReportLinkGroup::resetStats() {
  total_.reset();
  for (auto& link : links_) link->resetStats();
  summaryTimer_->stop();
  pendingTimer_->stop();
}

bool ReportLinkGroup::getDeliveryStats(int32_t kind, ReportLinkStats::Counts& out) const {
  return total_.getCounts(kind, out);
}

void ReportLinkGroup::logRemoteServer() {
  for (auto& link : links_) {
    if (link->isConnected()) {
      log_.line(base::kLogInfo, "[RS] Remote Server:", ip::addressToString(link->address()));
      return;
    }
  }
  log_.line(kReportGroupLogError, "[RS] no remote server, link current status:",
            active_ ? "activate" : "silent");
}

void ReportLinkGroup::refreshServers(const std::vector<ReportServerAddress>& servers,
                                     int32_t source) {
  const uint64_t now = clock_.nowMs();
  if (source == kReportSourceDebug && !servers.empty()) {
    links_.remove_if([](const auto& l) { return l->source() == kReportSourceDebug; });
    const ReportServerAddress& s = servers.front();
    if (s.ip.empty() && s.port == 0) return;
    links_.push_back(makeLink(ip::parseAddress(s.ip, s.port), kReportSourceDebug, config_));
    rankAndConnect(false);
    return;
  }
  for (const ReportServerAddress& s : servers) {
    const GenericReportConfig& config =
        source == kReportSourceLocalAp ? localApConfig_ : config_;
    uint16_t port = s.port;
    if (config.useLinkTypePort) {
      uint16_t typePort = 0;
      if (config.linkType == kReportLinkTcpTls) typePort = config.tlsPort;
      if (config.linkType == kReportLinkNyt) typePort = config.nytPort;
      if (typePort != 0) port = typePort;
    }
    const ip::sockaddr_t address = ip::parseAddress(s.ip, port);
    ReportLink* existing = nullptr;
    for (auto& link : links_) {
      if (ip::isSameSocketAddress(link->address(), address)) {
        existing = link.get();
        break;
      }
    }
    if (existing != nullptr) {
      if (existing->source() < source) {
        existing->setSource(source);
        existing->setRefreshedTime(now);
        log_.line(base::kLogInfo, "[RS] refresh server priority addr:",
                  ip::addressToString(address), "priority update to:",
                  reportServerSourceName(source));
      }
      continue;
    }
    if (domainChecker_) {
      if (source == kReportSourceDns) {
        domainChecker_->forgetAddress(address);
      } else {
        domainChecker_->registerAddress(this, address);
      }
    }
    if (source == kReportSourceDns) dropOldestDnsLinkIfFull();
    links_.push_back(makeLink(address, source, config));
    log_.line(base::kLogInfo, "[RS] refresh server priority addr:", ip::addressToString(address),
              "priority:", reportServerSourceName(source));
  }
  rankAndConnect(false);
}

uint32_t ReportLinkGroup::score(const ReportLink& link) const {
  return static_cast<uint32_t>(link.source()) + link.stats().quality();
}

void ReportLinkGroup::rankAndConnect(bool prune) {
  if (links_.empty() || !active_) return;
  // std::list::sort is a stable merge sort: equal scores keep their order.
  links_.sort([this](const auto& a, const auto& b) { return score(*a) > score(*b); });
  if (prune) pruneExpired(true);
  connectBest();
}

void ReportLinkGroup::pruneExpired(bool request) {
  const uint64_t now = clock_.nowMs();
  bool keptAp = false;
  for (auto it = links_.begin(); it != links_.end();) {
    ReportLink& link = **it;
    if (link.source() != kReportSourceAp && link.source() != kReportSourceLocalAp) {
      ++it;
      continue;
    }
    if (link.refreshedTime() + config_.serverExpiryMs >= now || link.isConnected()) {
      keptAp = true;
      ++it;
    } else {
      it = links_.erase(it);
    }
  }
  if (request && !keptAp && requestServers_) requestServers_(now);
}

void ReportLinkGroup::dropOldestDnsLinkIfFull() {
  size_t dns = 0;
  auto oldest = links_.end();
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    const ReportLink& link = **it;
    if (link.source() != kReportSourceDns) continue;
    ++dns;
    if (link.isActive() || link.isConnected()) continue;
    if (oldest == links_.end() || link.refreshedTime() < (*oldest)->refreshedTime()) oldest = it;
  }
  if (dns >= kReportMaxDnsLinks && oldest != links_.end()) links_.erase(oldest);
}

void ReportLinkGroup::connectBest() {
  bool allowedNonDns = false;
  auto it = links_.begin();
  for (; it != links_.end(); ++it) {
    ReportLink& link = **it;
    if (domainChecker_) {
      if (!domainChecker_->isAddressAllowed(link.address())) {
        link.close();
        continue;
      }
      if (link.source() != kReportSourceDns) allowedNonDns = true;
    }
    if (link.isActive()) break;
    if (!link.connect()) continue;
    connectTimer_->start([this] { onConnectTimeout(); }, config_.connectTimeoutMs);
    break;
  }
  if (it != links_.end()) {
    for (auto rest = std::next(it); rest != links_.end(); ++rest) (*rest)->close();
  }
  if (domainChecker_ && !allowedNonDns) {
    const std::shared_ptr<bool> alive = alive_;
    domainChecker_->watch(this, [this, alive] {
      if (!*alive) return;
      domainChecker_->acknowledge(this);
      rankAndConnect(false);
    });
  }
}

void ReportLinkGroup::onConnectTimeout() {
  auto it = links_.begin();
  while (it != links_.end() && !(*it)->isActive()) ++it;
  if (it == links_.end()) return;
  ReportLink& link = **it;
  if (link.isConnected()) return;
  if (!link.checkConnectTimeout(clock_.nowMs())) return;
  link.stats().setQuality(0);
  if (link.source() == kReportSourceAp || link.source() == kReportSourceLocalAp) {
    links_.erase(it);
  }
  rankAndConnect(true);
}

void ReportLinkGroup::onLinkSummary() {
  bool changed = false;
  for (auto& link : links_) {
    ReportLinkStats& stats = link->stats();
    if (!stats.hasChanged()) continue;
    changed = true;
    stats.updateQuality();
    ReportLinkStats::Counts c;
    stats.getCounts(0, c);
    log_.line(kReportGroupLogTrace, "[RS] link:", ip::addressToString(link->address()),
              "total:", c.acked, "/", c.sent, "valid:", c.firstAcked, "/", c.uniqueSent);
  }
  total_.updateQuality();
  ReportLinkStats::Counts t;
  total_.getCounts(0, t);
  log_.line(base::kLogInfo, "[RS] total:", t.acked, "/", t.sent, "valid:", t.firstAcked, "/",
            t.uniqueSent);
  if (!changed) {
    summaryTimer_->stop();
    return;
  }
  rankAndConnect(true);
}

void ReportLinkGroup::onPendingExpiry() {
  bool pending = false;
  for (auto& link : links_) {
    link->stats().expirePending();
    pending = pending || link->stats().hasPending();
  }
  total_.expirePending();
  if (!pending && !total_.hasPending()) pendingTimer_->stop();
}

std::vector<const ReportLink*> ReportLinkGroup::linksForTest() const {
  std::vector<const ReportLink*> out;
  for (const auto& link : links_) out.push_back(link.get());
  return out;
}

ReportLink* ReportLinkGroup::linkForTest(size_t index) {
  for (auto& link : links_) {
    if (index-- == 0) return link.get();
  }
  return nullptr;
}

}  // namespace zorva::report
