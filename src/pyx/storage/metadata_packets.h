// The metadata packets of the messaging service protocol (service 410, uris
// 601..609) and the metadata JSON document they carry. Framing and field
// encodings are those of base/packer.h.
//
//   | uri | class                               | dir | body fields in order           |
//   |-----|-------------------------------------|-----|--------------------------------|
//   | 601 | PyxMetadataSubscribeRequestPacket   | C   | target, reserved text (""),    |
//   |     |                                     |     | u64 requestId, u64 flags       |
//   | 602 | PyxMetadataEventPacket              | S   | target, text, json, u64 flags  |
//   | 603 | PyxMetadataSubscribeResponsePacket  | S   | target, text, u64 requestId,   |
//   |     |                                     |     | u64 flags, u32 code            |
//   | 604 | PyxMetadataUnsubscribeRequestPacket | C   | as 601                         |
//   | 605 | PyxMetadataClearRequestPacket       | C   | target, author, json,          |
//   |     |                                     |     | lockName, requestKey, u64      |
//   |     |                                     |     | requestId, u64 flags, u64      |
//   |     |                                     |     | majorRevision (two's           |
//   |     |                                     |     | complement), u64 lockRevision  |
//   | 606 | PyxMetadataModifyRequestPacket      | C   | as 605                         |
//   | 607 | PyxMetadataModifyResponsePacket     | S   | text, u64 requestId, u32 code  |
//   | 608 | PyxMetadataGetRequestPacket         | C   | target, reserved text (""),    |
//   |     |                                     |     | reserved text (""), u64        |
//   |     |                                     |     | requestId, u64 flags, u64      |
//   |     |                                     |     | reserved (0)                   |
//   | 609 | PyxMetadataGetResponsePacket        | S   | target, text, json, u64        |
//   |     |                                     |     | requestId, u64 (unused), u32   |
//   |     |                                     |     | code                           |
//
// Every text is a string (length form + bytes). Fields named "text" or
// "reserved" are carried as they are and not interpreted.
#ifndef ZP_PYX_STORAGE_METADATA_PACKETS_H
#define ZP_PYX_STORAGE_METADATA_PACKETS_H

#include <cstdint>
#include <string>

#include "pyx/link/pyx_packet.h"
#include "pyx/storage/metadata_record.h"

namespace zorva::pyx {

struct PyxMetadata;

inline constexpr uint16_t kUriMetadataSubscribeRequest = 601;
inline constexpr uint16_t kUriMetadataEvent = 602;
inline constexpr uint16_t kUriMetadataSubscribeResponse = 603;
inline constexpr uint16_t kUriMetadataUnsubscribeRequest = 604;
inline constexpr uint16_t kUriMetadataClearRequest = 605;
inline constexpr uint16_t kUriMetadataModifyRequest = 606;
inline constexpr uint16_t kUriMetadataModifyResponse = 607;
inline constexpr uint16_t kUriMetadataGetRequest = 608;
inline constexpr uint16_t kUriMetadataGetResponse = 609;

// Request flags (u64, every request).
inline constexpr uint64_t kMetadataFlagChannel = 1ull << 0;         // clear: user metadata
inline constexpr uint64_t kMetadataFlagMajorRevision = 1ull << 17;  // the write names one
inline constexpr uint64_t kMetadataFlagRecordTime = 1ull << 19;     // record update times
inline constexpr uint64_t kMetadataFlagAlways = 1ull << 20;         // set in every request
// Update event flag: the whole metadata document was deleted.
inline constexpr uint64_t kMetadataEventFlagDeleted = 1ull << 33;

// Result codes of the service.
inline constexpr uint32_t kMetadataCodeSuccess = 0;
inline constexpr uint32_t kMetadataCodeAlsoSuccess = 1;
inline constexpr uint32_t kMetadataCodeInvalidArgument = 3;
inline constexpr uint32_t kMetadataCodeOutdated = 6;
// Also what the client puts in its own timeout answers.
inline constexpr uint32_t kMetadataCodeTimeout = 100;

// Operations of a metadata write or read.
inline constexpr int32_t kMetadataOpSet = 0;
inline constexpr int32_t kMetadataOpUpdate = 1;
inline constexpr int32_t kMetadataOpRemove = 2;
inline constexpr int32_t kMetadataOpGet = 3;
inline constexpr int32_t kMetadataOpClear = 4;

// Subscribe (601) and unsubscribe (604) share one body.
class PyxMetadataSubscribeBody : public PyxPacket {
 public:
  using PyxPacket::PyxPacket;
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string target;
  std::string reserved;
  // 0 for the untracked resubscriptions of a session start.
  uint64_t requestId = 0;
  uint64_t flags = 0;
};

class PyxMetadataSubscribeRequestPacket final : public PyxMetadataSubscribeBody {
 public:
  PyxMetadataSubscribeRequestPacket() : PyxMetadataSubscribeBody(kUriMetadataSubscribeRequest) {}
  uint16_t uri() const override { return kUriMetadataSubscribeRequest; }
};

class PyxMetadataUnsubscribeRequestPacket final : public PyxMetadataSubscribeBody {
 public:
  PyxMetadataUnsubscribeRequestPacket()
      : PyxMetadataSubscribeBody(kUriMetadataUnsubscribeRequest) {}
  uint16_t uri() const override { return kUriMetadataUnsubscribeRequest; }
};

class PyxMetadataEventPacket : public PyxPacketOf<kUriMetadataEvent> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string target;
  std::string text;
  std::string json;
  uint64_t flags = 0;
};

class PyxMetadataSubscribeResponsePacket : public PyxPacketOf<kUriMetadataSubscribeResponse> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string target;
  std::string text;
  uint64_t requestId = 0;
  uint64_t flags = 0;
  uint32_t code = 0;
};

// Modify (606) and clear (605) share one body.
class PyxMetadataWriteBody : public PyxPacket {
 public:
  using PyxPacket::PyxPacket;
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string target;
  // The writer's user id when it asked to be recorded, else empty.
  std::string author;
  std::string json;
  // The lock that must be held for the write; empty for none.
  std::string lockName;
  // "<requestId>_<instanceId>" in decimal.
  std::string requestKey;
  uint64_t requestId = 0;
  uint64_t flags = 0;
  // -1 when the write is conditioned on no major revision.
  int64_t majorRevision = -1;
  // The held lock's revision; 0 when no lock is named.
  uint64_t lockRevision = 0;
};

class PyxMetadataClearRequestPacket final : public PyxMetadataWriteBody {
 public:
  PyxMetadataClearRequestPacket() : PyxMetadataWriteBody(kUriMetadataClearRequest) {}
  uint16_t uri() const override { return kUriMetadataClearRequest; }
};

class PyxMetadataModifyRequestPacket final : public PyxMetadataWriteBody {
 public:
  PyxMetadataModifyRequestPacket() : PyxMetadataWriteBody(kUriMetadataModifyRequest) {}
  uint16_t uri() const override { return kUriMetadataModifyRequest; }
};

class PyxMetadataModifyResponsePacket : public PyxPacketOf<kUriMetadataModifyResponse> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string text;
  uint64_t requestId = 0;
  uint32_t code = 0;
};

class PyxMetadataGetRequestPacket : public PyxPacketOf<kUriMetadataGetRequest> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string target;
  std::string reserved1;
  std::string reserved2;
  uint64_t requestId = 0;
  uint64_t flags = 0;
  uint64_t reserved3 = 0;
};

class PyxMetadataGetResponsePacket : public PyxPacketOf<kUriMetadataGetResponse> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string target;
  std::string text;
  std::string json;
  uint64_t requestId = 0;
  uint64_t unused = 0;
  uint32_t code = 0;
};

// ---- the metadata document ----------------------------------------------------

// The JSON text of a write of `metadata` by `operation` (kMetadataOp*): an
// unformatted object holding "_rev" (when the major revision is 0 or more),
// then "_rev_<key>" per item (an update always, -1 written as -2; other
// operations only for revisions of 0 or more), both in name order, then for
// a remove (2) "<key>": null per item, for anything else "<key>": "<value>"
// per item, in key order. A repeated name keeps its first value. Null item
// keys or values are taken as "".
std::string buildMetadataJson(const PyxMetadata& metadata, int32_t operation);

// What a log line may say of a metadata text: its size and its item keys
// ("<n> bytes, keys: a,b"), never the values, which are the user's data.
std::string metadataJsonForLog(const std::string& json);

// Reads a metadata text from a read response or update event into
// `record.entries` (appended, in the order their names first appear) and
// `record.majorRevision`, and returns that major revision: the first "_rev"
// member holding a number, truncated toward zero; INT64_MIN when there is
// none, or when the text is not a JSON object (no entries then).
int64_t parseMetadataJson(const std::string& text, PyxMetadataRecord& record);

}  // namespace zorva::pyx

#endif  // ZP_PYX_STORAGE_METADATA_PACKETS_H
