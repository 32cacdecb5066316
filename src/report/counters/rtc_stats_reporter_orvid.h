// The statistics snapshot sink that turns every call of a snapshot into
// numbered quality counters: audio and connection, video, call,
// packet-timing and system counters, one list per call and source, each
// handed to the counter collector. It also tells the network tactics about
// changes of a call's send bandwidth through the process event bus.
//
// Thread: the main queue (the snapshot callback); no locks.
#ifndef ZP_REPORT_COUNTERS_RTC_STATS_REPORTER_ORVID_H
#define ZP_REPORT_COUNTERS_RTC_STATS_REPORTER_ORVID_H

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "report/report_service.h"
#include "report/stats/rtc_stats_collector.h"
#include "report/stats/rtc_stats_snapshot.h"

namespace zorva::report {

class CounterCollector;

// The call roles the counters are chosen by, read from a call's role bits.
struct CallRoles {
  bool communication = false;
  bool broadcaster = false;
  bool audience = false;
  bool vip = false;
};

class RtcStatsReporterOrvid final : public IStatsSnapshotSink {
 public:
  // Bits of CallStatsReading::role_flags.
  static constexpr uint32_t kRoleCommunication = 1;
  static constexpr uint32_t kRoleBroadcaster = 2;
  static constexpr uint32_t kRoleAudience = 4;
  static constexpr uint32_t kRoleVip = 8;
  // Packet-timing groups beyond this would number other counters' ids.
  static constexpr int32_t kMaxTimingGroup = 4;

  // `sink` (the report service) is borrowed and must outlive the reporter;
  // it may be null (counters that pass are then dropped). Main queue.
  explicit RtcStatsReporterOrvid(IReportSink* sink);
  ~RtcStatsReporterOrvid() override;
  RtcStatsReporterOrvid(const RtcStatsReporterOrvid&) = delete;
  RtcStatsReporterOrvid& operator=(const RtcStatsReporterOrvid&) = delete;

  // ---- IStatsSnapshotSink
  void onStatsSnapshot(const RtcStatsSnapshot& snapshot) override;

  // The counter pair of remote audio freezes for a role, and the role's
  // name; nothing for a call without a role.
  static std::optional<std::pair<int32_t, int32_t>> freezeCounterIds(const CallRoles& roles,
                                                                     std::string_view* name);
  static CallRoles rolesOf(const CallStatsReading& entry);
  // Whether `ssrc` is a send (or receive) stream of the first builder entry
  // of `spaceId`.
  static bool streamInSpace(const RtcStatsSnapshot& snapshot, uint32_t ssrc, uint64_t spaceId,
                            bool send);
  // The engine tick this reporter first saw `ssrc` at (now when new).
  uint64_t firstSeen(uint32_t ssrc);

  CounterCollector& collector() { return *collector_; }
  size_t firstSeenCountForTest() const { return firstSeen_.size(); }

 private:
  // The samples of one list, in slots kept from list to list: a slot
  // refilled from a header copies its texts into buffers it already has,
  // so a steady stream of snapshots allocates nothing per sample.
  class List {
   public:
    void push_back(const CounterSample& sample);
    std::span<CounterSample> samples() { return {slots_.data(), size_}; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }

   private:
    std::vector<CounterSample> slots_;
    size_t size_ = 0;
  };

  CounterSample makeHeader(const CallStatsReading& entry, uint64_t refTick) const;
  CounterSample makeVideoHeader(const CallStatsReading& entry) const;
  // Appends the header under `id` with `value`, unless the threshold table
  // holds it back; a non-empty tag stays on the header for what follows.
  static void addCounter(List& list, CounterSample& header, int32_t id, int64_t value,
                         std::string_view tag = {});
  void handOver(List& list, bool bypass);

  void buildAudioCounters(const RtcStatsSnapshot& snapshot, bool bypass);
  void buildVideoCounters(const RtcStatsSnapshot& snapshot, bool bypass);
  void buildCallCounters(const RtcStatsSnapshot& snapshot, bool bypass);
  void buildPacketTimingCounters(const RtcStatsSnapshot& snapshot, bool bypass);
  void buildSystemCounters(const RtcStatsSnapshot& snapshot, bool bypass);

  std::shared_ptr<CounterCollector> collector_;
  // The one list every builder fills and hands over in turn.
  List list_;
  std::unordered_map<uint32_t, uint64_t> firstSeen_;
  // The figures of the last posted send statistics, -1 before the first.
  std::array<int64_t, 4> lastVideoSent_{-1, -1, -1, -1};
};

}  // namespace zorva::report

#endif  // ZP_REPORT_COUNTERS_RTC_STATS_REPORTER_ORVID_H
