// The local data channel: the handle through which the local user sends
// data-channel messages. Published by the data channel manager, which gives
// it a local data stream; every message then becomes one data-stream frame,
// compressed from the configured threshold on (option 0) and stamped with
// the capture time for media sync (option 1). Log tag "[LDC]".
//
// Threading: sendDataPacket and setMetaData may be called on any thread;
// they validate, copy and post to the main queue under the channel's own
// reference, so a send queued when the channel goes runs free-only. All
// other state belongs to the main queue.
#ifndef ZP_RTC_DATA_CHANNEL_LOCAL_DATA_CHANNEL_H
#define ZP_RTC_DATA_CHANNEL_LOCAL_DATA_CHANNEL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/xpal_wrappers.h"
#include "rtc/data_channel/message_compression.h"
#include "zorva/data_channel.h"

namespace zorva::rtc::data_channel {

class LocalDataStream;

class LocalDataChannelImpl : public ILocalDataChannel {
 public:
  explicit LocalDataChannelImpl(const DataChannelConfig& config);
  // Main queue (the counted object's deletion task). Tasks still queued
  // under the channel's reference then run free-only.
  ~LocalDataChannelImpl() override;
  LocalDataChannelImpl(const LocalDataChannelImpl&) = delete;
  LocalDataChannelImpl& operator=(const LocalDataChannelImpl&) = delete;

  // ---- ILocalDataChannel
  int sendDataPacket(const char* data, size_t length, uint64_t captureTimeMs = 0,
                     int64_t ares = 0) override;
  int setMetaData(const char* data, size_t length, int64_t ares = 0) override;
  std::optional<int32_t> channelId() const override { return channelId_; }

  // ---- main queue, for callers already there (stream channels)
  // 0 sent; -2 empty or over kMaxPayloadBytes; -1 unpublished or refused by
  // the stream.
  int sendOnMain(const uint8_t* data, size_t length, uint64_t captureTimeMs);
  // 0, or -1 while published (meta unchanged).
  int setMetaOnMain(std::string meta);

  // ---- main queue, for the data channel manager
  bool isPublished() const { return stream_ != nullptr; }
  LocalDataStream* stream() const { return stream_; }
  // Borrowed: the manager's data stream manager owns it; null unpublishes.
  void setStream(LocalDataStream* stream) { stream_ = stream; }
  bool syncWithMedia() const { return syncWithMedia_; }
  bool ordered() const { return ordered_; }
  bool priority() const { return priority_ != 0; }
  std::string meta() const { return meta_; }
  int32_t compressionThreshold() const { return compressionThreshold_; }

  xpal_ref_t refIdForTest() const { return ref_ ? ref_->refId() : 0; }

 private:
  // Posts `body` to the main queue under the channel's reference; `ares`
  // (when >= 1) gets its result. -1 when binding or posting fails, else 0.
  int post(const char* name, int64_t ares, std::function<int()> body);

  // Fixed after construction.
  const bool syncWithMedia_;
  const bool ordered_;
  const int32_t compressionThreshold_;
  const std::optional<int32_t> channelId_;
  const int32_t priority_;
  // Every task of the channel runs under it.
  base::XpalRefPtr<base::XpalRefObject> ref_;

  // Main queue.
  std::string meta_;
  LocalDataStream* stream_ = nullptr;
  // Kept across sends so that neither the deflate state nor the output
  // room is set up anew per message.
  MessageDeflater deflater_;
};

// A new channel as a counted object deleted on the main queue, with no
// reference taken. Never null.
ILocalDataChannel* newLocalDataChannel(const DataChannelConfig& config);

// The sender's NTP time in ms: the wall clock since 1900.
int64_t ntpTimeMs();

}  // namespace zorva::rtc::data_channel

#endif  // ZP_RTC_DATA_CHANNEL_LOCAL_DATA_CHANNEL_H
