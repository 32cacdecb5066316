// The access-point messages of a ticket refresh (service 0): the request for
// a fresh ticket for a new token and its answer. Framing and field encodings
// are those of base/packer.h; maps are u32 -> string, written in ascending
// key order.
//
// ApEdgeRequestPacket (uri 20):
//
//   | field      | encoding                 | as the session fills it        |
//   |------------|--------------------------|--------------------------------|
//   | serviceIds | list of u32              | [7]                            |
//   | ts         | u32                      | sender's tick ms, low 32 bits  |
//   | token      | string                   | the new token                  |
//   | user       | string                   | the user id                    |
//   | addresses  | list of {bytes ip, u16}  | none                           |
//   | details    | map u32 -> string        | {25: app id, 26: "PYX2"}       |
//
// ApEdgeResponsePacket (uri 11): u32 code (0 success), string ticket, map
// u32 -> string details.
//
// Tokens and tickets are secrets: never log them in clear.
#ifndef ZP_PYX_LINK_AP_EDGE_PACKETS_H
#define ZP_PYX_LINK_AP_EDGE_PACKETS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ap/ap_protocol.h"

namespace zorva::pyx {

inline constexpr uint16_t kUriApEdgeRequest = 20;
inline constexpr uint16_t kUriApEdgeResponse = 11;

// What the session puts into a refresh request.
inline constexpr uint32_t kApEdgeMessagingServiceId = 7;
inline constexpr uint32_t kApEdgeDetailAppId = 25;
inline constexpr uint32_t kApEdgeDetailProduct = 26;
inline constexpr char kApEdgeProductName[] = "PYX2";

class ApEdgeRequestPacket : public ap::ApMessage {
 public:
  ApEdgeRequestPacket() : ApMessage(kUriApEdgeRequest) {}
  uint16_t uri() const override { return kUriApEdgeRequest; }
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::vector<uint32_t> serviceIds;
  uint32_t ts = 0;
  std::string token;
  std::string user;
  std::vector<::commons::network::AddressTuple> addresses;
  std::map<uint32_t, std::string> details;
};

class ApEdgeResponsePacket : public ap::ApMessage {
 public:
  ApEdgeResponsePacket() : ApMessage(kUriApEdgeResponse) {}
  uint16_t uri() const override { return kUriApEdgeResponse; }
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint32_t code = 0;
  std::string ticket;
  std::map<uint32_t, std::string> details;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_LINK_AP_EDGE_PACKETS_H
