/*
 * Collects a call's stream errors, receive statistics, counter reports and two running rate
 * averages, and hands them out in one draining read. The handlers write into a single snapshot
 * object, keyed by arrival millisecond together with a stream or user; takeSnapshot moves it out
 * and starts a new one. The registry's takeSnapshots and the statistics interface's
 * readPacketTimings both go through that call, so a record goes to whichever reads first and not
 * to the other.
 */
#include "rtc/network_quality/packet_timing_collector.h"

#include <algorithm>
#include <utility>

#include "commons/clock.h"
#include "report/stats/rtc_stats_collector.h"
#include "rtc/media_transport/receive_stat.h"

namespace zorva::rtc {

void PacketTimingRegistry::add(PacketTimingCollector* collector) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second add of the same pointer is ignored; otherwise takeSnapshots would drain the collector
  // twice and add an empty snapshot for it.
  if (std::find(collectors_.begin(), collectors_.end(), collector) == collectors_.end()) {
    collectors_.push_back(collector);
  }
}

void PacketTimingRegistry::remove(PacketTimingCollector* collector) {
  std::lock_guard<std::mutex> lock(mu_);
  collectors_.erase(std::remove(collectors_.begin(), collectors_.end(), collector),
                    collectors_.end());
}

std::vector<PacketTimingSnapshot> PacketTimingRegistry::takeSnapshots() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<PacketTimingSnapshot> out;
  out.reserve(collectors_.size());
  // The mutex is not recursive, so a collector's takeSnapshot must not call back into the
  // registry.
  for (PacketTimingCollector* c : collectors_) out.push_back(c->takeSnapshot());
  return out;
}

size_t PacketTimingRegistry::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return collectors_.size();
}

PacketTimingCollector::PacketTimingCollector(uintptr_t callReference,
                                             PacketTimingRegistry* registry,
                                             StatsCollectorLookup statsCollector)
    : callReference_(callReference),
      registry_(registry),
      statsCollector_(std::move(statsCollector)) {
  if (registry_ != nullptr) registry_->add(this);
  if (statsCollector_) {
    if (report::RtcStatsCollector* c = statsCollector_()) c->addPacketTimingCollector(this);
  }
}

PacketTimingCollector::~PacketTimingCollector() {
  if (statsCollector_) {
    if (report::RtcStatsCollector* c = statsCollector_()) c->removePacketTimingCollector(this);
  }
  // The registry keeps a bare pointer; without this removal a later takeSnapshots would call a
  // destroyed collector.
  if (registry_ != nullptr) registry_->remove(this);
}

// The mask clears bits 0x0800, 0x4000 and 0x8000, and the key is the rest minus one: 0x0803 gives
// 3, then key 2. A word with no masked bits set gives -1.
int32_t PacketTimingCollector::streamKey(uint16_t streamWord) {
  return static_cast<int32_t>(streamWord & 0x37FF) - 1;
}

// Words with bit 0x1000 or 0x2000 are kept whatever their low bits; the others need a key of 0 to
// 4. The 16-bit cast turns key -1 into 65535, so word 0 is refused by the same comparison: word 5
// (key 4) passes, word 6 (key 5) does not.
bool PacketTimingCollector::keepsStream(uint16_t streamWord) {
  return (streamWord & 0x3000) != 0 || static_cast<uint16_t>(streamKey(streamWord)) <= 4;
}

void PacketTimingCollector::onStreamError(const StreamErrorRecord& record) {
  if (!keepsStream(record.streamWord)) return;
  // Two errors of one stream in the same millisecond share a slot, and the later one replaces the
  // earlier.
  data_.streamErrors[streamKey(record.streamWord)][commons::currentTimeMs()] = record;
}

void PacketTimingCollector::onReceiveStats(uint32_t uid, uint16_t streamWord, std::any stats) {
  if (!keepsStream(streamWord)) return;
  StreamStatsEntry& entry = data_.streamStats[streamKey(streamWord)][commons::currentTimeMs()];
  entry.uid = static_cast<int32_t>(uid);
  entry.stats = std::move(stats);
}

void PacketTimingCollector::onCounterReport(const CounterReport* report) {
  if (report == nullptr) return;
  CounterReport& entry = data_.counterReports[{commons::currentTimeMs(), report->uid}];
  entry.uid = report->uid;
  // Appending, not assigning, is what joins two reports that share this uid and millisecond.
  entry.pairs.insert(entry.pairs.end(), report->pairs.begin(), report->pairs.end());
}

// Running mean with integer division at each step: 10, 20, 16 gives 10, then 30 / 2 = 15, then (16
// + 2 * 15) / 3 = 15. A count of 0 makes the first value replace the -1 placeholder instead of
// being averaged with it. The sum is formed in 64 bits because count times avg can exceed 32.
void PacketTimingCollector::average(int32_t x, int32_t& avg, int32_t& count) {
  if (count <= 0) {
    avg = x;
    count = 1;
    return;
  }
  avg = static_cast<int32_t>((static_cast<int64_t>(x) + static_cast<int64_t>(count) * avg) /
                             (static_cast<int64_t>(count) + 1));
  ++count;
}

void PacketTimingCollector::onSendRate(int32_t kbps) {
  average(kbps, data_.sendRateAverage, sendRateCount_);
}

void PacketTimingCollector::onSecondRate(int32_t value) {
  average(value, data_.secondRateAverage, secondRateCount_);
}

PacketTimingSnapshot PacketTimingCollector::takeSnapshot() {
  PacketTimingSnapshot out = std::move(data_);
  // Moving leaves the plain integers as they were, so the averages return to -1 only through this
  // assignment. The counts must be cleared along with it, or the next rate would be averaged with
  // -1.
  data_ = PacketTimingSnapshot{};
  sendRateCount_ = 0;
  secondRateCount_ = 0;
  out.callReference = callReference_;
  return out;
}

namespace {

// The entries of a time-keyed table in time order.
template <class Map>
std::vector<const typename Map::value_type*> timingByTime(const Map& table) {
  // The result points into the table, so the table must outlive it and stay unchanged.
  std::vector<const typename Map::value_type*> out;
  out.reserve(table.size());
  for (const auto& entry : table) out.push_back(&entry);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

}  // namespace

report::PacketTimingReading PacketTimingCollector::readPacketTimings() {
  const PacketTimingSnapshot s = takeSnapshot();
  report::PacketTimingReading r;
  r.space_id = static_cast<uint64_t>(s.callReference);
  for (const auto& [key, errors] : s.streamErrors) {
    auto& group = r.three_value_groups[key];
    for (const auto* e : timingByTime(errors)) {
      const StreamErrorRecord& rec = e->second;
      group.push_back({static_cast<int64_t>(rec.uid), static_cast<int64_t>(rec.missed),
                       static_cast<int64_t>(rec.cached)});
    }
  }
  for (const auto& [key, entries] : s.streamStats) {
    auto& group = r.four_value_groups[key];
    for (const auto* e : timingByTime(entries)) {
      const StreamStatsEntry& entry = e->second;
      std::array<int64_t, 4> v{entry.uid, 0, 0, 0};
      // The pointer form of any_cast gives null for another stored type instead of throwing, which
      // leaves the three zeros in place.
      if (const auto* q = std::any_cast<ReceiveQualityStats>(&entry.stats)) {
        v[1] = q->bitrateKbps;
        v[2] = q->loss;
        v[3] = q->jitter95;
      }
      group.push_back(v);
    }
  }
  std::vector<const std::pair<const CounterReportKey, CounterReport>*> reports;
  reports.reserve(s.counterReports.size());
  for (const auto& entry : s.counterReports) reports.push_back(&entry);
  // The hash table has no useful order; the uid breaks ties between reports of the same
  // millisecond so that the order is fixed.
  std::sort(reports.begin(), reports.end(), [](const auto* a, const auto* b) {
    return a->first.timeMs != b->first.timeMs ? a->first.timeMs < b->first.timeMs
                                              : a->first.uid < b->first.uid;
  });
  // Reports are visited in time order, so a peer's pairs from later reports follow those from
  // earlier ones in its list.
  for (const auto* entry : reports) {
    auto& pairs = r.peer_counters[entry->second.uid];
    for (const CounterReportPair& p : entry->second.pairs) {
      pairs.emplace_back(p.id, static_cast<int32_t>(p.value));
    }
  }
  for (const auto* e : timingByTime(s.fourthStore)) {
    r.samples.push_back(report::PlainTimingSample{static_cast<int64_t>(e->first), 0, 0, e->second});
  }
  r.further = {s.sendRateAverage, s.secondRateAverage};
  return r;
}

}  // namespace zorva::rtc
