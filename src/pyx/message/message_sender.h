// The message manager: publishes messages with sequence numbers through the
// send filters, resends and times them out until each has exactly one
// publish result; receives messages with de-duplication, per-dialog ordering
// and offline batches; and reads message history (message_history.cpp).
//
// Thread: every member, timer and host call runs on the xpal main queue; no
// lock is taken.
#ifndef ZP_PYX_MESSAGE_MESSAGE_SENDER_H
#define ZP_PYX_MESSAGE_MESSAGE_SENDER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pyx/core/pyx_context_ports.h"
#include "pyx/message/message_filter.h"
#include "pyx/message/message_receiver.h"
#include "pyx/message/pyx_message.h"

namespace commons {
class unpacker;
class UriHandlerTable;
}  // namespace commons

namespace zorva::base {
class XpalTimer;
}
namespace zorva::report::pyx {
class PyxMessageCounter;
struct PyxCountedMessage;
}  // namespace zorva::report::pyx

namespace zorva::pyx {

class PyxPacket;
class PyxEventNotifier;
class PyxRequestTracker;
class PyxMessageEncryptor;
class PyxMessagePacket;
class PyxMessageAckPacket;
class PyxHistoryResponsePacket;
class PyxCompressionFilter;
class PyxEncryptionFilter;
struct PyxHistoryQuery;

// What the message manager uses of the messaging context and its session.
// The context implements it; tests use a double. Called on the main queue.
class IPyxMessageHost {
 public:
  virtual ~IPyxMessageHost() = default;
  // True once a login completed (the session is attached and its links are
  // ready).
  virtual bool isSessionAttached() const = 0;
  virtual bool isHistoryEnabled() const = 0;
  virtual std::string localUserId() const = 0;
  virtual uint64_t instanceId() const = 0;
  // Hands a packet to the session's ready links.
  virtual void sendPacket(const PyxPacket& packet) = 0;
  virtual PyxEventNotifier& notifier() = 0;
  virtual PyxRequestTracker& requestTracker() = 0;
  // The channel manager's answer: the message channel is joined.
  virtual bool isChannelJoined(const std::string& channel) = 0;
  // 0 off; else the configured mode the encryptor was initialised with.
  virtual int32_t encryptionMode() const = 0;
  virtual PyxMessageEncryptor& encryptor() = 0;
  // The parameter object the message settings are read from at every session
  // start, so that parameters set since the manager was made apply; 0: keep
  // the settings the manager was made with.
  virtual int64_t messageParameterHandle() const { return 0; }
  // The context's message-sent and publish-result signals.
  virtual void onMessageSent(const PyxMessage&) {}
  virtual void onPublishResultSignal(const PyxMessageKey&, int32_t, const std::string&) {}
  // The message statistics of the context's event reporter; null: nothing
  // is counted.
  virtual report::pyx::PyxMessageCounter* messageCounter() { return nullptr; }
};

// Configuration, read when the manager is made and again at every session
// start (the cache sizes only when the manager is made). Times in ms.
struct PyxMessageSettings {
  uint32_t refexIntervalMs = 1000;
  uint32_t txTimeoutMs = 13000;
  uint32_t refexLowMs = 6000;
  uint32_t refexHighMs = 7000;
  uint32_t refexReconnectionMs = 5000;
  uint32_t rxCacheLimit = 10000;
  uint32_t txDeduperSize = 1024;
  uint32_t minZipLength = 128;
  // History requests.
  int32_t historyApiTimeoutMs = 5000;
  uint8_t historyApiMaxRetries = 2;

  // The "pyx." values of the parameter object `paramHandle`.
  static PyxMessageSettings fromConfig(int64_t paramHandle);
};

// Draws a value uniformly from [min, max].
using PyxRandomFn = std::function<uint64_t(uint64_t min, uint64_t max)>;

// One dialog per target the client has sent to.
struct PyxDialog {
  uint32_t timeoutMs = 0;
  uint64_t lastTick = 0;
  uint64_t dialogId = 0;
  uint64_t counter = 0;
};

// Send: numbers the messages of each target (a new dialog after an idle
// longer than the delivery timeout). Receive: drops user messages the local
// user published.
class PyxSequenceFilter final : public PyxMessageFilter {
 public:
  static constexpr int32_t kSendPriority = 2;
  static constexpr int32_t kReceivePriority = 2;
  PyxSequenceFilter(std::string localUserId, uint32_t txTimeoutMs, PyxRandomFn random);

  // ---- PyxMessageFilter ----
  int32_t onSend(PyxMessage& message) override;
  int32_t onReceive(PyxMessage& message) override;

 private:
  const std::string localUserId_;
  const uint32_t txTimeoutMs_;
  const PyxRandomFn random_;
  std::map<std::string, PyxDialog> userDialogs_;
  std::map<std::string, PyxDialog> channelDialogs_;
};

class PyxMessageManager final : public IPyxModule, public IPyxMessageSender {
 public:
  // Dialogs idle this long after their last delivery are released.
  static constexpr uint64_t kDialogIdleMs = 30000;
  static constexpr uint32_t kReorderIntervalMs = 1000;
  static constexpr uint32_t kOfflineBatchMs = 1500;
  static constexpr uint64_t kUserReorderWaitMs = 2000;
  static constexpr uint64_t kChannelReorderWaitMs = 1000;
  // A message leaves the client at most this many times.
  static constexpr uint8_t kMaxSends = 4;

  // `host` must outlive the manager. `random` defaults to the process's
  // random source.
  PyxMessageManager(IPyxMessageHost& host, const PyxMessageSettings& settings,
                    PyxRandomFn random = {});
  ~PyxMessageManager() override;
  PyxMessageManager(const PyxMessageManager&) = delete;
  PyxMessageManager& operator=(const PyxMessageManager&) = delete;

  // ---- IPyxMessageSender ----
  // 0 accepted (one publish result follows), -10002 no session attached,
  // -15005 history asked for without the feature, or the code of the send
  // filter that refused (no result follows for a refusal).
  int sendMessage(const PyxOutgoingMessage& message) override;
  // Takes the payload, custom type and text out of `message`.
  int sendMessage(PyxOutgoingMessage&& message) override;

  // ---- IPyxModule ----
  // At every completed login: filters rebuilt, reorder timer started.
  void onSessionStart() override;
  // At logout (`flags` is left alone): pending messages, reorder states and
  // the offline batch are dropped without results; the key memories live
  // on.
  void onSessionStop(uint8_t& flags) override;
  // Dispatches uris 100, 101 and 634; `up` stands just after the length
  // prefix. True when the uri is one of them and its body parsed.
  bool onPacket(::commons::unpacker& up, uint16_t serviceId, uint16_t uri, int linkIndex,
                const std::string& source) override;

  // The session's connection state changed; state 3 (connected again)
  // resends the young pending messages.
  void onConnectionStateChanged(int32_t oldState, int32_t newState, int32_t zero, int32_t reason);

  // ---- handlers ----
  void onMessageAck(const PyxMessageAckPacket& ack, const std::string& source);
  // 0 delivered, queued or held; 1 duplicate; else the refusing filter's
  // result.
  int32_t onMessage(const PyxMessagePacket& packet, const std::string& source);
  // A message packet (uri 100; `up` just after the length prefix) whose key
  // was received before is dropped from its fixed fields and publisher alone,
  // with the log lines of a duplicate: true. Otherwise false, `up` where it
  // was.
  bool dropReceivedCopy(::commons::unpacker& up, const std::string& source);
  void onHistoryResponse(const PyxHistoryResponsePacket& response);

  // History (message_history.cpp): 0 when the request is on its way (one
  // result follows), -10002 not logged in, -15005 history switched off.
  int32_t getHistoryMessages(const PyxHistoryQuery& query);

  size_t txCacheSizeForTest() const { return txCache_.size(); }
  size_t reorderStateCountForTest() const { return reorderStates_.size(); }
  bool hasRefexTimerForTest() const { return refexTimer_ != nullptr; }

 private:
  using DialogKey = std::pair<uint64_t, uint64_t>;

  void setupFilters();
  void onRefexTimer();
  void expireMessages();
  void resendMessages(bool reconnection);
  bool shouldResend(uint64_t sendTick, bool reconnection, uint64_t now) const;
  void sendCopy(const PyxMessage& message);
  // As sendCopy, lending the message's payload and properties to the packet
  // instead of copying them; `message` is whole again on return.
  void sendFirstCopy(PyxMessage& message);
  // Sets a property from the spare nodes when there are any.
  void setProperty(PyxMessage& message, const char* name, std::string&& value);
  // Keeps the nodes of a message that leaves the tx cache for the next ones.
  void recycleProperties(PyxMessage& message);
  void reportResult(const PyxMessage& entry, int32_t result, int32_t signalCode);
  // What the message counter reads of `message`.
  static report::pyx::PyxCountedMessage counted(const PyxMessage& message);

  bool isAckWithheld(const PyxMessage& message);
  void sendAck(const PyxMessageKey& key);
  // Holds a copy of the message only when it cannot go out at once.
  bool addReorderCandidate(const PyxMessage& message);
  void emitOrdered(PyxMessage message);
  bool isReorderExpired(const PyxMessage& message, uint64_t now) const;
  void onReorderTimer();
  void dropIdleDialogs(uint64_t now);
  void queueOfflineMessage(const PyxMessage& message);
  void flushOfflineMessages();
  PyxReorderState& stateOf(const PyxMessage& message, uint64_t now);

  void onHistoryTimeout(uint64_t requestId);

  // Fixed after construction.
  IPyxMessageHost& host_;
  PyxRandomFn random_;
  std::unique_ptr<::commons::UriHandlerTable> handlers_;

  // Guarded by: main queue.
  // Read anew at every session start (host_.messageParameterHandle()).
  PyxMessageSettings settings_;
  bool inSession_ = false;
  // Counts session stops: a message sent while one happened (the send's own
  // failure may stop the session) belongs to no tx cache.
  uint64_t sessionStops_ = 0;
  std::unique_ptr<PyxSequenceFilter> sequenceFilter_;
  std::unique_ptr<PyxReceiveGuardFilter> guardFilter_;
  std::unique_ptr<PyxEncryptionFilter> encryptionFilter_;
  std::unique_ptr<PyxCompressionFilter> compressionFilter_;
  std::vector<std::pair<PyxMessageFilter*, int32_t>> sendFilters_;
  std::vector<std::pair<PyxMessageFilter*, int32_t>> receiveFilters_;
  // Oldest first. A vector, which keeps its room when messages leave: a
  // deque took a block per message pushed.
  std::vector<PyxMessage> txCache_;
  // Property nodes of messages that left the tx cache: a publish takes its
  // two properties from here, so in the steady state its only allocation is
  // its bytes.
  std::vector<std::map<std::string, std::string>::node_type> spareProperties_;
  PyxKeyDeduper receivedKeys_;
  PyxKeyDeduper ackedKeys_;
  std::map<DialogKey, PyxReorderState> reorderStates_;
  std::map<std::string, std::vector<PyxMessage>> offlineMessages_;
  std::map<uint64_t, uint64_t> earliestTimestamp_;
  bool offlinePending_ = false;
  std::unique_ptr<base::XpalTimer> refexTimer_;
  std::unique_ptr<base::XpalTimer> reorderTimer_;
  std::unique_ptr<base::XpalTimer> offlineTimer_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_MESSAGE_MESSAGE_SENDER_H
