/*
 * Turns a sync message into bytes and back, and implements the bloom filter carried inside it. The
 * writer appends field after field to one buffer, and the decoder walks a cursor through the same
 * fields in the same order, so both must change together. A part that cannot be read makes the
 * decoder return nothing rather than half a message; only the tail after the changes may be
 * absent. Adding to a filter and looking up in it share one probe walk, so both visit the same
 * bits.
 */
#include "crdt/doc_sync_message.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "crdt/change_decoder.h"
#include "crdt/columns.h"
#include "crdt/crdt_log.h"
#include "crdt/header.h"

namespace zorva::crdt {

namespace {

// Copied with memcpy because the bytes of a hash need not be aligned for a 32-bit read. The
// offsets in use are 0, 4 and 8.
uint32_t syncMsgWord(const ChangeHash& hash, size_t at) {
  uint32_t w;
  std::memcpy(&w, hash.data() + at, 4);  // little-endian host
  return w;
}

void syncMsgWriteChanges(Bytes& out, const std::vector<Change>& changes) {
  writeUleb128(out, changes.size());
  for (const Change& c : changes) {
    writeUleb128(out, c.bytes.size());
    out.insert(out.end(), c.bytes.begin(), c.bytes.end());
  }
}

// On false, out may already hold the changes read before the bad one; decodeDocSyncMessage then
// drops the whole message.
bool syncMsgReadChanges(ByteCursor& cursor, std::vector<Change>& out) {
  auto count = readUleb128(cursor);
  if (!count) return false;
  for (uint64_t i = 0; i < *count; ++i) {
    // Every change takes at least its length byte, so a count past the
    // remaining bytes runs out here without anything reserved for it.
    auto length = readUleb128(cursor);
    if (!length || *length > cursor.remaining()) return false;
    const uint8_t* p = cursor.take(static_cast<size_t>(*length));
    std::optional<ChunkHeader> header = readChunkHeader(p, static_cast<size_t>(*length));
    if (!header) return false;
    // The chunk is copied out, so the decoded change does not depend on the message buffer.
    std::optional<Change> change = decodeChangeHeader(std::vector<uint8_t>(p, p + *length), *header);
    if (!change) return false;
    out.push_back(std::move(*change));
  }
  return true;
}

}  // namespace

void writeHashList(Bytes& out, const std::vector<ChangeHash>& hashes) {
  writeUleb128(out, hashes.size());
  for (const ChangeHash& h : hashes) out.insert(out.end(), h.begin(), h.end());
}

bool readHashList(ByteCursor& cursor, std::vector<ChangeHash>& out) {
  auto count = readUleb128(cursor);
  // Dividing the remaining bytes cannot overflow as count * 32 could, and it bounds the resize
  // below: with 70 bytes left a count of 2 passes and 3 fails.
  if (!count || *count > cursor.remaining() / 32) return false;
  out.resize(static_cast<size_t>(*count));
  for (ChangeHash& h : out) std::memcpy(h.data(), cursor.take(32), 32);
  return true;
}

BloomFilter BloomFilter::forEntries(uint32_t n) {
  BloomFilter f;
  f.numEntries = n;
  f.bitsPerEntry = kBitsPerEntry;
  f.numProbes = kProbes;
  // Rounded up to whole bytes: 3 entries need 30 bits, so 4 bytes. The probes then range over all
  // 32 bits, not 30.
  f.bits.assign(static_cast<size_t>((uint64_t{kBitsPerEntry} * n + 7) / 8), 0);
  return f;
}

// The step y itself grows by z on each round. With 32 bits, x = 5, y = 7 and z = 3 the positions
// are 5, 12, 22 and 3. Both peers must compute the same positions, so a change to this arithmetic
// makes filters from other replicas unreadable.
template <class Fn>
void BloomFilter::forEachProbe(const ChangeHash& hash, Fn&& fn) const {
  const uint32_t m = static_cast<uint32_t>(8 * bits.size());
  // Keeps the modulo below from dividing by zero when the filter has no bits.
  if (m == 0 || numProbes == 0) return;
  uint32_t x = syncMsgWord(hash, 0) % m;
  uint32_t y = syncMsgWord(hash, 4);
  const uint32_t z = syncMsgWord(hash, 8) % m;
  if (!fn(x)) return;
  for (uint32_t i = 1; i < numProbes; ++i) {
    y = y % m;
    x = (x + y) % m;
    if (!fn(x)) return;
    y = y + z;
  }
}

void BloomFilter::addHash(const ChangeHash& hash) {
  forEachProbe(hash, [this](uint32_t bit) {
    bits[bit / 8] = static_cast<uint8_t>(bits[bit / 8] | (1u << (bit % 8)));
    return true;
  });
}

bool BloomFilter::containsHash(const ChangeHash& hash) const {
  // Without bits the walk makes no probe, all would stay true and every hash would seem present.
  if (numEntries == 0 || bits.empty()) return false;
  bool all = true;
  forEachProbe(hash, [&](uint32_t bit) {
    // Plain assignment is enough, because the walk stops at the first clear bit.
    all = (bits[bit / 8] & (1u << (bit % 8))) != 0;
    return all;
  });
  return all;
}

std::vector<uint8_t> encodeBloomFilter(const BloomFilter& filter) {
  Bytes out;
  if (filter.numEntries == 0) return out;
  writeUleb128(out, filter.numEntries);
  writeUleb128(out, filter.bitsPerEntry);
  writeUleb128(out, filter.numProbes);
  out.insert(out.end(), filter.bits.begin(), filter.bits.end());
  return out;
}

bool decodeBloomFilter(BloomFilter& filter, const uint8_t* data, size_t length) {
  // Reset first and filled only after the checks, so a failed decode leaves the empty filter.
  filter = BloomFilter{};
  if (length == 0) return true;
  ByteCursor cursor(data, length);
  auto entries = readUleb128(cursor);
  auto bitsPer = readUleb128(cursor);
  auto probes = readUleb128(cursor);
  if (!entries || !bitsPer || !probes) return false;
  const auto numEntries = static_cast<uint32_t>(*entries);
  const auto bitsPerEntry = static_cast<uint32_t>(*bitsPer);
  const auto numProbes = static_cast<uint32_t>(*probes);
  // Two 32-bit factors plus 7 fit in 64 bits, so this size cannot wrap before it is checked.
  const uint64_t bytes = (uint64_t{numEntries} * bitsPerEntry + 7) / 8;
  if (numProbes > BloomFilter::kMaxProbes || bytes >= BloomFilter::kMaxBytes) return false;
  if (bytes > cursor.remaining()) return false;
  const uint8_t* p = cursor.take(static_cast<size_t>(bytes));
  filter.numEntries = numEntries;
  filter.bitsPerEntry = bitsPerEntry;
  filter.numProbes = numProbes;
  filter.bits.assign(p, p + bytes);
  return true;
}

std::vector<uint8_t> encodeDocSyncMessage(const DocSyncMessage& message) {
  Bytes out;
  appendDocSyncMessage(out, message);
  return out;
}

void appendDocSyncMessage(std::vector<uint8_t>& out, const DocSyncMessage& message) {
  // Sized up front: a message is mostly 32-byte hashes and change chunks,
  // and growing the buffer step by step cost more than writing it.
  size_t hint = 16 + 33 * (message.heads.size() + message.needs.size()) + message.snapshot.size();
  for (const SyncHave& have : message.haves) hint += 48 + 33 * have.lastSync.size();
  for (const Change& change : message.changes) hint += 10 + change.bytes.size();
  for (const Change& change : message.snapshotChanges) hint += 10 + change.bytes.size();
  // At least doubles the capacity, so appending many messages to one buffer does not move it each
  // time.
  if (out.capacity() < out.size() + hint) out.reserve(std::max(out.size() + hint, 2 * out.capacity()));
  out.push_back(kDocSyncMessageType);
  writeHashList(out, message.heads);
  writeHashList(out, message.needs);
  writeUleb128(out, message.haves.size());
  for (const SyncHave& have : message.haves) {
    writeHashList(out, have.lastSync);
    // Written in place behind its length: no buffer per have.
    const BloomFilter& f = have.bloom;
    if (f.numEntries == 0) {
      writeUleb128(out, 0);
      continue;
    }
    // Must equal the bytes the next four writes produce: a filter of 3 entries takes 1 + 1 + 1 + 4
    // = 7.
    writeUleb128(out, uleb128Size(f.numEntries) + uleb128Size(f.bitsPerEntry) + uleb128Size(f.numProbes) +
                          f.bits.size());
    writeUleb128(out, f.numEntries);
    writeUleb128(out, f.bitsPerEntry);
    writeUleb128(out, f.numProbes);
    out.insert(out.end(), f.bits.begin(), f.bits.end());
  }
  syncMsgWriteChanges(out, message.changes);
  writeUleb128(out, message.hasSnapshot ? 1 : 0);
  if (message.hasSnapshot) {
    writeUleb128(out, message.snapshot.size());
    out.insert(out.end(), message.snapshot.begin(), message.snapshot.end());
    syncMsgWriteChanges(out, message.snapshotChanges);
  }
  writeSleb128(out, message.generation);
}

std::optional<DocSyncMessage> decodeDocSyncMessage(const uint8_t* data, size_t length) {
  if (length == 0) return std::nullopt;
  if (data[0] != kDocSyncMessageType) {
    CRDT_LOG(kCrdtError) << "sync msg type does not match!";
    return std::nullopt;
  }
  ByteCursor cursor(data, length);
  cursor.pos = 1;
  DocSyncMessage m;
  if (!readHashList(cursor, m.heads) || !readHashList(cursor, m.needs)) return std::nullopt;
  auto haves = readUleb128(cursor);
  if (!haves) return std::nullopt;
  // Each have takes at least two bytes, its hash count and its filter length, so an oversized
  // count fails when the bytes run out.
  for (uint64_t i = 0; i < *haves; ++i) {
    SyncHave have;
    if (!readHashList(cursor, have.lastSync)) return std::nullopt;
    auto bloomLength = readUleb128(cursor);
    if (!bloomLength || *bloomLength > cursor.remaining()) return std::nullopt;
    const uint8_t* p = cursor.take(static_cast<size_t>(*bloomLength));
    if (!decodeBloomFilter(have.bloom, p, static_cast<size_t>(*bloomLength))) return std::nullopt;
    m.haves.push_back(std::move(have));
  }
  if (!syncMsgReadChanges(cursor, m.changes)) return std::nullopt;
  auto flag = readUleb128(cursor);
  if (!flag) return m;
  if (*flag != 0) {
    auto snapshot = readBytes(cursor);
    if (!snapshot) return std::nullopt;
    m.hasSnapshot = true;
    m.snapshot.assign(snapshot->begin(), snapshot->end());
    // A message may end right after the snapshot; it then has no snapshot changes instead of
    // failing on the absent count.
    if (!cursor.empty() && !syncMsgReadChanges(cursor, m.snapshotChanges)) return std::nullopt;
  }
  if (auto generation = readSleb128(cursor)) m.generation = *generation;
  return m;
}

}  // namespace zorva::crdt
