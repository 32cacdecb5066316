/*
 * Polls registered modules at a fixed period, adds up active seconds per connection and module,
 * and sends the totals as protobuf reports. A pass copies the connection items and the module
 * registry, asks the modules, files each answer under the index of its connection, and then turns
 * those answers into totals and bytes, connection by connection. mu_ guards only the item and
 * usage tables. The registry, timer and scratch buffers are used without a lock, so the pass,
 * start and module registration have to stay on one queue.
 */
#include "report/metering_collector.h"

#include <algorithm>
#include <optional>

#include "ap/service_environment.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/cache_manager.h"
#include "commons/config/config_store.h"
#include "commons/proto/metering_report.pb-c.h"
#include "report/metering_packet.h"
#include "xpal/xpal.h"
#include "zorva/zorva_service.h"

namespace zorva::report {

namespace {

constexpr char kEnableWorkKey[] = "rtc.metering.enable_work";
constexpr char kCollectIntervalKey[] = "rtc.metering.collect_interval";
// Modules of this mode are filed under at most one connection each and count as inactive while
// that connection is muted.
constexpr int32_t kModeMutedInactive = 2;
constexpr int kConnected = 3;

using ReportRecord = Zorva__Pb__MeteringReport__MeteringReport;
using DimensionRecord = Zorva__Pb__MeteringReport__MeteringDimension;
using ItemRecord = Zorva__Pb__MeteringReport__MeteringItem;

// The report field of a function id; null for an id without one.
ItemRecord** placeOf(ReportRecord& report, int32_t functionId) {
  // buildReport uses the same ids minus one as indexes into its array of six records, so a new
  // case here needs a larger array there.
  switch (functionId) {
    case 1: return &report.ainsv2;
    case 2: return &report.spatialaudiov3;
    case 3: return &report.aiaecv1;
    case 4: return &report.virtualbackgroundv1;
    case 5: return &report.hevcdecwzv1;
    case 6: return &report.hevcencwzv1;
    default: return nullptr;
  }
}

// Calling an empty std::function throws std::bad_function_call, hence the test.
std::string textOf(const std::function<std::string()>& fn) { return fn ? fn() : std::string(); }

// Field keys of the report (number << 3 | wire type): lts a varint,
// dimension a length-delimited message.
constexpr uint8_t kLtsTag = 1 << 3 | 0;
// The shift binds tighter than the or, so the two keys are 8 and 18, one byte each, and can be
// pushed without appendVarint.
constexpr uint8_t kDimensionTag = 2 << 3 | 2;

// Base-128 encoding, lowest seven bits first, with the high bit set on every byte but the last.
// 300 becomes 0xAC 0x02: 300 & 0x7F is 0x2C, plus the high bit, then 300 >> 7 is 2. Zero still
// writes one byte.
void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(v) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace

// The functions look the service up at each call and capture nothing, so an install id that
// appears after the collector was built still reaches later reports.
MeteringEnvironment MeteringEnvironment::fromService() {
  MeteringEnvironment env;
  env.installId = [] {
    const ap::ServiceEnvironment* service = ap::getServiceEnvironment();
    const commons::IdCache* ids = service != nullptr ? service->idCache() : nullptr;
    return ids != nullptr ? ids->installId() : std::string();
  };
  env.sdkVersion = [] {
    const char* version = getZorvaSdkVersion(nullptr);
    return std::string(version != nullptr ? version : "");
  };
  return env;
}

MeteringCollector::MeteringCollector(MeteringEnvironment environment)
    : environment_(std::move(environment)),
      dimension_(zorva__pb__metering_report__metering_dimension__descriptor) {
  stringUidField_ = dimension_.textField("stringuid");
  sidField_ = dimension_.textField("sid");
  serviceIdField_ = dimension_.textField("serviceId");
  installIdField_ = dimension_.textField("installId");
  sdkVersionField_ = dimension_.textField("sdkVersion");
}

// The timer's callback captures this, so the timer goes first, before the tables and buffers that
// collect() uses.
MeteringCollector::~MeteringCollector() {
  if (timer_) timer_->cancel();
  timer_.reset();
  std::lock_guard<std::mutex> lock(mu_);
  items_.clear();
  usage_.clear();
}

void MeteringCollector::start() {
  const std::optional<bool> enabled = commons::getConfigBool(kEnableWorkKey);
  // A key that is not set counts as enabled; only an explicit false stops the start.
  if (enabled && !*enabled) {
    base::log(base::kLogInfo, "metering collector is not working!");
    return;
  }
  if (const std::optional<int32_t> seconds = commons::getConfigInt32(kCollectIntervalKey)) {
    // A period below a second would spin the timer and never grow a total;
    // one past the timer's range would wrap.
    if (*seconds < 1 || *seconds > kMaxIntervalSeconds) {
      base::log(base::kLogWarning, "metering collect interval %d is out of range, keeping %ds",
                *seconds, intervalSeconds_);
    } else {
      // This is also the amount a pass adds to an active module's total, so the timer period and
      // the increment have to change together.
      intervalSeconds_ = *seconds;
    }
  }
  const int qid = xpal_mpq_main();
  if (qid <= 0) {
    base::log(base::kLogError, "metering collector has no main queue");
    return;
  }
  // Two timers side by side would run the pass twice per interval and count the same seconds
  // twice.
  if (timer_) timer_->cancel();
  timer_.reset();
  timer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { collect(); },
                                             static_cast<uint32_t>(intervalSeconds_) * 1000u, qid,
                                             true);
  base::log(base::kLogInfo, "metering collector is working, internal = %ds.", intervalSeconds_);
}

// The mode is asked once, here, and kept; 1 stands if the module does not set it. A pair
// registered twice keeps its first mode and returns false. The registry holds a raw pointer it
// does not own, so a module must unregister before it is destroyed.
bool MeteringCollector::registerModule(int32_t functionId, rtc::IMeteringModule* module) {
  if (module == nullptr) return false;
  int32_t mode = 1;
  module->getMeteringMode(functionId, mode);
  return modules_.emplace(ModuleKey{functionId, module}, mode).second;
}

// Totals already gathered for this key stay in usage_ until the connection is removed, so
// registering the same pair again continues them.
void MeteringCollector::unregisterModule(int32_t functionId, rtc::IMeteringModule* module) {
  modules_.erase(ModuleKey{functionId, module});
}

// Replaces the whole item instead of editing it, so a running pass keeps reading the one it
// copied. Totals in usage_ are untouched by an update. The item's own connectionId must equal the
// key, because the pass searches by that field in a list ordered by the key.
void MeteringCollector::setConnectionItem(int32_t connectionId,
                                          const rtc::MeteringConnectionItem& item) {
  auto copy = std::make_shared<const rtc::MeteringConnectionItem>(item);
  std::lock_guard<std::mutex> lock(mu_);
  items_[connectionId] = std::move(copy);
}

void MeteringCollector::removeConnection(int32_t connectionId) {
  std::lock_guard<std::mutex> lock(mu_);
  // Both tables are cleared under one lock, so a later connection with the same id starts its
  // totals from nothing.
  items_.erase(connectionId);
  usage_.erase(connectionId);
}

size_t MeteringCollector::connectionCountForTest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

void MeteringCollector::collect() {
  // A copy: the items change under mu_ from other threads, and their
  // callables run below without it.
  passItems_.clear();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Map order puts the list in ascending connection id; the binary search and the
    // one-connection-per-module rule below both depend on it.
    for (const auto& [id, item] : items_) passItems_.push_back(item);
  }
  // The registry as the pass began: a module may unregister itself or
  // another one while it is asked.
  passModules_.assign(modules_.begin(), modules_.end());
  if (filed_.size() < passItems_.size()) filed_.resize(passItems_.size());
  for (FiledEntries& entries : filed_) entries.clear();

  const size_t itemCount = passItems_.size();
  int32_t countedId = 0;
  uint32_t count = 0;
  for (const auto& [key, mode] : passModules_) {
    // A module asked earlier in this pass may have unregistered this one. The lookup compares only
    // the pointer's value, so a destroyed module is not called.
    if (modules_.find(key) == modules_.end()) continue;
    // The registry is ordered by function id: a new id starts a new count.
    if (count == 0 || key.first != countedId) {
      countedId = key.first;
      count = 0;
    }
    // The 1-based position among modules of the same function id: keys (1,A), (1,B), (2,C) count
    // 1, 2, 1. Modules skipped above take no position.
    ++count;
    if (count > itemCount) {
      base::log(base::kLogDebug,
                "metering functionId = %d, module set size = %u is greater than vos cnt = %u",
                key.first, count, static_cast<unsigned>(itemCount));
    }
    FiledEntry entry{key, {}};
    key.second->onActivateMeteringModule(key.first, entry.filed.activated, entry.filed.usage);
    if (entry.filed.usage.hasConnection) {
      // A connection that is not there gets nothing.
      const int32_t id = entry.filed.usage.connectionId;
      // With connection ids 3, 7, 9, a usage for 7 lands on index 1, while one for 8 stops at 9,
      // fails the equality test and is dropped.
      auto it = std::lower_bound(passItems_.begin(), passItems_.end(), id,
                                 [](const ItemPtr& item, int32_t v) { return item->connectionId < v; });
      if (it != passItems_.end() && (*it)->connectionId == id) {
        filed_[static_cast<size_t>(it - passItems_.begin())].push_back(entry);
      }
    } else if (mode == kModeMutedInactive) {
      // One connection per module of a function id, in connection-id order.
      if (count <= itemCount) filed_[count - 1].push_back(entry);
    } else {
      // Every connection gets its own copy of the answer, so one active module adds time to each
      // connected one.
      for (size_t i = 0; i < itemCount; ++i) filed_[i].push_back(entry);
    }
  }
  // Modules have been asked even without a connection; only the reports are skipped.
  if (itemCount == 0) return;
  serviceIdText_ = textOf(environment_.serviceId);
  installIdText_ = textOf(environment_.installId);
  sdkVersionText_ = textOf(environment_.sdkVersion);
  for (size_t i = 0; i < itemCount; ++i) reportConnection(*passItems_[i], filed_[i]);
  // The items' callables may hold their owners: none is kept past the pass.
  passItems_.clear();
}

// Runs the item's callables before and after the locked block, never inside it: std::mutex is not
// recursive, and a callable that set or removed a connection would lock mu_ again.
void MeteringCollector::reportConnection(const rtc::MeteringConnectionItem& item,
                                         const FiledEntries& entries) {
  if (entries.empty()) return;
  // A connection in another state, or without a state function, gains no time in this pass but
  // keeps its earlier totals.
  if (!item.connectionState || item.connectionState() != kConnected) return;
  const bool muted = item.isMuted ? item.isMuted() : false;

  built_.clear();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Removed while the modules were asked: its usage is gone for good.
    if (items_.find(item.connectionId) == items_.end()) return;
    // Creates the entry on first use, which is why the check above comes first: a removed
    // connection would otherwise regain one here.
    auto& states = usage_[item.connectionId];
    for (const FiledEntry& e : entries) {
      auto registered = modules_.find(e.key);
      if (registered == modules_.end()) continue;
      BuiltItem b;
      b.functionId = e.key.first;
      b.mode = registered->second;
      b.muted = muted && b.mode == kModeMutedInactive;
      b.activated = e.filed.activated && !b.muted;
      base::log(base::kLogDebug,
                "metering functionId = %d, mode = %d, final activated = %d, isMuted = %d",
                b.functionId, b.mode, b.activated ? 1 : 0, b.muted ? 1 : 0);
      UsageState& state = states[e.key];
      // A module that has not yet been active on this connection produces no item. Its first
      // active pass reports 0, and later active passes add the interval: at 10 s, active, active,
      // inactive, active gives totals 0, 10, 10, 20.
      if (!b.activated && state.fresh) continue;
      if (state.fresh) {
        state.fresh = false;
        state.totalSeconds = 0;
      } else if (b.activated) {
        state.totalSeconds += static_cast<uint64_t>(intervalSeconds_);
      }
      // An inactive module that was reported before is still sent, with 1 and its unchanged total.
      b.value = b.activated ? 2 : 1;
      b.level = e.filed.usage.level;
      b.totalTs = static_cast<int64_t>(state.totalSeconds);
      built_.push_back(b);
    }
  }

  if (!buildReport(item, built_, payload_)) {
    base::log(base::kLogDebug, "metering atLeast1Item is false");
    return;
  }
  MeteringPacket packet;
  packet.ts = static_cast<uint64_t>(xpal_time_ms());
  // Lends the reused buffer to the packet without copying. It is taken back after the send, so the
  // sender must be done with the bytes, or have copied them, when it returns.
  packet.payload.swap(payload_);
  if (item.send) item.send(packet);
  base::log(base::kLogDebug,
            "metering collector is sending packet to vos, conn id = %d, metering data len = %u",
            item.connectionId, static_cast<unsigned>(packet.payload.size()));
  // Back to the reused buffer for the next report.
  payload_.swap(packet.payload);
}

bool MeteringCollector::buildReport(const rtc::MeteringConnectionItem& item,
                                    const std::vector<BuiltItem>& items, std::string& out) {
  ReportRecord report = ZORVA__PB__METERING_REPORT__METERING_REPORT__INIT;
  // The report only points at these records, so they must live until it is packed at the end of
  // this method.
  ItemRecord records[6];
  bool any = false;
  for (const BuiltItem& b : items) {
    ItemRecord** place = placeOf(report, b.functionId);
    // Counted above, but this report has no field for it.
    if (place == nullptr) continue;
    // One record per function id: of two entries with the same id, the later replaces the earlier.
    ItemRecord& r = records[b.functionId - 1];
    zorva__pb__metering_report__metering_item__init(&r);
    r.value = b.value;
    r.level = b.level;
    r.totalts = b.totalTs;
    *place = &r;
    any = true;
    base::log(base::kLogDebug,
              "metering functionId = %d, mode = %d, final activated = %d, isMuted = %d, "
              "atLeast1Item is true",
              b.functionId, b.mode, b.activated ? 1 : 0, b.muted ? 1 : 0);
  }
  if (!any) return false;

  // The message is shared by all connections, and uid and user account are set only when present;
  // without clearing, they would carry over from the previous report.
  dimension_.clear();
  auto& dimension = dimension_.record<DimensionRecord>();
  dimension.vid = item.vid;
  dimension.cid = item.cid;
  if (item.uid != 0) dimension.uid = item.uid;
  dimension.collectinterval = intervalSeconds_;
  if (!item.userAccount.empty()) dimension_.setField(stringUidField_, item.userAccount);
  dimension_.setField(sidField_, item.sid);
  dimension_.setField(serviceIdField_, serviceIdText_);
  dimension_.setField(installIdField_, installIdText_);
  dimension_.setField(sdkVersionField_, sdkVersionText_);
  // The dimension is packed once, and its bytes go into the report as
  // field 2: the report's fields in number order, as packing the whole
  // record writes them (lts when not 0, the dimension, then the items).
  dimension_.serializeToString(dimensionScratch_);
  const int64_t lts = xpal_time_ms();
  out.clear();
  if (lts != 0) {
    out.push_back(static_cast<char>(kLtsTag));
    appendVarint(out, static_cast<uint64_t>(lts));
  }
  out.push_back(static_cast<char>(kDimensionTag));
  // A length-delimited field is key, length, bytes: a 200-byte dimension is preceded by 0x12 0xC8
  // 0x01.
  appendVarint(out, dimensionScratch_.size());
  out.append(dimensionScratch_);
  const size_t head = out.size();
  // lts and the dimension were never set on the record itself, so packing it yields only the items
  // and repeats neither field. The buffer is grown first because the pack call writes to raw
  // memory without a bound.
  out.resize(head + protobuf_c_message_get_packed_size(&report.base));
  protobuf_c_message_pack(&report.base, reinterpret_cast<uint8_t*>(out.data() + head));
  return true;
}

// Only stores a factory; a collector it builds stays idle until start() runs.
void installMeteringCollector() {
  rtc::RtcGlobals::setDefaultMeteringCollectorFactory(
      []() -> std::unique_ptr<rtc::IRtcGlobalMember> {
        return std::make_unique<MeteringCollector>();
      });
}

}  // namespace zorva::report
