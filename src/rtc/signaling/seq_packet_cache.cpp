/*
 * Keeps copies of sent-in packets by 16-bit sequence number, in one table for audio and in one
 * table per stream word for data streams. Packets that don't qualify are skipped silently: both
 * store methods return 0 on every path.
 */
#include "rtc/signaling/seq_packet_cache.h"

#include "rtc/signaling/vos_classic_messages.h"

namespace zorva::rtc {

int SeqPacketCache::store(const audio_packet_t& packet) {
  if (packet.type == 0) return 0;
  if (packet.payload.size() > kSeqCacheMaxPayload) return 0;
  Entry e;
  e.timestamp = packet.sentTime;
  e.ts = packet.ts;
  // Keys are the low 16 bits, so sequence 65537 is stored under 1.
  e.seq = static_cast<uint16_t>(packet.seq);
  e.type = packet.type;
  e.flags = packet.flags;
  e.payload = packet.payload;
  table_.insert(e.seq, std::move(e));
  return 0;
}

int StreamSeqPacketCache::store(const DataStreamPacket& packet) {
  if ((packet.streamWord & kStreamWordFirstFlag) == 0) return 0;
  // The table is made before the size check, so an oversized first payload still leaves an empty
  // table for its stream.
  auto [it, created] = tables_.try_emplace(packet.streamWord);
  (void)created;
  if (packet.payload.size() > kSeqCacheMaxPayload) return 0;
  Entry e;
  e.streamWord = packet.streamWord;
  e.timestamp = packet.sentTime;
  e.seq = static_cast<uint16_t>(packet.seq);
  e.payload = packet.payload;
  it->second.insert(e.seq, std::move(e));
  return 0;
}

// The key is the whole stream word, flag bit included. On a miss `out` is untouched; on a hit its
// payload is a copy.
bool StreamSeqPacketCache::lookup(uint16_t streamWord, uint16_t seq, DataStreamPacket& out) const {
  auto t = tables_.find(streamWord);
  if (t == tables_.end()) return false;
  const Entry* e = t->second.find(seq);
  if (e == nullptr) return false;
  out.streamWord = e->streamWord;
  out.seq = e->seq;
  out.sentTime = e->timestamp;
  out.payload = e->payload;
  out.length = static_cast<uint16_t>(e->payload.size());
  return true;
}

// An unknown stream and an empty table both give 0.
size_t StreamSeqPacketCache::sizeForTest(uint16_t streamWord) const {
  auto t = tables_.find(streamWord);
  return t == tables_.end() ? 0 : t->second.size();
}

}  // namespace zorva::rtc
