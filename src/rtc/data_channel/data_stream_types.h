// The records and the observer interface shared by the two ends of a data
// stream and the call's data stream manager.
#ifndef ZP_RTC_DATA_CHANNEL_DATA_STREAM_TYPES_H
#define ZP_RTC_DATA_CHANNEL_DATA_STREAM_TYPES_H

#include <cstdint>
#include <string>

#include "rtc/data_channel/data_stream_frame.h"

namespace zorva::rtc {

// A request to publish a local data stream.
struct DataStreamConfig {
  uint8_t syncWithMedia = 0;  // deliver frames with their sequence for media sync
  uint8_t ordered = 0;        // deliver frames in sequence order
  // The stream id 0 to 7; absent: the data stream manager picks one.
  bool hasStreamId = false;
  int32_t streamId = 0;
  std::string meta;       // the channel meta text
  int32_t priority = -1;  // -1: leave the stream's priority alone
};

// What a remote stream announces to its observer.
struct DataStreamInfo {
  uint8_t sync = 0;
  uint8_t ordered = 0;
  bool hasStreamId = false;
  int32_t streamId = 0;
  std::string meta;
  int32_t priority = 0;
};

// Told of the remote streams: each is named by a process-wide unique id.
class IRemoteDataStreamObserver {
 public:
  virtual ~IRemoteDataStreamObserver() = default;
  virtual void onRemoteDataStreamCreated(uint64_t uniqueId, uint32_t uid,
                                         const std::string& userAccount,
                                         const DataStreamInfo& info) = 0;
  virtual void onRemoteDataStreamDestroyed(uint64_t uniqueId) = 0;
  virtual void onRemoteDataStreamFrame(uint64_t uniqueId, const DataStreamFrame& frame) = 0;
  virtual void onRemoteDataStreamSyncFrame(uint64_t uniqueId, uint32_t sequence,
                                           const DataStreamFrame& frame) = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_DATA_CHANNEL_DATA_STREAM_TYPES_H
