// Data channels: the local channel a user publishes and sends messages on,
// the remote channel a subscription to (user, channel id) yields, and the
// observer through which the application hears of remote channels and their
// messages.
#ifndef ZORVA_DATA_CHANNEL_H
#define ZORVA_DATA_CHANNEL_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "zorva/zorva_refptr.h"
#include "zorva/zorva_string.h"

namespace zorva::rtc {

// How a local data channel is made.
struct DataChannelConfig {
  // Frames carry the sender's capture time and receivers hold them until
  // their render time, in step with the sender's media.
  bool syncWithAudio = false;
  // Receivers deliver messages in the order they were sent.
  bool ordered = false;
  // Payloads of at least this many bytes are compressed (zlib); 0 or less
  // disables compression.
  int32_t compressionLength = 0;
  // The data stream id to publish on, 0 to 7; absent lets the engine pick.
  std::optional<int32_t> channelId;
  // Non-zero publishes the stream with priority 1, zero with priority 0.
  int32_t priority = 0;
};

// A channel the local user sends on. Made by the service
// (createLocalDataChannel), published through the local user. Any thread.
class ILocalDataChannel : public RefCountInterface {
 public:
  // Largest payload a message may have, so that every receiver can inflate
  // it again.
  static constexpr size_t kMaxPayloadBytes = 65536;

  // Copies `length` bytes and queues their sending. `captureTimeMs` is the
  // engine's monotonic time (ms) at which the content was captured, 0 for
  // now. Returns -2 for empty data or more than kMaxPayloadBytes, -1 when
  // `ares` (an asynchronous result, 0 or less: none) cannot be bound to the
  // channel or the send cannot be queued, else 0. `ares` is completed with
  // the send's own result: 0 sent, -1 not published or refused by the
  // stream, -2 empty.
  virtual int sendDataPacket(const char* data, size_t length, uint64_t captureTimeMs = 0,
                             int64_t ares = 0) = 0;
  // Replaces the meta text sent with the channel's stream; allowed only
  // while unpublished. Called on the engine's main queue it takes effect
  // before it returns. Returns -1 when `ares` cannot be bound or the call
  // cannot be queued, else 0; `ares` is completed with 0, or -1 when the
  // channel is published (the meta then stays as it was).
  virtual int setMetaData(const char* data, size_t length, int64_t ares = 0) = 0;
  // The channel id of the configuration.
  virtual std::optional<int32_t> channelId() const = 0;

 protected:
  ~ILocalDataChannel() override = default;
};

// A remote user's channel the local user subscribed to. The getters run on
// the engine's main queue and wait for it; they return an empty string (or
// -1) when that fails.
class IRemoteDataChannel : public RefCountInterface {
 public:
  virtual util::AString userId() = 0;
  virtual int32_t channelId() = 0;
  virtual util::AString meta() = 0;

 protected:
  ~IRemoteDataChannel() override = default;
};

// One channel of a remote user.
struct DataChannelInfo {
  int32_t channelId = 0;
  util::AString meta;
};

// A remote user's channels: `channels` points at `count` entries, valid
// during the callback that passes them.
struct UserDataChannelInfo {
  util::AString userId;
  const DataChannelInfo* channels = nullptr;
  size_t count = 0;
};

// The application's observer of data channels, called on the engine's main
// queue. Pointers passed are valid during the call only (take a reference
// to keep a channel). An observer may unregister itself, or another one,
// from inside a callback.
class IDataChannelObserver {
 public:
  // Kept for its place; never called.
  virtual void onReserved() {}
  // A subscribed channel's stream came up.
  virtual void onRemoteDataChannelAdded(IRemoteDataChannel* channel) = 0;
  // A subscribed channel's stream ended, or it was unsubscribed.
  virtual void onRemoteDataChannelRemoved(IRemoteDataChannel* channel) = 0;
  // One message of a subscribed channel; `payload` holds its bytes.
  virtual void onDataChannelMessage(const UserDataChannelInfo& info, const util::AString& payload) = 0;
  // Channels remote users published (`added`) or withdrew (`removed`).
  virtual void onRemoteDataChannelsUpdated(const UserDataChannelInfo* added, size_t addedCount,
                                           const UserDataChannelInfo* removed, size_t removedCount) = 0;
  virtual ~IDataChannelObserver() = default;
};

}  // namespace zorva::rtc

#endif  // ZORVA_DATA_CHANNEL_H
