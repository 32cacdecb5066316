// Received payloads through the audio coding module's receiver into the
// jitter buffer, with playout between them: "red" blocks naming any type,
// comfort noise after stereo, a 122 stream whose first byte flips between
// mono and stereo, unknown and empty payloads. Contracts: every call answers
// 0 or -1, and each playout frame has the asked rate's 10 ms of one or two
// channels.
//
// Input: records of | payload type | length | playout rate choice | payload |
// until the bytes run out.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/modules/audio_coding/acm2/audio_coding_module.h"
#include "webrtc/modules/audio_coding/codecs/g711/audio_decoder_pcm.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_decoder_pcm16b.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"

ZP_FUZZ_PLAIN_SCHEDULE();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    // The contracts are checked below; a line to standard error for every
    // resampler the module sets up only slows the run.
    rtc::setRtcLogFilter(0);
    rtc::setRtcLogToStderr(false);
    return true;
  }();
  (void)quiet;
  webrtc::SimulatedClock clock(1'000'000);
  webrtc::AudioCodingModuleConfig config;
  config.clock = &clock;
  config.decoder_factory = std::make_shared<webrtc::L16DecoderFactory>();
  webrtc::AudioCodingModuleImpl acm(config);
  webrtc::AudioDecoderPcmU pcmu(1);
  acm.RegisterExternalReceiveCodec(0, &pcmu, 8000, 1, "PCMU");
  acm.RegisterReceiveCodec(107, webrtc::SdpAudioFormat("L16", 16000, 1));
  acm.RegisterReceiveCodec(111, webrtc::SdpAudioFormat("L16", 8000, 2));
  acm.RegisterReceiveCodec(122, webrtc::SdpAudioFormat("L16", 16000, 2));
  acm.RegisterReceiveCodec(127, webrtc::SdpAudioFormat("red", 8000, 1));
  acm.RegisterReceiveCodec(13, webrtc::SdpAudioFormat("CN", 8000, 1));

  constexpr int kRates[] = {-1, 8000, 16000, 32000, 48000};
  zorva::fuzz::Choices in({data, size});
  webrtc::RTPHeader header;
  webrtc::AudioFrame frame;
  for (int round = 0; round < 64 && !in.rest().empty(); ++round) {
    header.payloadType = in.byte() & 0x7F;
    const size_t length = in.byte() * size_t{4};
    const int rate = kRates[in.byte() % 5];
    const std::span<const uint8_t> rest = in.rest();
    const size_t take = length < rest.size() ? length : rest.size();
    for (size_t i = 0; i < take; ++i) in.byte();
    ++header.sequenceNumber;
    header.timestamp += 160;
    const int inserted = acm.IncomingPacket(rest.data(), take, header);
    zorva::fuzz::check(inserted == 0 || inserted == -1, "insert answers 0 or -1");
    bool muted = false;
    const int played = acm.PlayoutData10Ms(rate, &frame, &muted);
    zorva::fuzz::check(played == 0 || played == -1, "playout answers 0 or -1");
    if (played == 0) {
      zorva::fuzz::check(frame.num_channels_ == 1 || frame.num_channels_ == 2, "channels");
      zorva::fuzz::check(
          frame.samples_per_channel_ * 100 == static_cast<size_t>(frame.sample_rate_hz_),
          "10 ms at the frame's rate");
      zorva::fuzz::check(rate == -1 || frame.sample_rate_hz_ == rate, "the asked rate");
    }
    clock.AdvanceTimeMilliseconds(10);
  }
  return 0;
}
