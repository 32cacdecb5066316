// Received audio RS-FEC payloads: any run of payloads fed to one decoder
// stays within its group map's bound and its working area, and every frame
// that comes out fits in a payload that went in. A second mode encodes
// frames chosen by the input, loses at most m packets of each group and
// checks that every frame comes back whole.
//
// Input: byte 0 picks the mode. Mode 0 (even): payloads, each a 2-byte
// big-endian length and that many bytes (the last one cut short by the
// input's end). Mode 1 (odd): choices for k and m, then per frame a length
// and a loss flag, the frame bytes taken from the rest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "webrtc/modules/audio_coding/audio_rsfec/audio_rsfec_decoder.h"
#include "webrtc/modules/audio_coding/audio_rsfec/audio_rsfec_encoder.h"

namespace {

void fuzzRsfecPayloads(std::span<const uint8_t> in) {
  webrtc::AudioRsfecDecoder decoder;
  std::vector<webrtc::AudioRsfecRecord> out;
  size_t longest = 0;
  size_t pos = 0;
  while (pos + 2 <= in.size()) {
    const size_t length = static_cast<size_t>(in[pos] << 8 | in[pos + 1]);
    pos += 2;
    const std::span<const uint8_t> payload = in.subspan(pos, std::min(length, in.size() - pos));
    pos += payload.size();
    if (payload.size() > longest) longest = payload.size();
    const size_t before = out.size();
    decoder.Decode(payload, out);
    zorva::fuzz::check(decoder.group_count() <= webrtc::AudioRsfecDecoder::kMaxGroups,
                       "at most 250 groups");
    for (size_t i = before; i < out.size(); ++i) {
      zorva::fuzz::check(!out[i].payload.empty(), "no empty frame comes out");
      zorva::fuzz::check(out[i].payload.size() + webrtc::kAudioRsfecHeaderSize <= longest,
                         "a frame fits in a payload that went in");
    }
    if (payload.size() >= webrtc::kAudioRsfecGroupHeaderSize) {
      const auto group = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
      for (int index : {0, static_cast<int>(payload[4]), 47, 255}) {
        const auto stored = decoder.GetPacket(group, index);
        if (stored) zorva::fuzz::check(stored->size() < 0x10000, "stored packet is one payload");
      }
    }
  }
}

void fuzzRsfecRoundTrip(zorva::fuzz::Choices& choices) {
  const int n = 2 + choices.byte() % 47;
  const int m = 1 + choices.byte() % (n - 1);
  const int k = n - m;
  webrtc::AudioRsfecEncoder encoder;
  encoder.SetParams(k, m);
  zorva::fuzz::check(encoder.k() == k && encoder.m() == m, "parameters within 48 are taken");
  webrtc::AudioRsfecDecoder decoder;
  std::vector<webrtc::AudioRsfecRecord> frames;
  std::vector<webrtc::AudioRsfecRecord> sent;
  std::vector<webrtc::AudioRsfecRecord> got;
  for (int i = 0; i < k; ++i) {
    webrtc::AudioRsfecRecord frame;
    frame.payload.resize(choices.size(255) * (1 + choices.byte() % 5));
    for (uint8_t& b : frame.payload) b = choices.byte();
    frame.frame_seq = static_cast<uint16_t>(i * 3);
    frame.rtp_timestamp = static_cast<uint32_t>(i) * 160u;
    frames.push_back(frame);
    encoder.Encode(frame, sent);
  }
  zorva::fuzz::check(sent.size() == static_cast<size_t>(n), "a group is k sources and m parities");
  int lost = 0;
  for (int i = 0; i < n; ++i) {
    if (lost < m && (choices.byte() & 1) != 0) {
      ++lost;
      continue;
    }
    decoder.Decode(sent[i].payload, got);
  }
  zorva::fuzz::check(got.size() == static_cast<size_t>(k), "every source comes back");
  std::vector<bool> seen(k, false);
  for (const webrtc::AudioRsfecRecord& r : got) {
    const int i = r.frame_seq / 3;
    zorva::fuzz::check(r.frame_seq % 3 == 0 && i < k && !seen[i], "each source once");
    seen[i] = true;
    zorva::fuzz::check(r.payload == frames[i].payload && r.rtp_timestamp == frames[i].rtp_timestamp,
                       "a restored source is the frame sent");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data, size);
  if ((in[0] & 1) == 0) {
    fuzzRsfecPayloads(in.subspan(1));
  } else {
    zorva::fuzz::Choices choices(in.subspan(1));
    fuzzRsfecRoundTrip(choices);
  }
  return 0;
}
