// Shared pieces of the call tests: the virtual clock and main loop, a
// recording audio state, a recording transport, a log-line recorder and
// the records a stream is usually configured with. Header-only.
#ifndef ZP_TESTS_WEBRTC_CALL_RIG_H
#define ZP_TESTS_WEBRTC_CALL_RIG_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/audio/audio_fec_controller.h"
#include "webrtc/audio/call_audio_state.h"
#include "webrtc/call/call.h"
#include "webrtc/call/rtp_transport_controller_send.h"
#include "webrtc/modules/audio_coding/codecs/g711/audio_decoder_pcm.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_decoder_pcm16b.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_encoder_pcm16b.h"
#include "webrtc/modules/rtp_rtcp/rtp_rtcp_defines.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace call_rig {

// Everything here plugs into a webrtc::Call that a test builds itself: MakeTransportController
// gives the controller handed to Call::Create, and SendConfig and ReceiveConfig give the records
// its streams are made from. The two records agree on payload type, sample rate default and
// audio-level extension id, so one side's stream can decode what another's sends. The recording
// classes stand behind the call's interfaces and keep what reaches them for the test to read.
// VirtualTime must be built before the call and outlive it.
constexpr uint64_t kStartTick = 700000;
constexpr const char* kAudioLevelUri = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
constexpr const char* kTransportCcUri = "urn:ietf:params:draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr int kL16Pt = 107;

// The process on the virtual clock with the main loop running; build it
// first in a fixture, so that it goes last.
class VirtualTime {
 public:
  VirtualTime() {
    // The clock is switched before the main loop is obtained, so the loop never starts on real
    // time.
    xpal_vclock_enable(kStartTick, 1700000000000);
    xpal_main_get();
  }
  ~VirtualTime() {
    // Teardown runs what is still queued while the main loop exists, then undoes the constructor's
    // two steps in reverse order.
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  // A copy's destructor would release the main loop and disable the clock a second time.
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;
};

// The audio state as the streams use it, counting what they register.
class RecordingAudioState final : public webrtc::CallAudioState {
 public:
  webrtc::voe::ChannelAudioDevice* audio_device() override { return device; }
  webrtc::voe::ChannelAudioProcessing* GetSharedProcessing() override { return nullptr; }
  void AddSendingStream(webrtc::AudioSendStream* stream, int sample_rate_hz, size_t channels) override {
    // Registering a stream again overwrites its rate and channels, so count() is 0 or 1 per
    // stream.
    sending[stream] = {sample_rate_hz, channels};
  }
  void RemoveSendingStream(webrtc::AudioSendStream* stream) override { sending.erase(stream); }
  void AddReceivingStream(webrtc::AudioReceiveStream* stream) override { receiving.insert({stream, 1}); }
  void RemoveReceivingStream(webrtc::AudioReceiveStream* stream) override { receiving.erase(stream); }
  AudioLevelStats GetAudioInputStats() const override { return input; }

  // Keys are borrowed addresses, used here only for lookup.
  std::map<webrtc::AudioSendStream*, std::pair<int, size_t>> sending;
  std::map<webrtc::AudioReceiveStream*, int> receiving;
  // The values differ so that a test can tell which field reached the statistics: call_test.cpp
  // expects 7 as the audio level and 2.5 as the total input duration.
  AudioLevelStats input{7, 9, 1.5, 2.5};
  // Borrowed; streams made while it is set ask it for their delays.
  webrtc::voe::ChannelAudioDevice* device = nullptr;
};

class RecordingTransport final : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t* packet, size_t length, const webrtc::PacketOptions&) override {
    // The bytes are copied, so a recorded packet doesn't depend on the caller's buffer; returning
    // true reports every packet as sent.
    rtp.emplace_back(packet, packet + length);
    return true;
  }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    rtcp.emplace_back(packet, packet + length);
    return true;
  }
  bool SendRtp(const webrtc::RtpPacketToSend& packet, const webrtc::PacketOptions& options) override {
    // Forwards to the byte overload, so packets from either entry point land in `rtp` in sending
    // order.
    return SendRtp(packet.data(), packet.size(), options);
  }
  std::vector<std::vector<uint8_t>> rtp;
  std::vector<std::vector<uint8_t>> rtcp;
};

// Keeps the engine's log lines while it exists.
class LogLines final : public rtc::RtcLogSink {
 public:
  // Registration comes last, once the mutex and the list exist; the destructor unregisters before
  // they go.
  LogLines() { rtc::addRtcLogSink(this, rtc::kRtcLogInfo); }
  ~LogLines() override { rtc::removeRtcLogSink(this); }
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity) override {
    // Lines may be logged on other threads while the test counts, hence the lock here and in the
    // readers.
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(message);
  }
  // Counts lines, not occurrences: a line holding `needle` twice adds 1, and an empty `needle`
  // matches every line.
  size_t Count(std::string_view needle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const std::string& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// L16 at any rate and G.711.
class DecoderFactory final : public webrtc::AudioDecoderFactory {
 public:
  bool IsSupportedDecoder(const webrtc::SdpAudioFormat& format) override {
    return IsG711(format) || l16_.IsSupportedDecoder(format);
  }
  std::unique_ptr<webrtc::AudioDecoder> MakeAudioDecoder(const webrtc::SdpAudioFormat& format,
                                                         std::optional<webrtc::AudioCodecPairId> id) override {
    if (IsG711(format)) {
      if (format.name == "PCMU") return std::make_unique<webrtc::AudioDecoderPcmU>(format.num_channels);
      // IsG711 lets only two names through, so what is not PCMU here is PCMA.
      return std::make_unique<webrtc::AudioDecoderPcmA>(format.num_channels);
    }
    // G.711 names outside IsG711's limits, such as PCMU at 16000 Hz, also end up here and are left
    // to the L16 factory.
    return l16_.MakeAudioDecoder(format, id);
  }

 private:
  static bool IsG711(const webrtc::SdpAudioFormat& f) {
    return (f.name == "PCMU" || f.name == "PCMA") && f.clockrate_hz == 8000 && f.num_channels >= 1 &&
           f.num_channels <= 2;
  }
  webrtc::L16DecoderFactory l16_;
};

inline std::unique_ptr<webrtc::RtpTransportControllerSend> MakeTransportController() {
  return std::make_unique<webrtc::RtpTransportControllerSend>(webrtc::Clock::GetRealTimeClock(), nullptr, nullptr,
                                                              webrtc::BitrateConstraints{30000, 300000, 2000000},
                                                              true, 0);
}

// `transport` is borrowed and must outlive the stream. The bitrate limits keep their default of
// -1; tests that need a range set both.
inline webrtc::AudioSendStream::Config SendConfig(uint32_t ssrc, webrtc::Transport* transport,
                                                  int sample_rate_hz = 16000) {
  webrtc::AudioSendStream::Config config(transport, nullptr);
  config.rtp.ssrc = ssrc;
  config.rtp.c_name = "send@call.invalid";
  config.rtp.extensions.emplace_back(kAudioLevelUri, 1);
  config.fec_controller_factory = std::make_shared<webrtc::AudioFecControllerFactory>(false, 0);
  config.encoder_factory = std::make_shared<webrtc::L16EncoderFactory>();
  webrtc::AudioSendStream::Config::SendCodecSpec spec(kL16Pt, webrtc::SdpAudioFormat("L16", sample_rate_hz, 1));
  // At 16 kHz, 20 ms is 320 samples or 640 bytes of L16, so two 10 ms frames fill one packet.
  // Tests rely on this: a 200 ms NACK history becomes 10 packets.
  spec.format.parameters["ptime"] = "20";
  config.send_codec_spec = spec;
  return config;
}

// The remote SSRC comes first: it is the sender's own SSRC, by which the call routes packets to
// this stream.
inline webrtc::AudioReceiveStream::Config ReceiveConfig(uint32_t remote_ssrc, uint32_t local_ssrc,
                                                        webrtc::Transport* rtcp_transport,
                                                        int sample_rate_hz = 16000) {
  webrtc::AudioReceiveStream::Config config;
  config.rtp.remote_ssrc = remote_ssrc;
  config.rtp.local_ssrc = local_ssrc;
  config.rtp.extensions.emplace_back(kAudioLevelUri, 1);
  config.rtcp_send_transport = rtcp_transport;
  // The rate must equal the one given to the sender's SendConfig, since payload type 107 alone
  // does not carry it.
  config.decoder_map = {{kL16Pt, webrtc::SdpAudioFormat("L16", sample_rate_hz, 1)}};
  config.decoder_factory = std::make_shared<DecoderFactory>();
  return config;
}

}  // namespace call_rig

#endif  // ZP_TESTS_WEBRTC_CALL_RIG_H
