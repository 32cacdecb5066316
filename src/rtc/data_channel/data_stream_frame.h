// One parsed data-stream packet as the receiving side hands it on: the
// header fields, the header's options and a view of the payload bytes.
#ifndef ZP_RTC_DATA_CHANNEL_DATA_STREAM_FRAME_H
#define ZP_RTC_DATA_CHANNEL_DATA_STREAM_FRAME_H

#include <cstdint>

#include "nyt/base/buffer.h"
#include "rtc/media_transport/property_map.h"

namespace zorva::rtc {

// Option keys that data channels put in the header.
inline constexpr uint8_t kDataStreamOptionCompressed = 0;     // u32 1: payload is zlib data
inline constexpr uint8_t kDataStreamOptionSyncTimestamp = 1;  // u32 ms, little-endian

struct DataStreamFrame {
  uint16_t timestamp = 0;  // the sender's engine tick, low 16 bits (ms)
  uint32_t sequence = 0;
  uint16_t length = 0;  // the whole packet's length from its header
  PropertyMap options;
  // The bytes after the header; shares the received packet's block.
  nyt::BufferSlice payload;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_DATA_CHANNEL_DATA_STREAM_FRAME_H
