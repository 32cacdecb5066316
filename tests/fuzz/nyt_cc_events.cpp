// Acknowledgement and loss events as a peer makes them, fed to the CUBIC,
// Reno, ZorvaCC, BBR, BBRv2, LEDBAT, Copa and PCC senders behind their pacers and to the bandwidth sampler: numbers never sent, far out
// of the window or repeated, receive times from the peer's clock, time
// jumps and configurations out of range. The windows stay within their
// bounds, the pacers never ask for a negative wait, the rates never turn
// negative and the sent-time map stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "nyt/congestion/bandwidth_sampler.h"
#include "nyt/congestion/bbr2_sender.h"
#include "nyt/congestion/bbr_sender.h"
#include "nyt/congestion/copa_sender.h"
#include "nyt/congestion/ledbat_sender.h"
#include "nyt/network/path_stats.h"
#include "nyt/congestion/pacing_sender.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/congestion/tcp_cubic_sender_bytes.h"
#include "nyt/congestion/zorva_cc_sender.h"
#include "nyt/network/rtt_stats.h"

namespace {

struct CcFuzzInput {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  uint8_t Byte() { return pos < size ? data[pos++] : 0; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorva::nyt;  // NOLINT: fuzz target
  CcFuzzInput in{data, size};
  RttStats rtt;
  PathStats stats;
  std::vector<std::unique_ptr<SendAlgorithm>> senders;
  std::vector<std::unique_ptr<PacingSender>> pacers;
  for (int type : {kCubicBytes, kRenoBytes, kZorvaCC, kBBRv1, kLEDBAT, kCopa, kBBRv2, kPCC}) {
    uint32_t window = in.Byte();
    senders.push_back(CreateSendAlgorithm(0, &rtt, nullptr, type, nullptr, &stats, &window, nullptr));
    pacers.push_back(std::make_unique<PacingSender>(1000, 10, Bandwidth::FromBitsPerSecond(50000)));
    pacers.back()->set_sender(senders.back().get());
    pacers.back()->SetEnabled(true);
  }
  int64_t now = 1000000;
  uint32_t next = 1 + (in.U32() & 0xFFFFFF);
  uint32_t in_flight = 0;
  BandwidthSampler sampler(nullptr, 10);
  uint64_t sent_packets = 0;
  while (in.pos < in.size) {
    const uint8_t op = in.Byte();
    switch (op % 7) {
      case 0: {  // a packet goes out
        const uint32_t bytes = 1 + in.Byte() * 8;
        const bool retransmittable = (op & 0x80) == 0;
        for (size_t i = 0; i < senders.size(); ++i) {
          senders[i]->OnPacketSent(now, in_flight, PacketNumber::FromWire(next), bytes, retransmittable);
          pacers[i]->OnPacketSent(now, in_flight, bytes, retransmittable);
        }
        sampler.OnPacketSent(now, PacketNumber::FromWire(next), bytes, in_flight, retransmittable);
        ++sent_packets;
        next = (next + 1) & 0xFFFFFF;
        if (retransmittable) in_flight += bytes;
        break;
      }
      case 1:    // an ack, of any number, with the peer's receive time
      case 2: {  // a loss
        const uint32_t back = in.U32();
        const PacketNumber n = (op & 0x40) != 0 ? PacketNumber() : PacketNumber::FromWire(next - (back & 0xFFFFFF));
        const int64_t receive_time = static_cast<int32_t>(in.U32()) * int64_t{1000};
        const uint32_t bytes = in.Byte() * 16;
        const bool rtt_updated = rtt.UpdateRtt(1 + (back >> 8) % 2000000, 0, now);
        const uint32_t prior = in_flight;
        in_flight = in_flight > bytes ? in_flight - bytes : 0;
        const AckedPacket acked[] = {{n, bytes, receive_time, 0}};
        const LostPacket lost[] = {{n, bytes}};
        if (op % 7 == 1) {
          // The peer's receive time, or none; past, zero and negative ones too.
          const int64_t peer_time = (op & 0x20) != 0 ? BandwidthSampler::kUnsetReceiveTime : receive_time;
          const BandwidthSample b = sampler.SampleAck(now, peer_time, n, (op & 0x10) != 0 ? &stats : nullptr);
          if (b.bandwidth.ToBitsPerSecond() < 0 || b.timestamp_rate.ToBitsPerSecond() < 0 ||
              b.window_receive_rate.ToBitsPerSecond() < 0 || b.delayed_rate.ToBitsPerSecond() < 0) {
            std::abort();
          }
          if ((op & 0x08) != 0) sampler.DropPacketsBefore(PacketNumber::FromWire(next - (back & 0xFF)));
        } else {
          sampler.OnPacketLost(n);
          if ((op & 0x08) != 0) sampler.MarkAppLimited(now);
        }
        for (auto& s : senders) {
          if (op % 7 == 1) {
            s->OnCongestionEvent(rtt_updated, prior, now, acked, {});
          } else {
            s->OnCongestionEvent(rtt_updated, prior, now, {}, lost);
          }
        }
        break;
      }
      case 3:  // time passes, sometimes a lot
        now += (op & 0x80) != 0 ? static_cast<int64_t>(in.U32()) * 1000 : in.Byte() * 1000;
        break;
      case 4:
        for (auto& s : senders) s->OnRetransmissionTimeout((op & 0x80) != 0);
        break;
      case 5: {  // configuration out of range
        SendAlgorithmConfig config;
        config.initial_cwin_in_packet = static_cast<int32_t>(in.U32());
        const int64_t a = static_cast<int64_t>(in.U32()) << (in.Byte() % 32);
        const int64_t b = (op & 0x80) != 0 ? INT64_MAX : static_cast<int64_t>(in.U32());
        config.application_params = ApplicationParams{Bandwidth::FromBitsPerSecond(a), Bandwidth::FromBitsPerSecond(b)};
        config.initial_bandwidth_estimation = Bandwidth::FromBitsPerSecond(b - a);
        config.padding_limits = PaddingLimits{Bandwidth::FromBitsPerSecond(a), Bandwidth::FromBitsPerSecond(b)};
        if ((op & 0x40) != 0) config.private_flags = in.U32();
        for (auto& s : senders) s->SetPaddingLimits(config);
        break;
      }
      case 6:
        stats.loss_class = in.Byte() % 3;
        break;
    }
    // The snapshot queue holds at most the packets sent, plus the gap to a
    // first number.
    if (sampler.tracked_entries() > sent_packets + 1) std::abort();
    for (size_t i = 0; i < senders.size(); ++i) {
      SendAlgorithm& s = *senders[i];
      if (pacers[i]->TimeUntilSend(now, in_flight, true) < 0) std::abort();
      if (s.PacingRate().ToBitsPerSecond() < 0 || s.BandwidthEstimate().ToBitsPerSecond() < 0 ||
          s.GetPaddingRate().ToBitsPerSecond() < 0) {
        std::abort();
      }
      if (s.GetCongestionControlType() == kZorvaCC) {
        if (static_cast<ZorvaCCSender&>(s).sent_time_count() > ZorvaCCSender::kMaxSentTimes) std::abort();
        continue;
      }
      const CongestionControlType type = s.GetCongestionControlType();
      // A rate-based sender: its window is the product of its rate.
      if (type == kPCC) continue;
      if (type == kBBRv1 || type == kLEDBAT || type == kCopa || type == kBBRv2) {
        const uint32_t floor = type == kBBRv1 || type == kBBRv2 ? BbrSender::kSmallMinWindow
                               : type == kLEDBAT ? LedbatSender::kMinWindow
                                                 : CopaSender::kMinWindow;
        const uint32_t w = s.GetCongestionWindow();
        if (w > kMaxCongestionWindowPackets * kSegmentSize || w < floor) std::abort();
        continue;
      }
      const auto& cubic = static_cast<TcpCubicSenderBytes&>(s);
      if (s.GetCongestionWindow() > cubic.max_congestion_window()) std::abort();
    }
  }
  return 0;
}
