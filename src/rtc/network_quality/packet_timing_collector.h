// Time-stamped records of one call's data-stream errors, data-stream
// receive statistics and counter reports, with two running rate averages,
// handed over in one piece (and emptied) when the statistics collector reads
// it (or a registry's gatherer takes a snapshot).
//
// Threading: the handlers run on the main queue, where the call raises its
// signals; the statistics collector's cycles and the gatherer run on the
// main queue too. The collector has no lock of its own.
#ifndef ZP_RTC_NETWORK_QUALITY_PACKET_TIMING_COLLECTOR_H
#define ZP_RTC_NETWORK_QUALITY_PACKET_TIMING_COLLECTOR_H

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "report/stats/stats_sources.h"
#include "rtc/media_transport/data_packet_cache.h"

namespace zorva::report {
class RtcStatsCollector;
}

namespace zorva::rtc {

struct CounterReportPair {
  uint32_t id = 0;
  uint32_t value = 0;
};

struct CounterReport {
  uint32_t uid = 0;
  std::vector<CounterReportPair> pairs;
};

struct CounterReportKey {
  uint64_t timeMs = 0;
  uint32_t uid = 0;
  bool operator==(const CounterReportKey&) const = default;
};

struct CounterReportKeyHash {
  size_t operator()(const CounterReportKey& k) const {
    return std::hash<uint64_t>()(k.timeMs * 0x9E3779B97F4A7C15ull ^ k.uid);
  }
};

// One data stream's receive statistics: the sender and a copy of the
// receive-statistics record it was given.
struct StreamStatsEntry {
  int32_t uid = 0;
  std::any stats;
};

// Times are wall-clock ms at the moment each report arrived.
struct PacketTimingSnapshot {
  std::unordered_map<int32_t, std::unordered_map<uint64_t, StreamErrorRecord>> streamErrors;
  std::unordered_map<int32_t, std::unordered_map<uint64_t, StreamStatsEntry>> streamStats;
  std::unordered_map<CounterReportKey, CounterReport, CounterReportKeyHash> counterReports;
  // Carried empty; nothing here fills it.
  std::unordered_map<uint64_t, int32_t> fourthStore;
  int32_t sendRateAverage = -1;    // -1: no value
  int32_t secondRateAverage = -1;  // -1: no value
  int32_t figureA = -1;
  int32_t figureB = -1;
  uintptr_t callReference = UINTPTR_MAX;
};

class PacketTimingCollector;

// A gatherer's registry of timing collectors. Thread-safe.
class PacketTimingRegistry {
 public:
  void add(PacketTimingCollector* collector);
  void remove(PacketTimingCollector* collector);
  // Every registered collector's snapshot, in registration order, taken
  // while the registry lock is held (so none can go meanwhile).
  std::vector<PacketTimingSnapshot> takeSnapshots();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<PacketTimingCollector*> collectors_;  // guarded by mu_
};

class PacketTimingCollector : public report::IPacketTimingStatsSource {
 public:
  // The statistics collector of the moment (asked at construction and again
  // at destruction), or null.
  using StatsCollectorLookup = std::function<report::RtcStatsCollector*()>;

  // `registry` (may be null) must outlive the collector; the collector is
  // registered with it, and with the statistics collector `statsCollector`
  // finds, until its destruction.
  PacketTimingCollector(uintptr_t callReference, PacketTimingRegistry* registry,
                        StatsCollectorLookup statsCollector = {});
  ~PacketTimingCollector() override;
  PacketTimingCollector(const PacketTimingCollector&) = delete;
  PacketTimingCollector& operator=(const PacketTimingCollector&) = delete;

  // The store key of a stream word; whether reports of it are kept.
  static int32_t streamKey(uint16_t streamWord);
  static bool keepsStream(uint16_t streamWord);

  void onStreamError(const StreamErrorRecord& record);
  // `stats` is the receive-statistics record; a copy is kept.
  void onReceiveStats(uint32_t uid, uint16_t streamWord, std::any stats);
  // Null is ignored; reports of one uid in one millisecond are joined.
  void onCounterReport(const CounterReport* report);
  void onSendRate(int32_t kbps);
  void onSecondRate(int32_t value);

  // Moves everything out; the collector starts again empty with the
  // figures at -1 and the counts at 0.
  PacketTimingSnapshot takeSnapshot();

  // report::IPacketTimingStatsSource: takeSnapshot as the collector's
  // tables, each in arrival order. First grouped map: per stream key, the
  // errors' (uid, missed, cached); second: per stream key, the receive
  // statistics' (uid, bitrate kbit/s, loss percent, jitter95), zeros past the
  // uid when the record is of another type; per peer the (counter id, value)
  // pairs; the plain samples from the fourth store; the two rate averages.
  report::PacketTimingReading readPacketTimings() override;

 private:
  static void average(int32_t x, int32_t& avg, int32_t& count);

  uintptr_t callReference_;
  PacketTimingRegistry* registry_;
  StatsCollectorLookup statsCollector_;
  PacketTimingSnapshot data_;
  int32_t sendRateCount_ = 0;
  int32_t secondRateCount_ = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_NETWORK_QUALITY_PACKET_TIMING_COLLECTOR_H
