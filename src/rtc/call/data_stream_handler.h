// Between the media-server clients and the application for data-stream
// messages. Inbound, every packet is offered to the internal receivers in
// kind order; the first that consumes it (returns exactly 1) ends the
// delivery, and a packet nobody consumes becomes the application's
// stream-message event. Outbound, a message passes the outbound handlers in
// kind order (encryption before the sent-packet record) and is then sent
// through the media-server controller.
//
// Threading: the main queue; the lists are not locked.
#ifndef ZP_RTC_CALL_DATA_STREAM_HANDLER_H
#define ZP_RTC_CALL_DATA_STREAM_HANDLER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/signal.h"
#include "rtc/call/call_timer.h"
#include "rtc/media_transport/data_stream_packet.h"

namespace zorva::rtc {

class IEngineEventHandler;

// Every inbound receiver and outbound handler. The base swallows account
// sync records (bit 13) and lets everything else pass.
class DataStreamReceiver {
 public:
  virtual ~DataStreamReceiver() = default;
  // 1 consumes the packet; any other value passes it on (inbound). Outbound,
  // non-zero ends the send with that result.
  virtual int onDataStreamPacket(DataStreamPacket& packet);
  virtual int onLegacyDataStreamPacket(DataStreamPacket& packet);
};

// The part of the media-server controller a data-stream handler sends with.
class DataStreamController {
 public:
  virtual ~DataStreamController() = default;
  // Sends on every active media-server client.
  virtual void sendStreamMessage(DataStreamPacket& packet) = 0;
  virtual void sendDataStreamState(VosDataStreamState& state) = 0;
};

// One local data stream of the connection.
struct LocalDataStream {
  uint32_t reportValue = 0;
  uint32_t reportCounter = 0;  // state records sent so far
};
// Local streams by stream word.
using LocalDataStreamTable = std::map<uint16_t, LocalDataStream>;

// What the handler needs of its call.
class DataStreamCallView {
 public:
  virtual ~DataStreamCallView() = default;
  // The packet-encryption filter's receiver; null without encryption.
  virtual DataStreamReceiver* packetEncryptionReceiver() = 0;
  // The local user's receiver; null when there is none.
  virtual DataStreamReceiver* localUserReceiver() = 0;
  // Null when the connection has no handler.
  virtual IEngineEventHandler* engineEventHandler() = 0;
  // The connection's local data streams; null when there are none.
  virtual LocalDataStreamTable* localDataStreams() = 0;
  virtual int32_t elapsedSinceJoinMs() const = 0;
  // Emitted once, with the stream word of the first local message.
  virtual base::Signal<uint16_t>& firstLocalDataStreamSignal() = 0;
};

// Consumes the server's internal messages (bit 12): uri 2 carries the
// combined volume of a cloud transcoder, others are logged and dropped.
class InternalUriHandler : public DataStreamReceiver {
 public:
  explicit InternalUriHandler(DataStreamCallView& call) : call_(call) {}
  int onDataStreamPacket(DataStreamPacket& packet) override;
  int onLegacyDataStreamPacket(DataStreamPacket& packet) override;

 private:
  void dealCombinedVolume(const std::string& text);

  DataStreamCallView& call_;
};

class DataStreamHandler {
 public:
  static constexpr uint32_t kStateReportMs = 1000;

  // `sent_recorder` is the outbound record of sent packets (kind 3); may be
  // null. `call` must outlive the handler.
  DataStreamHandler(DataStreamCallView& call, std::weak_ptr<DataStreamController> controller,
                    std::unique_ptr<DataStreamReceiver> sent_recorder = nullptr);
  ~DataStreamHandler();
  DataStreamHandler(const DataStreamHandler&) = delete;
  DataStreamHandler& operator=(const DataStreamHandler&) = delete;

  // Not owned: each must outlive the handler or be removed first. Kept in
  // ascending kind, insertion order among equal kinds.
  void addReceiver(DataStreamReceiver* receiver, int kind);
  void removeReceiver(DataStreamReceiver* receiver);

  void deliver(DataStreamPacket& packet);
  void deliverLegacy(DataStreamPacket& packet);
  // 0 when handed on or taken by an outbound handler, that handler's
  // non-zero result when it failed, -1 when the controller is gone. The
  // payload is moved out and back: on return `payload` holds what the
  // outbound handlers made of it.
  int sendStreamMessage(uint16_t stream_word, int32_t seq, std::string& payload);
  // Without outbound handling; 0, or -1 when the controller is gone.
  int sendPacket(DataStreamPacket& packet);

  // The outbound record of sent packets given at construction; may be null.
  DataStreamReceiver* sentRecorder() const { return sent_recorder_.get(); }

  void setTimerFactoryForTest(std::function<std::unique_ptr<CallTimer>(std::function<void()>,
                                                                       uint32_t)> factory) {
    timer_factory_ = std::move(factory);
  }

 private:
  template <typename Offer>
  void deliverWith(DataStreamPacket& packet, Offer offer);
  void reportStreamStates();

  DataStreamCallView& call_;
  std::weak_ptr<DataStreamController> controller_;
  bool first_message_reported_ = false;
  std::function<std::unique_ptr<CallTimer>(std::function<void()>, uint32_t)> timer_factory_;
  std::unique_ptr<CallTimer> state_timer_;
  std::unique_ptr<DataStreamReceiver> sent_recorder_;
  InternalUriHandler internal_uri_handler_;
  std::vector<std::pair<DataStreamReceiver*, int>> inbound_;
  std::vector<std::pair<DataStreamReceiver*, int>> outbound_;
};

// The current xpal tick as whole seconds and the remaining milliseconds.
std::pair<uint32_t, uint32_t> tickSecondsAndMillis();

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_DATA_STREAM_HANDLER_H
