// The stream-status sync objects of the multipath edge client: the
// interface the control channel drives, and the old-style sync, which sends
// the whole versioned stream-type table in a sync message (uri 128) each
// time it changes while a sender is attached.
//
// Main queue only; no locks.
#ifndef ZP_RTC_SIGNALING_LEGACY_STREAM_SYNC_H
#define ZP_RTC_SIGNALING_LEGACY_STREAM_SYNC_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rtc/call/stream_type_helper.h"

namespace commons {
class packet;
}

namespace zorva::rtc {

struct SubscriptionState;

// What the control channel needs of a stream-status sync object.
class VosStreamStatusSync {
 public:
  // Sends one packet; returns the transport's code (0 written).
  using PacketSender = std::function<int(const ::commons::packet&)>;

  virtual ~VosStreamStatusSync() = default;
  virtual void update(const SubscriptionState& state) = 0;
  virtual void setDefaults(uint32_t first, uint32_t second) = 0;
  // An empty sender detaches.
  virtual void setPacketSender(PacketSender sender) = 0;
  virtual uint32_t currentVersion() const = 0;
  // The snapshot the login request carries.
  virtual void snapshot(std::string& out) = 0;
};

// What the old-style sync reads of its call.
struct LegacyStreamSyncCall {
  std::function<uint32_t()> cid;
  std::function<uint32_t()> localUid;
  std::function<std::string()> logTag;
  // The uid of a user account; 0 leaves the user out.
  std::function<uint32_t(const std::string&)> uidForAccount;
};

class LegacyStreamSync : public VosStreamStatusSync {
 public:
  explicit LegacyStreamSync(LegacyStreamSyncCall call);
  ~LegacyStreamSync() override;

  void update(const SubscriptionState& state) override;
  void setDefaults(uint32_t first, uint32_t second) override;
  // With a sender: change reports on, and the current version is sent
  // unless the login already carried it. Without: change reports off.
  void setPacketSender(PacketSender sender) override;
  uint32_t currentVersion() const override;
  // Also records the version as the one the login carries.
  void snapshot(std::string& out) override;

 private:
  void sendSync(uint32_t version, const std::string& payload);

  PacketSender sender_;
  LegacyStreamSyncCall call_;
  std::unique_ptr<StreamTypeHelper> streamTypes_;
  uint32_t lastSnapshotVersion_ = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_LEGACY_STREAM_SYNC_H
