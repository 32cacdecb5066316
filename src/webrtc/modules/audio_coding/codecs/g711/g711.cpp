#include "webrtc/modules/audio_coding/codecs/g711/g711.h"

#include <array>

namespace webrtc {

namespace {

// μ-law adds a bias of 33 in 14-bit units (132 in 16-bit units) so that
// every segment starts at a power of two; magnitudes past the last segment
// clip to its top code.
constexpr int kUlawBias = 0x84;

// The segment (0..7) of a biased μ-law magnitude, 8 when it is past the
// table: the position of its highest set bit above bit 7.
inline int g711Segment(unsigned magnitude) {
  return 31 - __builtin_clz(magnitude | 0xFFu) - 7;
}

// Expansion tables, one entry per code.
constexpr std::array<int16_t, 256> kUlawToLinear = [] {
  std::array<int16_t, 256> t{};
  for (int code = 0; code < 256; ++code) {
    const int c = ~code & 0xFF;
    const int exponent = (c >> 4) & 0x07;
    const int mantissa = c & 0x0F;
    const int magnitude = (((mantissa << 3) + kUlawBias) << exponent) - kUlawBias;
    t[code] = static_cast<int16_t>((c & 0x80) != 0 ? -magnitude : magnitude);
  }
  return t;
}();

constexpr std::array<int16_t, 256> kAlawToLinear = [] {
  std::array<int16_t, 256> t{};
  for (int code = 0; code < 256; ++code) {
    const int c = code ^ 0x55;
    const int exponent = (c >> 4) & 0x07;
    const int mantissa = c & 0x0F;
    // The reconstruction point is the middle of the quantisation step.
    const int magnitude =
        exponent == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (exponent - 1);
    t[code] = static_cast<int16_t>((c & 0x80) != 0 ? magnitude : -magnitude);
  }
  return t;
}();

}  // namespace

uint8_t g711LinearToUlaw(int16_t sample) {
  const int mask = sample < 0 ? 0x7F : 0xFF;
  // Negative samples by their negation here, by their one's complement in
  // A-law: the rounding of the telephony stacks this must interwork with.
  const int linear = sample;
  const unsigned magnitude = static_cast<unsigned>((linear < 0 ? -linear : linear) + kUlawBias);
  const int segment = g711Segment(magnitude);
  if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  const int code = (segment << 4) | ((magnitude >> (segment + 3)) & 0x0F);
  return static_cast<uint8_t>(code ^ mask);
}

uint8_t g711LinearToAlaw(int16_t sample) {
  const int mask = sample < 0 ? 0x55 : 0xD5;
  const unsigned magnitude = static_cast<unsigned>(sample < 0 ? ~sample : sample);
  const int segment = g711Segment(magnitude);
  if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  // Segment 0 has the same step as segment 1.
  const int shift = segment == 0 ? 4 : segment + 3;
  const int code = (segment << 4) | ((magnitude >> shift) & 0x0F);
  return static_cast<uint8_t>(code ^ mask);
}

int16_t g711UlawToLinear(uint8_t code) { return kUlawToLinear[code]; }
int16_t g711AlawToLinear(uint8_t code) { return kAlawToLinear[code]; }

size_t WebRtcG711_EncodeU(const int16_t* speech, size_t count, uint8_t* encoded) {
  for (size_t i = 0; i < count; ++i) encoded[i] = g711LinearToUlaw(speech[i]);
  return count;
}

size_t WebRtcG711_EncodeA(const int16_t* speech, size_t count, uint8_t* encoded) {
  for (size_t i = 0; i < count; ++i) encoded[i] = g711LinearToAlaw(speech[i]);
  return count;
}

size_t WebRtcG711_DecodeU(const uint8_t* encoded, size_t count, int16_t* speech) {
  for (size_t i = 0; i < count; ++i) speech[i] = kUlawToLinear[encoded[i]];
  return count;
}

size_t WebRtcG711_DecodeA(const uint8_t* encoded, size_t count, int16_t* speech) {
  for (size_t i = 0; i < count; ++i) speech[i] = kAlawToLinear[encoded[i]];
  return count;
}

}  // namespace webrtc
