// The event reporter of one messaging context: turns what the session, its
// links, the channels, presence, storage and lock modules announce on the
// context's signals into report records, and, from each reported login until
// the logout, reports the message statistics every 6 s. Bodies go to the
// engine's report service through the context's service binding.
//
// Owned by the context: made in its constructor, destroyed in its
// destructor; the receiver base leaves every signal then.
//
// Thread: main queue only (every signal is emitted there, the counter timer
// fires there); no lock.
#ifndef ZP_PYX_CORE_PYX_REPORTER_H
#define ZP_PYX_CORE_PYX_REPORTER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/address.h"
#include "base/signal.h"
#include "report/pyx/pyx_message_counter.h"
#include "report/pyx/pyx_report_records.h"

namespace zorva::base {
class XpalTimer;
}

namespace zorva::commons {
class ConfigKeyWatcher;
}

namespace zorva::pyx {

class IPyxSession;
class PyxContext;
struct LockOperationReport;
struct LockRevokeReport;
struct LockUpdateReport;
struct PyxApResponseRecord;
struct PyxEdgeRequestRecord;
struct PyxLinkEvent;
struct PyxLinkReport;
struct PyxLinkStateChange;
struct PyxPresenceOperationEvent;
struct PyxPresenceSnapshotEvent;
struct PyxStorageOperationReport;
struct PyxStorageSubscribeReport;

class PyxReporter final : public base::SignalReceiver {
 public:
  static constexpr uint32_t kCounterIntervalMs = 6000;
  static constexpr int64_t kHourMs = 3600000;
  static constexpr int32_t kDebugLevel = 50;
  static constexpr int32_t kCounterLevel = 10;
  static constexpr int32_t kKindEvent = 1;
  static constexpr int32_t kKindCounters = 2;
  // A kicked-out notice with this code is not reported.
  static constexpr int32_t kSilentKickCode = 10001;

  // `context` must outlive the reporter; its signal bank must exist.
  explicit PyxReporter(PyxContext& context);
  ~PyxReporter() override;
  PyxReporter(const PyxReporter&) = delete;
  PyxReporter& operator=(const PyxReporter&) = delete;

  // The vendor id of routing and `vid` fields: the context's, else the
  // installation's, else the report service's default; 0 without any.
  uint32_t vid() const;
  // Stamps `record` with its kind's envelope id, serialises it and hands it
  // to the report service as an event (level 50 with
  // "pyx.report.debug_enabled", else the record's level). Without a report
  // service nothing is sent; the service's result is ignored (a refused
  // record is lost).
  template <class Record>
  void report(Record& record) {
    record.eventId = Record::kEventId;
    sendRecord(record);
  }
  void sendRecord(const report::pyx::PyxReportRecord& record);
  // Hands a stats counter list to the report service (level 50 with the
  // debug flag, else 10).
  void reportCounters(const report::pyx::PyxStatsCounterList& list);

  void startCounterTimer();
  void stopCounterTimer();
  void onCounterTimer();

  // The statistics the message manager feeds.
  report::pyx::PyxMessageCounter& messageCounter() { return *messageCounter_; }

  // ---- handlers, one per signal
  void onLogin(IPyxSession* session);
  void onLogout();
  void onApRequest(const PyxEdgeRequestRecord& request);
  void onApEvent(const PyxApResponseRecord& response);
  void onLinkLoginRequest(const std::string& destination, uint64_t seq, uint8_t envIndex);
  void onLink(const PyxLinkEvent& event);
  void onJoinChannel(const std::string& channel, uint64_t seq, uint32_t flags, int32_t error);
  void onJoinChannelResult(const std::string& channel, uint64_t seq, uint32_t serverCode,
                           int32_t error);
  void onLeaveChannel(const std::string& channel, uint32_t error);
  void onKickedOff(uint8_t envIndex, uint32_t code, const ip::sockaddr_t& server);
  void onLinkTcpEvent(const PyxLinkReport& report);
  void onLoginResult(int32_t code);
  void onConnectionStateChanged(int32_t oldState, int32_t newState, int32_t reconnId,
                                int32_t reason);
  void onPresenceOperate(const PyxPresenceOperationEvent& event);
  void onPresenceSnapshot(const PyxPresenceSnapshotEvent& event);
  void onRenewToken(const std::string& token);
  void onRenewTokenResult(const std::string& token, int32_t apError, int32_t renewError);
  void onStorageOperation(const PyxStorageOperationReport& report);
  void onStorageSubscribe(const PyxStorageSubscribeReport& report);
  void onLockAcquired(const LockOperationReport& report);
  void onLockReleased(const LockOperationReport& report);
  template <typename Record>
  void reportLockOperation(const LockOperationReport& event, const char* verb);
  void onLockUpdated(const LockUpdateReport& report);
  void onLockRevoked(const LockRevokeReport& report);
  void onLinkStateChanged(const PyxLinkStateChange& change);

  bool counterTimerRunningForTest() const { return counterTimer_ != nullptr; }
  int64_t hourStartForTest() const { return hourStart_; }

 private:
  // The common fields: user id, lts, and with a session its id and (for
  // `withElapse`) its elapsed ms.
  void fillCommon(report::pyx::PyxReportRecord& record, int64_t* elapse) const;
  uint32_t cid() const;

  // Fixed after construction.
  PyxContext& context_;
  const std::unique_ptr<report::pyx::PyxMessageCounter> messageCounter_;
  std::unique_ptr<commons::ConfigKeyWatcher> watcher_;

  // "pyx.report.debug_enabled", kept from the store's change notifications:
  // reading the store for every record was a sixth of a record's cost. The
  // notification is queued on the main queue when the value is written, so
  // every record reported after the write sees it.
  bool debugEnabled_ = false;

  // The session being reported on, kept by value: the session may be
  // deleted without a logout (the client's stop), and its id and start are
  // all the reports need of it.
  bool hasSession_ = false;
  std::string sessionId_;
  // Monotonic ms the session started; none for a session that does not
  // tell its age.
  std::optional<uint64_t> sessionStartTick_;

  std::unique_ptr<base::XpalTimer> counterTimer_;
  int64_t hourStart_ = -1;
  bool firstCounterTick_ = true;
  std::string lastLoginSid_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CORE_PYX_REPORTER_H
