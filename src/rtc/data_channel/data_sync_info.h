// What a data channel synchronised with media tells the audio/video
// synchronisation about its message stream.
#ifndef ZP_RTC_DATA_CHANNEL_DATA_SYNC_INFO_H
#define ZP_RTC_DATA_CHANNEL_DATA_SYNC_INFO_H

#include <cstdint>

namespace zorva::rtc {

struct DataSyncInfo {
  bool valid = false;
  int64_t lastArrivalMs = 0;         // local arrival time of the newest message
  uint32_t lastSenderTimestamp = 0;  // its capture time on the sender (ms)
  int64_t extraSyncValue = 0;        // its global NTP time (ms); 0 when absent
  int64_t reserved64 = 0;            // always 0
  int32_t reserved32 = 0;            // always 0
  int32_t delayMs = 0;               // current playout delay of the messages
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_DATA_CHANNEL_DATA_SYNC_INFO_H
