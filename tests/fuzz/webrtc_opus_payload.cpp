// Opus payloads as a remote sender may put them in RTP: any bytes through
// the Opus decoder's payload parsing, its FEC detection, duration and
// decoding, and loss concealment between them. Contracts: nothing is read
// beyond the bytes given, a frame decodes within the room it is given and
// never to more samples than its stated duration allows, and a secondary
// frame exists only for a payload that carries FEC.
//
// Input: the first byte picks the decoder (bit 0: stereo; bits 1-2: 16, 32
// or 48 kHz); the rest is a list of payloads, each a length byte and that
// many bytes (a length of 0 asks for concealment).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "webrtc/modules/audio_coding/codecs/opus/audio_decoder_opus.h"

namespace harness_webrtc_opus_payload {

using zorva::fuzz::check;

constexpr int kRates[] = {16000, 32000, 48000, 48000};

}  // namespace harness_webrtc_opus_payload

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_webrtc_opus_payload;
  if (size == 0) return 0;
  const size_t channels = (data[0] & 1) != 0 ? 2 : 1;
  const int rate = kRates[(data[0] >> 1) & 3];
  auto decoder = webrtc::AudioDecoderOpus::Make(webrtc::SdpAudioFormat("OPUSFB", rate, channels));
  check(decoder != nullptr, "decoder");
  webrtc::AudioDecoder::ParseScratch scratch;
  // 120 ms at the decoder's rate, and a guard beyond it.
  const size_t room = static_cast<size_t>(rate) * 12 / 100 * channels;
  std::vector<int16_t> out(room + 8, 0x3C3C);
  size_t at = 1;
  uint32_t timestamp = 0;
  while (at < size) {
    const size_t length = data[at++];
    if (length > size - at) break;
    webrtc::AudioDecoder::SpeechType type;
    if (length == 0) {
      const int n = decoder->Decode(nullptr, 0, rate, room * sizeof(int16_t), out.data(), &type);
      check(n <= static_cast<int>(room), "concealment fits");
    } else {
      const std::vector<uint8_t> bytes(data + at, data + at + length);
      const bool fec = webrtc::AudioDecoderOpus::PacketHasFec(bytes.data(), bytes.size());
      rtc::Buffer payload(bytes.data(), bytes.size());
      scratch.results.clear();
      decoder->ParsePayloadInto(payload, timestamp, scratch);
      check(scratch.results.size() == (fec ? 2u : 1u), "one frame, two with FEC");
      for (auto& result : scratch.results) {
        const size_t duration = result.frame->Duration();
        const auto decoded = result.frame->Decode(std::span<int16_t>(out.data(), room));
        if (decoded) {
          check(decoded->num_decoded_samples <= room, "decode fits");
          if (duration > 0) check(decoded->num_decoded_samples <= duration * channels, "within the duration");
        }
        scratch.spare_frames.push_back(std::move(result.frame));
      }
      scratch.results.clear();
      timestamp += 960;
    }
    for (size_t i = room; i < out.size(); ++i) check(out[i] == 0x3C3C, "guard intact");
    at += length;
  }
  return 0;
}
