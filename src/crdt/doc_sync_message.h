// The document sync message and its bloom filter. Integers are LEB128;
// "bytes" is an unsigned length and that many bytes; a hash list is an
// unsigned count and that many 32-byte change hashes.
//
// | # | field                   | form                                      |
// |---|-------------------------|-------------------------------------------|
// | 1 | message type            | one byte, 66 (0x42)                       |
// | 2 | heads                   | hash list                                 |
// | 3 | needs                   | hash list                                 |
// | 4 | have count              | unsigned                                  |
// | 5 | each have               | lastSync hash list, bloom filter as bytes |
// | 6 | change count            | unsigned                                  |
// | 7 | each change             | the change chunk as bytes                 |
// | 8 | snapshot flag           | unsigned; non-zero: rows 9 to 11 follow   |
// | 9 | snapshot                | bytes                                     |
// |10 | snapshot change count   | unsigned                                  |
// |11 | each snapshot change    | the change chunk as bytes                 |
// |12 | generation              | signed                                    |
//
// Rows 8 to 12 may be cut off: a message that ends after its changes has
// no snapshot and generation 0.
//
// Bloom filter: nothing at all for the empty filter (0 entries); else
// entries, bits per entry and probes (unsigned each), then the bit array of
// (entries x bits per entry + 7) / 8 bytes, bit i in byte i / 8 at bit i % 8.
#ifndef ZP_CRDT_DOC_SYNC_MESSAGE_H
#define ZP_CRDT_DOC_SYNC_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "crdt/types.h"

namespace zorva::crdt {

inline constexpr uint8_t kDocSyncMessageType = 66;

struct ByteCursor;

// A hash list: an unsigned LEB128 count, then that many 32-byte hashes. The
// reader fails when the count or a hash does not fit the remaining bytes.
void writeHashList(std::vector<uint8_t>& out, const std::vector<ChangeHash>& hashes);
bool readHashList(ByteCursor& cursor, std::vector<ChangeHash>& out);

class BloomFilter {
 public:
  static constexpr uint32_t kBitsPerEntry = 10;
  static constexpr uint32_t kProbes = 7;
  // A peer's filter past these bounds is refused: probes cost time per
  // lookup, and 8 x the byte count must stay within 32 bits.
  static constexpr uint32_t kMaxProbes = 64;
  static constexpr uint64_t kMaxBytes = uint64_t{1} << 29;

  // The empty filter, which contains nothing.
  BloomFilter() = default;
  // Sized for n hashes: 10 bits each, 7 probes, all bits clear.
  static BloomFilter forEntries(uint32_t n);

  void addHash(const ChangeHash& hash);
  // False for the empty filter and for one without bits.
  bool containsHash(const ChangeHash& hash) const;
  bool empty() const { return numEntries == 0; }
  bool operator==(const BloomFilter&) const = default;

  uint32_t numEntries = 0;
  uint32_t bitsPerEntry = 0;
  uint32_t numProbes = 0;
  std::vector<uint8_t> bits;

 private:
  // Calls fn with each probe position, in order.
  template <class Fn>
  void forEachProbe(const ChangeHash& hash, Fn&& fn) const;
};

std::vector<uint8_t> encodeBloomFilter(const BloomFilter& filter);
// Fills filter from data[0, length); bytes after the bit array are ignored.
// False when a field is unreadable, the bit array is short, or the filter
// asks for more than kMaxProbes probes or kMaxBytes bytes.
bool decodeBloomFilter(BloomFilter& filter, const uint8_t* data, size_t length);

struct SyncHave {
  std::vector<ChangeHash> lastSync;
  BloomFilter bloom;
  bool operator==(const SyncHave&) const = default;
};

struct DocSyncMessage {
  std::vector<ChangeHash> heads;
  std::vector<ChangeHash> needs;
  std::vector<SyncHave> haves;
  // Only the chunk bytes are written. Decoded changes carry their header;
  // generated ones only their bytes and hash, so a generated message is
  // encoded before a document receives it.
  std::vector<Change> changes;
  bool hasSnapshot = false;
  std::vector<uint8_t> snapshot;
  std::vector<Change> snapshotChanges;
  int64_t generation = 0;
};

std::vector<uint8_t> encodeDocSyncMessage(const DocSyncMessage& message);
// The same bytes appended to out.
void appendDocSyncMessage(std::vector<uint8_t>& out, const DocSyncMessage& message);
// Nothing when any part fails; logs "sync msg type does not match!" for a
// wrong first byte. Chunk checks log their own lines.
std::optional<DocSyncMessage> decodeDocSyncMessage(const uint8_t* data, size_t length);

}  // namespace zorva::crdt

#endif  // ZP_CRDT_DOC_SYNC_MESSAGE_H
