// Writes transport-wide feedback packets from arrival records, as a remote
// receiver would: the engine composes none of its own. Status chunks are
// chosen greedily (a run where 14 or more equal statuses follow or the rest
// is one run, else a one-bit vector when the next 14 statuses fit one bit,
// else a two-bit vector); deltas count 250 µs ticks from the previous
// arrival (the first from the base time), in one byte when 0..255 and two
// otherwise, or always two with `all_large_deltas`.
//
// Build() hands the bytes through TransportFeedback's own Parse and Build,
// so the packet is exactly what the engine would write again; BuildRaw()
// keeps the greedy encoding where the engine's canonical last chunk would
// differ (a one-bit vector holding 7 statuses or fewer).
//
// Header-only: test programs that use it link the media engine already.
#ifndef ZP_TESTS_FAKES_TWCC_FEEDBACK_BUILDER_H
#define ZP_TESTS_FAKES_TWCC_FEEDBACK_BUILDER_H

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace fakes {

struct TwccFeedbackOptions {
  uint32_t sender_ssrc = 0x5E4D0001;
  uint32_t media_ssrc = 0x5E4D0002;
  uint8_t feedback_sequence_number = 0;
  bool all_large_deltas = false;
};

class TwccFeedbackBuilder {
 public:
  explicit TwccFeedbackBuilder(TwccFeedbackOptions options = {}) : options_(options) {}

  // One record per transport sequence number from `base_sequence` on:
  // the arrival time in µs, or nullopt for a packet that did not arrive.
  // Empty when there is no record, nothing arrived, more than 65535
  // records are given, or a delta does not fit 16 signed bits.
  std::vector<uint8_t> BuildRaw(uint16_t base_sequence, const std::vector<std::optional<int64_t>>& arrivals_us) const {
    if (arrivals_us.empty() || arrivals_us.size() > 0xFFFF) return {};
    const auto first = std::find_if(arrivals_us.begin(), arrivals_us.end(), [](const auto& a) { return a.has_value(); });
    if (first == arrivals_us.end()) return {};
    // The base time: the first arrival rounded down to 64 ms.
    int64_t base_time = **first / 64000;
    if (**first < 0 && **first % 64000 != 0) --base_time;
    std::vector<uint8_t> statuses;
    std::vector<int16_t> deltas;
    int64_t previous_us = base_time * 64000;
    for (const auto& arrival : arrivals_us) {
      if (!arrival) {
        statuses.push_back(0);
        continue;
      }
      // Rounded in ticks from the previous arrival's rounded time, so the
      // error never accumulates.
      const int64_t ticks = (*arrival - previous_us + (*arrival >= previous_us ? 125 : -125)) / 250;
      if (ticks < -32768 || ticks > 32767) return {};
      previous_us += ticks * 250;
      const bool small = !options_.all_large_deltas && ticks >= 0 && ticks <= 255;
      statuses.push_back(small ? 1 : 2);
      deltas.push_back(static_cast<int16_t>(ticks));
    }

    std::vector<uint8_t> out = {0x8F, 205, 0, 0};
    auto put16 = [&out](uint16_t v) {
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
    };
    auto put32 = [&put16](uint32_t v) {
      put16(static_cast<uint16_t>(v >> 16));
      put16(static_cast<uint16_t>(v));
    };
    put32(options_.sender_ssrc);
    put32(options_.media_ssrc);
    put16(base_sequence);
    put16(static_cast<uint16_t>(statuses.size()));
    const uint32_t base24 = static_cast<uint32_t>(base_time) & 0xFFFFFF;
    out.push_back(static_cast<uint8_t>(base24 >> 16));
    out.push_back(static_cast<uint8_t>(base24 >> 8));
    out.push_back(static_cast<uint8_t>(base24));
    out.push_back(options_.feedback_sequence_number);
    const size_t total = statuses.size();
    size_t i = 0;
    while (i < total) {
      size_t run = 1;
      while (i + run < total && run < 0x1FFF && statuses[i + run] == statuses[i]) ++run;
      if (run >= 14 || i + run == total) {
        put16(static_cast<uint16_t>(statuses[i] << 13 | run));
        i += run;
        continue;
      }
      const size_t one_bit = std::min<size_t>(14, total - i);
      if (std::all_of(statuses.begin() + static_cast<std::ptrdiff_t>(i),
                      statuses.begin() + static_cast<std::ptrdiff_t>(i + one_bit), [](uint8_t s) { return s <= 1; })) {
        uint16_t chunk = 0x8000;
        for (size_t k = 0; k < one_bit; ++k) chunk = static_cast<uint16_t>(chunk | statuses[i + k] << (13 - k));
        put16(chunk);
        i += one_bit;
      } else {
        const size_t two_bit = std::min<size_t>(7, total - i);
        uint16_t chunk = 0xC000;
        for (size_t k = 0; k < two_bit; ++k) chunk = static_cast<uint16_t>(chunk | statuses[i + k] << (12 - 2 * k));
        put16(chunk);
        i += two_bit;
      }
    }
    size_t d = 0;
    for (uint8_t status : statuses) {
      if (status == 1) out.push_back(static_cast<uint8_t>(deltas[d++]));
      if (status == 2) put16(static_cast<uint16_t>(deltas[d++]));
    }
    while (out.size() % 4 != 0) out.push_back(0);
    const size_t words = out.size() / 4 - 1;
    if (words > 0xFFFF) return {};
    out[2] = static_cast<uint8_t>(words >> 8);
    out[3] = static_cast<uint8_t>(words);
    return out;
  }

  // As BuildRaw, written again by TransportFeedback itself.
  std::vector<uint8_t> Build(uint16_t base_sequence, const std::vector<std::optional<int64_t>>& arrivals_us) const {
    const std::vector<uint8_t> raw = BuildRaw(base_sequence, arrivals_us);
    if (raw.empty()) return raw;
    webrtc::rtcp::RtcpCommonHeader header;
    webrtc::rtcp::TransportFeedback feedback;
    if (!header.Parse(raw.data(), raw.size()) || !feedback.Parse(header)) return {};
    const rtc::Buffer buffer = feedback.Build();
    return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size());
  }

 private:
  TwccFeedbackOptions options_;
};

}  // namespace fakes

#endif  // ZP_TESTS_FAKES_TWCC_FEEDBACK_BUILDER_H
