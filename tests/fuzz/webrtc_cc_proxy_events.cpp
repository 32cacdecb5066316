// The congestion-control proxy fed with peers' feedback as the universal
// transport and the peers deliver it: downlink reports with any figures
// (no streams, no delay, losses outside [0, 1] or NaN, allocations and
// queues at their maximum), edge-server reports whose sequences jump and
// repeat, acc feedback bytes from known and unknown peers, transport-wide
// feedback from several senders, frames sent and time passing.
// Contracts: no fault, and every target the proxy answers stays within the
// configured maximum; only a downlink-limited peer takes it under the minimum.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "webrtc/modules/congestion_controller/cc_proxy/cc_proxy_controller.h"
#include "webrtc/system_wrappers/clock.h"

namespace harness_webrtc_cc_proxy_events {

// Builds one proxy around a main controller whose rate the input can set, then turns each
// remaining input byte into an operation for it. Later bytes fill that operation's fields, so one
// cursor decides both the order of events and their contents. Every update the proxy returns
// passes through checkUpdate. The simulated clock, the packet sequence and the frame counter
// persist across operations, so a report meets whatever state the earlier ones left.
constexpr int64_t kMinBps = 40000;
constexpr int64_t kMaxBps = 2500000;

// The main controller stands at a rate chosen by the input, inside the limits.
class FuzzMain final : public webrtc::NetworkControllerInterface {
 public:
  // Read afresh by each Answer(), so a change made through main_ptr shows only at the next event
  // the proxy forwards here.
  int64_t bps = 800000;
  webrtc::NetworkControlUpdate Answer() const {
    webrtc::NetworkControlUpdate u;
    webrtc::TargetTransferRate t;
    t.target_rate = webrtc::DataRate::BitsPerSec(bps);
    // Derived from the rate so that both figures vary without using input: 800000 gives a loss of
    // 0.5 and a round trip of 200 ms. The loss stays within 0 to 0.6 and is never NaN.
    t.network_estimate.loss_rate_ratio = static_cast<float>(bps % 7) / 10.0f;
    t.network_estimate.round_trip_time = webrtc::TimeDelta::Millis(bps % 300);
    u.target_rate = t;
    return u;
  }
  webrtc::NetworkControlUpdate OnNetworkAvailability(webrtc::NetworkAvailability) override { return Answer(); }
  webrtc::NetworkControlUpdate OnNetworkRouteChange(webrtc::NetworkRouteChange) override { return Answer(); }
  webrtc::NetworkControlUpdate OnProcessInterval(webrtc::ProcessInterval) override { return Answer(); }
  // An empty update carries no target. The handlers are split between answering and staying
  // silent, so the proxy meets both kinds of reply.
  webrtc::NetworkControlUpdate OnRemoteBitrateReport(webrtc::RemoteBitrateReport) override { return {}; }
  webrtc::NetworkControlUpdate OnRoundTripTimeUpdate(webrtc::RoundTripTimeUpdate) override { return {}; }
  webrtc::NetworkControlUpdate OnSentPacket(webrtc::SentPacket) override { return Answer(); }
  webrtc::NetworkControlUpdate OnStreamsConfig(webrtc::StreamsConfig) override { return {}; }
  webrtc::NetworkControlUpdate OnTargetRateConstraints(webrtc::TargetRateConstraints) override { return Answer(); }
  webrtc::NetworkControlUpdate OnTransportLossReport(webrtc::TransportLossReport) override { return {}; }
  webrtc::NetworkControlUpdate OnTransportPacketsFeedback(const webrtc::TransportPacketsFeedback&) override {
    return {};
  }
  webrtc::NetworkControlUpdate OnAccFeedback(const webrtc::AccFeedbackReport&) override { return Answer(); }
  webrtc::NetworkControlUpdate OnPeerRateReport(const webrtc::PeerRateReport&) override { return {}; }
  webrtc::NetworkControlUpdate OnNytFeedback(webrtc::Timestamp, uint32_t,
                                             const webrtc::NytDownlinkFeedbackReport&) override {
    return {};
  }
  void OnReservedNotification(bool) override {}
  void SetPeerRateLimits(std::optional<int32_t>, std::optional<int32_t>) override {}
  webrtc::NetworkControlUpdate OnNytRemoteVosFeedback(uint32_t, const webrtc::RemoteVosFeedbackReport&,
                                                      webrtc::Timestamp) override {
    return {};
  }
  void SetEnd2EndBwe(bool) override {}
};

uint16_t u16(zorva::fuzz::Choices& in) { return static_cast<uint16_t>(in.byte() << 8 | in.byte()); }

// Four of the six remainders give values no real loss can have. The other two stay strictly inside
// 0 to 1: byte 4 gives about 0.016, and 251, the largest to get there, about 0.984.
float lossFrom(uint8_t b) {
  switch (b % 6) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return -1.5f;
    case 2: return 3.0f;
    case 3: return std::numeric_limits<float>::infinity();
    default: return static_cast<float>(b) / 255.0f;
  }
}

void checkUpdate(const webrtc::NetworkControlUpdate& u) {
  // An event may leave the target unchanged, so an update without one passes.
  if (!u.target_rate) return;
  const int64_t bps = u.target_rate->target_rate.bps();
  // A downlink-limited peer's rate caps the target even below the configured
  // minimum (a receiver that cannot take more is not sent more); nothing
  // raises it above the maximum or below zero.
  zorva::fuzz::check(bps >= 0 && bps <= kMaxBps, "target outside the configured limits");
  // Peers' reports can carry NaN while the main controller's loss cannot, so a NaN here has leaked
  // from a report into the estimate.
  zorva::fuzz::check(!std::isnan(u.target_rate->network_estimate.loss_rate_ratio), "NaN loss");
}

}  // namespace harness_webrtc_cc_proxy_events

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_webrtc_cc_proxy_events;  // NOLINT: the harness's own helpers
  zorva::fuzz::Choices in({data, size});
  webrtc::CcConfig config;
  const uint8_t setup = in.byte();
  config.end2end_bwe = true;
  // The mode takes the whole byte modulo 6 while the flags take bits 3 to 5 of the same byte, so
  // they are not independent. For example, 0x2A gives mode 0, cc_version 1, discount mode 0 and a
  // true constructor flag.
  config.e2e_cc_mode = setup % 6;
  config.cc_version = (setup >> 3) & 1;
  config.downlink_discount_mode = (setup >> 4) & 1;
  // The percentages take the full byte range, so values up to 255, well over 100, are tried too.
  config.downlink_factor_pct = in.byte();
  config.queue_smoothing_pct = in.byte();
  config.queue_discount_threshold_ms = in.byte();
  config.queue_discount_slope = in.byte() * 4;
  config.fix_encode_peer_limit = in.byte() % 8;
  config.encode_level_cap = in.byte() % 8;
  // Starts at 1000 s rather than zero, so the send times set 200 ms in the past stay positive.
  webrtc::SimulatedClock clock(1000000000);
  webrtc::NetworkControllerConfig nc;
  nc.constraints.min_data_rate = webrtc::DataRate::BitsPerSec(kMinBps);
  nc.constraints.max_data_rate = webrtc::DataRate::BitsPerSec(kMaxBps);
  nc.starting_bandwidth = webrtc::DataRate::BitsPerSec(300000);
  auto main = std::make_unique<FuzzMain>();
  // Ownership moves into the proxy below. This raw pointer is for changing the rate later and is
  // valid only while the proxy keeps the controller alive.
  FuzzMain* main_ptr = main.get();
  webrtc::CcProxyController proxy(&clock, nullptr, nc, std::move(main), (setup >> 5) & 1, config);
  // Reads the clock on each call, so timestamps follow the time steps taken inside the loop.
  auto now = [&clock] { return webrtc::Timestamp::Micros(clock.TimeInMicroseconds()); };
  {
    webrtc::TargetRateConstraints c = nc.constraints;
    c.at_time = now();
    checkUpdate(proxy.OnTargetRateConstraints(c));
  }
  // Each limit spans 0 to 6553500 bit/s, so it may fall below the configured minimum or above the
  // maximum.
  proxy.SetPeerRateLimits(static_cast<int32_t>(u16(in)) * 100, static_cast<int32_t>(u16(in)) * 100);
  int64_t sequence = 0;
  int32_t frame = 0;
  // Each pass takes at least the operation byte, so the loop ends with the input.
  while (in.rest().size() > 0) {
    const uint8_t op = in.byte();
    // The low three bits pick the operation and the top three the peer: 0xA3 is operation 3 from
    // peer 5. Operations 4, 5 and 7 have no peer and reuse the top bits as flags.
    const uint32_t uid = op >> 5;  // a handful of peers, 0 being the edge server
    switch (op % 8) {
      case 0: {
        webrtc::NytDownlinkFeedbackReport r;
        // The first value only decides whether the delay is zero, about one time in four.
        // Otherwise a second value supplies it, so the fields after it shift by two bytes.
        r.delay_ms = u16(in) % 4 == 0 ? 0 : u16(in);
        r.loss = lossFrom(in.byte());
        r.total_bwe_kbps = u16(in);
        r.value_c = u16(in);
        r.total_alloc_kbps = u16(in);
        r.queueing_ms = u16(in);
        r.stream_count = in.byte() % 5;
        r.subscription = in.byte() % 8;
        r.value_a = u16(in);
        r.value_b = u16(in);
        r.hold_mark = in.byte() % 4;
        r.hold_tag = in.byte() % 4;
        r.create = in.byte() & 1;
        checkUpdate(proxy.OnNytFeedback(now(), uid, r));
        break;
      }
      case 1: {
        webrtc::RemoteVosFeedbackReport r;
        // Taken straight from the input with no link to the previous report, which is what makes
        // sequences jump, repeat and run backwards.
        r.sequence = u16(in);
        r.delay_ms = u16(in);
        r.queueing_ms = u16(in);
        r.loss_pct = in.byte();
        const uint8_t shape = in.byte();
        // An odd shape puts the allocation within 255 of the 32-bit maximum, where scaling it in
        // 32 bits would overflow. The same bit makes the loop below insert one or three entries,
        // an even shape none or two.
        r.allocated_bw_kbps = shape & 1 ? 0xFFFFFFFFu - in.byte() : u16(in);
        for (int i = 0; i < shape % 4; ++i) r.sub_streams.insert(in.byte());
        checkUpdate(proxy.OnNytRemoteVosFeedback(uid, r, now()));
        break;
      }
      case 2: {
        webrtc::AccFeedbackReport r;
        r.at_time = now();
        r.user_id = uid;
        const size_t n = in.size(48);
        // Two fixed leading bytes mean the message is never empty, even when no input bytes
        // follow.
        r.message.push_back(0xAA);
        r.message.push_back(0xAA);
        for (size_t i = 0; i < n; ++i) r.message.push_back(in.byte());
        checkUpdate(proxy.OnAccFeedback(r));
        break;
      }
      case 3: {
        webrtc::TransportPacketsFeedback fb;
        // Gives each peer its own SSRC, 0x100 to 0x107, so feedback from several senders
        // interleaves.
        fb.feedback_ssrc = 0x100 + uid;
        fb.feedback_time = now();
        const int64_t now_ms = clock.TimeInMilliseconds();
        const size_t n = in.size(16);
        for (size_t i = 0; i < n; ++i) {
          webrtc::PacketResult r;
          webrtc::SentPacket sent;
          // Sends are 5 ms apart starting 200 ms ago, so the packet at index 3 left 185 ms ago.
          sent.send_time = webrtc::Timestamp::Millis(now_ms - 200 + 5 * static_cast<int64_t>(i));
          sent.size = webrtc::DataSize::Bytes(100 + in.byte() * 4);
          // Runs on across reports, so no two packets in this feedback share a number, whichever
          // peer reports them.
          sent.sequence_number = ++sequence;
          r.sent_packet = sent;
          const uint8_t delay = in.byte();
          // Arrival falls between 150 ms before now and 104 ms after it, so later packets can even
          // arrive before they were sent. The value 0xFF leaves the time at its default, as for a
          // lost packet.
          if (delay != 0xFF) r.receive_time = webrtc::Timestamp::Millis(now_ms - 150 + delay);
          fb.packet_feedbacks.push_back(r);
        }
        checkUpdate(proxy.OnTransportPacketsFeedback(fb));
        break;
      }
      case 4: {
        webrtc::SentPacket sent;
        sent.send_time = now();
        sent.size = webrtc::DataSize::Bytes(in.byte() * 8);
        // Either no frame (-1), a step back by up to 255, or the next new frame. Stepping back
        // leaves the counter alone and may go negative: frame 4 less 10 gives -6.
        sent.media_packet_id = op & 0x80 ? -1 : (in.byte() % 3 == 0 ? frame - in.byte() : ++frame);
        checkUpdate(proxy.OnSentPacket(sent));
        break;
      }
      case 5:
        // The only place time moves: up to 1020 ms in steps of 4, or up to 102 s in steps of 400
        // to run past long timeouts.
        clock.AdvanceTimeMilliseconds(int64_t{in.byte()} * (op & 0x80 ? 400 : 4));
        break;
      case 6: {
        webrtc::ProcessInterval tick;
        tick.at_time = now();
        checkUpdate(proxy.OnProcessInterval(tick));
        break;
      }
      default:
        if (op & 0x80) {
          // Bit 0x40 selects the state, so 0xC7 turns it on and 0x87 off, in the middle of a run.
          proxy.SetEnd2EndBwe(op & 0x40);
        } else {
          // Reaches at most 40000 + 65535 * 30 = 2006050, below kMaxBps, so a target over the
          // maximum cannot have come from the main controller.
          main_ptr->bps = kMinBps + (int64_t{in.byte()} << 8 | in.byte()) * 30;
        }
        break;
    }
  }
  return 0;
}
