// Shared shape of the edge-server messages (service 1 of the packet framing).
//
// Every message is a `commons::packet`: on the wire the framing's length
// prefix, u16 service (1), u16 uri, then the class's fields in the order its
// table gives, with the encodings listed in vos_codec.h. Each class has a
// constructor that sets service 1 and its uri and clears every field, and the
// packet operations marshall, unmarshall, pack (the base's) and uri.
// Unmarshalling a body shorter than its fields leaves the unpacker failed,
// and the uri dispatcher then drops the message.
#ifndef ZP_RTC_SIGNALING_VOS_MESSAGE_H
#define ZP_RTC_SIGNALING_VOS_MESSAGE_H

#include <cstdint>

#include "base/packet.h"

namespace zorva::rtc::protocol {

inline constexpr uint16_t kVosService = 1;

}  // namespace zorva::rtc::protocol

// The declarations every message class shares.
#define ZP_VOS_MESSAGE(Class, UriValue)                        \
 public:                                                        \
  static constexpr uint16_t kUri = UriValue;                    \
  Class() : ::commons::packet(kVosService, kUri) {}             \
  void marshall(::commons::packer& pk) const override;          \
  void unmarshall(::commons::unpacker& up) override;            \
  uint16_t uri() const override { return kUri; }

// The declarations every nested record shares; `MinSize` is its smallest
// encoding in bytes, which bounds the count of a list of such records.
#define ZP_VOS_RECORD(Name, MinSize)                            \
 public:                                                        \
  static constexpr uint32_t kMinWireSize = MinSize;             \
  void marshall(::commons::packer& pk) const;                   \
  void unmarshall(::commons::unpacker& up);                     \
  bool operator==(const Name&) const = default;

#endif  // ZP_RTC_SIGNALING_VOS_MESSAGE_H
