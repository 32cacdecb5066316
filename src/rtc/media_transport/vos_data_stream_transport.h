// The part of the multipath edge client that owns the data streams on its
// session: it publishes, unpublishes and feeds the local ones (one
// DataStreamSender per stream id 0 to 7) and accepts, ticks and retires the
// remote ones (one RemoteDataStream per incoming data stream), whose frames
// go to the data stream manager's observer.
//
// What the client must do (it owns this object):
//   - setSession with every newly accepted session, and null on shutdown;
//   - offer every incoming stream to acceptStream first, with its parsed
//     description;
//   - report every closed incoming stream to onStreamClosed first (false:
//     not a data stream), and closed outgoing streams to
//     onOutgoingStreamClosed;
//   - call removePeer when the call reports a user offline;
//   - refuse publishing when it is not a broadcaster, and pass the ordered
//     wait and retry times from the call's settings.
//
// Main queue only; the tick timer fires on the main queue.
#ifndef ZP_RTC_MEDIA_TRANSPORT_VOS_DATA_STREAM_TRANSPORT_H
#define ZP_RTC_MEDIA_TRANSPORT_VOS_DATA_STREAM_TRANSPORT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "rtc/media_transport/data_stream_sender.h"
#include "rtc/media_transport/data_stream_types.h"
#include "rtc/media_transport/remote_data_stream.h"

namespace zorva::nyt {
class MediaStreamMeta;
class Session;
class Stream;
}  // namespace zorva::nyt

namespace zorva::rtc {

// A running periodic timer; destroying it stops it, also from inside its
// own callback.
class VosDataStreamTimer {
 public:
  virtual ~VosDataStreamTimer() = default;
};

class VosDataStreamTransport {
 public:
  static constexpr uint32_t kTickIntervalMs = 50;
  static constexpr int32_t kMaxStreamIds = 8;

  // Result codes.
  static constexpr int kOk = 0;
  static constexpr int kInvalidStreamId = 1;
  static constexpr int kNotReady = 2;
  static constexpr int kAlreadyPublished = 4;
  static constexpr int kNotPublished = 5;

  // Returns a new periodic timer on the main queue that calls `callback`
  // with the engine tick (ms) every `intervalMs`.
  using TimerFactory = std::function<std::unique_ptr<VosDataStreamTimer>(std::function<void(uint64_t)> callback,
                                                                         uint32_t intervalMs)>;

  // `observer` (not owned, may be null) outlives this object. `clock` is the
  // engine tick of the stream packets; empty: the process clock.
  VosDataStreamTransport(IRemoteDataStreamObserver* observer, uint32_t localUid, std::string localUserAccount,
                         DataStreamTickClock clock = {});
  ~VosDataStreamTransport();
  VosDataStreamTransport(const VosDataStreamTransport&) = delete;
  VosDataStreamTransport& operator=(const VosDataStreamTransport&) = delete;

  // A different session (null included) clears the not-ready state,
  // destroys every sender and forgets which streams each uid sent; the same
  // session again changes nothing. `session` (not owned) outlives its use
  // here: the client sets another one before releasing it.
  void setSession(nyt::Session* session);
  // 0 published; 1 no or invalid id; 2 no session, not ready or the stream
  // could not be opened; 4 the id is already published.
  int publish(const DataStreamConfig& config, uint16_t orderedWaitMs, uint16_t retryTimes);
  // 0 unpublished (its stream closed when a session is set); 5 not published.
  int unpublish(int32_t streamId);
  // 2 without a session; 5 not published; else DataStreamSender::send.
  int send(int32_t streamId, const DataStreamFrame& frame, uint32_t* sequenceCounter);
  // True when `stream` is a data stream and was taken.
  bool acceptStream(nyt::Stream* stream, const nyt::MediaStreamMeta& meta);
  // True when `stream` was one of the remote data streams (now destroyed).
  bool onStreamClosed(nyt::Stream* stream, uint16_t error);
  void onOutgoingStreamClosed(nyt::Stream* stream, uint16_t error);
  // Closes and retires every data stream the user sent.
  void removePeer(uint32_t uid);

  void setTimerFactoryForTest(TimerFactory factory) { timerFactory_ = std::move(factory); }
  bool hasTickTimerForTest() const { return tickTimer_ != nullptr; }
  size_t remoteStreamCountForTest() const { return remoteStreams_.size(); }
  bool notReadyForTest() const { return notReady_; }
  const DataStreamSender* senderForTest(int32_t streamId) const;
  const RemoteDataStream* remoteStreamForTest(const nyt::Stream* stream) const;

 private:
  void onTick(uint64_t nowMs);

  // Fixed after construction.
  IRemoteDataStreamObserver* observer_;
  const uint32_t localUid_;
  const std::string localUserAccount_;
  DataStreamTickClock clock_;

  nyt::Session* session_ = nullptr;
  std::unordered_map<uint32_t, std::unique_ptr<DataStreamSender>> senders_;
  std::unordered_map<const nyt::Stream*, std::unique_ptr<RemoteDataStream>> remoteStreams_;
  std::unique_ptr<VosDataStreamTimer> tickTimer_;
  TimerFactory timerFactory_;
  bool notReady_ = false;
  std::unordered_map<uint32_t, std::unordered_set<nyt::Stream*>> streamsByUid_;
  // Expires with this object, for callers that may be released by an
  // observer they call.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_VOS_DATA_STREAM_TRANSPORT_H
