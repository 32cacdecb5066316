#include "report/report_link_stats.h"

namespace zorva::report {

ReportLinkStats::ReportLinkStats(const GenericReportConfig& config, const ReportClock& clock)
    : config_(config), clock_(clock) {}

void ReportLinkStats::onSent(int32_t kind, const ReportPacketHeader& header) {
  if (skipped()) return;
  const auto [it, added] = pending_.try_emplace(header.seq, Pending{kind, false, header.sentTime});
  if (added) {
    ++counts_[kind].uniqueSent;
    ++counts_[0].uniqueSent;
  }
  ++counts_[kind].sent;
  ++counts_[0].sent;
}

void ReportLinkStats::onAck(uint32_t seq) {
  if (skipped()) return;
  if (auto it = pending_.find(seq); it != pending_.end()) {
    Pending& p = it->second;
    if (!p.acked) {
      ++counts_[p.kind].firstAcked;
      ++counts_[0].firstAcked;
      p.acked = true;
    }
    ++counts_[p.kind].acked;
  }
  ++counts_[0].acked;
}

bool ReportLinkStats::hasChanged() const {
  auto it = counts_.find(0);
  return it != counts_.end() && !(it->second == snapshot_);
}

bool ReportLinkStats::getCounts(int32_t kind, Counts& out) const {
  auto it = counts_.find(kind);
  if (it == counts_.end()) return false;
  out = it->second;
  return true;
}

void ReportLinkStats::reset() {
  counts_.clear();
  pending_.clear();
  snapshot_ = {};
  quality_ = 4;
}

void ReportLinkStats::updateQuality() {
  if (skipped()) return;
  auto it = counts_.find(0);
  const Counts total = it == counts_.end() ? Counts{} : it->second;
  const uint32_t sent = total.sent - snapshot_.sent;
  const uint32_t acked = total.acked - snapshot_.acked;
  if (sent < 50) return;
  const uint64_t rate = uint64_t{acked} * 100 / sent;
  quality_ = rate >= 98 ? 4 : rate >= 90 ? 3 : rate >= 70 ? 2 : rate >= 50 ? 1 : 0;
  snapshot_ = total;
}

void ReportLinkStats::expirePending() {
  if (skipped()) return;
  const uint64_t now = clock_.wallSeconds();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (uint64_t{it->second.sentTime} + kPendingLifetimeS < now) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zorva::report
