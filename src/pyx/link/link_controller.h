// The login strategy of a session: owns the server list and the link
// environments, decides which environment logs in to which edge server and
// when, retries with backoff when logins time out or links fail, re-asks the
// access points for edge addresses when the servers run out, picks the
// environment that carries the sync link, reacts to kick-outs, and
// reconnects after the process was inactive or the wall clock jumped.
//
// Backoff delays (ms) by index; an index is raised at the start of its
// backoff step while below 6:
//
//   | index | 0    | 1    | 2    | 3     | 4     | 5     | 6     |
//   |-------|------|------|------|-------|-------|-------|-------|
//   | delay | 2000 | 4000 | 8000 | 16000 | 32000 | 32000 | 30000 |
//
// Thread: main queue only; timers are one-shot at absolute ticks except the
// periodic 1000 ms inactivity check.
#ifndef ZP_PYX_LINK_LINK_CONTROLLER_H
#define ZP_PYX_LINK_LINK_CONTROLLER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/address.h"
#include "pyx/link/server_list.h"

namespace zorva::base {
class XpalTimer;
}

namespace zorva::pyx {

class IPyxLinkEnvHost;
class PyxLinkEnv;
class PyxSessionConfig;
struct PyxLinkEvent;

// What the controller calls of its session. Main queue.
class IPyxLinkControllerHost {
 public:
  virtual ~IPyxLinkControllerHost();
  virtual void onLoginRegistrarSuccess() = 0;
  virtual void onLoginRegistrarFailed(int32_t code) = 0;
  virtual void onLinksReconnecting() = 0;
  virtual void onLinksDisconnected(uint8_t operation, uint8_t reason) = 0;
  virtual void onLinksSuspended() = 0;
  virtual void onLinkAbort(uint32_t serverCode) = 0;
  virtual void startSync() = 0;
  virtual void notifySyncAbort() = 0;
  virtual void refetchEdgeAddresses() = 0;
  virtual bool isLoginStrategyAborted() = 0;
  virtual void abortLoginStrategy() = 0;
  // True while the messaging service's link state is CONNECTED.
  virtual bool isServiceConnected() = 0;
};

// Reason codes of a link failure.
inline constexpr uint32_t kLinkFailureKeepAlive = 100100;
inline constexpr uint32_t kLinkFailureDown = 100101;
inline constexpr uint32_t kLinkFailureSync = 100103;
inline constexpr uint8_t kNoEnv = 255;

class PyxLinkController {
 public:
  static constexpr uint8_t kMaxBackoffIndex = 6;
  static constexpr uint32_t kInactivityPeriodMs = 1000;
  static constexpr uint64_t kInactivityLimitMs = 10000;
  static constexpr uint32_t kSyncBackoffMs = 5000;
  static constexpr uint32_t kKickedOutLinkFailure = 10001;

  // The delay of a backoff index (indices above 6 as 6).
  static uint32_t backoffDelay(uint8_t index);

  // `host`, `envHost` and `config` are not owned and outlive the controller;
  // `envHost` is handed to the environments (it forwards their reports to
  // onLinkEvent, onLinkFailure, onKickedOut and onSyncAbort).
  PyxLinkController(IPyxLinkControllerHost& host, IPyxLinkEnvHost& envHost,
                    PyxSessionConfig& config, int64_t paramHandle);
  ~PyxLinkController();
  PyxLinkController(const PyxLinkController&) = delete;
  PyxLinkController& operator=(const PyxLinkController&) = delete;

  void startLoginCheck();
  void onApResponse(const std::vector<PyxEdgeServerRecord>& servers, const std::string& area);
  bool isAnyEnvLoggedIn() const;
  void renewTicket(const std::string& ticket);
  void logout(uint64_t flag);
  void stop();
  void shutdown();
  void stopLoginTimers(bool force);
  // Null for an index that has no environment.
  PyxLinkEnv* env(uint8_t index) const;
  // Document-sync bytes through the sync environment; -11027 when nothing
  // could be sent.
  int sendSync(const uint8_t* data, size_t length);
  // The environments in index order.
  std::vector<PyxLinkEnv*> envs() const;
  // The same snapshot on the caller's stack, for the per-message send and
  // the timer bodies: there are never more than the two environments,
  // indices 0 and 1.
  struct EnvSnapshot {
    PyxLinkEnv* envs[2] = {};
    size_t count = 0;
    PyxLinkEnv* const* begin() const { return envs; }
    PyxLinkEnv* const* end() const { return envs + count; }
  };
  EnvSnapshot envSnapshot() const;

  // Reports of the environments.
  void onLinkEvent(const PyxLinkEvent& event);
  void onLinkFailure(uint8_t env, const ip::sockaddr_t& address, uint32_t reason);
  void onKickedOut(uint8_t env, uint32_t code, const ip::sockaddr_t& address);
  void onSyncAbort(uint8_t env, const ip::sockaddr_t& address);

  // Timer bodies.
  void checkLogin();
  void backoffLogin();
  void singleBackoffLogin(uint8_t env);
  void checkSingleLogin(uint8_t env);
  void dualBackoffLogin();
  void checkDualLogin();
  void reconnectSync(uint8_t env);
  void checkInactivity();

  uint8_t envCount() const { return envCount_; }
  uint8_t syncEnv() const { return syncEnv_; }
  uint32_t loginCheckInterval() const { return loginCheckInterval_; }
  uint8_t loginBackoffIndexForTest() const { return loginBackoffIndex_; }
  uint8_t singleBackoffIndexForTest() const { return singleBackoffIndex_; }
  uint8_t dualBackoffIndexForTest() const { return dualBackoffIndex_; }
  PyxServerList& serverListForTest() { return *serverList_; }
  bool loginCheckArmedForTest() const { return loginCheckTimer_ != nullptr; }
  bool backoffLoginArmedForTest() const { return backoffLoginTimer_ != nullptr; }
  bool singleBackoffArmedForTest() const { return singleBackoffLoginTimer_ != nullptr; }
  bool dualBackoffArmedForTest() const { return dualBackoffLoginTimer_ != nullptr; }
  bool dualCheckArmedForTest() const { return dualLoginCheckTimer_ != nullptr; }

 private:
  void loginEnv(uint8_t env);
  void resetLinks(uint8_t env);
  std::unique_ptr<base::XpalTimer> arm(uint32_t delayMs, void (PyxLinkController::*body)());
  std::unique_ptr<base::XpalTimer> armEnv(uint32_t delayMs,
                                          void (PyxLinkController::*body)(uint8_t), uint8_t env);
  void armSyncBackoff(uint8_t env);

  // Fixed after construction.
  IPyxLinkControllerHost& host_;
  IPyxLinkEnvHost& envHost_;
  PyxSessionConfig& config_;
  uint32_t loginCheckInterval_ = 5000;
  uint8_t envCount_ = 0;

  // Main queue only.
  uint64_t lastEdgeFetchTick_ = 0;
  bool edgeResponseReceived_ = false;
  uint8_t loginBackoffIndex_ = 0;
  uint8_t syncEnv_ = kNoEnv;
  uint8_t singleBackoffIndex_ = 0;
  uint8_t dualBackoffIndex_ = 0;
  uint8_t syncBackoffEnv_ = kNoEnv;
  int64_t lastActiveTime_ = 0;
  std::unique_ptr<base::XpalTimer> backoffLoginTimer_;
  std::unique_ptr<base::XpalTimer> loginCheckTimer_;
  std::unique_ptr<base::XpalTimer> singleBackoffLoginTimer_;
  std::unique_ptr<base::XpalTimer> singleLoginCheckTimer_;
  std::unique_ptr<base::XpalTimer> dualBackoffLoginTimer_;
  std::unique_ptr<base::XpalTimer> dualLoginCheckTimer_;
  std::unique_ptr<base::XpalTimer> syncBackoffTimer_;
  std::unique_ptr<PyxServerList> serverList_;
  std::map<uint8_t, std::unique_ptr<PyxLinkEnv>> envs_;
  std::unique_ptr<base::XpalTimer> inactivityTimer_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_LINK_LINK_CONTROLLER_H
