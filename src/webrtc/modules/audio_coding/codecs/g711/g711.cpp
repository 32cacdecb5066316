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

// The sign gives the mask, and a magnitude past the last segment is held at
// its top, which codes to the same byte as clipping would.
uint8_t g711LinearToUlaw(int16_t sample) {
  const int linear = sample;
  const int sign = linear >> 31;  // -1 for negative samples, else 0
  const int mask = 0x7F | (~sign & 0x80);
  // Negative samples by their negation here, by their one's complement in
  // A-law: the rounding of the telephony stacks this must interwork with.
  unsigned magnitude = static_cast<unsigned>((linear ^ sign) - sign) + kUlawBias;
  magnitude = magnitude < 0x7FFFu ? magnitude : 0x7FFFu;
  const int segment = g711Segment(magnitude);
  const int code = (segment << 4) | static_cast<int>((magnitude >> (segment + 3)) & 0x0F);
  return static_cast<uint8_t>(code ^ mask);
}

uint8_t g711LinearToAlaw(int16_t sample) {
  const int linear = sample;
  const int sign = linear >> 31;
  const int mask = 0x55 | (~sign & 0x80);
  const unsigned magnitude = static_cast<unsigned>(linear ^ sign);  // at most 32767
  const int segment = g711Segment(magnitude);
  // Segment 0 has the same step as segment 1.
  const int shift = segment == 0 ? 4 : segment + 3;
  const int code = (segment << 4) | static_cast<int>((magnitude >> shift) & 0x0F);
  return static_cast<uint8_t>(code ^ mask);
}

int16_t g711UlawToLinear(uint8_t code) { return kUlawToLinear[code]; }
int16_t g711AlawToLinear(uint8_t code) { return kAlawToLinear[code]; }

namespace {

// The coders of whole blocks look every sample up: 64 KiB per law, built on
// first use, is cheaper per block than coding each sample.
using G711EncodeTable = std::array<uint8_t, 65536>;

const G711EncodeTable& g711UlawTable() {
  static const G711EncodeTable table = [] {
    G711EncodeTable t;
    for (int x = -32768; x <= 32767; ++x) {
      t[static_cast<uint16_t>(x)] = g711LinearToUlaw(static_cast<int16_t>(x));
    }
    return t;
  }();
  return table;
}

const G711EncodeTable& g711AlawTable() {
  static const G711EncodeTable table = [] {
    G711EncodeTable t;
    for (int x = -32768; x <= 32767; ++x) {
      t[static_cast<uint16_t>(x)] = g711LinearToAlaw(static_cast<int16_t>(x));
    }
    return t;
  }();
  return table;
}

}  // namespace

size_t WebRtcG711_EncodeU(const int16_t* speech, size_t count, uint8_t* encoded) {
  const G711EncodeTable& table = g711UlawTable();
  for (size_t i = 0; i < count; ++i) encoded[i] = table[static_cast<uint16_t>(speech[i])];
  return count;
}

size_t WebRtcG711_EncodeA(const int16_t* speech, size_t count, uint8_t* encoded) {
  const G711EncodeTable& table = g711AlawTable();
  for (size_t i = 0; i < count; ++i) encoded[i] = table[static_cast<uint16_t>(speech[i])];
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
