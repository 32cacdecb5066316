// Builds acc feedback messages as the media edge server sends them: type 4
// loss reports item by item, and type 8 frame reports with their good/bad
// bitmap, redundancy bits and hold time. Any field can be bent (length,
// magic, type bit 7, raw bytes) to make malformed messages.
#ifndef ZP_TESTS_FAKES_ACC_FEEDBACK_BUILDER_H
#define ZP_TESTS_FAKES_ACC_FEEDBACK_BUILDER_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace fakes {

// A ratio as a 16-bit wire fraction over 32768, rounded, clamped to 0..65535.
inline uint16_t accFractionToWire(double ratio) {
  const double v = std::round(ratio * 32768.0);
  return static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0));
}

class AccFeedbackBuilder {
 public:
  // A type 4 report with its 16-bit receive rate.
  static AccFeedbackBuilder LossReport(uint16_t receive_kbps) {
    AccFeedbackBuilder b(4);
    b.u16(receive_kbps);
    return b;
  }

  // A type 8 report of `received.size()` frames (at most 255) from frame
  // `first`. Redundancy bit i stands for frame first - 1 - i (at most 14
  // bits, cut to what the layout leaves). `hold_ms` adds the hold time.
  static AccFeedbackBuilder FrameReport(uint32_t first, const std::vector<bool>& received,
                                        const std::vector<bool>& redundancy = {},
                                        std::optional<uint16_t> hold_ms = std::nullopt) {
    AccFeedbackBuilder b(8);
    const size_t n = std::min<size_t>(received.size(), 255);
    b.body_.push_back(static_cast<uint8_t>(n));
    b.u32(first);
    const size_t string_bytes = (n + 14) / 8;
    std::vector<uint8_t> bits(string_bytes, 0);
    auto set = [&](size_t index) { bits[index / 8] |= static_cast<uint8_t>(0x80 >> (index % 8)); };
    for (size_t i = 0; i < n; ++i) {
      if (received[i]) set(i);
    }
    for (size_t i = 0; i < redundancy.size() && n + i < string_bytes * 8; ++i) {
      if (redundancy[i]) set(n + i);
    }
    b.body_.insert(b.body_.end(), bits.begin(), bits.end());
    if (hold_ms) b.u16(*hold_ms);
    return b;
  }

  AccFeedbackBuilder& LossRate(double r) { return item(5).fraction(r); }
  AccFeedbackBuilder& LossBr(uint8_t a, uint8_t b, uint8_t c) {
    item(6);
    body_.insert(body_.end(), {a, b, c});
    return *this;
  }
  // The delay sample, sent as 2^31 - delay.
  AccFeedbackBuilder& DelaySample(int32_t delay_ms) {
    item(7);
    u32(0);
    return u32(static_cast<uint32_t>(2147483648u - static_cast<uint32_t>(delay_ms)));
  }
  AccFeedbackBuilder& ClientRole(uint8_t role) {
    item(13);
    body_.push_back(role);
    return *this;
  }
  AccFeedbackBuilder& LossAfterFec(double r) { return item(15).fraction(r); }
  AccFeedbackBuilder& BurstLoss(double r) { return item(16).fraction(r); }
  AccFeedbackBuilder& LossAfterFec2(double lr, double arq, double fec) {
    return item(17).fraction(lr).fraction(arq).fraction(fec);
  }
  AccFeedbackBuilder& Downlink(uint16_t rexfer_ms, uint16_t rtt_ms, double loss) {
    return item(18).u16(rexfer_ms).u16(rtt_ms).fraction(loss);
  }
  AccFeedbackBuilder& RetransmissionBandwidth(uint16_t kbps) { return item(21).u16(kbps); }
  AccFeedbackBuilder& Raw(std::initializer_list<uint8_t> bytes) {
    body_.insert(body_.end(), bytes);
    return *this;
  }
  // Bends the header.
  AccFeedbackBuilder& Length(uint16_t length) {
    length_ = length;
    return *this;
  }
  AccFeedbackBuilder& TypeBit7() {
    type_ |= 0x80;
    return *this;
  }

  std::vector<uint8_t> Build() const {
    const uint16_t length = length_.value_or(static_cast<uint16_t>(body_.size()));
    std::vector<uint8_t> out = {0xAA, 0xAA, type_, static_cast<uint8_t>(length & 0xFF),
                                static_cast<uint8_t>(length >> 8)};
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
  }

 private:
  explicit AccFeedbackBuilder(uint8_t type) : type_(type) {}
  AccFeedbackBuilder& item(uint8_t kind) {
    body_.push_back(static_cast<uint8_t>(kind << 1));
    return *this;
  }
  AccFeedbackBuilder& u16(uint16_t v) {
    body_.insert(body_.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    return *this;
  }
  AccFeedbackBuilder& u32(uint32_t v) {
    body_.insert(body_.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                               static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    return *this;
  }
  AccFeedbackBuilder& fraction(double r) { return u16(accFractionToWire(r)); }

  uint8_t type_;
  std::optional<uint16_t> length_;
  std::vector<uint8_t> body_;
};

}  // namespace fakes

#endif  // ZP_TESTS_FAKES_ACC_FEEDBACK_BUILDER_H
