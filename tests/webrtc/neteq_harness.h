// A jitter buffer of either generation on a simulated clock, with the usual
// payload types, for the end-to-end and control tests.
#ifndef ZP_TESTS_WEBRTC_NETEQ_HARNESS_H
#define ZP_TESTS_WEBRTC_NETEQ_HARNESS_H

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/api/neteq/neteq.h"
#include "webrtc/modules/audio_coding/neteq-new/neteq_impl.h"
#include "webrtc/modules/audio_coding/neteq/neteq_impl.h"
#include "webrtc/modules/audio_coding/neteq_wrapper.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/neteq_test_codecs.h"
#include "webrtc/system_wrappers/clock.h"

namespace neteq_test {

using webrtc::AudioFrame;
using webrtc::NetEq;
using webrtc::NetEqWrapper;
using webrtc::RTPHeader;
using webrtc::SdpAudioFormat;

// Payload type numbers shared by the tests. The Harness constructor registers a decoder for all of
// them but kPt80, so a packet sent with kPt80 finds no entry unless the test registers one.
inline constexpr uint8_t kPtL16 = 96;
inline constexpr uint8_t kPtL16At48k = 97;
inline constexpr uint8_t kPtStereo = 98;
inline constexpr uint8_t kPtFake = 100;
inline constexpr uint8_t kPtDtmf = 101;
inline constexpr uint8_t kPtSplit = 102;
inline constexpr uint8_t kPtCn = 13;
inline constexpr uint8_t kPt80 = 80;

// Writes samples high byte first, which DecodeInternal below reverses: -2 is 0xFFFE and becomes FF
// FE. The samples pointer must cover n readable values.
inline std::vector<uint8_t> L16Bytes(const int16_t* samples, size_t n) {
  std::vector<uint8_t> out(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(samples[i]) >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(samples[i] & 0xFF);
  }
  return out;
}

// A decoder factory that also makes "split" decoders: L16 at 16 kHz whose
// payloads are cut into 20 ms frames with the packet's sequence number.
class NetEqE2eSplitDecoder final : public webrtc::AudioDecoder {
 public:
  void ParsePayloadInto(rtc::Buffer& payload, uint32_t timestamp, ParseScratch& scratch) override {
    // 640 bytes are 320 mono 16-bit samples, 20 ms at 16 kHz. A 1500-byte payload yields frames of
    // 640, 640 and 220 bytes at timestamp +0, +320 and +640; an empty one yields none.
    const size_t frame_bytes = 640;
    for (size_t offset = 0; offset < payload.size(); offset += frame_bytes) {
      const size_t n = std::min(frame_bytes, payload.size() - offset);
      scratch.results.emplace_back(
          timestamp + static_cast<uint32_t>(offset / 2), 0,
          std::make_unique<Frame>(this, rtc::Buffer(payload.data() + offset, n)));
    }
    // Must follow the loop, which reads the payload's size and bytes; the frames hold their own
    // copies.
    payload.SetSize(0);
  }
  void Reset() override {}
  int PacketDuration(const uint8_t*, size_t encoded_len) const override {
    return static_cast<int>(encoded_len / 2);
  }
  int SampleRateHz() const override { return 16000; }
  size_t Channels() const override { return 1; }

 protected:
  int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int, size_t max_decoded_bytes,
                     int16_t* decoded, SpeechType* speech_type) override {
    // Counts whole samples only, so an odd last byte needs no room, and the loop below skips it
    // too. On -1 nothing has been written to the output.
    if (encoded_len / 2 * 2 > max_decoded_bytes) return -1;
    for (size_t i = 0; i + 1 < encoded_len; i += 2) {
      decoded[i / 2] = static_cast<int16_t>(encoded[i] << 8 | encoded[i + 1]);
    }
    *speech_type = kSpeech;
    return static_cast<int>(encoded_len / 2);
  }

 private:
  // A slice of at most 20 ms that owns its bytes but only borrows the decoder, so the decoder has
  // to outlive the frames it made.
  class Frame final : public EncodedFrame {
   public:
    Frame(NetEqE2eSplitDecoder* decoder, rtc::Buffer&& payload)
        : decoder_(decoder), payload_(std::move(payload)) {}
    size_t Duration() const override { return payload_.size() / 2; }
    std::optional<DecodeResult> Decode(std::span<int16_t> decoded) const override {
      SpeechType type = kSpeech;
      // Goes through the base class's Decode, which reaches DecodeInternal. The output room is
      // given in bytes, hence the sizeof.
      const int n = decoder_->Decode(payload_.data(), payload_.size(), 16000,
                                     decoded.size() * sizeof(int16_t), decoded.data(), &type);
      if (n < 0) return std::nullopt;
      return DecodeResult{static_cast<size_t>(n), type};
    }

   private:
    NetEqE2eSplitDecoder* decoder_;
    rtc::Buffer payload_;
  };
};

class NetEqE2eFactory final : public webrtc::AudioDecoderFactory {
 public:
  bool IsSupportedDecoder(const SdpAudioFormat& format) override {
    return format.name == "split" || inner_.IsSupportedDecoder(format);
  }
  std::unique_ptr<webrtc::AudioDecoder> MakeAudioDecoder(
      const SdpAudioFormat& format, std::optional<webrtc::AudioCodecPairId> id) override {
    // The rate and channel count of the format are not looked at: a split decoder is 16 kHz mono
    // whatever the format says.
    if (format.name == "split") return std::make_unique<NetEqE2eSplitDecoder>();
    return inner_.MakeAudioDecoder(format, id);
  }

 private:
  neteq_test::TestDecoderFactory inner_;
};

class NetEqE2eLogSink final : public rtc::RtcLogSink {
 public:
  using rtc::RtcLogSink::OnLogMessage;
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity) override {
    lines.emplace_back(message);
  }
  bool Saw(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::vector<std::string> lines;
};

// One jitter buffer of either generation with the usual payload types, on a
// simulated clock.
struct Harness {
  explicit Harness(int generation, NetEq::Config config = NetEq::Config()) {
    config.neteq_version = generation;
    neteq = std::make_unique<NetEqWrapper>(config, &clock, std::make_shared<NetEqE2eFactory>());
    neteq->RegisterPayloadType(kPtL16, SdpAudioFormat("L16", 16000, 1));
    neteq->RegisterPayloadType(kPtL16At48k, SdpAudioFormat("L16", 48000, 1));
    neteq->RegisterPayloadType(kPtStereo, SdpAudioFormat("L16", 16000, 2));
    neteq->RegisterPayloadType(kPtFake, neteq_test::FakeFormat(16000, 16000));
    neteq->RegisterPayloadType(kPtDtmf, SdpAudioFormat("telephone-event", 16000, 1));
    neteq->RegisterPayloadType(kPtSplit, SdpAudioFormat("split", 16000, 1));
    neteq->RegisterPayloadType(kPtCn, SdpAudioFormat("CN", 16000, 1));
  }

  static RTPHeader Header(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc = 0x1234) {
    RTPHeader h;
    h.payloadType = pt;
    h.sequenceNumber = seq;
    h.timestamp = ts;
    h.ssrc = ssrc;
    return h;
  }
  int Insert(uint8_t pt, uint16_t seq, uint32_t ts, const std::vector<uint8_t>& payload,
             uint32_t ssrc = 0x1234) {
    return neteq->InsertPacket(Header(pt, seq, ts, ssrc), payload, ts);
  }
  // One 10 ms frame; the clock moves on by 10 ms.
  int Pull() {
    // Starts as false so that last_muted is defined even if GetAudio fails without setting it. The
    // clock advances on failure too.
    bool muted = false;
    const int r = neteq->GetAudio(&frame, &muted);
    last_muted = muted;
    clock.AdvanceTimeMilliseconds(10);
    return r;
  }
  // Copies the interleaved samples, so the result outlives the next Pull, which overwrites the
  // frame: 10 ms of 16 kHz stereo gives 160 x 2 = 320 values.
  std::vector<int16_t> Samples() const {
    return std::vector<int16_t>(frame.data(),
                                frame.data() + frame.samples_per_channel_ * frame.num_channels_);
  }
  // Calls `f` with the jitter buffer as its generation's NetEqImpl.
  template <class F>
  void WithImpl(F&& f) {
    // Both branches are compiled for a given f, so a generic lambda may use only members that both
    // NetEqImpl types have.
    if (neteq->generation() == 0) {
      f(*static_cast<webrtc::neteq0::NetEqImpl*>(neteq->neteq_for_test()));
    } else {
      f(*static_cast<webrtc::neteq1::NetEqImpl*>(neteq->neteq_for_test()));
    }
  }

  // Starts at 1 s, as the argument is in microseconds. It must stay declared before neteq, which
  // is given a pointer to it: members are destroyed in reverse order.
  webrtc::SimulatedClock clock{1000000};
  std::unique_ptr<NetEqWrapper> neteq;
  AudioFrame frame;
  bool last_muted = false;
};

// A stream of L16 packets (16 kHz, 20 ms) over a source signal.
struct L16Stream {
  explicit L16Stream(std::vector<int16_t> source) : signal(std::move(source)) {}
  // Packet k starts at sample 320 * k whatever its length, so a longer payload repeats the start
  // of the next packet's audio. The signal loops: with 800 samples, packet 3 starts at 960 % 800 =
  // 160. It must not be empty, since the modulo would divide by zero.
  std::vector<uint8_t> Payload(size_t k, size_t samples = 320) const {
    std::vector<int16_t> chunk(samples);
    for (size_t i = 0; i < samples; ++i) chunk[i] = signal[(k * 320 + i) % signal.size()];
    return L16Bytes(chunk.data(), samples);
  }
  uint16_t Seq(size_t k) const { return static_cast<uint16_t>(first_seq + k); }
  uint32_t Ts(size_t k) const { return first_ts + static_cast<uint32_t>(k * 320); }
  std::vector<int16_t> signal;
  // Both counters start just below their wrap, so a short stream crosses both: the timestamp at
  // packet 13 (4160 ticks on, 4096 of them up to the wrap, giving 64) and the sequence number at
  // packet 16.
  uint16_t first_seq = 0xFFF0;
  uint32_t first_ts = 0xFFFFF000u;
};

}  // namespace neteq_test

#endif  // ZP_TESTS_WEBRTC_NETEQ_HARNESS_H
