// How a media edge server sees each receiver's downlink from the media it
// relays, and what it tells the publishers of it: per (publisher, receiver)
// pair the rate it passed, the frames lost on the way and the queue in
// front of the receiver; every interval, each publisher gets, for each
// receiver of its media, the edge's allocation for that receiver as a peer
// message of type 8 (uri 143, sender the receiver's uid):
//
//   | u16 sequence | u16 delay ms | u8 loss % | u8 0 | u16 queueing ms |
//   | u32 allocation kbit/s | set<u8> sub-stream types | map<u8,u16> {} |
//   | map<u8,u32> {} |
//
// A receiver's downlink may be given a capacity: the relay then models a
// drop-tail queue of that rate holding `bufferMs` of it, shared by every
// publisher the receiver takes media from. A frame the queue cannot hold is
// lost; one it holds is still written at once (the model delays nothing:
// the queue's delay shows in the figures only). The allocation is the
// capacity shared evenly among the publishers the receiver took media from
// in the interval, or `unlimitedKbps` without a capacity.
//
// Not thread-safe: one queue (the listener's) uses it.
#ifndef ZP_TESTS_FAKES_EDGE_DOWNLINK_FEEDBACK_H
#define ZP_TESTS_FAKES_EDGE_DOWNLINK_FEEDBACK_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace zorva::testing {

class EdgeDownlinkFeedback {
 public:
  static constexpr uint16_t kPeerMessageUri = 143;
  static constexpr uint16_t kAllocationType = 8;
  // The track type of a call's audio, as the sender's allocator keys it.
  static constexpr uint8_t kAudioTrack = 1;

  struct Options {
    uint32_t intervalMs = 500;
    uint32_t bufferMs = 100;
    // The delay every report carries beside the queue's.
    uint16_t baseDelayMs = 20;
    uint32_t unlimitedKbps = 10000;
  };

  struct Figures {
    uint32_t publisher = 0;
    uint32_t receiver = 0;
    uint16_t sequence = 0;
    uint32_t rateKbps = 0;  // passed in the interval
    uint8_t lossPercent = 0;
    uint16_t queueMs = 0;
    uint16_t delayMs = 0;
    uint32_t allocationKbps = 0;
  };

  EdgeDownlinkFeedback() : EdgeDownlinkFeedback(Options{}) {}
  explicit EdgeDownlinkFeedback(Options options) : options_(options) {}

  const Options& options() const { return options_; }
  // 0 takes the limit away.
  void setCapacity(uint32_t receiver, uint32_t kbps);
  // A frame of `bytes` of `publisher`'s media about to go to `receiver` at
  // `nowMs`: false when the receiver's queue cannot hold it (lost).
  bool offer(uint32_t publisher, uint32_t receiver, size_t bytes, int64_t nowMs);
  // A frame of `publisher`'s lost before the edge wrote it to `receiver`.
  void lost(uint32_t publisher, uint32_t receiver);
  // The pairs that carried or lost a frame since the last call, in
  // (publisher, receiver) order; their counts start again. A pair's
  // sequence rises by one per report.
  std::vector<Figures> take(int64_t nowMs);
  // The peer message carrying `f` to its publisher, framed (length form,
  // service 1, uri 143).
  static std::vector<uint8_t> allocationMessage(uint32_t cid, const Figures& f);

 private:
  struct Pair {
    uint64_t bytes = 0;
    uint32_t passed = 0;
    uint32_t lost = 0;
    uint16_t sequence = 0;
  };
  struct Downlink {
    uint32_t capacityKbps = 0;
    double queueBits = 0;
    int64_t lastMs = -1;
  };
  void drain(Downlink& d, int64_t nowMs) const;

  const Options options_;
  std::map<std::pair<uint32_t, uint32_t>, Pair> pairs_;
  std::map<uint32_t, Downlink> downlinks_;
  int64_t windowStartMs_ = -1;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_EDGE_DOWNLINK_FEEDBACK_H
