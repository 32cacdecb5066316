// A stream channel: a channel of the messaging client carried by an engine
// connection of its own. Joining connects the connection under the channel
// name and the client's user id; once connected the channel is enlisted in
// presence (type 2), channel metadata and locks, and only then is the join
// answered. Connection events become join, leave and connection-state
// results and link-state changes of the channel; topics are delegated to
// the channel's PyxTopicManager.
//
// Thread: public operations may be called from any thread. Their argument
// checks run on the caller's thread; the state checks and the bodies run on
// the main queue under the channel's own reference, and the caller waits
// for them. Observer callbacks arrive on the main queue. Every answer goes
// through the notifier, which delivers on the application's event queue.
#ifndef ZP_PYX_CHANNEL_STREAM_CHANNEL_H
#define ZP_PYX_CHANNEL_STREAM_CHANNEL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/xpal_wrappers.h"
#include "pyx/channel/stream_channel_host.h"
#include "pyx/channel/topic_manager.h"
#include "zorva/pyx_stream_channel.h"
#include "zorva/rtc_connection_observer.h"

namespace zorva::service {
class IStreamConnection;
}

namespace zorva::pyx {

// True for a non-null key that is not empty and does not start with '_'
// (metadata item keys and presence state keys).
bool isValidKeyContent(const char* key);

class PyxStreamChannel final : public IStreamChannel, public rtc::IRtcConnectionObserver {
 public:
  // Connection states reported to the application.
  enum ConnectionState : int32_t {
    kDisconnected = 1,
    kConnecting = 2,
    kConnected = 3,
    kReconnecting = 4,
    kFailed = 5,
  };

  // Main queue. `host` and `registry` must outlive the channel; the channel
  // owns `connection` and observes it until destroyed.
  PyxStreamChannel(std::string name, std::unique_ptr<service::IStreamConnection> connection,
                   IPyxStreamChannelHost& host, IPyxStreamChannelRegistry& registry);
  // Main queue. Stops observing and disconnects; queued tasks of the
  // channel do nothing afterwards.
  ~PyxStreamChannel() override;
  PyxStreamChannel(const PyxStreamChannel&) = delete;
  PyxStreamChannel& operator=(const PyxStreamChannel&) = delete;

  // ---- IStreamChannel ----
  void join(const JoinChannelOptions* options, uint64_t* requestId) override;
  void renewToken(const char* token, uint64_t* requestId) override;
  void leave(uint64_t* requestId) override;
  const char* getChannelName() override { return name_.c_str(); }
  void joinTopic(const char* topic, const JoinTopicOptions* options,
                 uint64_t* requestId) override;
  void publishTopicMessage(const char* topic, const char* message, size_t length,
                           const TopicMessageOptions* options, uint64_t* requestId) override;
  void leaveTopic(const char* topic, uint64_t* requestId) override;
  void subscribeTopic(const char* topic, const TopicOptions* options,
                      uint64_t* requestId) override;
  void unsubscribeTopic(const char* topic, const TopicOptions* options,
                        uint64_t* requestId) override;
  void getSubscribedUserList(const char* topic, uint64_t* requestId) override;
  int release() override;

  // ---- rtc::IRtcConnectionObserver ----
  void onConnected(const rtc::ConnectionInfo& info, int reason) override;
  void onDisconnected(const rtc::ConnectionInfo& info, int reason) override;
  void onConnecting(const rtc::ConnectionInfo& info, int reason) override;
  void onReconnecting(const rtc::ConnectionInfo& info, int reason) override;
  void onReconnected(const rtc::ConnectionInfo& info, int reason) override;
  void onConnectionLost(const rtc::ConnectionInfo& info) override;
  void onTokenPrivilegeWillExpire(const char* token) override;
  void onConnectionFailure(const rtc::ConnectionInfo& info, int reason) override;
  void onUserJoined(rtc::user_id_t userId) override;
  void onUserLeft(rtc::user_id_t userId, int reason) override;

  const std::string& name() const { return name_; }
  // Main queue.
  int32_t connectionStateForTest() const { return connectionState_; }
  PyxTopicManager& topicsForTest() { return *topics_; }

  // The engine result of a connect (or a token renewal) as the client's
  // code: 0, -10006, -10008, -11006, -10001 or -11007.
  static int32_t mapConnectResult(int result);

 private:
  struct Flags {
    bool withMetadata = false;
    bool withPresence = true;
    bool withLock = false;
    bool beQuiet = false;
  };
  class TopicLocalUser;

  // Runs `body` on the main queue under the channel's reference and waits
  // for it (inline on the main queue). False when it could not run.
  bool runOnMain(const char* name, const std::function<void()>& body);
  // Posts `body` under the channel's reference without waiting.
  void post(const char* name, std::function<void()> body);

  // ---- join (main queue) ----
  void joinOnMain(const Flags& flags, const std::string& token, uint64_t requestId);
  int32_t checkJoin(const Flags& flags, const std::string& token);
  void joinBody(const Flags& flags, const std::string& token, uint64_t requestId);
  void resetOptions(const Flags& flags, uint64_t requestId);
  void rejoin(const Flags& flags, const std::string& token, uint64_t requestId);
  void applyJoinParameters();
  void applyProxyParameters();
  void completeJoin();
  void onChannelDataReady(bool ready);
  void joinSucceeded();
  void joinFailed();
  // ---- leave (main queue) ----
  // Answers -11001 when never joined; else the leave body.
  void leaveOnMain(uint64_t requestId);
  void leaveBody(uint64_t requestId);
  void onConnectionFailureTask(int reason);
  int32_t renewTokenOnMain(const std::string& token);

  void answerJoin(uint64_t requestId, int32_t code);
  void answerLeave(uint64_t requestId, int32_t code);
  void changeLinkState(uint8_t state, uint8_t operation, uint8_t reason);
  uint8_t linkState();
  void setConnectionState(int32_t state, int32_t reason);
  bool isConnected();
  // The connected check of the topic operations, with its log text.
  int32_t checkConnected(const char* text);

  // Fixed after construction.
  const std::string name_;
  const std::unique_ptr<service::IStreamConnection> connection_;
  IPyxStreamChannelHost& host_;
  IPyxStreamChannelRegistry& registry_;
  std::unique_ptr<TopicLocalUser> localUser_;
  std::unique_ptr<PyxTopicManager> topics_;
  const std::string userId_;

  // Main queue only.
  std::string token_;
  uint64_t joinRequestId_ = 0;
  uint64_t leaveRequestId_ = 0;
  bool internalLeave_ = false;
  bool answerJoinOnDisconnect_ = true;
  bool connectIssued_ = false;
  int32_t connectionState_ = kDisconnected;
  bool reconnecting_ = false;
  bool reattendOnReconnect_ = false;
  Flags options_;
  // Presence completions hold it weakly; cleared by the destructor.
  std::shared_ptr<PyxStreamChannel*> self_;

  // Tasks of the channel run under its reference: gone with the channel.
  base::XpalRefPtr<base::XpalRefObject> ref_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CHANNEL_STREAM_CHANNEL_H
