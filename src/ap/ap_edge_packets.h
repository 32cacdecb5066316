// The access-point messages of a ticket refresh (service 0): the request for
// a fresh ticket for a new token and its answer. Framing and field encodings
// are those of base/packer.h; maps are u32 -> string, written in ascending
// key order.
//
// ApEdgeRequestPacket (uri 20):
//
//   | field      | encoding                 | messaging session        | media lookup client      |
//   |------------|--------------------------|--------------------------|--------------------------|
//   | serviceIds | list of u32              | [7]                      | [1], or [17]             |
//   | ts         | u32                      | tick ms, low 32 bits     | the local uid            |
//   | token      | string                   | the new token            | the new ticket           |
//   | user       | string                   | the user id              | the channel name         |
//   | addresses  | list of {bytes ip, u16}  | none                     | the joined edge servers  |
//   | details    | map u32 -> string        | {25: app id, 26: "PYX2"} | 6, 25, 26 (see users)    |
//
// ApEdgeResponsePacket (uri 11): u32 code (0 success), string ticket, map
// u32 -> string details.
//
// Tokens and tickets are secrets: never log them in clear.
#ifndef ZP_AP_AP_EDGE_PACKETS_H
#define ZP_AP_AP_EDGE_PACKETS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ap/ap_protocol.h"

namespace zorva::ap {

inline constexpr uint16_t kUriApEdgeRequest = 20;
inline constexpr uint16_t kUriApEdgeResponse = 11;

// What the messaging session and the media lookup client put into a refresh
// request.
inline constexpr uint32_t kApEdgeMessagingServiceId = 7;
inline constexpr uint32_t kApEdgeDetailAppId = 25;
inline constexpr uint32_t kApEdgeDetailProduct = 26;
inline constexpr char kApEdgeProductName[] = "PYX2";

class ApEdgeRequestPacket : public ApMessage {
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

class ApEdgeResponsePacket : public ApMessage {
 public:
  ApEdgeResponsePacket() : ApMessage(kUriApEdgeResponse) {}
  uint16_t uri() const override { return kUriApEdgeResponse; }
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint32_t code = 0;
  std::string ticket;
  std::map<uint32_t, std::string> details;
};

}  // namespace zorva::ap

#endif  // ZP_AP_AP_EDGE_PACKETS_H
