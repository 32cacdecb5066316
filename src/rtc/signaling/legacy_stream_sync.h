// The old-style stream-status reporter of the multipath edge client: it
// sends the whole versioned stream-type table in a sync message (uri 128)
// each time it changes while started, and gives the login its document.
//
// Main queue only; no locks.
#ifndef ZP_RTC_SIGNALING_LEGACY_STREAM_SYNC_H
#define ZP_RTC_SIGNALING_LEGACY_STREAM_SYNC_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rtc/call/stream_type_helper.h"
#include "rtc/network_quality/stream_status_reporter.h"

namespace zorva::rtc {

struct SubscriptionState;

// The control channel's name for the reporter it drives.
using VosStreamStatusSync = IStreamStatusReporter;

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
  void setPinnedEntry(uint32_t uid, uint32_t status) override;
  // With a sender: change reports on, and the current version is sent
  // unless the login already carried it. Without: change reports off.
  void start(PacketSender sender) override;
  uint32_t version() const override;
  // Always present; also records the version as the one the login carries.
  bool statusDocument(std::string& out) override;

 private:
  void sendSync(uint32_t version, const std::string& payload);

  PacketSender sender_;
  LegacyStreamSyncCall call_;
  std::unique_ptr<StreamTypeHelper> streamTypes_;
  uint32_t lastSnapshotVersion_ = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_LEGACY_STREAM_SYNC_H
