// Two voice channels talking over the simulated RTP link on the virtual
// clock: a send channel with its RTP/RTCP module, pacer and packet router,
// and a receive channel that takes the packets and answers with RTCP. The
// test drives time in 10 ms steps: each step captures one frame on the send
// side, runs the xpal queues and the link for 10 ms and pulls one played
// frame on the receive side.
//
// Loss is decided here, before the link, from a seeded generator, so that a
// test knows exactly which packets were lost. Header-only; the program that
// includes it links the media engine.
#ifndef ZP_TESTS_WEBRTC_VOICE_CHANNEL_PAIR_H
#define ZP_TESTS_WEBRTC_VOICE_CHANNEL_PAIR_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "fakes/sim_rtp_link.h"
#include "webrtc/audio/channel.h"
#include "webrtc/audio/channel_proxy.h"
#include "webrtc/modules/audio_coding/codecs/g711/audio_decoder_pcm.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_decoder_pcm16b.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_encoder_pcm16b.h"
#include "webrtc/modules/pacing/paced_sender.h"
#include "webrtc/modules/pacing/packet_router.h"
#include "webrtc/modules/rtp_rtcp/rtp_header_extension_map.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace voice_pair {

// The device module as the channel queries it.
class FakeAudioDevice final : public webrtc::voe::ChannelAudioDevice {
 public:
  int32_t PlayoutDelay(uint16_t* delay_ms) const override {
    if (playout_delay_ms < 0) return -1;
    *delay_ms = static_cast<uint16_t>(playout_delay_ms);
    return 0;
  }
  int32_t RecordingDelay(uint16_t* delay_ms) const override {
    if (recording_delay_ms < 0) return -1;
    *delay_ms = static_cast<uint16_t>(recording_delay_ms);
    return 0;
  }
  std::optional<int> RecordingDelayMode() const override { return mode; }

  int playout_delay_ms = 0;    // -1: the query fails
  int recording_delay_ms = 0;  // -1: the query fails
  std::optional<int> mode = 2;  // 2 leaves the recording delay unclamped
};

class FakeAudioProcessing final : public webrtc::voe::ChannelAudioProcessing {
 public:
  int DelayMs(int which) const override {
    last_argument = which;
    return delay_ms;
  }
  int delay_ms = 0;
  mutable int last_argument = -1;
};

// The receive side's decoders: L16 at any rate, and G.711 (PCMU, PCMA).
class DecoderFactory final : public webrtc::AudioDecoderFactory {
 public:
  bool IsSupportedDecoder(const webrtc::SdpAudioFormat& format) override {
    return IsG711(format) || l16_.IsSupportedDecoder(format);
  }
  std::unique_ptr<webrtc::AudioDecoder> MakeAudioDecoder(
      const webrtc::SdpAudioFormat& format,
      std::optional<webrtc::AudioCodecPairId> id) override {
    if (IsG711(format)) {
      const size_t channels = format.num_channels;
      if (format.name == "PCMU") return std::make_unique<webrtc::AudioDecoderPcmU>(channels);
      return std::make_unique<webrtc::AudioDecoderPcmA>(channels);
    }
    return l16_.MakeAudioDecoder(format, id);
  }

 private:
  static bool IsG711(const webrtc::SdpAudioFormat& format) {
    return (format.name == "PCMU" || format.name == "PCMA") && format.clockrate_hz == 8000 &&
           format.num_channels >= 1 && format.num_channels <= 2;
  }
  webrtc::L16DecoderFactory l16_;
};

struct PairOptions {
  uint32_t seed = 7;
  int64_t one_way_delay_ms = 30;
  // Share of RTP packets dropped before the link (RTCP is never dropped).
  double rtp_loss = 0.0;
  // 0: no Reed-Solomon FEC; else the sender's FEC level word.
  uint16_t fec_level = 0;
  // Share of RTP and RTCP datagrams the link from the send side delays by
  // a few milliseconds, or sends twice.
  double reorder = 0.0;
  double duplicate = 0.0;
  // Added to every RTP timestamp on the way to the receive side, as a
  // transport that rebuilds timestamps on a base of its own delivers them.
  uint32_t delivered_timestamp_offset = 0;
  int payload_type = 107;
  int sample_rate_hz = 16000;
  bool nack = false;
  std::vector<uint32_t> csrcs;
};

constexpr uint32_t kPairSendSsrc = 0x5E4D0001;
constexpr uint32_t kPairReceiveSsrc = 0x5E4D0002;
constexpr uint8_t kPairAudioLevelId = 1;
constexpr uint64_t kPairStartTick = 500000;

// The xpal virtual clock, the main loop, both channels and the link. Build
// it inside a test (after nothing else holds the virtual clock).
class ChannelPair {
 public:
  explicit ChannelPair(const PairOptions& options = PairOptions())
      : options_(options), rng_(options.seed) {
    xpal_vclock_enable(kPairStartTick, 1700000000000);
    xpal_main_get();
    fakes::SimRtpLink::Options lo;
    lo.seed = options.seed;
    lo.a_to_b.delay = options.one_way_delay_ms * 1000;
    lo.a_to_b.reorder = options.reorder;
    lo.a_to_b.duplicate = options.duplicate;
    lo.b_to_a.delay = options.one_way_delay_ms * 1000;
    link_ = std::make_unique<fakes::SimRtpLink>(lo);

    pacer_ = webrtc::createPacedSender(webrtc::Clock::GetRealTimeClock(), &router_, nullptr);

    webrtc::voe::ChannelConfig send_config;
    send_config.audio_device = &device;
    send_config.audio_processing = &processing;
    send_config.remote_ssrc = kPairReceiveSsrc;
    send_ = std::make_unique<webrtc::voe::ChannelProxy>(
        std::make_unique<webrtc::voe::Channel>(send_config));
    send_->ChangeLocalSsrc(kPairSendSsrc);
    send_->SetSendAudioLevelExtension(true, kPairAudioLevelId);
    send_->ChangeRtcpCname("send@pair.invalid");
    send_->AttachTransport(&send_transport_);
    send_->AttachSendCongestionControl({&router_, pacer_.get(), nullptr}, nullptr);
    if (!options.csrcs.empty()) send_->RtpRtcpModule()->SetCsrcs(options.csrcs);
    if (options.fec_level != 0) {
      send_->RtpRtcpModule()->EnableRsFec(true);
      send_->RtpRtcpModule()->SetAudioFecLevel(options.fec_level);
    }

    webrtc::voe::ChannelConfig receive_config;
    receive_config.audio_device = &device;
    receive_config.remote_ssrc = kPairSendSsrc;
    receive_config.acm.decoder_factory = std::make_shared<DecoderFactory>();
    receive_ = std::make_unique<webrtc::voe::ChannelProxy>(
        std::make_unique<webrtc::voe::Channel>(receive_config));
    receive_->ChangeLocalSsrc(kPairReceiveSsrc);
    receive_->ChangeRtcpCname("receive@pair.invalid");
    receive_->AttachTransport(&link_->b());
    receive_->InstallReceiveCodecs(
        {{options.payload_type, webrtc::SdpAudioFormat("L16", options.sample_rate_hz, 1)}});
    if (options.nack) receive_->ConfigureNack(true, 250);
    // One direction only: the receive side takes its round-trip time from
    // the send channel, as a receive channel does from its own endpoint's.
    receive_->LinkSendChannel(*send_);
    receive_->AttachReceivePacketRouter(&router_);
    extensions_.RegisterType(kPairAudioLevelId, webrtc::kRtpExtensionAudioLevel);

    link_->b().SetReceiver([this](std::span<const uint8_t> bytes, bool rtcp, int64_t) {
      if (rtcp) {
        receive_->OnRtcpPacket(bytes.data(), bytes.size());
        return;
      }
      webrtc::RtpPacketReceived packet(&extensions_);
      if (!packet.Parse(bytes.data(), bytes.size())) return;
      if (options_.delivered_timestamp_offset != 0) {
        packet.SetTimestamp(packet.Timestamp() + options_.delivered_timestamp_offset);
      }
      // The flag travels beside the packet, as a transport's media header
      // carries it: a stream switches from plain to protected packets when
      // its first level with redundancy arrives.
      packet.audio_info.fec = send_transport_.IsProtected(packet.SequenceNumber()) ? 1 : 0;
      receive_->OnRtpPacket(packet);
    });
    link_->a().SetReceiver([this](std::span<const uint8_t> bytes, bool rtcp, int64_t) {
      if (rtcp) send_->OnRtcpPacket(bytes.data(), bytes.size());
    });
  }

  ~ChannelPair() {
    send_->DetachSendCongestionControl();
    receive_->DetachReceivePacketRouter();
    receive_->UnlinkSendChannel();
    receive_.reset();
    send_.reset();
    pacer_.reset();
    xpal_vclock_run_until_idle();
    link_.reset();
    xpal_main_put();
    xpal_vclock_disable();
  }
  ChannelPair(const ChannelPair&) = delete;
  ChannelPair& operator=(const ChannelPair&) = delete;

  // Installs the L16 encoder at the options' rate with 20 ms packets and
  // starts both sides.
  void Start();

  // One 10 ms step: capture `samples` (the options' rate, mono), run 10 ms,
  // pull one frame (kept in played()).
  void Step(const std::vector<int16_t>& samples);
  // Steps with samples from `source` (absolute sample index -> value).
  void Run(int steps, const std::function<int16_t(int64_t)>& source);

  webrtc::voe::ChannelProxy& send() { return *send_; }
  webrtc::voe::ChannelProxy& receive() { return *receive_; }
  fakes::SimRtpLink& link() { return *link_; }

  struct Played {
    std::vector<int16_t> samples;
    int result = 0;
    uint32_t rtp_timestamp = 0;
    int64_t ntp_time_ms = -1;
    webrtc::AudioFrame::SpeechType speech_type = webrtc::AudioFrame::kUndefined;
  };
  const std::vector<Played>& played() const { return played_; }
  // Every RTP packet that left the send side, in order: when, whether it
  // was dropped, and for a protected packet its group header.
  struct SentRtp {
    uint16_t sequence_number = 0;
    int64_t sent_ms = 0;
    bool lost = false;
    bool is_protected = false;
    uint16_t group = 0;  // group sequence number
    uint8_t k = 0;       // source packets in the group
    uint8_t m = 0;       // parity packets in the group
    uint8_t index = 0;   // 0..k-1 source, k..k+m-1 parity
  };
  const std::vector<SentRtp>& sent_rtp() const { return send_transport_.records; }
  // From now on, the share of RTP packets dropped.
  void SetRtpLoss(double loss) { options_.rtp_loss = loss; }
  // RTP packets that left the send side, by sequence number, and which of
  // them were dropped.
  const std::vector<uint16_t>& sent_sequence_numbers() const { return send_transport_.sent; }
  const std::set<uint16_t>& lost_sequence_numbers() const { return send_transport_.lost; }
  // RTCP the receive side sent, in order.
  const std::vector<std::vector<uint8_t>>& receiver_rtcp() { return link_->b().sent_rtcp(); }
  // RTCP the send side sent, in order.
  const std::vector<std::vector<uint8_t>>& sender_rtcp() const { return send_transport_.rtcp; }

  FakeAudioDevice device;
  FakeAudioProcessing processing;

 private:
  // The send side's way onto the link, dropping RTP packets by the seeded
  // generator.
  class LossyTransport final : public webrtc::Transport {
   public:
    explicit LossyTransport(ChannelPair& pair) : pair_(pair) {}
    bool SendRtp(const uint8_t* packet, size_t length, const webrtc::PacketOptions& options) override {
      const uint16_t seq = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
      sent.push_back(seq);
      SentRtp record;
      record.sequence_number = seq;
      record.sent_ms = static_cast<int64_t>(xpal_tick_now());
      std::bernoulli_distribution drop(pair_.options_.rtp_loss);
      const bool dropped = pair_.options_.rtp_loss > 0 && drop(pair_.rng_);
      record.lost = dropped;
      records.push_back(record);
      if (dropped) {
        lost.insert(seq);
        return true;
      }
      return pair_.link_->a().SendRtp(packet, length, options);
    }
    bool SendRtcp(const uint8_t* packet, size_t length) override {
      rtcp.emplace_back(packet, packet + length);
      return pair_.link_->a().SendRtcp(packet, length);
    }
    bool SendRtp(const webrtc::RtpPacketToSend& packet, const webrtc::PacketOptions& options) override {
      const bool is_protected = packet.protection_kind != 0;
      protected_[packet.SequenceNumber()] = is_protected;
      const size_t before = records.size();
      const bool result = SendRtp(packet.data(), packet.size(), options);
      if (records.size() > before && is_protected) {
        SentRtp& r = records.back();
        r.is_protected = true;
        const std::span<const uint8_t> payload = packet.payload();
        if (payload.size() >= 5) {
          r.group = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
          r.k = payload[2];
          r.m = payload[3];
          r.index = payload[4];
        }
      }
      return result;
    }
    bool IsProtected(uint16_t seq) const { return protected_[seq]; }
    std::vector<uint16_t> sent;
    std::vector<SentRtp> records;
    std::set<uint16_t> lost;
    std::vector<std::vector<uint8_t>> rtcp;

   private:
    ChannelPair& pair_;
    std::vector<bool> protected_ = std::vector<bool>(65536, false);
  };

  PairOptions options_;
  std::mt19937 rng_;
  std::unique_ptr<fakes::SimRtpLink> link_;
  webrtc::PacketRouter router_;
  std::unique_ptr<webrtc::PacedSender> pacer_;
  LossyTransport send_transport_{*this};
  std::unique_ptr<webrtc::voe::ChannelProxy> send_;
  std::unique_ptr<webrtc::voe::ChannelProxy> receive_;
  webrtc::RtpHeaderExtensionMap extensions_;
  std::vector<Played> played_;
  int64_t captured_ = 0;
};

inline void ChannelPair::Start() {
  webrtc::AudioEncoderPcm16B::Config config;
  config.frame_size_ms = 20;
  config.num_channels = 1;
  config.payload_type = options_.payload_type;
  config.sample_rate_hz = options_.sample_rate_hz;
  send_->InstallEncoder(options_.payload_type, std::make_unique<webrtc::AudioEncoderPcm16B>(config));
  send_->BeginSending();
  receive_->BeginPlayout();
}

inline void ChannelPair::Step(const std::vector<int16_t>& samples) {
  auto frame = std::make_unique<webrtc::AudioFrame>();
  frame->UpdateFrame(0, samples.data(), samples.size(), options_.sample_rate_hz,
                     webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive, 1, nullptr, 0,
                     nullptr, 0);
  send_->ProcessAndEncodeAudio(std::move(frame));
  // The link and the queues advance together, a millisecond at a time, so
  // that what one side sends reaches the other on time.
  for (int ms = 0; ms < 10; ++ms) {
    xpal_vclock_advance(1);
    link_->RunForMs(1);
  }
  webrtc::AudioFrame out;
  Played p;
  p.result = receive_->GetAudioFrameWithInfo(options_.sample_rate_hz, &out);
  const int16_t* data = out.data();
  p.samples.assign(data, data + out.samples_per_channel_ * out.num_channels_);
  p.rtp_timestamp = out.timestamp_;
  p.ntp_time_ms = out.ntp_time_ms_;
  p.speech_type = out.speech_type_;
  played_.push_back(std::move(p));
}

inline void ChannelPair::Run(int steps, const std::function<int16_t(int64_t)>& source) {
  const size_t per_step = static_cast<size_t>(options_.sample_rate_hz / 100);
  std::vector<int16_t> samples(per_step);
  for (int s = 0; s < steps; ++s) {
    for (size_t i = 0; i < per_step; ++i) samples[i] = source(captured_ + static_cast<int64_t>(i));
    captured_ += static_cast<int64_t>(per_step);
    Step(samples);
  }
}

}  // namespace voice_pair

#endif  // ZP_TESTS_WEBRTC_VOICE_CHANNEL_PAIR_H
