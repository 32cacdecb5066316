// Decides, per call, counter and peer, whether a quality counter sample is
// reported now and with which value, and hands the samples that pass to the
// report service (through a CounterReporterMgr that batches them, or
// straight to the sink). The rules come from "rtc.report_config" (or the
// built-in counter rules when that key holds none), the levels from the
// counter definitions and "rtc.report.counter_level", the media presence of
// each peer from the statistics reporter.
//
// Thread: the main queue only (every call, the configuration watch); no
// locks. buildReport touches no collector state and runs on any thread.
#ifndef ZP_REPORT_COUNTERS_COUNTER_COLLECTOR_H
#define ZP_REPORT_COUNTERS_COUNTER_COLLECTOR_H

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "report/report_rule.h"
#include "report/report_service.h"

namespace zorva::report {

class CounterReporterMgr;

// What the collector knows of one peer of one counter: its last sample, the
// aggregates since the last send and the times of the recent sends.
struct CounterPeerState {
  CounterSample last_item;  // numbers and marks only; its texts stay empty
  int32_t last_sent_value = -1;
  std::deque<int64_t> sent_times;  // lts of sent samples, oldest first
  uint32_t sample_count = 0;
  // Aggregates of the samples since the last send or window reset. Computed
  // in 64 bits and kept clamped to the int32 range.
  int32_t sum = 0;
  int32_t max = 0;
  int32_t average = 0;
  int32_t last = 0;

  CounterPeerState();
  void zeroAggregates();
};

// One counter of one call.
struct CounterState {
  std::unordered_map<uint32_t, CounterPeerState> peers;
  ReportRule rule{false, 1, 6, false};
  uint32_t current_peer = 0;
  bool definition_cached = false;
  // The cached definition; `level` after the configured overrides.
  int32_t level = 0;
  int32_t kind = 0;
  int32_t category = 0;
  // Also cached with the definition, for the state's own id: whether the
  // engine's table or the second table lists it, and the media it depends
  // on (its engine row's category, -1 when the engine table lacks it).
  bool internal = false;
  bool external = false;
  int32_t media_category = -1;
};

struct PeerMediaFlags {
  bool no_audio = false;
  bool no_video = false;
};
using PeerMediaFlagMap = std::unordered_map<uint32_t, PeerMediaFlags>;

class CounterCollector {
 public:
  static constexpr char kConfigKey[] = "rtc.report_config";
  static constexpr char kLevelKey[] = "rtc.report.counter_level";
  static constexpr char kOptimizationKey[] = "rtc.report.counter_enable_optimization";
  static constexpr uint32_t kReloadSettleMs = 10;

  // Builds the built-in rule text, creates the batching manager unless
  // "rtc.report.counter_enable_optimization" is false, reads the rules,
  // starts watching "rtc.report_config" and applies
  // "rtc.report.counter_level" to the process-wide level overrides. Main
  // queue.
  CounterCollector();
  ~CounterCollector();
  CounterCollector(const CounterCollector&) = delete;
  CounterCollector& operator=(const CounterCollector&) = delete;

  // Borrowed; the owner keeps it alive while it is set (may be null: the
  // samples that pass are then dropped with a log line). Also the sink of
  // the batching manager.
  void setLink(IReportSink* link);

  // Filters `list` (all of it taken as the first sample's call) and
  // delivers what passes; with `bypass_rules` everything goes as it is and
  // no state is made. The collector keeps its own copy: a caller done with
  // its list moves it in.
  void addCounters(std::vector<CounterSample> list, bool bypass_rules);
  // The same on the caller's samples, filtered where they lie: afterwards
  // the samples that passed lead the span in their order, with their
  // aggregated values, and the rest follow in no set order. The samples,
  // and the buffers of their texts, stay the caller's: a caller that
  // refills the same samples list after list allocates nothing here.
  void addCountersInPlace(std::span<CounterSample> list, bool bypass_rules);
  // Replaces the peers' media presence.
  void setPeerMediaFlags(PeerMediaFlagMap flags) { peerMediaFlags_ = std::move(flags); }
  // Asks the batching manager to hand on everything it holds.
  void forceReport();
  // Empties the counter states of a known call (the call stays known).
  void clearSpace(uint64_t spaceId);
  // The configuration watch's callback: a non-empty "rtc.report_config"
  // replaces the kept text and rebuilds every call's rules.
  void reloadConfig();

  // The bytes of one counter report: a Counter message (sid and peer of the
  // first sample, one item per sample) in the envelope with id 1. An empty
  // range gives a report without items.
  static std::string buildReport(std::span<const CounterSample> samples);
  static std::string buildReport(const std::vector<CounterSample>& samples) {
    return buildReport(std::span<const CounterSample>(samples));
  }
  // The debug form of a list: "[id|peer|value]" entries, ten to a line.
  static std::string debugDump(const std::vector<CounterSample>& list);
  // The built-in rule text.
  static std::string buildDefaultRulesText();

  const std::string& defaultRulesTextForTest() const { return defaultRulesText_; }
  const CounterState* stateForTest(uint64_t spaceId, int32_t id) const;
  size_t stateCountForTest(uint64_t spaceId) const;
  bool hasSpaceForTest(uint64_t spaceId) const { return spaces_.count(spaceId) != 0; }
  CounterReporterMgr* reporterMgrForTest() const { return reporterMgr_.get(); }
  const ReportRule& globalRuleForTest() const { return globalRule_; }

 private:
  using SpaceStates = std::unordered_map<int32_t, CounterState>;
  class LinkAdapter;

  void applyRules(uint64_t spaceId);
  void applyRule(int32_t id, const ReportRule& rule, uint64_t spaceId);
  static void setRule(CounterState& state, const ReportRule& rule);
  SpaceStates& spaceStates(uint64_t spaceId);
  CounterState& getCounterState(int32_t id, SpaceStates& states);
  static void counterDefinition(CounterState& state, int32_t id);
  // The media category of `id` (its engine row's category, else -1), from
  // the state's cache when `id` is the state's own.
  static int32_t mediaCategory(CounterState& state, int32_t id);
  bool filterCounter(CounterState& state, CounterSample& sample);
  // The helpers below work on the state's current peer, which
  // updatePeerAggregates sets and returns.
  static CounterPeerState& updatePeerAggregates(CounterState& state, const CounterSample& sample);
  static bool isWindowOpen(const CounterState& state, CounterPeerState& peer);
  static bool isReportWorthy(CounterState& state, const CounterPeerState& peer);
  static int32_t aggregatedValue(CounterState& state, const CounterPeerState& peer);
  static void recordSend(CounterPeerState& peer, int64_t lts, int32_t value, const ReportRule& rule);
  void deliver(std::vector<CounterSample>& list);
  // Hands on the first `count` samples of `list` through delivery_.
  void deliverPrefix(std::span<CounterSample> list, size_t count);

  std::unordered_map<uint64_t, SpaceStates> spaces_;
  ReportRule globalRule_{false, 1, 6, false};
  IReportSink* link_ = nullptr;
  std::unique_ptr<LinkAdapter> linkAdapter_;
  std::unique_ptr<CounterReporterMgr> reporterMgr_;
  PeerMediaFlagMap peerMediaFlags_;
  // The list the sink sees: the passed samples are moved in for the
  // delivery and back out; empty between calls.
  std::vector<CounterSample> delivery_;
  bool delivering_ = false;
  std::string defaultRulesText_;
  std::string configText_;
  base::XpalRefPtr<base::XpalRefObject> ref_;
  commons::ConfigObserver::Handles watches_;
  commons::ConfigObserver::TimerSlot settleTimer_;
};

// The report service's counter packing, done by the collector.
class CounterCollectorReportBuilder final : public ICounterReportBuilder {
 public:
  std::string buildReport(std::span<const CounterItem> counters) override {
    return CounterCollector::buildReport(counters);
  }
};

}  // namespace zorva::report

#endif  // ZP_REPORT_COUNTERS_COUNTER_COLLECTOR_H
