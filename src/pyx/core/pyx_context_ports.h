// What the messaging context and the client facade call of the modules that
// sit behind them: the session, the channel manager and the message manager.
// Each is an interface so that the context can hold a stand-in until the
// module itself is present, and tests can hold a double.
//
// Thread: every member is called on the main queue.
#ifndef ZP_PYX_CORE_PYX_CONTEXT_PORTS_H
#define ZP_PYX_CORE_PYX_CONTEXT_PORTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace commons {
class packet;
class unpacker;
}  // namespace commons

namespace zorva::base {
class ISyncTransport;
}

namespace zorva::pyx {

class IPyxSession;
class IStreamChannel;
struct PyxSubscribeOptions;

// A protocol module the session starts, stops and offers packets to.
class IPyxModule {
 public:
  virtual ~IPyxModule() = default;
  // At every completed login, reconnections included.
  virtual void onSessionStart() = 0;
  // At logout. A module may set bit 0 of `flags` to ask the service to
  // release all locks.
  virtual void onSessionStop(uint8_t& flags) = 0;
  // True when the module took the uri. `linkIndex` names the receiving link
  // environment; `source` is the sender's address text.
  virtual bool onPacket(::commons::unpacker& packet, uint16_t serviceId, uint16_t uri,
                        int linkIndex, const std::string& source) = 0;
  // At every registrar success of `session` (also after reconnections),
  // before the session decides whether the login is complete.
  virtual void onRegistrarSuccess(IPyxSession& /*session*/) {}
  // The access points brought a new login ticket (already stored in the
  // context).
  virtual void onLoginTicket(const std::string& /*ticket*/) {}
  // The link carrying the sync role sent a keep-alive ping.
  virtual void onSyncKeepAlive() {}
  // A console configuration arrived: presence interval (seconds) and
  // occupancy, 0 where the configuration has none.
  virtual void onConsoleConfig(uint32_t /*occupancy*/, uint32_t /*interval*/) {}
};

// The session of one login: built by the first login, deleted by logout and
// by the client's stop.
class IPyxSession {
 public:
  virtual ~IPyxSession() = default;
  // Modules are not owned and must outlive the session.
  virtual void registerModule(IPyxModule* module) = 0;
  // Answers the login request the session was made with exactly once.
  virtual void login() = 0;
  // Logs in again, answering `requestId` exactly once.
  virtual void relogin(uint64_t requestId) = 0;
  virtual void renewToken(const std::string& token) = 0;
  // Leaves the service; the session is deleted right after.
  virtual void logout() = 0;
  // Estimate of the service's time, ms since the epoch.
  virtual int64_t getServerTime() = 0;
  // For sessions that are not the linked session (stand-ins, doubles): the
  // modules' packets out, and whether any link is ready to carry them. A
  // session without links keeps the defaults: nothing is sent.
  virtual void sendModulePacket(const ::commons::packet&) {}
  virtual bool hasReadyLink() const { return false; }
  // The byte link the document-sync client talks over; null for sessions
  // without links. Lives as long as the session.
  virtual base::ISyncTransport* syncTransport() { return nullptr; }
  // The sync database became ready (true) or was lost.
  virtual void onSyncDatabaseStatus(bool /*ready*/) {}
  // For the event reporter: the session's id text ("" for sessions without
  // one) and the ms since it started (-1 for sessions that do not count).
  virtual std::string reportSessionId() const { return {}; }
  virtual int64_t reportElapsedMs() { return -1; }
};

// The record publish hands to the message manager.
struct PyxOutgoingMessage {
  // Channel name or target user id.
  std::string channel;
  // 0 string to a user, 1 string to a channel, 3 binary to a user, 4 binary
  // to a channel.
  uint32_t kind = 0;
  uint64_t requestId = 0;
  std::string text;
  std::string binary;
  uint64_t reserved = 0;
  std::string customType;
  bool storeInHistory = false;
};

class IPyxMessageSender {
 public:
  virtual ~IPyxMessageSender() = default;
  // 0 when the message is on its way (its result follows through the
  // notifier), else the code the caller reports.
  virtual int sendMessage(const PyxOutgoingMessage& message) = 0;
  // The same, free to take the message's bytes rather than copy them.
  virtual int sendMessage(PyxOutgoingMessage&& message) {
    return sendMessage(static_cast<const PyxOutgoingMessage&>(message));
  }
};

class IPyxChannelManager {
 public:
  virtual ~IPyxChannelManager() = default;
  // 0 when the subscription is on its way (its one result follows through
  // the notifier), else the code the caller reports: -10008 for a bad name,
  // -10002 while not logged in.
  virtual int subscribe(const std::string& channel, const PyxSubscribeOptions& options,
                        uint64_t requestId) = 0;
  // Synchronous; no result of its own: 0 for a channel never subscribed,
  // -10002 while not logged in.
  virtual int unsubscribe(const std::string& channel) = 0;
  // Null when no channel can be made.
  virtual IStreamChannel* createStreamChannel(const std::string& channel) = 0;
  // The joined message channels, whose messages the receiving side delivers.
  virtual std::vector<std::string> messageChannelNames() = 0;
  // The client logged out (or its session ended): every join is gone.
  virtual void onLoggedOut() {}
  // The module each new session runs for the manager (joins, leaves and
  // their answers); null for a manager that puts nothing on the wire.
  virtual IPyxModule* module() { return nullptr; }
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CORE_PYX_CONTEXT_PORTS_H
