// Received audio through the sample codecs and the comfort-noise and DTX
// paths: G.711 and L16 payloads split into frames that cover the payload in
// order and decode to exactly their whole sample frames (G.711 also
// re-encodes to the same bytes), and split again with those frames as the
// spares to rebuild, the same frames come out; a SID updates the generator without
// leaving order 0..12 and the noise stays deterministic; the DTX
// transformer writes at most its one byte and only comfort noise it
// applies to.
//
// Input: 1 byte choosing the path (bits 0-1) and a codec variant (bits
// 2-7), then the payload.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "webrtc/audio/dtx_transformer.h"
#include "webrtc/modules/audio_coding/codecs/cng/webrtc_cng.h"
#include "webrtc/modules/audio_coding/codecs/g711/audio_decoder_pcm.h"
#include "webrtc/modules/audio_coding/codecs/g711/g711.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_decoder_pcm16b.h"

namespace {

void fuzzSplitAndDecode(webrtc::AudioDecoder& decoder, const uint8_t* payload, size_t size,
                        size_t bytes_per_sample, bool g711_alaw, bool g711) {
  const size_t channels = decoder.Channels();
  auto frames = decoder.ParsePayload(rtc::Buffer(payload, size), 0xFFFFFF00u);
  zorva::fuzz::check(!frames.empty(), "at least one frame");
  std::vector<std::vector<int16_t>> decoded;
  size_t offset = 0;
  uint32_t expected = 0xFFFFFF00u;
  for (const auto& f : frames) {
    zorva::fuzz::check(f.timestamp == expected, "frames stamped in order");
    const size_t duration = f.frame->Duration();
    std::vector<int16_t> out(duration * channels + 1, 0x5A5A);
    const auto result = f.frame->Decode(out);
    zorva::fuzz::check(result.has_value(), "a frame decodes into its own duration");
    zorva::fuzz::check(result->num_decoded_samples == duration * channels, "whole sample frames");
    zorva::fuzz::check(out[duration * channels] == 0x5A5A, "nothing written past the frame");
    if (g711) {
      for (size_t i = 0; i < result->num_decoded_samples; ++i) {
        const uint8_t back = g711_alaw ? webrtc::g711LinearToAlaw(out[i])
                                       : webrtc::g711LinearToUlaw(out[i]);
        // μ-law has two zeros; its negative one comes back positive.
        const uint8_t code = payload[offset + i];
        zorva::fuzz::check(back == code || (!g711_alaw && code == 0x7F && back == 0xFF),
                           "G.711 re-encodes to its code");
      }
    }
    out.resize(result->num_decoded_samples);
    decoded.push_back(std::move(out));
    offset += duration * channels * bytes_per_sample;
    expected += static_cast<uint32_t>(duration);
  }
  zorva::fuzz::check(offset <= size, "frames stay inside the payload");

  webrtc::AudioDecoder::ParseScratch scratch;
  for (auto& f : frames) scratch.spare_frames.push_back(std::move(f.frame));
  rtc::Buffer again(payload, size);
  decoder.ParsePayloadInto(again, 0xFFFFFF00u, scratch);
  zorva::fuzz::check(again.size() == 0, "the frames take the payload's bytes");
  zorva::fuzz::check(scratch.results.size() == frames.size(), "as many rebuilt frames");
  zorva::fuzz::check(scratch.spare_frames.empty(), "every spare rebuilt");
  for (size_t k = 0; k < scratch.results.size(); ++k) {
    const auto& f = scratch.results[k];
    zorva::fuzz::check(f.timestamp == frames[k].timestamp, "rebuilt frame stamped the same");
    std::vector<int16_t> out(decoded[k].size() + 1, 0x5A5A);
    const auto result = f.frame->Decode(out);
    zorva::fuzz::check(result.has_value() && result->num_decoded_samples == decoded[k].size(),
                       "rebuilt frame decodes as long");
    out.resize(result->num_decoded_samples);
    zorva::fuzz::check(out == decoded[k], "rebuilt frame decodes the same");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const uint8_t* payload = data + 1;
  const size_t payload_size = size - 1;
  const size_t channels = 1 + (selector >> 3) % 3;
  switch (selector & 3) {
    case 0: {
      const bool alaw = (selector & 4) != 0;
      if (alaw) {
        webrtc::AudioDecoderPcmA decoder(channels);
        fuzzSplitAndDecode(decoder, payload, payload_size, 1, true, true);
      } else {
        webrtc::AudioDecoderPcmU decoder(channels);
        fuzzSplitAndDecode(decoder, payload, payload_size, 1, false, true);
      }
      break;
    }
    case 1: {
      static const int kRates[] = {8000, 16000, 32000, 48000};
      webrtc::AudioDecoderPcm16B decoder(kRates[(selector >> 2) & 1 ? 3 : (selector >> 5) & 3],
                                         channels);
      fuzzSplitAndDecode(decoder, payload, payload_size, 2, false, false);
      break;
    }
    case 2: {
      webrtc::ComfortNoiseDecoder a, b;
      const std::span<const uint8_t> sid(payload, payload_size);
      a.UpdateSid(sid);
      b.UpdateSid(sid);
      zorva::fuzz::check(a.order_for_test() <= 12, "order at most 12");
      std::vector<int16_t> out_a(160), out_b(160);
      for (int round = 0; round < 2; ++round) {
        zorva::fuzz::check(a.Generate(out_a, round == 0), "160 samples generate");
        b.Generate(out_b, round == 0);
        zorva::fuzz::check(out_a == out_b, "deterministic noise");
      }
      break;
    }
    default: {
      // Pairs of (payload type, payload size) bytes as received packets.
      webrtc::DtxTransformer dtx;
      for (size_t i = 0; i + 1 < payload_size; i += 2) {
        webrtc::RTPHeader header;
        header.payloadType = payload[i];
        const size_t packet_size = payload[i + 1] % 3;
        dtx.observe(header);
        if (!dtx.applies(packet_size, header)) continue;
        zorva::fuzz::check(packet_size == 0, "applies to empty packets only");
        uint8_t bytes[2] = {0xEE, 0xEE};
        const uint8_t before = header.payloadType;
        const size_t after = dtx.transform(packet_size, std::span<uint8_t>(bytes, 1), header);
        zorva::fuzz::check(bytes[1] == 0xEE, "one byte at most");
        zorva::fuzz::check(after == 0 || after == 1, "empty or one byte");
        if (after == 0) zorva::fuzz::check(header.payloadType == before, "untouched when empty");
      }
      break;
    }
  }
  return 0;
}
