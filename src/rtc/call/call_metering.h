// What a joined call gives the process's usage-metering collector: one item
// per connection, entered at the join success and removed at the leave and
// when the call manager goes. The collector reports the billable features'
// active time to the connection's edge server through the item's sender.
//
// Threading: main queue; the collector guards its item table itself.
#ifndef ZP_RTC_CALL_CALL_METERING_H
#define ZP_RTC_CALL_CALL_METERING_H

#include <cstdint>
#include <functional>
#include <string>

namespace commons {
class packet;
}  // namespace commons

namespace zorva::rtc {

struct MeteringConnectionItem {
  int32_t connectionId = 0;
  uint32_t vid = 0;  // the call's vendor id
  uint32_t cid = 0;
  uint32_t uid = 0;  // the local uid
  // The local user account when the call uses text accounts, else empty.
  std::string userAccount;
  std::string sid;  // the call id
  // Sends a signalling packet to the connection's edge server.
  std::function<void(const ::commons::packet&)> send;
  // The connection state (3 connected).
  std::function<int()> connectionState;
  // True while the local audio does not go up: an audience member, or the
  // uplink is off.
  std::function<bool()> isMuted;
};

// The registration side of the metering collector.
class MeteringConnections {
 public:
  virtual ~MeteringConnections() = default;
  // Stores a copy under the item's connection id, replacing an earlier one.
  virtual void setConnectionItem(int32_t connectionId, const MeteringConnectionItem& item) = 0;
  // Drops the connection's item and its usage; nothing for an unknown id.
  virtual void removeConnection(int32_t connectionId) = 0;
};

// What a billable feature's module says about one collect pass. Everything
// starts zero.
struct MeteringUsage {
  int32_t level = 0;
  // When set, the usage belongs to `connectionId` only.
  bool hasConnection = false;
  int32_t connectionId = 0;
};

// A billable feature (noise suppression, echo cancellation, spatial audio)
// as the metering collector asks it, on the main queue. A module may
// unregister itself, or another module, from inside either call.
class IMeteringModule {
 public:
  virtual ~IMeteringModule() = default;
  // Whether the feature of `functionId` was active over the last interval;
  // `activated` comes in false and `usage` empty.
  virtual void onActivateMeteringModule(int32_t functionId, bool& activated,
                                        MeteringUsage& usage) = 0;
  // `mode` comes in 1; 2 files the module under one connection per module
  // and reports it inactive while that connection's audio is muted.
  virtual void getMeteringMode(int32_t functionId, int32_t& mode) = 0;
};

// The module side of the metering collector (main queue). Modules are
// borrowed: a module unregisters every function id it registered before it
// goes.
class MeteringModules {
 public:
  virtual ~MeteringModules() = default;
  // False for a null module or a pair registered already (whose mode stays).
  virtual bool registerModule(int32_t functionId, IMeteringModule* module) = 0;
  // Nothing for a pair that is not registered.
  virtual void unregisterModule(int32_t functionId, IMeteringModule* module) = 0;
};

// The engine globals' metering collector when it takes registrations; null
// otherwise.
MeteringConnections* defaultMeteringConnections();

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_METERING_H
