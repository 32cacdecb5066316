// The audio packet the call manager and the edge clients exchange; the
// record lives with the other media records.
#ifndef ZP_RTC_SIGNALING_VOS_AUDIO_PACKET_H
#define ZP_RTC_SIGNALING_VOS_AUDIO_PACKET_H

#include "rtc/media_transport/media_records.h"

#endif  // ZP_RTC_SIGNALING_VOS_AUDIO_PACKET_H
