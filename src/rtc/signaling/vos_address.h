// An edge-server address as the lookup hands it to the controller and its
// selectors.
#ifndef ZP_RTC_SIGNALING_VOS_ADDRESS_H
#define ZP_RTC_SIGNALING_VOS_ADDRESS_H

#include <cstdint>
#include <string>
#include <vector>

namespace zorva::rtc::protocol {

struct vos_address {
  uint16_t kind = 0;  // 0 for every element this system builds
  std::string ip;     // IPv4 dotted text or IPv6 text
  uint16_t port = 0;  // host byte order
  std::string ticket;
  uint16_t obfuscationPort = 0;  // 0: none
};
using vos_address_list = std::vector<vos_address>;

}  // namespace zorva::rtc::protocol

#endif  // ZP_RTC_SIGNALING_VOS_ADDRESS_H
