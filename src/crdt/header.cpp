/*
 * Frames a change and checks the frame on reading: the writer leaves the checksum blank, since it
 * comes from a digest over bytes that follow it, and the reader recomputes that digest to accept
 * or reject the chunk.
 */
#include "crdt/header.h"

#include <cstring>

#include "crdt/crdt_log.h"
#include "crdt/sha256.h"

namespace zorva::crdt {

void writeChunkHeader(const ChunkHeader& header, Bytes& out) {
  out.insert(out.end(), std::begin(kChunkMagic), std::end(kChunkMagic));
  out.insert(out.end(), 4, 0);
  out.push_back(header.chunkType);
  writeUleb128(out, header.bodyLength);
}

std::optional<ChunkHeader> readChunkHeader(const uint8_t* data, size_t length) {
  // Nine bytes are the least that cover the fixed reads below, offsets 0 to 8.
  if (data == nullptr || length <= 8) return std::nullopt;
  if (std::memcmp(data, kChunkMagic, 4) != 0) {
    CRDT_LOG(kCrdtError) << "magic number does not match";
    return std::nullopt;
  }
  ChunkHeader header;
  header.checksum = static_cast<uint32_t>(data[4]) | static_cast<uint32_t>(data[5]) << 8 |
                    static_cast<uint32_t>(data[6]) << 16 | static_cast<uint32_t>(data[7]) << 24;
  header.chunkType = data[kChunkTypeOffset];
  ByteCursor cursor(data, length);
  cursor.pos = 9;
  std::optional<uint64_t> bodyLength = readUleb128(cursor);
  // Must come before hashing: it keeps the digest's range inside data.
  if (!bodyLength || *bodyLength > cursor.remaining()) return std::nullopt;
  header.bodyLength = *bodyLength;
  header.headerLength = cursor.pos;
  // With a one-byte length of 5, headerLength is 10 and 10 - 8 + 5 = 7 bytes are hashed: type,
  // length and body.
  header.hash = sha256(data + kChunkTypeOffset,
                       static_cast<size_t>(header.headerLength - kChunkTypeOffset + *bodyLength));
  const uint32_t expected = static_cast<uint32_t>(header.hash[0]) |
                            static_cast<uint32_t>(header.hash[1]) << 8 |
                            static_cast<uint32_t>(header.hash[2]) << 16 |
                            static_cast<uint32_t>(header.hash[3]) << 24;
  if (expected != header.checksum) {
    CRDT_LOG(kCrdtError) << "checksum does not match";
    return std::nullopt;
  }
  return header;
}

}  // namespace zorva::crdt
