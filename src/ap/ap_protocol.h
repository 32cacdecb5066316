// The access-point protocol (service 0): the request and response packets that
// carry inner requests to the access points, the load-balancing query and its
// answer, the records through which callers and the request client exchange
// inner requests and answers, and the names and code classes that go with
// them. Framing and field encodings are those of base/packer.h.
//
// AccessPointRequestPacket (service 0, uri 88):
//
//   | field      | encoding                               |
//   |------------|----------------------------------------|
//   | sid        | string                                 |
//   | opid       | u64                                    |
//   | sendTs     | u64 (sender's monotonic ms)            |
//   | appId      | string                                 |
//   | extraBytes | byte string (empty as we send it)      |
//   | detail     | map u32 -> string (empty as we send it)|
//   | requests   | count, then {u16 uri, string body} ... |
//
// AccessPointResponsePacket (service 0, uri 89):
//
//   | field     | encoding                                  |
//   |-----------|-------------------------------------------|
//   | opid      | u64                                       |
//   | serviceId | u32                                       |
//   | reserved  | u64 (not read by this system)             |
//   | serverTs  | u64                                       |
//   | code      | u32, 0 success                            |
//   | wanIp     | byte string: 4 or 16 address bytes       |
//   | detail    | map u32 -> string (key 502: the ap host)  |
//   | response  | {u16 uri, string body}                    |
//
// UniLbsRequest (service 0, uri 12): list of u32 serviceIds, string token,
// string channelName, map u32 -> string detail, u32 uid.
//
// UniLbsResponse (service 0, uri 2): u32 lbsValue, u32 uid, string lbsText,
// u8 lbsFlag, string ticket, list of {byte string ip, u16 port} servers, map
// u32 -> string detail.
//
// Decoding never fails loudly: a message cut short leaves the unpacker's ok
// flag clear and the fields that could not be read zero or empty. Callers test
// the flag (and the request client its opid and service checks).
#ifndef ZP_AP_AP_PROTOCOL_H
#define ZP_AP_AP_PROTOCOL_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"

namespace zorva::ap {

// The access-point protocol's service id and uris.
inline constexpr uint16_t kApService = 0;
inline constexpr uint16_t kApRequestUri = 88;
inline constexpr uint16_t kApResponseUri = 89;
inline constexpr uint16_t kUniLbsRequestUri = 12;
inline constexpr uint16_t kUniLbsResponseUri = 2;

// Response detail key holding the answering access point's host text.
inline constexpr uint32_t kApDomainDetailKey = 502;

// A detail map: u32 keys, text values, packed in ascending key order.
using ApDetailMap = std::map<uint32_t, std::string>;

// One inner message as the request and response packets carry it: its uri and
// its packed bytes (length prefix included).
struct ApInnerMessage {
  uint16_t uri = 0;
  std::string body;

  bool operator==(const ApInnerMessage&) const = default;
};

// An edge server of a load-balancing answer: the address bytes (4 or 16,
// network order) and the port. Any other length yields no address.
using EdgeServiceAddress = ::commons::network::AddressTuple;

// Base of the four messages: every one has service 0 and a fixed uri, and
// reads and writes its body after the packet header. The body forms exist for
// receivers that are handed an unpacker already past the header.
class ApMessage : public ::commons::packet {
 public:
  explicit ApMessage(uint16_t uri) : packet(kApService, uri) {}

  void marshall(::commons::packer& pk) const final;
  void unmarshall(::commons::unpacker& up) final;

  // The body alone (no service id or uri).
  virtual void marshallBody(::commons::packer& pk) const = 0;
  virtual void unmarshallBody(::commons::unpacker& up) = 0;
};

class AccessPointRequestPacket : public ApMessage {
 public:
  AccessPointRequestPacket() : ApMessage(kApRequestUri) {}
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string sid;
  // A fresh operation id for every send; answers name it.
  uint64_t opid = 0;
  // Monotonic ms of the send.
  uint64_t sendTs = 0;
  std::string appId;
  std::string extraBytes;
  ApDetailMap detail;
  // In the caller's order; the service ids stay with the client.
  std::vector<ApInnerMessage> requests;
};

class AccessPointResponsePacket : public ApMessage {
 public:
  AccessPointResponsePacket() : ApMessage(kApResponseUri) {}
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint64_t opid = 0;
  uint32_t serviceId = 0;
  // Carried by the access point; not interpreted here.
  uint64_t reserved = 0;
  uint64_t serverTs = 0;
  uint32_t code = 0;
  // The client's address as the access point saw it (4 or 16 bytes).
  std::string wanIp;
  ApDetailMap detail;
  ApInnerMessage response;
};

class UniLbsRequest : public ApMessage {
 public:
  UniLbsRequest() : ApMessage(kUniLbsRequestUri) {}
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::vector<uint32_t> serviceIds;
  // The caller's access token, or its application id when it has none. A
  // secret: never logged in clear.
  std::string token;
  std::string channelName;
  ApDetailMap detail;
  uint32_t uid = 0;
};

class UniLbsResponse : public ApMessage {
 public:
  UniLbsResponse() : ApMessage(kUniLbsResponseUri) {}
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  // Handed on with uid to the users' event records; not interpreted here.
  uint32_t lbsValue = 0;
  uint32_t uid = 0;
  std::string lbsText;
  uint8_t lbsFlag = 0;
  // Goes with the returned servers. A secret: never logged in clear.
  std::string ticket;
  std::vector<EdgeServiceAddress> servers;
  ApDetailMap detail;
};

// One inner request as a caller hands it to the request client.
struct AccessPointGenericRequest {
  uint32_t serviceId = 0;
  uint16_t uri = 0;
  // The packed inner message, length prefix included.
  std::string body;

  bool operator==(const AccessPointGenericRequest&) const = default;
};

// One valid answer as the request client hands it to the caller's visitor.
struct AccessPointGenericResponse {
  // The response's wanIp as an address text; empty unless 4 or 16 bytes.
  std::string wanIp;
  uint32_t serviceId = 0;
  uint64_t serverTs = 0;
  // Since the transport that carried the answer was opened; 0 when it is no
  // longer tracked.
  uint64_t elapsedMs = 0;
  uint16_t uri = 0;
  std::string body;
  // code / 10000 and code % 10000; the code is errorServiceType * 10000 +
  // errorCode.
  uint32_t errorServiceType = 0;
  uint32_t errorCode = 0;
  // Response detail 502; empty when absent.
  std::string apDomain;
  bool isKnownApDomain = false;
  bool isPreferredHost = true;
  // First 12 bytes of the remote IPv6 address when the remote is IPv6 and
  // wanIp is IPv4; else empty.
  std::string nat64Prefix;
  std::string sid;
  bool isLongConnection = false;
};

// The whole packed message, length prefix included; empty when it cannot be
// packed.
std::string packApMessage(const ::commons::packet& message);
// Reads a whole packed message (length prefix included) into `message`;
// false when the bytes do not hold one or it was cut short (the fields
// read before the cut keep their values).
bool unpackApMessage(const std::string& bytes, ::commons::packet& message);

// How the request client treats a response code.
enum class ApResponseClass {
  kSuccess,
  // Logged; the request stays alive and the caller is not told.
  kRetryLater,
  // The caller is told and decides whether the request is finished.
  kTerminated,
};

// 0 success; class 101 (codes 1010000..1019999) whose detail is not 100..104
// retry later; every other code terminated.
ApResponseClass classifyApResponseCode(uint32_t code);
// The retry-later rule over a split code.
bool isApRetryLater(uint32_t errorServiceType, uint32_t errorCode);
// "success", "retry later" or "terminated".
const char* apResponseClassName(ApResponseClass cls);

// The name of a service id as log tags show it: 1 "voice" .. 25
// "udp-autofallback"; "unknown" for 20, 22, 23 and outside 1..25.
const char* apServiceTypeName(uint32_t serviceId);
// The name of a transport link type: 0 "udp" .. 8 "udp-socks5"; "unknown"
// otherwise.
const char* linkTypeName(int linkType);

}  // namespace zorva::ap

#endif  // ZP_AP_AP_PROTOCOL_H
