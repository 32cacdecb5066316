// The user stream status sync: tells the media edge server which media of
// which remote users this client wants. A default status word holds for
// every user not listed; the users whose word differs are listed, at most
// `limit` of them. The first message after a start is a full status (uri
// 170), every later change an increment (uri 171); each message sent carries
// the next version, and versions are never reset. Log tag "[ds]".
//
// Main queue only; no locks.
#ifndef ZP_RTC_NETWORK_QUALITY_USER_STREAM_STATUS_H
#define ZP_RTC_NETWORK_QUALITY_USER_STREAM_STATUS_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "rtc/call/subscription_manager.h"
#include "rtc/network_quality/stream_status_messages.h"
#include "rtc/network_quality/stream_status_reporter.h"

namespace zorva::rtc {

class UserStreamStatus : public IStreamStatusReporter {
 public:
  // The user reference the messages carry for an account.
  using UserRefFunction = std::function<protocol::VosUserRef(const std::string& account)>;

  // The default status and the users whose status differs from it, in
  // account order.
  struct StatusMap {
    uint32_t defaultStatus = 0;
    std::map<std::string, uint32_t> users;
  };

  UserStreamStatus(uint64_t limit, UserRefFunction toUserRef);
  ~UserStreamStatus() override;
  UserStreamStatus(const UserStreamStatus&) = delete;
  UserStreamStatus& operator=(const UserStreamStatus&) = delete;

  // ---- IStreamStatusReporter
  void update(const SubscriptionState& config) override;
  void setPinnedEntry(uint32_t uid, uint32_t status) override;
  void start(PacketSender sender) override;
  uint32_t version() const override { return version_; }
  // None: the status goes in its own messages.
  bool statusDocument(std::string& out) override;

  // The status map of `config` without the accounts in `excluded` (null:
  // none left out).
  static StatusMap computeStatusMap(const SubscriptionState& config,
                                    const std::unordered_set<std::string>* excluded);
  // Erases users from `map` until at most `limit` remain: first those
  // without an explicit audio or video choice, then the others, each pass
  // in account order. Returns the erased accounts in that order.
  static std::vector<std::string> applyLimit(const SubscriptionState& config, StatusMap& map,
                                             uint64_t limit);

  bool started() const { return static_cast<bool>(sender_); }
  const std::unordered_set<std::string>& dropped() const { return dropped_; }

 private:
  StatusMap limitedMapOf(const SubscriptionState& config);
  void logDropped() const;
  void send(const ::commons::packet& message);

  const uint64_t limit_;
  const UserRefFunction toUserRef_;
  uint32_t version_ = 0;
  PacketSender sender_;
  SubscriptionState config_;
  std::unordered_set<std::string> dropped_;
  // The same accounts in the order they were left out, for the log line.
  std::vector<std::string> droppedOrder_;
  std::optional<std::pair<uint32_t, uint32_t>> pinned_;  // uid, status
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_NETWORK_QUALITY_USER_STREAM_STATUS_H
