// A peer's RTP audio packets straight into the jitter buffer of either
// generation, with output pulled between them: every insertion answers 0 or
// -1, and every successful GetAudio gives one whole 10 ms frame at a
// supported rate with one or two channels.
//
// Input: 1 byte of options (bit 0 generation, bit 1 stable playout, bit 2
// muted state, bit 3 VAD), then records of
//   | byte | meaning                                                     |
//   | 0    | payload length                                              |
//   | 1    | payload type: bits 0-2 pick L16 16k, L16 48k stereo, CN,    |
//   |      | RED, telephone-event, 80, an unregistered type, L16 8k      |
//   | 2    | sequence step (signed)                                      |
//   | 3    | timestamp step in 10 ms units (signed); 0x80 jumps by 2^31  |
//   | 4    | bit 0 flips the SSRC; bits 1-2 frames pulled after it       |
// followed by the payload bytes. At most 24 records and 512 bytes: the
// pulls dominate the time an input takes, and a short run of them reaches
// every decision the buffer makes while libFuzzer keeps a high rate.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_decoder_pcm16b.h"
#include "webrtc/modules/audio_coding/neteq_wrapper.h"
#include "webrtc/system_wrappers/clock.h"

// In this target's own fuzzing program only (the replay program, which
// includes every harness, defines the entry's name as a macro): each input
// builds jitter buffers of up to 200 KB at every rate it switches to, and
// with the sanitizer's 256 MB quarantine holding the freed ones every such
// buffer lands on pages never touched, so faulting them in was most of an
// input's time. 16 MB still holds many inputs' worth of freed memory.
//
#ifndef LLVMFuzzerTestOneInput
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

ZP_FUZZ_PLAIN_SCHEDULE();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 512) return 0;
  const uint8_t options = data[0];
  webrtc::NetEq::Config config;
  config.neteq_version = options & 1;
  config.enable_stable_playout = (options >> 1) & 1;
  config.enable_muted_state = ((options >> 2) & 1) != 0;
  config.enable_post_decode_vad = ((options >> 3) & 1) != 0;
  webrtc::SimulatedClock clock(1000000);
  webrtc::NetEqWrapper neteq(config, &clock, std::make_shared<webrtc::L16DecoderFactory>());
  neteq.RegisterPayloadType(96, webrtc::SdpAudioFormat("L16", 16000, 1));
  neteq.RegisterPayloadType(97, webrtc::SdpAudioFormat("L16", 48000, 2));
  neteq.RegisterPayloadType(13, webrtc::SdpAudioFormat("CN", 16000, 1));
  neteq.RegisterPayloadType(100, webrtc::SdpAudioFormat("red", 16000, 1));
  neteq.RegisterPayloadType(101, webrtc::SdpAudioFormat("telephone-event", 16000, 1));
  neteq.RegisterPayloadType(80, webrtc::SdpAudioFormat("L16", 16000, 1));
  neteq.RegisterPayloadType(98, webrtc::SdpAudioFormat("L16", 8000, 1));
  static constexpr uint8_t kTypes[8] = {96, 97, 13, 100, 101, 80, 55, 98};

  webrtc::RTPHeader header;
  header.ssrc = 1;
  webrtc::AudioFrame frame;
  size_t at = 1;
  int records = 0;
  while (at + 5 <= size && records++ < 24) {
    const size_t length = data[at];
    header.payloadType = kTypes[data[at + 1] & 7];
    header.sequenceNumber = static_cast<uint16_t>(header.sequenceNumber + static_cast<int8_t>(data[at + 2]));
    const uint8_t step = data[at + 3];
    header.timestamp += step == 0x80 ? 0x80000000u
                                     : static_cast<uint32_t>(static_cast<int8_t>(step) * 160);
    if (data[at + 4] & 1) header.ssrc ^= 0x5A5A;
    const int pulls = (data[at + 4] >> 1) & 3;
    at += 5;
    const size_t take = length <= size - at ? length : size - at;
    const std::vector<uint8_t> payload(data + at, data + at + take);
    at += take;
    const int inserted = neteq.InsertPacket(header, payload, header.timestamp);
    zorva::fuzz::check(inserted == 0 || inserted == -1, "insert result");
    for (int i = 0; i < pulls; ++i) {
      bool muted = false;
      const int got = neteq.GetAudio(&frame, &muted);
      zorva::fuzz::check(got == 0 || got == -1, "output result");
      if (got == 0) {
        const int rate = frame.sample_rate_hz_;
        zorva::fuzz::check(rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000,
                           "output rate");
        zorva::fuzz::check(frame.samples_per_channel_ * 100 == static_cast<size_t>(rate),
                           "10 ms frame");
        zorva::fuzz::check(frame.num_channels_ == 1 || frame.num_channels_ == 2, "channels");
        zorva::fuzz::check(!muted || frame.muted(), "muted flag matches the frame");
      }
      clock.AdvanceTimeMilliseconds(10);
    }
  }
  return 0;
}
