// Measures how long billable features (noise suppression, echo
// cancellation, spatial audio, ...) are active on each joined connection,
// and every collect interval sends one MeteringReport per connection to the
// connection's media edge server, framed as a MeteringPacket and sent
// through the connection item's sender.
//
// Function ids and the report field each fills: 1 ainsV2, 2 spatialAudioV3,
// 3 aiaecV1, 4 virtualBackgroundV1, 5 hevcDecWzV1, 6 hevcEncWzV1; an item of
// any other id is counted but placed nowhere.
//
// One per process, held by the engine globals (installMeteringCollector).
// Thread: the main queue (start, modules, the collect pass), except that
// connection items may be set and removed from any thread: they are guarded
// by mu_, and the pass works on a copy of them.
#ifndef ZP_REPORT_METERING_COLLECTOR_H
#define ZP_REPORT_METERING_COLLECTOR_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commons/protobuf_message.h"
#include "rtc/call/call_metering.h"
#include "service/globals/rtc_globals.h"

namespace zorva::base {
class XpalTimer;
}

namespace zorva::report {

// Where the texts of a report's dimension come from; an empty function
// gives an empty text. Called on the main queue at each report.
struct MeteringEnvironment {
  std::function<std::string()> serviceId;
  std::function<std::string()> installId;
  std::function<std::string()> sdkVersion;

  // The running service's environment (install id; it keeps no service id
  // yet, so that text is empty) and the library's version.
  static MeteringEnvironment fromService();
};

class MeteringCollector final : public rtc::IRtcMeteringMember,
                                public rtc::MeteringConnections,
                                public rtc::MeteringModules {
 public:
  static constexpr int32_t kDefaultIntervalSeconds = 10;
  // The longest interval whose milliseconds the timer can hold.
  static constexpr int32_t kMaxIntervalSeconds = 2147483;

  explicit MeteringCollector(MeteringEnvironment environment = MeteringEnvironment::fromService());
  ~MeteringCollector() override;
  MeteringCollector(const MeteringCollector&) = delete;
  MeteringCollector& operator=(const MeteringCollector&) = delete;

  // ---- rtc::IRtcMeteringMember
  // Nothing (with a log line) when "rtc.metering.enable_work" is false;
  // otherwise takes "rtc.metering.collect_interval" seconds (one below 1 or
  // above kMaxIntervalSeconds keeps the current interval, with a log line)
  // and runs the collect pass at that period on the main queue, replacing
  // an earlier timer.
  void start() override;

  // ---- rtc::MeteringModules
  bool registerModule(int32_t functionId, rtc::IMeteringModule* module) override;
  void unregisterModule(int32_t functionId, rtc::IMeteringModule* module) override;

  // ---- rtc::MeteringConnections (any thread)
  void setConnectionItem(int32_t connectionId, const rtc::MeteringConnectionItem& item) override;
  void removeConnection(int32_t connectionId) override;

  // One collect pass now: asks every module, then reports each connection.
  void collect();

  int32_t intervalSeconds() const { return intervalSeconds_; }
  bool runningForTest() const { return timer_ != nullptr; }
  size_t connectionCountForTest() const;

 private:
  // Function id, then module identity.
  struct ModuleKeyLess {
    bool operator()(const std::pair<int32_t, rtc::IMeteringModule*>& a,
                    const std::pair<int32_t, rtc::IMeteringModule*>& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::less<rtc::IMeteringModule*>()(a.second, b.second);
    }
  };
  using ModuleKey = std::pair<int32_t, rtc::IMeteringModule*>;
  struct Filed {
    rtc::MeteringUsage usage;
    bool activated = false;
  };
  // What one module said, filed under one connection. Filed in registry
  // order, so a connection's entries are in key order.
  struct FiledEntry {
    ModuleKey key;
    Filed filed;
  };
  using FiledEntries = std::vector<FiledEntry>;
  using ItemPtr = std::shared_ptr<const rtc::MeteringConnectionItem>;
  struct UsageState {
    uint64_t totalSeconds = 0;
    // No report has carried the module on this connection yet.
    bool fresh = true;
  };
  struct BuiltItem {
    int32_t functionId = 0;
    int32_t mode = 0;
    bool activated = false;
    bool muted = false;
    int32_t value = 0;
    int32_t level = 0;
    int64_t totalTs = 0;
  };

  void reportConnection(const rtc::MeteringConnectionItem& item, const FiledEntries& entries);
  // The report's bytes for `items`, placed by function id; empty when none
  // of them has a place.
  bool buildReport(const rtc::MeteringConnectionItem& item, const std::vector<BuiltItem>& items,
                   std::string& out);

  // Fixed after construction.
  const MeteringEnvironment environment_;

  // Main queue.
  std::map<ModuleKey, int32_t, ModuleKeyLess> modules_;  // -> mode
  std::unique_ptr<base::XpalTimer> timer_;
  int32_t intervalSeconds_ = kDefaultIntervalSeconds;
  // Reused by every pass and report, so that a steady pass stops
  // allocating: the items and modules as the pass began, the entries filed
  // per item (by index), the items built for one report, the environment's
  // texts and the message buffers.
  std::vector<ItemPtr> passItems_;
  std::vector<std::pair<ModuleKey, int32_t>> passModules_;
  std::vector<FiledEntries> filed_;
  std::vector<BuiltItem> built_;
  std::string serviceIdText_;
  std::string installIdText_;
  std::string sdkVersionText_;
  commons::ProtobufMessage dimension_;
  // The dimension's text fields, found once by name.
  const ProtobufCFieldDescriptor* stringUidField_ = nullptr;
  const ProtobufCFieldDescriptor* sidField_ = nullptr;
  const ProtobufCFieldDescriptor* serviceIdField_ = nullptr;
  const ProtobufCFieldDescriptor* installIdField_ = nullptr;
  const ProtobufCFieldDescriptor* sdkVersionField_ = nullptr;
  std::string dimensionScratch_;
  std::string payload_;

  mutable std::mutex mu_;
  // Shared with the passes' copies, so that copying the table under mu_
  // copies no texts or callables.
  std::map<int32_t, ItemPtr> items_;  // guarded by mu_
  std::map<int32_t, std::map<ModuleKey, UsageState, ModuleKeyLess>> usage_;  // guarded by mu_
};

// Makes the engine globals build a MeteringCollector at each service start
// (RtcGlobals::setDefaultMeteringCollectorFactory). Any thread.
void installMeteringCollector();

}  // namespace zorva::report

#endif  // ZP_REPORT_METERING_COLLECTOR_H
