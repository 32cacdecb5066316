#include "rtc/network_quality/packet_timing_collector.h"

#include <algorithm>
#include <utility>

#include "commons/clock.h"

namespace zorva::rtc {

PacketTimingRegistry& PacketTimingRegistry::process() {
  static PacketTimingRegistry* registry = new PacketTimingRegistry();
  return *registry;
}

void PacketTimingRegistry::add(PacketTimingCollector* collector) {
  std::lock_guard<std::mutex> lock(mu_);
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
  for (PacketTimingCollector* c : collectors_) out.push_back(c->takeSnapshot());
  return out;
}

size_t PacketTimingRegistry::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return collectors_.size();
}

PacketTimingCollector::PacketTimingCollector(uintptr_t callReference,
                                             PacketTimingRegistry* registry)
    : callReference_(callReference), registry_(registry) {
  if (registry_ != nullptr) registry_->add(this);
}

PacketTimingCollector::~PacketTimingCollector() {
  if (registry_ != nullptr) registry_->remove(this);
}

int32_t PacketTimingCollector::streamKey(uint16_t streamWord) {
  return static_cast<int32_t>(streamWord & 0x37FF) - 1;
}

bool PacketTimingCollector::keepsStream(uint16_t streamWord) {
  return (streamWord & 0x3000) != 0 || static_cast<uint16_t>(streamKey(streamWord)) <= 4;
}

void PacketTimingCollector::onStreamError(const StreamErrorRecord& record) {
  if (!keepsStream(record.streamWord)) return;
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
  entry.pairs.insert(entry.pairs.end(), report->pairs.begin(), report->pairs.end());
}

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
  data_ = PacketTimingSnapshot{};
  sendRateCount_ = 0;
  secondRateCount_ = 0;
  out.callReference = callReference_;
  return out;
}

}  // namespace zorva::rtc
