// Collects the trace records of traced calls and of API insight, groups them
// by sid, and sends each group in packages of at most maxItemsPerPackage
// records and maxRawPackageSize characters of parameter text, one sid per
// package, as RtcInvocationGroup reports (id 10029). A group leaves when it
// fills up (looked for every fifth record), at every tick of the reporter's
// timer and when the call layer leaves a channel (flush). The insight group
// ("api_insight") leaves only at a flush, after its cost filter, under the
// sid of the last call begun.
//
// Sending needs a context with a non-zero vid and a service id: until then
// full groups wait and a flush loses what it took.
//
// Thread: the main queue, for every operation (built there too: its timer
// runs there). `mutex_` guards the groups.
#ifndef ZP_TRACER_API_REPORTER_H
#define ZP_TRACER_API_REPORTER_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tracer/tracer_records.h"

namespace zorva::base {
class XpalTimer;
}

namespace zorva::tracer {

class ApiReporter final : public ITracerReporter {
 public:
  static constexpr char kInsightSid[] = "api_insight";

  // Takes the package limits and the interval from the policy and starts
  // the timer. Main queue.
  ApiReporter();
  // Stops the timer; records not sent are lost.
  ~ApiReporter() override;
  ApiReporter(const ApiReporter&) = delete;
  ApiReporter& operator=(const ApiReporter&) = delete;

  // ---- ITracerReporter
  void addRecord(const ApiTraceRecord& record) override;
  // Types 1 (API reports) and 4 (all) switch the reporter.
  void setEnabled(int32_t flag, int32_t type) override;
  void flush() override;
  void updateContext(const MetadataContext& context) override;
  void reset() override;
  // Type 1 the raw package size, 2 the items per package.
  void setLimit(int32_t value, int32_t type) override;

  const MetadataContext& contextForTest() const { return context_; }
  // Records waiting in the group of `sid`.
  size_t groupSizeForTest(const std::string& sid) const;

 private:
  // The group's key holds the sid, so items do not repeat it.
  struct Item {
    int32_t kind = 0;
    ApiInvocationRecord record;
  };
  using Group = std::deque<Item>;
  using Groups = std::map<std::string, Group>;

  // Looks for a full group and sends one package of it; true when a package
  // was handed on.
  bool sendFullGroup();
  void sendTakenGroups(Groups& taken);
  // Records of the next package of `group`; at least one of a non-empty
  // group, whatever the limits say.
  size_t packageSize(const Group& group) const;
  // False when nothing was taken from the group.
  bool sendPackage(const std::string& sid, Group& group, size_t n);
  void costFilter(Group& group) const;
  void startTimer();

  mutable std::mutex mutex_;
  Groups groups_;  // guarded by mutex_
  MetadataContext context_;
  std::unique_ptr<base::XpalTimer> timer_;
  int32_t maxRawPackageSize_ = 0;
  int32_t maxItemsPerPackage_ = 0;
  uint32_t invocationCount_ = 0;
  bool enabled_ = true;
};

}  // namespace zorva::tracer

#endif  // ZP_TRACER_API_REPORTER_H
