// The variable length prefix of the sync wire, also read by the messaging
// link for its large packets, and the frame body built on it.
//
//   L <= 0x7FFF   u16 little-endian L
//   L >= 0x8000   u16 little-endian 0x8000 | (L & 0x7FFF), then R = L >> 15
//                 in 7-bit groups, least significant first, bit 7 set on
//                 every byte but the last
//
// A 64-bit length needs at most kMaxVarLengthGroups groups; a reader refuses
// longer runs.
#ifndef ZP_CRDT_CLIENT_PROXY_CLIENT_VAR_LENGTH_H
#define ZP_CRDT_CLIENT_PROXY_CLIENT_VAR_LENGTH_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zorva::crdt_client {

inline constexpr size_t kMaxVarLengthGroups = 7;
// The longest prefix: the u16 and every continuation byte.
inline constexpr size_t kMaxVarLengthBytes = 2 + kMaxVarLengthGroups;

// Appends the prefix of `length` to `out`.
void writeVarLength(std::string& out, uint64_t length);

// Consumes one prefix from the front of `in` into `length`. False, with `in`
// and `length` unchanged, when the bytes run out before the prefix ends or
// the prefix has more than kMaxVarLengthGroups continuation bytes.
bool readVarLength(std::span<const uint8_t>& in, uint64_t& length);

// Appends the prefix of body.size() and then the body.
void appendBody(std::string& out, std::span<const uint8_t> body);

// Consumes a prefix and the body it announces from the front of `in`; `body`
// views exactly those bytes inside `in`'s storage. Bytes after the body stay
// in `in`. False, with `in` unchanged, when the prefix is refused or announces
// more bytes than remain.
bool readBody(std::span<const uint8_t>& in, std::span<const uint8_t>& body);

}  // namespace zorva::crdt_client

#endif  // ZP_CRDT_CLIENT_PROXY_CLIENT_VAR_LENGTH_H
