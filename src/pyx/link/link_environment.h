// One of at most two parallel links of a session to the messaging service:
// it owns the link transport of its current login attempt, sends the login
// request as the connection's early data, keeps the link alive with ping and
// pong, handles the server's notices (ticket expiry, renew-ticket result,
// kick-out, sync acknowledgements), opens the sync link when asked, applies
// the console configuration of a login response and routes every incoming
// packet. It never retries by itself: every failure is reported to its
// host, and the link controller decides what follows.
//
// Thread: main queue only (the transport's callbacks, the timers and every
// call of the controller and the session).
#ifndef ZP_PYX_LINK_LINK_ENVIRONMENT_H
#define ZP_PYX_LINK_LINK_ENVIRONMENT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/address.h"
#include "pyx/link/link_transport.h"

namespace commons {
class packet;
class unpacker;
class UriHandlerTable;
}  // namespace commons

namespace zorva::base {
class XpalTimer;
}

namespace zorva::pyx {

class PyxSessionConfig;

// The login result of one environment (also the login-timeout record).
struct PyxLinkEvent {
  int32_t code = 0;        // client code, 0 for success
  int32_t serverCode = 0;  // the server's code, 0 when none
  std::string destination;
  std::string source;
  uint64_t elapsedMs = 0;  // since the login start tick
  uint8_t envIndex = 0;
};

// A diagnostic report of the link ("create", "on_connect", "on_error").
struct PyxLinkReport {
  std::string destination;
  std::string event;
  int32_t value = 0;
  int32_t elapsedMs = 0;
};

// What an environment uses of its session and context, and where it reports
// what happened on its link. Every call runs on the main queue and may
// destroy nothing of the environment except through its controller's reset.
class IPyxLinkEnvHost {
 public:
  virtual ~IPyxLinkEnvHost();

  // ---- context ----
  virtual IPyxLinkTransportContext& transportContext() = 0;
  virtual PyxSessionConfig& sessionConfig() = 0;
  virtual int64_t parameterHandle() = 0;
  virtual uint64_t instanceId() = 0;
  virtual std::string userId() = 0;
  virtual void setLoginWithConfig(bool value) = 0;
  // The console switches of a login response.
  virtual void applyConsoleConfig(uint32_t occupancy, uint32_t interval, bool storage,
                                  bool channelSubscribe, bool userSubscribe, bool lock,
                                  bool history) = 0;

  // ---- session ----
  virtual uint64_t elapsedMs() = 0;
  // 2 while the session's first login runs.
  virtual int32_t connectionState() = 0;
  virtual bool isLoginStrategyAborted() = 0;
  virtual void updateServerTime(uint64_t serverTs) = 0;
  virtual void onTicketWillExpire(const std::string& ticket) = 0;
  virtual void onRenewTicketResult(int32_t code, uint64_t seq) = 0;
  virtual void notifySyncAbort() = 0;
  // True when a module took the packet.
  virtual bool dispatchPacket(::commons::unpacker& up, uint16_t service, uint16_t uri,
                              uint8_t envIndex, const std::string& source) = 0;
  virtual void onRawData(const uint8_t* data, size_t length, uint8_t envIndex,
                         const ip::sockaddr_t& source) = 0;
  // The sync env's keep-alive asks the presence component to shake hands.
  virtual void onSyncKeepAlive() {}

  // ---- reports (the link controller listens) ----
  virtual void onLinkEvent(const PyxLinkEvent& event) = 0;
  virtual void onLoginTimeoutEvent(const PyxLinkEvent&) {}
  virtual void onLinkDown(uint8_t envIndex, const ip::sockaddr_t& address) = 0;
  virtual void onKeepAliveTimeout(uint8_t envIndex, const ip::sockaddr_t& address) = 0;
  virtual void onKickedOut(uint8_t envIndex, uint32_t code, const ip::sockaddr_t& address) = 0;
  virtual void onSyncAbort(uint8_t envIndex, const ip::sockaddr_t& source) = 0;
  virtual void onLinkReport(const PyxLinkReport&) {}
  virtual void onLoginRequest(const std::string&, uint64_t, uint8_t) {}
};

// Client code of a non-zero login response code.
int32_t loginCodeToError(uint32_t serverCode);

// The heartbeat and keep-alive values an env works with. Configured values
// are taken as they are within these bounds: a zero, negative or huge value
// must neither stop the pings nor wrap in the 16-bit fields.
uint16_t clampHeartbeatSeconds(uint32_t seconds);
uint16_t clampKeepAliveMs(int64_t ms);

// TLS host name of a server: empty unless `port` is 443, then the IP text
// with '.' as '-' followed by `suffix`.
std::string edgeTlsHostName(const ip::sockaddr_t& server, uint16_t port, const std::string& suffix);

class PyxLinkEnv final : public IPyxLinkObserver {
 public:
  static constexpr int32_t kDesignatedAttempts = 2147483647;
  // Client code reported by a login timeout.
  static constexpr int32_t kLoginTimeoutError = -10011;
  static constexpr uint32_t kMinHeartbeatSeconds = 1;
  static constexpr uint32_t kMaxHeartbeatSeconds = 65535;
  static constexpr int64_t kMinKeepAliveMs = 1000;
  static constexpr int64_t kMaxKeepAliveMs = 65535;

  // `host` is not owned and outlives the environment.
  PyxLinkEnv(IPyxLinkEnvHost& host, uint8_t envIndex, uint8_t protocolType);
  ~PyxLinkEnv() override;
  PyxLinkEnv(const PyxLinkEnv&) = delete;
  PyxLinkEnv& operator=(const PyxLinkEnv&) = delete;

  // Begins a login to one server; an empty ticket is refused (logged).
  void startLogin(const ip::sockaddr_t& server, const std::string& ticket);
  // One login attempt to the current server over a new transport.
  void sendLoginRequest();
  // Sends one service-410 packet when the transport is connected; else drops
  // it (logged). Returns the transport's result or -11027.
  int send(const ::commons::packet& packet);
  // Document-sync bytes over the transport; -11027 when not connected.
  int sendSyncData(const uint8_t* data, size_t length);
  void sendLogout(uint64_t flag);
  void SendNewTicket(const std::string& ticket);
  void setSyncEnv(bool sync);
  void resetLink();
  void onLoginTimeout();
  void keepAlive();

  bool loggedIn() const { return loggedIn_; }
  bool syncConnectedBefore() const { return syncConnectedBefore_; }
  bool isSyncEnv() const { return syncEnv_; }
  int32_t loginAttemptsLeft() const { return loginAttemptsLeft_; }
  const ip::sockaddr_t& serverAddress() const { return serverAddress_; }
  uint8_t envIndex() const { return envIndex_; }
  uint8_t protocolType() const { return protocolType_; }
  bool hasTransport() const { return static_cast<bool>(transport_); }
  bool linkConnected() const { return transport_ && transport_->connected(); }
  uint16_t heartbeatIntervalForTest() const { return heartbeatInterval_; }
  uint16_t keepAliveTimeoutForTest() const { return keepAliveTimeout_; }
  bool keepAliveTimerArmedForTest() const { return keepAliveTimer_ != nullptr; }
  bool heartbeatTimerArmedForTest() const { return heartbeatTimer_ != nullptr; }
  const std::string& tlsHostNameForTest() const { return tlsHostName_; }

  // ---- IPyxLinkObserver ----
  void OnLinkReady(bool ready, const ip::sockaddr_t& address) override;
  bool onPacket(::commons::unpacker& up, uint16_t service, uint16_t uri,
                const ip::sockaddr_t& address) override;
  void onData(const uint8_t* data, size_t length, const ip::sockaddr_t& address) override;
  void OnLinkError(int type, const ip::sockaddr_t& address) override;

 private:
  void registerHandlers();
  void onLoginResponse(uint16_t uri, uint64_t seq, uint32_t code, uint64_t serverTs,
                       const std::string* consoleConfig);
  void onLoginFailure(uint32_t serverCode);
  void onLoginSuccess();
  void handleConsoleConfig(const std::string& text);
  void onReceived();
  PyxLinkEvent makeEvent(int32_t code, int32_t serverCode) const;
  void report(const char* event, int32_t value);

  // Fixed after construction.
  IPyxLinkEnvHost& host_;
  const uint8_t envIndex_;
  const uint8_t protocolType_;
  std::unique_ptr<::commons::UriHandlerTable> handlers_;

  // Main queue only.
  bool syncConnectedBefore_ = false;
  bool loggedIn_ = false;
  bool syncEnv_ = false;
  bool designatedServer_ = false;
  uint16_t port_ = 0;
  uint16_t heartbeatInterval_ = 0;
  uint16_t keepAliveTimeout_ = 0;
  uint64_t loginStartTick_ = 0;
  uint64_t lastReceiveTick_ = 0;
  int32_t loginAttemptsLeft_ = 0;
  uint64_t renewSeq_ = 0;
  std::string ticket_;
  std::string tlsHostName_;
  ip::sockaddr_t serverAddress_{};
  ip::sockaddr_t source_{};
  // The text of the last source address, made once rather than per packet.
  std::string sourceText_;
  ip::sockaddr_t sourceTextOf_{};
  bool hasSourceText_ = false;
  std::unique_ptr<PyxLinkTransport> transport_;
  std::unique_ptr<base::XpalTimer> heartbeatTimer_;
  std::unique_ptr<base::XpalTimer> keepAliveTimer_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_LINK_LINK_ENVIRONMENT_H
