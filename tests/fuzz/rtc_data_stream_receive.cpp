// The receive side of a remote user's data streams (a Peer with its
// DataPacketCaches) driven as a sequence: fresh and resent packets, state
// messages, the 50 ms and 1000 ms timers and the passing of time, in any
// order. Contracts: an ordered stream hands up (through the cache or by
// returning 0 to its caller) only numbers above the last it handed up,
// until the stream ends (the sender's empty packet, or an idle report from
// the timer); an unordered stream's packets are never handed up by the
// cache; every resend request names only numbers of the stream, at most 10.
//
// Input: records of 3 bytes [op, a, b]; op bits 0-2 pick the action, bit 3
// the stream (ordered 0x4001 or unordered 0x0001):
//   | op | action                                                           |
//   | 0  | fresh packet, number = cursor + (int8) a; b == 0: empty payload  |
//   | 1  | fresh packet as 0; b bits 0-6: ms passing first                  |
//   | 2  | resent packet, number = cursor + (int8) a; b == 0: empty payload |
//   | 3  | state message, last sent = cursor + (int8) a                      |
//   | 4  | a x 20 ms pass, then the 50 ms timer with delay value b           |
//   | 5  | a x 10 ms pass, then the 1000 ms timer (full sweep: b bit 0)      |
//   | 6  | a x 100 ms pass, then the 50 ms timer                             |
//   | 7  | cursor moves by (int8) a x (b + 1)                                |
// The cursor starts at 1 and a packet ahead of it moves it there. Numbers
// stay at 1 or above: the cache's records take 0 for "none".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "rtc/media_transport/data_packet_cache.h"
#include "rtc/media_transport/peer_receive.h"

namespace {

using zorva::fuzz::check;
using zorva::rtc::DataStreamPacket;
using zorva::rtc::StreamErrorRecord;

constexpr uint32_t kDsrUid = 42;
constexpr uint16_t kDsrOrdered = 0x4001;
constexpr uint16_t kDsrUnordered = 0x0001;

class DsrPort : public zorva::rtc::PeerReceivePort {
 public:
  void deliverStreamMessage(const DataStreamPacket& p) override {
    check(p.uid == kDsrUid, "delivered for another user");
    check(p.streamWord == kDsrOrdered, "the cache handed up an unordered packet");
    handedUp(p.seq);
  }
  void reportStreamError(const StreamErrorRecord& r) override {
    check(r.uid == kDsrUid && r.code == 117, "error record");
    // An idle stream ends: its sender may begin anew.
    if (inTimer && r.streamWord == kDsrOrdered && r.missed == 0 && r.cached == 0) any = false;
  }
  void sendDataStreamRexferReq(uint32_t uid, uint16_t word,
                               const std::vector<uint32_t>& seqs) override {
    check(uid == kDsrUid && word == kDsrOrdered, "resend request for another stream");
    check(!seqs.empty() && seqs.size() <= 10, "resend request size");
  }

  void handedUp(uint32_t seq) {
    check(!any || seq > last, "ordered stream went backwards or repeated a number");
    any = true;
    last = seq;
  }

  bool any = false;
  uint32_t last = 0;
  bool inTimer = false;
};

uint32_t dsrSeq(int64_t cursor, uint8_t a) {
  const int64_t s = cursor + static_cast<int8_t>(a);
  return s < 1 ? 1 : s > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 3 * 512) return 0;
  DsrPort port;
  zorva::rtc::Peer peer(port, kDsrUid, false);
  uint64_t now = 1000000;
  int64_t cursor = 1;
  for (size_t at = 0; at + 3 <= size; at += 3) {
    const uint8_t op = data[at];
    const uint8_t a = data[at + 1];
    const uint8_t b = data[at + 2];
    const uint16_t word = (op & 8) ? kDsrUnordered : kDsrOrdered;
    switch (op & 7) {
      case 0:
      case 1:
      case 2: {
        if ((op & 7) == 1) now += b & 0x7f;
        DataStreamPacket p;
        p.uid = kDsrUid;
        p.seq = dsrSeq(cursor, a);
        p.streamWord = word;
        p.receiveTs = now;
        p.sentTime = p.seq;
        if ((op & 7) == 1 || b != 0) p.payload.assign(1 + (b & 3), 'x');
        cursor = std::max<int64_t>(cursor, p.seq);
        const bool resent = (op & 7) == 2;
        const int taken = resent ? peer.onResentDataStreamPacket(p) : peer.onDataStreamPacket(p);
        check(taken == 0 || taken == 1, "receiver result");
        if (!resent && p.payload.empty()) {
          check(taken == 1, "an empty packet is never handed up");
          // The sender ended this stream: a new one may start anywhere.
          if (word == kDsrOrdered) port.any = false;
        } else if (taken == 0 && word == kDsrOrdered) {
          port.handedUp(p.seq);
        }
        break;
      }
      case 3:
        peer.onDataStreamState(word, dsrSeq(cursor, a));
        break;
      case 4:
      case 6:
        now += (op & 7) == 4 ? uint64_t{a} * 20 : uint64_t{a} * 100;
        port.inTimer = true;
        peer.onNakTimer(now, b);
        port.inTimer = false;
        break;
      case 5:
        now += uint64_t{a} * 10;
        peer.onHouseKeeping(now, (b & 1) != 0);
        break;
      default:
        cursor = std::max<int64_t>(1, cursor + static_cast<int8_t>(a) * (int64_t{b} + 1));
        break;
    }
    if (auto* cache = peer.cacheForTest(kDsrOrdered)) {
      check(cache->lastSeq() == 0 || cache->lastSeq() == cache->floorSeq(),
            "the cache's last number is below its floor");
    }
  }
  return 0;
}
