// The lock packets of the messaging service protocol (service 410, uris
// 610..626). Framing and field encodings are those of base/packer.h. A lock
// list is a count in the length form, then per element the lock name and the
// service's detail text (a JSON object), both strings.
//
//   | uri | class                           | dir | body fields in order                  |
//   |-----|---------------------------------|-----|---------------------------------------|
//   | 610 | PyxLockAcquireRequestPacket     | C   | channel, lockName, reqUuid, u64       |
//   |     |                                 |     | flags, u64 reserved (0)               |
//   | 611 | PyxLockReleaseRequestPacket     | C   | channel, lockName, reqUuid, u64 flags |
//   | 612 | PyxLockAcquireResponsePacket    | S   | channel, lockName, reqUuid, u64, u64  |
//   |     |                                 |     | revision, u32 code, errorDetails      |
//   | 613 | PyxLockNoticePacket             | S   | channel, lockName, u64, u32 code      |
//   | 614 | PyxLockReleaseResponsePacket    | S   | channel, lockName, reqUuid, u64, u32  |
//   |     |                                 |     | code                                  |
//   | 615 | PyxLockRevokeRequestPacket      | C   | channel, lockName, owner, reqUuid,    |
//   |     |                                 |     | u64 flags                             |
//   | 616 | PyxLockRevokeResponsePacket     | S   | as 614                                |
//   | 617 | PyxLockSubscribeRequestPacket   | C   | channel, u64 requestId, u64 flags     |
//   | 618 | PyxLockSubscribeResponsePacket  | S   | channel, u64 requestId, u32 code, u64 |
//   | 619 | PyxLockEventPacket              | S   | channel, lock list, u8 type, u64      |
//   | 620 | PyxLockUnsubscribeRequestPacket | C   | as 617                                |
//   | 621 | PyxLockSetRequestPacket         | C   | channel, lockName, u64 ttl, reqUuid,  |
//   |     |                                 |     | u64 flags                             |
//   | 622 | PyxLockSetResponsePacket        | S   | channel, lockName, u32 code, reqUuid, |
//   |     |                                 |     | u64                                   |
//   | 623 | PyxLockRemoveRequestPacket      | C   | as 611                                |
//   | 624 | PyxLockRemoveResponsePacket     | S   | as 622                                |
//   | 625 | PyxGetLocksRequestPacket        | C   | as 617                                |
//   | 626 | PyxGetLocksResponsePacket       | S   | channel, u64 requestId, u32 code,     |
//   |     |                                 |     | lock list, u64                        |
//
// The unnamed u64 fields must be present but mean nothing to the client; it
// writes them as 0 in packets it makes itself.
#ifndef ZP_PYX_LOCK_LOCK_PACKETS_H
#define ZP_PYX_LOCK_LOCK_PACKETS_H

#include <cstdint>
#include <string>
#include <vector>

#include "pyx/link/pyx_packet.h"

namespace zorva::pyx {

inline constexpr uint16_t kUriLockAcquireRequest = 610;
inline constexpr uint16_t kUriLockReleaseRequest = 611;
inline constexpr uint16_t kUriLockAcquireResponse = 612;
inline constexpr uint16_t kUriLockNotice = 613;
inline constexpr uint16_t kUriLockReleaseResponse = 614;
inline constexpr uint16_t kUriLockRevokeRequest = 615;
inline constexpr uint16_t kUriLockRevokeResponse = 616;
inline constexpr uint16_t kUriLockSubscribeRequest = 617;
inline constexpr uint16_t kUriLockSubscribeResponse = 618;
inline constexpr uint16_t kUriLockEvent = 619;
inline constexpr uint16_t kUriLockUnsubscribeRequest = 620;
inline constexpr uint16_t kUriLockSetRequest = 621;
inline constexpr uint16_t kUriLockSetResponse = 622;
inline constexpr uint16_t kUriLockRemoveRequest = 623;
inline constexpr uint16_t kUriLockRemoveResponse = 624;
inline constexpr uint16_t kUriGetLocksRequest = 625;
inline constexpr uint16_t kUriGetLocksResponse = 626;

// Request flags: bit 0 (channel target) and bit 20 always; bit 18 on an
// acquire that waits for the lock.
inline constexpr uint64_t kLockRequestFlags = 0x100001;
inline constexpr uint64_t kLockFlagWaitForLock = 1ull << 18;

// Result codes of the responses.
inline constexpr uint32_t kLockCodeSuccess = 0;
inline constexpr uint32_t kLockCodeAlsoSuccess = 1;
inline constexpr uint32_t kLockCodeAlreadyExists = 6;  // set
inline constexpr uint32_t kLockCodeAcquireFailed = 7;  // acquire
inline constexpr uint32_t kLockCodeDoesNotExist = 13;  // acquire
inline constexpr uint32_t kLockCodeNoAnswer = 60661;   // the client's own timeout answers
// Notice codes (613).
inline constexpr uint32_t kLockNoticeExpired = 8;
inline constexpr uint32_t kLockNoticeWaiting = 9;

// Lock event types (619).
inline constexpr uint8_t kLockEventSet = 1;
inline constexpr uint8_t kLockEventAcquiredOrReleased = 2;
inline constexpr uint8_t kLockEventRemoved = 3;
inline constexpr uint8_t kLockEventSnapshot = 4;
inline constexpr uint8_t kLockEventExpired = 5;

// One element of a lock list.
struct PyxLockListElement {
  std::string lockName;
  // JSON object of the service: "_rev", "create_ttl", "user" (owner).
  std::string detail;

  bool operator==(const PyxLockListElement&) const = default;
};

using PyxLockList = std::vector<PyxLockListElement>;

// ---- shared bodies ----

// channel, lockName, reqUuid, flags: release (611) and remove (623).
class PyxLockNameRequestBody : public PyxPacket {
 public:
  using PyxPacket::PyxPacket;
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string channel;
  std::string lockName;
  // "<requestId>_<instanceId>"; answers echo it.
  std::string reqUuid;
  uint64_t flags = 0;
};

// channel, lockName, reqUuid, u64, code: release (614) and revoke (616).
class PyxLockUuidResponseBody : public PyxPacket {
 public:
  using PyxPacket::PyxPacket;
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string channel;
  std::string lockName;
  std::string reqUuid;
  uint64_t unused = 0;
  uint32_t code = 0;
};

// channel, requestId, flags: subscribe (617), unsubscribe (620), get (625).
class PyxLockChannelRequestBody : public PyxPacket {
 public:
  using PyxPacket::PyxPacket;
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string channel;
  uint64_t requestId = 0;
  uint64_t flags = 0;
};

// channel, lockName, code, reqUuid, u64: set (622) and remove (624).
class PyxLockCodeResponseBody : public PyxPacket {
 public:
  using PyxPacket::PyxPacket;
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string channel;
  std::string lockName;
  uint32_t code = 0;
  std::string reqUuid;
  uint64_t unused = 0;
};

// ---- the packets ----

class PyxLockAcquireRequestPacket : public PyxPacketOf<kUriLockAcquireRequest> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string channel;
  std::string lockName;
  std::string reqUuid;
  uint64_t flags = 0;
  uint64_t reserved = 0;
};

class PyxLockReleaseRequestPacket final : public PyxLockNameRequestBody {
 public:
  PyxLockReleaseRequestPacket() : PyxLockNameRequestBody(kUriLockReleaseRequest) {}
  uint16_t uri() const override { return kUriLockReleaseRequest; }
};

class PyxLockAcquireResponsePacket : public PyxPacketOf<kUriLockAcquireResponse> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string channel;
  std::string lockName;
  std::string reqUuid;
  uint64_t unused = 0;
  // The granted lock's revision.
  int64_t revision = 0;
  uint32_t code = 0;
  // JSON text of a refusal; "null" or empty when there is nothing.
  std::string errorDetails;
};

class PyxLockNoticePacket : public PyxPacketOf<kUriLockNotice> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string channel;
  std::string lockName;
  uint64_t unused = 0;
  // kLockNotice*; other codes mean nothing.
  uint32_t code = 0;
};

class PyxLockReleaseResponsePacket final : public PyxLockUuidResponseBody {
 public:
  PyxLockReleaseResponsePacket() : PyxLockUuidResponseBody(kUriLockReleaseResponse) {}
  uint16_t uri() const override { return kUriLockReleaseResponse; }
};

class PyxLockRevokeRequestPacket : public PyxPacketOf<kUriLockRevokeRequest> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string channel;
  std::string lockName;
  // The user whose hold is revoked.
  std::string owner;
  std::string reqUuid;
  uint64_t flags = 0;
};

class PyxLockRevokeResponsePacket final : public PyxLockUuidResponseBody {
 public:
  PyxLockRevokeResponsePacket() : PyxLockUuidResponseBody(kUriLockRevokeResponse) {}
  uint16_t uri() const override { return kUriLockRevokeResponse; }
};

class PyxLockSubscribeRequestPacket final : public PyxLockChannelRequestBody {
 public:
  PyxLockSubscribeRequestPacket() : PyxLockChannelRequestBody(kUriLockSubscribeRequest) {}
  uint16_t uri() const override { return kUriLockSubscribeRequest; }
};

class PyxLockSubscribeResponsePacket : public PyxPacketOf<kUriLockSubscribeResponse> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string channel;
  uint64_t requestId = 0;
  uint32_t code = 0;
  uint64_t unused = 0;
};

class PyxLockEventPacket : public PyxPacketOf<kUriLockEvent> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string channel;
  PyxLockList locks;
  // kLockEvent*.
  uint8_t type = 0;
  uint64_t unused = 0;
};

class PyxLockUnsubscribeRequestPacket final : public PyxLockChannelRequestBody {
 public:
  PyxLockUnsubscribeRequestPacket() : PyxLockChannelRequestBody(kUriLockUnsubscribeRequest) {}
  uint16_t uri() const override { return kUriLockUnsubscribeRequest; }
};

class PyxLockSetRequestPacket : public PyxPacketOf<kUriLockSetRequest> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string channel;
  std::string lockName;
  // Seconds.
  uint64_t ttl = 0;
  std::string reqUuid;
  uint64_t flags = 0;
};

class PyxLockSetResponsePacket final : public PyxLockCodeResponseBody {
 public:
  PyxLockSetResponsePacket() : PyxLockCodeResponseBody(kUriLockSetResponse) {}
  uint16_t uri() const override { return kUriLockSetResponse; }
};

class PyxLockRemoveRequestPacket final : public PyxLockNameRequestBody {
 public:
  PyxLockRemoveRequestPacket() : PyxLockNameRequestBody(kUriLockRemoveRequest) {}
  uint16_t uri() const override { return kUriLockRemoveRequest; }
};

class PyxLockRemoveResponsePacket final : public PyxLockCodeResponseBody {
 public:
  PyxLockRemoveResponsePacket() : PyxLockCodeResponseBody(kUriLockRemoveResponse) {}
  uint16_t uri() const override { return kUriLockRemoveResponse; }
};

class PyxGetLocksRequestPacket final : public PyxLockChannelRequestBody {
 public:
  PyxGetLocksRequestPacket() : PyxLockChannelRequestBody(kUriGetLocksRequest) {}
  uint16_t uri() const override { return kUriGetLocksRequest; }
};

class PyxGetLocksResponsePacket : public PyxPacketOf<kUriGetLocksResponse> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string channel;
  uint64_t requestId = 0;
  uint32_t code = 0;
  PyxLockList locks;
  uint64_t unused = 0;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_LOCK_LOCK_PACKETS_H
