// The remote data channel: one (remote user, channel id) pair the local user
// subscribed to. The data channel manager registers it with the data stream
// manager, so it hears of the matching remote data stream and its frames.
// It inflates compressed payloads and, for channels synchronised with media,
// holds the frames in a message buffer until their render time, polling it
// every 10 ms; everything it receives goes to its observer (the data channel
// manager). Log tag "[RDC]".
//
// Threading: main queue, except the public getters, which marshal to the
// main queue (inline when called there) and wait. The mutex guards the meta
// and the sync objects' creation against the meta getter.
#ifndef ZP_RTC_DATA_CHANNEL_REMOTE_DATA_CHANNEL_H
#define ZP_RTC_DATA_CHANNEL_REMOTE_DATA_CHANNEL_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/xpal_wrappers.h"
#include "commons/compression.h"
#include "rtc/data_channel/data_sync_info.h"
#include "rtc/media_transport/data_stream_types.h"
#include "zorva/data_channel.h"

namespace webrtc {
class Clock;
}

namespace zorva::rtc {
class MessageBuffer;
class MessageDelayEstimator;
class MessageTiming;
}  // namespace zorva::rtc

namespace zorva::rtc::data_channel {

// What a remote data channel reports, on the main queue. `payload` is valid
// during the call only.
class IRemoteDataChannelObserver {
 public:
  virtual ~IRemoteDataChannelObserver() = default;
  virtual void onRemoteChannelAdded(const std::string& userId, int32_t channelId,
                                    const std::string& meta) = 0;
  virtual void onRemoteChannelRemoved(const std::string& userId, int32_t channelId) = 0;
  virtual void onRemoteChannelData(const std::string& userId, int32_t channelId, const std::string& meta,
                                   std::string_view payload) = 0;
};

// What the audio/video message synchronisation reads and steers of a
// channel synchronised with media. Main queue.
class ISyncedDataSource {
 public:
  virtual ~ISyncedDataSource() = default;
  // The user id read as a signed decimal number (leading blanks skipped,
  // stopping at the first non-digit); 0 when it starts with no number or
  // the number does not fit in 32 bits.
  virtual int32_t uid() const = 0;
  virtual DataSyncInfo syncInfo() = 0;
  virtual uint32_t lastDeliveredSenderTimestamp() const = 0;
  virtual int64_t lastDeliveredTime() const = 0;
  virtual int64_t nowMs() const = 0;
  // Negative delays are ignored.
  virtual void setMinimumPlayout(int32_t delayMs) = 0;
};

class RemoteDataChannelImpl : public IRemoteDataChannel,
                              public IRemoteDataStreamObserver,
                              public ISyncedDataSource {
 public:
  // `observer` (may be null) outlives the channel or is cleared with
  // detach() first. Main queue.
  RemoteDataChannelImpl(std::string userId, int32_t channelId, IRemoteDataChannelObserver* observer);
  // Main queue (the counted object's deletion task).
  ~RemoteDataChannelImpl() override;
  RemoteDataChannelImpl(const RemoteDataChannelImpl&) = delete;
  RemoteDataChannelImpl& operator=(const RemoteDataChannelImpl&) = delete;

  // ---- IRemoteDataChannel (any thread but the main queue's own tasks may
  // call them; there they run inline)
  util::AString userId() override;
  int32_t channelId() override;
  util::AString meta() override;

  // ---- IRemoteDataStreamObserver
  void onRemoteDataStreamCreated(uint64_t uniqueId, uint32_t uid, const std::string& userAccount,
                                 const DataStreamInfo& info) override;
  void onRemoteDataStreamDestroyed(uint64_t uniqueId) override;
  void onRemoteDataStreamFrame(uint64_t uniqueId, const DataStreamFrame& frame) override;
  void onRemoteDataStreamSyncFrame(uint64_t uniqueId, uint32_t sequence,
                                   const DataStreamFrame& frame) override;

  // ---- ISyncedDataSource
  int32_t uid() const override;
  DataSyncInfo syncInfo() override;
  uint32_t lastDeliveredSenderTimestamp() const override { return lastDeliveredSenderTimestamp_; }
  int64_t lastDeliveredTime() const override { return lastDeliveredTime_; }
  int64_t nowMs() const override;
  void setMinimumPlayout(int32_t delayMs) override;

  // ---- main queue, unmarshalled (stream channels, the manager)
  const std::string& userIdOnMain() const { return userId_; }
  int32_t channelIdOnMain() const { return channelId_; }
  std::string metaOnMain() const;
  bool syncWithMedia() const { return syncWithMedia_; }
  // The observer is forgotten and the poll stops: nothing is reported
  // from now on.
  void detach();

  size_t bufferedForTest() const;
  int32_t minPlayoutDelayForTest() const;
  bool pollingForTest() const { return pollTimer_ != nullptr; }

 private:
  // False (frame dropped, logged) when the frame is marked compressed and
  // cannot be inflated. `out` views the payload to deliver.
  bool payloadOf(const DataStreamFrame& frame, std::string_view& out, const char* logFormat);
  void poll();

  // Fixed after construction.
  const std::string userId_;
  const int32_t channelId_;
  webrtc::Clock* const clock_;
  base::XpalRefPtr<base::XpalRefObject> ref_;

  mutable std::mutex mutex_;
  std::string meta_;  // guarded by mutex_

  // Main queue.
  IRemoteDataChannelObserver* observer_;
  bool syncWithMedia_ = false;
  std::optional<uint32_t> lastSenderTimestamp_;
  std::optional<int64_t> lastArrivalMs_;
  std::optional<int64_t> extraSyncValue_;
  std::unique_ptr<MessageDelayEstimator> estimator_;
  std::unique_ptr<MessageTiming> timing_;
  std::unique_ptr<MessageBuffer> buffer_;
  std::unique_ptr<base::XpalTimer> pollTimer_;
  uint32_t lastDeliveredSenderTimestamp_ = 0;
  int64_t lastDeliveredTime_ = 0;
  // Its output room holds the last inflated payload until the next frame.
  commons::ZlibInflater inflater_;
};

}  // namespace zorva::rtc::data_channel

#endif  // ZP_RTC_DATA_CHANNEL_REMOTE_DATA_CHANNEL_H
