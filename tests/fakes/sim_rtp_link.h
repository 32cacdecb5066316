// Two RTP/RTCP endpoints joined by the simulated network (SimNet) on its
// virtual time. Each side is a webrtc::Transport that sends to the other;
// what arrives is handed to the side's receiver with its arrival time. Each
// side has its own webrtc::Clock over the virtual time, with its own wall
// clock (so the two NTP clocks can disagree by a known offset).
//
// Header-only: the media engine's types are linked only by the programs
// that use it. One thread: the test drives the loop with RunFor.
#ifndef ZP_TESTS_FAKES_SIM_RTP_LINK_H
#define ZP_TESTS_FAKES_SIM_RTP_LINK_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "fakes/sim_net.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "webrtc/modules/rtp_rtcp/rtp_rtcp_defines.h"
#include "webrtc/system_wrappers/clock.h"

namespace fakes {

// A webrtc::Clock reading the platform's virtual time; its wall clock is
// the virtual time plus `wall_offset_us` (µs since 1970).
class SimRtpClock final : public webrtc::Clock {
 public:
  SimRtpClock(const zorva::nyt::sim::SimPlatform& platform, int64_t wall_offset_us)
      : platform_(platform), wall_offset_us_(wall_offset_us) {}
  int64_t TimeInMilliseconds() const override { return platform_.now() / 1000; }
  int64_t TimeInMicroseconds() const override { return platform_.now(); }
  void SetNtpSource(webrtc::Clock* source) override { ntp_source_.store(source); }
  uint64_t CurrentSourceNtpTime() const override {
    webrtc::Clock* s = ntp_source_.load();
    return s ? s->CurrentNtpTime() : 0;
  }
  webrtc::ClockTimeVal CurrentTimeVal() const override {
    const int64_t us = wall_offset_us_ + platform_.now();
    return webrtc::ClockTimeVal{us / 1000000, us % 1000000};
  }

 private:
  const zorva::nyt::sim::SimPlatform& platform_;
  const int64_t wall_offset_us_;
  std::atomic<webrtc::Clock*> ntp_source_{nullptr};
};

class SimRtpLink {
 public:
  struct Options {
    uint32_t seed = 1;
    // Each direction; delays and jitter in µs.
    zorva::nyt::sim::LinkConfig a_to_b;
    zorva::nyt::sim::LinkConfig b_to_a;
    // Wall clocks (µs since 1970) at virtual time 0.
    int64_t a_wall_us = 1700000000LL * 1000000;
    int64_t b_wall_us = 1700000000LL * 1000000;
  };

  // A received datagram: its bytes, whether it is RTCP (payload type byte
  // 192-223, as RTP and RTCP share the port) and its arrival time in µs.
  using Receiver = std::function<void(std::span<const uint8_t> bytes, bool rtcp, int64_t arrival_us)>;

  class Side final : public webrtc::Transport, public zorva::nyt::PacketVisitor {
   public:
    Side(SimRtpLink& link, const zorva::nyt::Endpoint& local, const zorva::nyt::Endpoint& remote, int64_t wall_us)
        : link_(link), local_(local), remote_(remote), clock_(link.platform_, wall_us) {}

    webrtc::Clock& clock() { return clock_; }
    void SetReceiver(Receiver receiver) { receiver_ = std::move(receiver); }
    uint64_t rtp_sent() const { return rtp_sent_; }
    uint64_t rtcp_sent() const { return rtcp_sent_; }
    // Every RTCP datagram this side sent, in order.
    const std::vector<std::vector<uint8_t>>& sent_rtcp() const { return sent_rtcp_; }

    // webrtc::Transport
    bool SendRtp(const uint8_t* packet, size_t length, const webrtc::PacketOptions&) override {
      ++rtp_sent_;
      return Transmit(packet, length);
    }
    bool SendRtcp(const uint8_t* packet, size_t length) override {
      ++rtcp_sent_;
      sent_rtcp_.emplace_back(packet, packet + length);
      return Transmit(packet, length);
    }
    bool SendRtp(const webrtc::RtpPacketToSend& packet, const webrtc::PacketOptions& options) override {
      return SendRtp(packet.data(), packet.size(), options);
    }

    // zorva::nyt::PacketVisitor
    void OnPacketReceived(zorva::nyt::PacketTransport*, const zorva::nyt::Endpoint&, const zorva::nyt::Endpoint&,
                          zorva::nyt::BufferChain packet) override {
      const std::vector<uint8_t> bytes = packet.Flatten();
      const bool rtcp = bytes.size() >= 2 && bytes[1] >= 192 && bytes[1] <= 223;
      if (receiver_) receiver_(bytes, rtcp, link_.platform_.now());
    }
    const zorva::nyt::Endpoint* LookupEndpoint(zorva::nyt::PacketTransport*, const zorva::nyt::Endpoint&,
                                               const zorva::nyt::Endpoint&, const zorva::nyt::BufferChain&) override {
      return nullptr;
    }

   private:
    bool Transmit(const uint8_t* data, size_t length) {
      zorva::nyt::BufferChain chain(zorva::nyt::BufferSlice(
          zorva::nyt::BufferBlock::CreateFrom(data, static_cast<uint32_t>(length))));
      return link_.net_.Transmit(local_, remote_, chain);
    }

    SimRtpLink& link_;
    const zorva::nyt::Endpoint local_;
    const zorva::nyt::Endpoint remote_;
    SimRtpClock clock_;
    Receiver receiver_;
    uint64_t rtp_sent_ = 0;
    uint64_t rtcp_sent_ = 0;
    std::vector<std::vector<uint8_t>> sent_rtcp_;
  };

  explicit SimRtpLink(const Options& options)
      : platform_(Platform(options.seed)),
        net_((platform_.AddRef(), platform_), options.seed),
        a_(*this, zorva::nyt::Endpoint::FromName(1), zorva::nyt::Endpoint::FromName(2), options.a_wall_us),
        b_(*this, zorva::nyt::Endpoint::FromName(2), zorva::nyt::Endpoint::FromName(1), options.b_wall_us) {
    host_a_ = net_.AddHost({zorva::nyt::Endpoint::FromName(1)});
    host_b_ = net_.AddHost({zorva::nyt::Endpoint::FromName(2)});
    net_.SetLink(zorva::nyt::Endpoint::FromName(1), zorva::nyt::Endpoint::FromName(2), options.a_to_b);
    net_.SetLink(zorva::nyt::Endpoint::FromName(2), zorva::nyt::Endpoint::FromName(1), options.b_to_a);
    host_a_->SetVisitor(&a_);
    host_b_->SetVisitor(&b_);
  }
  ~SimRtpLink() {
    host_a_->SetVisitor(nullptr);
    host_b_->SetVisitor(nullptr);
  }
  SimRtpLink(const SimRtpLink&) = delete;
  SimRtpLink& operator=(const SimRtpLink&) = delete;

  Side& a() { return a_; }
  Side& b() { return b_; }
  zorva::nyt::sim::SimPlatform& platform() { return platform_; }
  // Runs every event up to `ms` from now.
  void RunForMs(int64_t ms) { platform_.RunFor(ms * 1000); }
  // Schedules `action` at virtual time `at_us`.
  void At(int64_t at_us, std::function<void()> action) { platform_.Schedule(at_us, std::move(action)); }

 private:
  static zorva::nyt::sim::SimPlatformOptions Platform(uint32_t seed) {
    zorva::nyt::sim::SimPlatformOptions o;
    o.seed = seed;
    return o;
  }

  zorva::nyt::sim::SimPlatform platform_;
  zorva::nyt::sim::SimNet net_;
  Side a_;
  Side b_;
  zorva::nyt::sim::SimHost* host_a_ = nullptr;
  zorva::nyt::sim::SimHost* host_b_ = nullptr;
};

}  // namespace fakes

#endif  // ZP_TESTS_FAKES_SIM_RTP_LINK_H
