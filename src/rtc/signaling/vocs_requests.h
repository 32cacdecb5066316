// The inside of the self-made ticket that a configured edge server gets when
// no access point gave it one.
//
// VosAddressRecord (service 1, uri 7), after the packet header:
//
//   | field       | encoding | value written         |
//   |-------------|----------|-----------------------|
//   | vid         | u32      | the call's vendor id  |
//   | reserved1-3 | u32 x 3  | 0                     |
//   | channelName | string   | the call's channel    |
//
// The ticket is the base64 text (standard alphabet, "=" padding, "\r\n"
// after every 76 characters of output) of [u16 length of A][A][u16 0], where
// A is the packed record without its 2-byte length prefix.
#ifndef ZP_RTC_SIGNALING_VOCS_REQUESTS_H
#define ZP_RTC_SIGNALING_VOCS_REQUESTS_H

#include <cstdint>
#include <string>

#include "base/packet.h"

namespace zorva::rtc {

inline constexpr uint16_t kVosAddressRecordService = 1;
inline constexpr uint16_t kVosAddressRecordUri = 7;

class VosAddressRecord : public ::commons::packet {
 public:
  VosAddressRecord() : packet(kVosAddressRecordService, kVosAddressRecordUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;

  uint32_t vid = 0;
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
  uint32_t reserved3 = 0;
  std::string channelName;
};

// The self-made ticket for (vid, channel name). A secret: never logged.
std::string makeVosSelfTicket(uint32_t vid, const std::string& channelName);

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOCS_REQUESTS_H
