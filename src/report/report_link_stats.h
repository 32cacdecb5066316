// Send and acknowledgement counts of one report link (or of all of them),
// per report kind, and the link quality (0 to 4) they give. Kind 0 holds the
// sum over all kinds. Nothing is counted under 2G.
//
// Main queue only.
#ifndef ZP_REPORT_REPORT_LINK_STATS_H
#define ZP_REPORT_REPORT_LINK_STATS_H

#include <cstdint>
#include <map>

#include "report/report_clock.h"
#include "report/report_item.h"
#include "report/report_packet_header.h"

namespace zorva::report {

class ReportLinkStats {
 public:
  struct Counts {
    uint32_t sent = 0;
    uint32_t acked = 0;
    uint32_t uniqueSent = 0;
    uint32_t firstAcked = 0;

    bool operator==(const Counts&) const = default;
  };

  // A send whose acknowledgement has not come this many seconds after it is
  // forgotten by expirePending.
  static constexpr uint32_t kPendingLifetimeS = 5;

  // `config` and `clock` must outlive the statistics.
  ReportLinkStats(const GenericReportConfig& config, const ReportClock& clock);
  virtual ~ReportLinkStats() = default;

  virtual void onSent(int32_t kind, const ReportPacketHeader& header);
  virtual void onAck(uint32_t seq);
  // The kind-0 counts differ from those of the last quality update.
  virtual bool hasChanged() const;
  virtual bool hasPending() const { return !pending_.empty(); }
  // False when the kind was never counted.
  virtual bool getCounts(int32_t kind, Counts& out) const;
  virtual void reset();
  // Rates the sends since the last update once there are at least 50 of
  // them: 4 from 98 % acknowledged, 3 from 90 %, 2 from 70 %, 1 from 50 %,
  // else 0.
  virtual void updateQuality();
  virtual void expirePending();
  virtual uint32_t quality() const { return quality_; }
  virtual void setQuality(uint32_t quality) { quality_ = quality; }

 private:
  struct Pending {
    int32_t kind = 0;
    bool acked = false;
    uint32_t sentTime = 0;
  };
  bool skipped() const { return config_.networkType == kReportNetwork2G; }

  const GenericReportConfig& config_;
  const ReportClock& clock_;
  uint32_t quality_ = 4;
  std::map<int32_t, Counts> counts_;
  std::map<uint32_t, Pending> pending_;
  Counts snapshot_;
};

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_LINK_STATS_H
