// The versioned stream-type table of one media-server synchronisation scheme:
// the whole table is sent as compact JSON each time the subscription state
// changes, and the server acknowledges the version it holds.
//
//   {"streamType":<default flags>,"peers":[[<uid>,<flags>],...]}
//
// Only the low 8 bits of a stream-flags word enter the table; "peers" is
// present only when some user differs from the default, ascending by uid.
//
// Threading: the owner's queue (the main queue).
#ifndef ZP_RTC_CALL_STREAM_TYPE_HELPER_H
#define ZP_RTC_CALL_STREAM_TYPE_HELPER_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "rtc/call/subscription_manager.h"

namespace zorva::rtc {

class StreamTypeHelper : public SubscriptionObserver {
 public:
  // Hands one table version to the owner for sending.
  using Sender = std::function<void(uint32_t version, const std::string& text)>;
  // The uid of a user id; 0 leaves the user out.
  using Resolver = std::function<uint32_t(const std::string& user_id)>;

  // At most this many users enter the table; listed users first.
  static constexpr size_t kMaxPeers = 50;

  StreamTypeHelper(Sender sender, Resolver resolver);

  // SubscriptionObserver
  void onSubscriptionChanged(const SubscriptionState& state) override;
  void setExtraPeerFlags(uint32_t uid, uint32_t flags) override;

  // Sending allowed; sends nothing by itself.
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }
  void onServerSyncVersion(uint32_t acknowledged);
  uint32_t getSyncVersion() const { return version_; }
  // The table text, and whether it lists any peer.
  std::pair<std::string, bool> serialize() const;
  // Serialises and hands the current version to the sender.
  void send();

 private:
  Sender sender_;
  Resolver resolver_;
  bool enabled_ = false;
  uint32_t default_flags_ = 0;
  uint32_t version_ = 0;
  SubscriptionState state_;
  std::optional<std::pair<uint32_t, uint32_t>> extra_peer_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_STREAM_TYPE_HELPER_H
