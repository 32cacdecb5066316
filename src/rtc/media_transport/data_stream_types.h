// The records and the observer interface shared by the two ends of a data
// stream, the data-stream transport and the data stream manager.
#ifndef ZP_RTC_MEDIA_TRANSPORT_DATA_STREAM_TYPES_H
#define ZP_RTC_MEDIA_TRANSPORT_DATA_STREAM_TYPES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "rtc/data_channel/data_stream_frame.h"

namespace zorva::rtc {

// A publish request.
struct DataStreamConfig {
  uint8_t syncWithMedia = 0;  // deliver frames with their sequence for media sync
  uint8_t ordered = 0;        // deliver frames in sequence order
  bool hasStreamId = false;   // absent: the data stream manager picks one
  int32_t streamId = 0;       // 0 to 7
  std::string meta;           // the channel meta text
  int32_t priority = -1;      // -1: leave the stream's priority alone
};

// What a remote stream announces to its observer.
struct DataStreamInfo {
  uint8_t sync = 0;
  uint8_t ordered = 0;
  bool hasStreamId = true;
  int32_t streamId = 0;
  std::string meta;
  int32_t priority = 0;
};

// Told about remote data streams, on the main queue. The frame passed to a
// frame callback is valid only during the call; its payload slice may be
// copied (it shares the received packet's block).
class IRemoteDataStreamObserver {
 public:
  virtual ~IRemoteDataStreamObserver() = default;
  virtual void onRemoteDataStreamCreated(uint64_t uniqueId, uint32_t uid, const std::string& userAccount,
                                         const DataStreamInfo& info) = 0;
  virtual void onRemoteDataStreamDestroyed(uint64_t uniqueId) = 0;
  virtual void onRemoteDataStreamFrame(uint64_t uniqueId, const DataStreamFrame& frame) = 0;
  virtual void onRemoteDataStreamSyncFrame(uint64_t uniqueId, uint32_t sequence, const DataStreamFrame& frame) = 0;
};

// The engine tick in milliseconds; empty means the process clock
// (xpal_tick_now).
using DataStreamTickClock = std::function<uint64_t()>;

// Values the media-server client reads from the call's settings when it
// publishes a stream ("rtc.datastream_ordered_time", "rtc.datastream_retry_times").
inline constexpr uint16_t kDataStreamDefaultOrderedWaitMs = 1000;
inline constexpr uint16_t kDataStreamDefaultRetryTimes = 10;

// Meta values that mark a universal-transport stream as a data stream.
inline constexpr uint8_t kDataStreamMediaType = 2;
inline constexpr uint8_t kDataStreamHeaderKind = 2;
inline constexpr uint8_t kDataStreamSerializerKind = 5;
// Class 7: the block-coding writer, which sends a packet that one transport
// stream frame holds as it is and cuts a longer one (up to the length word's
// limit) into pieces the receiving stream joins again. Its default priority
// (1) would put data level with video; the meta keeps the one data streams
// always had.
inline constexpr uint8_t kDataStreamStreamClass = 7;
inline constexpr uint8_t kDataStreamPriority = 4;
// The stream type id data streams are opened with. The version-2 meta picks
// the stream class and frame serializer; the type only selects the
// transport's per-frame header, and type 5's sequenced header lets the
// receiving stream drop repeated frames.
inline constexpr uint16_t kDataStreamTypeId = 5;
// Largest packet the 14-bit length word can describe.
inline constexpr size_t kDataStreamMaxPacketBytes = 0x3FFF;

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_DATA_STREAM_TYPES_H
