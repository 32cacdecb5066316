// Queues counter records by counter and tag and hands them to the report
// service in lists of at most kMaxCollectCounters. Tagged counters go at
// every tick; untagged ones wait until a counter's queue grows past a share
// of a full list (the scale) or until the first interval of each full
// period; forceReport empties everything.
//
// Thread: the main queue only (every call, the timer); no locks.
#ifndef ZP_REPORT_COUNTER_REPORTER_MGR_H
#define ZP_REPORT_COUNTER_REPORTER_MGR_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "report/report_service.h"

namespace zorva::base {
class XpalTimer;
}

namespace zorva::report {

// Where the manager hands its lists.
class ICounterReportSink {
 public:
  virtual ~ICounterReportSink() = default;
  // One list of 1 to kMaxCollectCounters records, handed once.
  virtual void reportCounters(const std::vector<CounterItem>& counters) = 0;
};

// The report service's counter interface as a sink; `service` outlives it.
class ReportServiceCounterSink final : public ICounterReportSink {
 public:
  explicit ReportServiceCounterSink(ReportService& service) : service_(service) {}
  void reportCounters(const std::vector<CounterItem>& counters) override {
    service_.reportCounters(&counters);
  }

 private:
  ReportService& service_;
};

class CounterReporterMgr {
 public:
  // The most records in one list handed to the sink.
  static constexpr size_t kMaxCollectCounters = 55;
  static constexpr int32_t kDefaultIntervalMs = 2000;
  static constexpr int32_t kDefaultFullPeriodMs = 30000;
  static constexpr double kDefaultScale = 0.8;

  // Reads "rtc.report.counter_interval", "rtc.report.counter_scale" and
  // "rtc.report.counter_full_period" (an interval or period below 1, or a
  // negative or non-finite scale, keeps its default with a log line) and
  // starts the periodic tick on the main queue. Call on the main queue.
  CounterReporterMgr();
  ~CounterReporterMgr();
  CounterReporterMgr(const CounterReporterMgr&) = delete;
  CounterReporterMgr& operator=(const CounterReporterMgr&) = delete;

  // Borrowed, may be null (due records are then dropped); the owner keeps
  // it alive while it is set.
  void setSink(ICounterReportSink* sink) { sink_ = sink; }

  // Copies each record, in order, to the back of its queue: untagged when
  // its tag is empty, else the queue of its counter and tag. A null list is
  // refused with a log line.
  void addCounters(const std::vector<CounterItem>* counters);
  // Hands on every untagged record of every counter, then runs the tagged
  // pass.
  void forceReport();

  int32_t intervalMs() const { return intervalMs_; }
  int32_t fullPeriodMs() const { return fullPeriodMs_; }
  double scale() const { return scale_; }
  // Records waiting, untagged and tagged.
  size_t pendingForTest() const;

 private:
  // Counter id (as unsigned), then key text.
  struct Key {
    uint32_t counterId = 0;
    std::string keyText;
    bool operator<(const Key& o) const {
      return counterId != o.counterId ? counterId < o.counterId : keyText < o.keyText;
    }
  };
  using Queue = std::deque<CounterItem>;
  using Lists = std::vector<std::vector<CounterItem>>;

  void onTick();
  // True when the key is due now; then moves up to a full list of its
  // untagged records into `out`.
  bool takeDue(const Key& key, uint64_t nowMs, std::vector<CounterItem>& out);
  void untaggedPass(uint64_t nowMs, Lists& out);
  void taggedPass(Lists& out);
  // Moves records from the front of `from` into `to` until it is full.
  static void fill(Queue& from, std::vector<CounterItem>& to);
  // Hands each list on; the lists are gathered first so that a sink that
  // adds counters cannot disturb a pass.
  void handOn(Lists& lists);

  // Fixed after construction.
  const uint64_t startTickMs_;
  int32_t intervalMs_ = kDefaultIntervalMs;
  int32_t fullPeriodMs_ = kDefaultFullPeriodMs;
  double scale_ = kDefaultScale;
  size_t threshold_ = 0;

  ICounterReportSink* sink_ = nullptr;
  std::map<Key, Queue> untagged_;
  std::map<Key, std::unordered_map<std::string, Queue>> tagged_;
  std::unique_ptr<base::XpalTimer> timer_;
};

}  // namespace zorva::report

#endif  // ZP_REPORT_COUNTER_REPORTER_MGR_H
