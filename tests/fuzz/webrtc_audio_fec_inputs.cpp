// What the network hands the audio FEC decisions: transport-wide feedback
// for the loss tracker (unknown, repeated, wrapped and out-of-order numbers,
// any send times) and figures, reports and configuration for both FEC
// controllers (negative, huge and out-of-range values of every field),
// interleaved with their periodic decisions.
// Contracts: the rates lie in 0..1; the tracker never holds more than half
// the number space; after every operation each controller's codec bitrate
// lies in its range and its levels are levels (1 <= n, k < n, n within the
// frames-per-package cap).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "webrtc/audio/audio_fec_controller.h"
#include "webrtc/audio/feedback_loss_tracker.h"

namespace {

// The low two bits of the first byte pick the shape: 0 gives one signed byte (-128..127), 1 gives
// a multiple of 100 up to 25500, and 2 or 3 give four big-endian bytes covering the full 32-bit
// range.
int32_t fecFuzzInt(zorva::fuzz::Choices& in) {
  const uint8_t shape = in.byte();
  if ((shape & 3) == 0) return static_cast<int8_t>(in.byte());  // small, either sign
  if ((shape & 3) == 1) return static_cast<int32_t>(in.byte()) * 100;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | in.byte();
  return static_cast<int32_t>(v);
}

// First bytes below 200 give plausible times, 0 to 19900 ms in steps of 100. The rest build any
// 64-bit value, negative ones included, shifting unsigned so that high bits simply drop out.
int64_t fecFuzzTime(zorva::fuzz::Choices& in) {
  const uint8_t shape = in.byte();
  if (shape < 200) return int64_t{shape} * 100;
  int64_t v = 0;
  for (int i = 0; i < 8; ++i) v = static_cast<int64_t>((static_cast<uint64_t>(v) << 8) | in.byte());
  return v;
}

// A level word packs k in the high byte and n in the low one, so 0x0203 is k = 2, n = 3. k may be
// 0, but n may not. A cap of zero or below skips the cap check.
void fecFuzzCheckLevel(uint16_t word, int cap) {
  using zorva::fuzz::check;
  const int n = word & 0xff;
  const int k = word >> 8;
  check(n >= 1, "level with no frames");
  check(k < n, "level with k >= n");
  if (cap > 0) check(n <= cap, "level above the frames-per-package cap");
}

// The bitrate checks wait for `ranged`, since no range has been set before that. The level and
// ceiling checks hold from creation on. A NaN ceiling fails too, as its comparisons are false.
void fecFuzzCheckController(const webrtc::AudioFecController& fec, int cap, bool ranged) {
  using zorva::fuzz::check;
  if (ranged) {
    check(fec.min_bitrate_bps() <= fec.max_bitrate_bps(), "inverted range kept");
    check(fec.EncoderBitrate() >= fec.min_bitrate_bps() && fec.EncoderBitrate() <= fec.max_bitrate_bps(),
          "codec bitrate outside the range");
  }
  fecFuzzCheckLevel(fec.LevelWord(), cap);
  fecFuzzCheckLevel(fec.ParameterWord(), cap);
  check(fec.first_ceiling() >= 1.0f && fec.first_ceiling() <= 4.0f, "first ceiling outside 1..4");
  check(fec.second_ceiling() >= 1.0f && fec.second_ceiling() <= 4.0f, "second ceiling outside 1..4");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  zorva::fuzz::Choices in({data, size});
  // The remainder keeps the sign, so the cap runs from -9 to 9; a byte of 0x80 is -128 and gives
  // -8.
  const int cap = static_cast<int8_t>(in.byte()) % 10;
  webrtc::FeedbackLossTracker tracker(1 + in.byte() * 100, in.byte() % 8, in.byte() % 8);
  std::unique_ptr<webrtc::AudioFecController> fecs[2] = {
      webrtc::AudioFecControllerFactory(true, cap).Create(),
      webrtc::AudioFecControllerFactory(false, cap).Create()};
  bool ranged = false;
  std::vector<webrtc::PacketFeedback> feedback;
  feedback.reserve(64);

  for (int step = 0; step < 400 && !in.rest().empty(); ++step) {
    // The low four bits choose the operation and bit 4 the controller, so 0x01 and 0x11 run case 1
    // on different controllers. The tracker operations, 10 and 11, ignore bit 4.
    const uint8_t op = in.byte();
    if (op % 16 == 10) {
      tracker.OnPacketAdded(static_cast<uint16_t>(fecFuzzInt(in)), fecFuzzTime(in));
    } else if (op % 16 == 11) {
      feedback.clear();
      const size_t count = in.size(64);
      for (size_t i = 0; i < count; ++i) {
        webrtc::PacketFeedback f;
        f.sequence_number = static_cast<uint16_t>(fecFuzzInt(in));
        // An odd byte marks the packet as not received.
        f.arrival_time_ms = (in.byte() & 1) ? -1 : fecFuzzTime(in);
        feedback.push_back(f);
      }
      tracker.OnPacketFeedbackVector(feedback);
    } else {
      webrtc::AudioFecController& fec = *fecs[(op >> 4) & 1];
      switch (op % 16) {
        case 0: {
          const uint32_t lo = static_cast<uint32_t>(fecFuzzInt(in));
          const uint32_t hi = static_cast<uint32_t>(fecFuzzInt(in));
          // Both controllers get the range whatever bit 4 says, because the single `ranged` flag
          // turns on the bitrate checks for both. lo may exceed hi, and a drawn -1 becomes
          // 4294967295.
          for (auto& f : fecs) f->SetBitrateRange(lo, hi);
          ranged = true;
          break;
        }
        case 1: {
          webrtc::NetworkParams p;
          p.reported_rtt_ms = fecFuzzInt(in);
          p.report_value_a = fecFuzzInt(in);
          p.target_bps = fecFuzzInt(in);
          p.report_value_b = fecFuzzInt(in);
          const uint32_t bps = static_cast<uint32_t>(fecFuzzInt(in));
          const uint8_t loss = in.byte();
          fec.OnAvailableBitrate(bps, loss, fecFuzzTime(in), p);
          break;
        }
        case 2: {
          const int a = fecFuzzInt(in), b = fecFuzzInt(in), c = fecFuzzInt(in), d = fecFuzzInt(in),
                    e = fecFuzzInt(in);
          fec.OnNetworkStats(a, b, c, d, e, fecFuzzTime(in));
          break;
        }
        case 3:
        case 4: {
          webrtc::AudioFecReport r;
          for (int32_t& w : r.w) w = fecFuzzInt(in);
          if (op % 16 == 3) {
            fec.OnLossReport(r);
          } else {
            fec.OnReceiverReport(r);
          }
          break;
        }
        case 5:
          fec.SetFecMode(fecFuzzInt(in), in.byte() & 1);
          break;
        case 6:
          fec.SetRsFecStrategy(in.byte() & 1, static_cast<uint32_t>(fecFuzzInt(in)));
          break;
        case 7:
          fec.SetFecFactor(fecFuzzInt(in));
          break;
        case 8: {
          // n is drawn in its own statement because the evaluation order of call arguments is
          // unspecified; the same input must always give the same level.
          const int n = fecFuzzInt(in);
          fec.SetFecLevel(n, fecFuzzInt(in));
          break;
        }
        case 12: {
          // n is 1..255 and k is 0..n-1, so these conversions only see valid levels while the
          // bitrate is arbitrary.
          const int n = 1 + in.byte() % 255;
          const int k = in.byte() % n;
          const uint32_t v = static_cast<uint32_t>(fecFuzzInt(in));
          (void)fec.TotalBitrateFor(v, n, k);
          (void)fec.CodecBitrateFor(v, n, k);
          break;
        }
        // The values left over, 9, 13, 14 and 15, all run the periodic decision.
        default:
          (void)fec.Update();
          break;
      }
    }
    // Both controllers are checked after every step, even one that touched only the tracker or the
    // other controller.
    for (const auto& f : fecs) fecFuzzCheckController(*f, cap, ranged);
    check(tracker.TrackedCountForTest() <= 0x8000, "tracker spans more than half the numbers");
    // Either rate may be absent, and is then skipped.
    for (const auto& rate : {tracker.LossRate(), tracker.RecoverableLossRate()}) {
      if (rate) check(*rate >= 0.0f && *rate <= 1.0f, "rate outside 0..1");
    }
  }
  return 0;
}
