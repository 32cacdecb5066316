// The chunk that frames every change:
//
// | offset | size    | field                                              |
// |--------|---------|----------------------------------------------------|
// | 0      | 4       | magic 85 6F 4A 83                                  |
// | 4      | 4       | checksum: first 4 bytes of the chunk hash          |
// | 8      | 1       | chunk type (1: change)                             |
// | 9      | 1..10   | body length, unsigned LEB128                       |
// | 9 + n  | length  | body                                               |
//
// The chunk hash is the SHA-256 of the bytes from the type byte to the end
// of the body; it names the change everywhere.
#ifndef ZP_CRDT_HEADER_H
#define ZP_CRDT_HEADER_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "crdt/columns.h"
#include "crdt/types.h"

namespace zorva::crdt {

inline constexpr uint8_t kChunkMagic[4] = {0x85, 0x6F, 0x4A, 0x83};
inline constexpr size_t kChunkChecksumOffset = 4;
inline constexpr size_t kChunkTypeOffset = 8;

// Appends magic, four zero checksum bytes, the type byte and the body length.
void writeChunkHeader(const ChunkHeader& header, Bytes& out);

// Parses and checks the header at data[0, length): the body must fit and the
// checksum must match the digest, which is computed once and returned as
// the header's hash. Bytes after the body are neither checked nor hashed.
// Nothing for 8 bytes or fewer, a wrong magic ("magic number does not
// match"), an unreadable or too long body length, or a wrong checksum
// ("checksum does not match"). The chunk type is not checked.
std::optional<ChunkHeader> readChunkHeader(const uint8_t* data, size_t length);

}  // namespace zorva::crdt

#endif  // ZP_CRDT_HEADER_H
