// The per-call registry between numeric uids and text user accounts. Remote
// accounts come either from the media server's notifications (server-
// notified mode) or from peers: every broadcaster sends a small record with
// its account over the data-stream path every 500 ms.
//
// Sync record (the payload of a packet with stream word 0x2000):
//
//   | bytes | field                                                |
//   |-------|------------------------------------------------------|
//   | 2     | length prefix, the whole record                      |
//   | 2     | entry count (length form), 1                         |
//   | 4     | u32 kind: 1 announce and ask for replies, 2 announce |
//   | 2     | account length n (length form)                       |
//   | n     | the sender's account                                 |
//
// Threading: events, timer and writes on the main queue; the getters may run
// on any thread (the tables and local account are behind lock_, the local
// uid is atomic).
#ifndef ZP_RTC_CALL_USER_ACCOUNT_MANAGER_H
#define ZP_RTC_CALL_USER_ACCOUNT_MANAGER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/signal.h"
#include "base/xpal_wrappers.h"
#include "rtc/call/call_timer.h"
#include "rtc/call/data_stream_handler.h"

namespace zorva::rtc {

// What the manager needs of its call context.
class UserAccountCallView {
 public:
  virtual ~UserAccountCallView() = default;
  virtual int32_t clientRole() const = 0;  // 1 broadcaster, 2 audience
  virtual bool stringUidMode() const = 0;
  virtual int64_t parameterStore() const = 0;
  // (uid, account) learnt by the call outside string-uid mode.
  virtual base::Signal<uint32_t, const std::string&>& userInfoSignal() = 0;
  virtual base::Signal<int>& joinSuccessSignal() = 0;
};

class UserAccountManager : public DataStreamReceiver, public base::SignalReceiver {
 public:
  using SendFunction = std::function<void(DataStreamPacket&)>;
  using AccountUpdatedFunction = std::function<void(uint32_t uid, const std::string& account)>;
  using TimerFactory =
      std::function<std::unique_ptr<CallTimer>(std::function<void()> callback, uint32_t ms)>;

  static constexpr uint32_t kSyncIntervalMs = 500;
  static constexpr uint32_t kAnnounceAndAsk = 1;
  static constexpr uint32_t kAnnounce = 2;

  // `call` must outlive the manager.
  UserAccountManager(UserAccountCallView& call, bool server_notified);
  ~UserAccountManager() override;

  void reset();
  void setSyncFunctions(SendFunction send, AccountUpdatedFunction account_updated);
  void stop();

  // DataStreamReceiver
  int onDataStreamPacket(DataStreamPacket& packet) override;
  int onLegacyDataStreamPacket(DataStreamPacket& packet) override;

  bool isUserSynced(uint32_t uid);
  void onUserAccountInfo(uint32_t uid, const std::string& account, bool from_server);
  void setLocalUser(uint32_t uid, const std::string& account);
  uint32_t getLocalUid() const { return local_uid_.load(); }
  std::string getLocalUserAccount();
  // Grows with every setLocalUser, so that a reader on a hot path can tell
  // whether the local account changed without taking the lock.
  uint64_t localUserVersion() const { return local_user_version_.load(std::memory_order_acquire); }
  uint32_t getUidByUserAccount(const std::string& account);
  std::string getUserAccountByUid(uint32_t uid);

  static bool isValidUserId(const std::string& text, bool string_uid_mode);
  static bool isUidDerivedAccount(const std::string& account);
  static std::string uidToText(uint32_t uid);

  bool serverNotified() const { return server_notified_; }
  void setTimerFactoryForTest(TimerFactory factory) { timer_factory_ = std::move(factory); }

 private:
  void startSync();
  void syncTick();
  void sendRecord(uint32_t kind);
  void addOrUpdate(uint32_t uid, const std::string& account, bool check_owner);
  int receive(DataStreamPacket& packet, bool parse_records);

  UserAccountCallView& call_;
  const bool configured_server_notified_;
  SendFunction send_;
  AccountUpdatedFunction account_updated_;
  uint32_t next_sync_seq_ = 0;
  TimerFactory timer_factory_;
  std::unique_ptr<CallTimer> sync_timer_;
  bool join_connected_ = false;
  base::XpalRwLock lock_;
  bool server_notified_ = false;
  bool string_uid_mode_ = false;
  std::atomic<uint32_t> local_uid_{0};
  std::atomic<uint64_t> local_user_version_{0};
  // Written on the main queue under the write lock; other threads read
  // under the read lock.
  std::string local_account_;
  std::map<uint32_t, std::string> accounts_by_uid_;
  std::map<std::string, uint32_t> uids_by_account_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_USER_ACCOUNT_MANAGER_H
