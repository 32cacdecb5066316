// Acknowledgement and loss events as a peer makes them, fed to the sender
// of types 4-6: receive times before the send times or from any clock,
// numbers never sent, repeated or far beyond the 16-bit unwrapper's reach,
// empty events, zero and extreme times, and bitrate limits out of range.
// Contracts: the estimate stays within the configured limits, no rate is
// negative, the pacer answers 0 or 5 ms, the window is none or at least
// 3000 bytes, and the history never holds more packets than were sent.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/congestion/webrtc/webrtc_sender.h"

namespace {

int64_t GccFuzzTime(zorva::fuzz::Choices& in, int64_t now) {
  switch (in.byte() % 8) {
    case 0:
      return 0;
    case 1:
      return INT64_MAX;
    case 2:
      return INT64_MIN;
    case 3:
      return -1000;
    case 4:
      return now - int64_t{in.byte()} * 100000;  // before the send time
    default:
      return now - int64_t{in.byte()} * 1000;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  namespace nyt = zorva::nyt;
  zorva::fuzz::Choices in({data, size});
  nyt::webrtc::WebRTCSender sender(in.byte() % 3, 1000000);
  int64_t now = 1000000;
  uint32_t next = 1;
  uint64_t sent = 0;
  int64_t ceiling = nyt::webrtc::WebRTCSender::kMaxBandwidthBps;
  std::vector<nyt::AckedPacket> acked;
  std::vector<nyt::LostPacket> lost;
  while (in.used() < size) {
    const uint8_t op = in.byte();
    switch (op % 6) {
      case 0: {  // a packet goes out
        const uint32_t bytes = 1 + in.byte() * 8;
        const int64_t at = (op & 0x80) != 0 ? GccFuzzTime(in, now) : now;
        sender.OnPacketSent(at, 0, nyt::PacketNumber::FromWire(next), bytes, (op & 0x40) == 0);
        ++sent;
        next += (op & 0x20) != 0 ? 40000 : 1;  // beyond the unwrapper's reach
        break;
      }
      case 1: {  // one event of up to 8 acks and losses, of any number
        acked.clear();
        lost.clear();
        const int n = in.byte() % 9;
        for (int i = 0; i < n; ++i) {
          const uint8_t how = in.byte();
          const uint32_t back = (how & 0x80) != 0 ? uint32_t{in.byte()} << 12 : in.byte() % 32;
          const nyt::PacketNumber pn =
              (how & 0x40) != 0 ? nyt::PacketNumber() : nyt::PacketNumber::FromWire(next - back);
          if ((how & 0x20) != 0) {
            lost.push_back({pn, 1200});
          } else {
            acked.push_back({pn, 1200, GccFuzzTime(in, now), 0});
          }
        }
        const int64_t at = (op & 0x80) != 0 ? GccFuzzTime(in, now) : now;
        sender.OnCongestionEvent(true, 0, at, acked, lost);
        break;
      }
      case 2:  // time passes, sometimes a lot
        now += (op & 0x80) != 0 ? int64_t{in.byte()} * 1000000 : int64_t{in.byte()} * 1000;
        break;
      case 3: {  // limits, inverted or out of range
        const int64_t a = int64_t{in.byte()} << (in.byte() % 40);
        const int64_t b = (op & 0x80) != 0 ? INT64_MAX : int64_t{in.byte()} << (in.byte() % 40);
        sender.SetBitrateConstraints(nyt::Bandwidth::FromBitsPerSecond(a), nyt::Bandwidth::FromBitsPerSecond(b));
        // What the controller makes of them: min at least 10 kbit/s, max
        // at least min, 1 Gbit/s when not positive; unset max: 25 Mbit/s.
        const int64_t min = a == INT64_MAX ? 10000 : a;
        const int64_t max = b == INT64_MAX ? 25000000 : b;
        const int64_t min_bps = min < 10000 ? 10000 : min;
        const int64_t max_bps = max <= 0 ? 1000000000 : (max < min_bps ? min_bps : max);
        // A max of 0 means 1 Gbit/s, whatever the min: then the min wins.
        if (max_bps > ceiling) ceiling = max_bps;
        if (min_bps > ceiling) ceiling = min_bps;
        break;
      }
      case 4: {
        nyt::SendAlgorithmConfig config;
        config.actual_source_bitrate = nyt::Bandwidth::FromBitsPerSecond(int64_t{in.byte()} << (in.byte() % 40));
        sender.ApplyConfig(config);
        break;
      }
      case 5: {
        const int64_t wait = sender.TimeUntilSend(now, 0, (op & 0x80) == 0);
        check(wait == 0 || wait == 5000, "pacer wait is 0 or 5 ms");
        break;
      }
    }
    // A changed limit takes hold at the next process step; until then the
    // estimate keeps within the limits it had, so the bound is the widest
    // ceiling configured so far. The adapter floors at 10 kbit/s.
    const int64_t bw = sender.BandwidthEstimate().ToBitsPerSecond();
    check(bw >= 10000 && bw <= ceiling, "estimate within the limits");
    const int64_t loss_based = sender.controller().bandwidth_estimation().current_bitrate();
    check(loss_based == 0 || (loss_based >= 10000 && loss_based <= ceiling), "loss-based estimate within limits");
    check(sender.PacingRate().ToBitsPerSecond() >= 0 && sender.GetTargetRate().ToBitsPerSecond() >= 0,
          "rates not negative");
    check(sender.congestion_window() == -1 || sender.congestion_window() >= 3000, "window none or >= 3000");
    check(sender.history().size() <= sent, "history bounded by the packets sent");
  }
  return 0;
}
