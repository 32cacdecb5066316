// Decoded audio from a peer's packets through the concealment, merge,
// normal playout and time stretching of both generations: the sample counts
// each reports match what it wrote, odd sample counts are refused, and
// nothing reads or writes outside its buffers.
//
// Input: 1 byte choosing rate (bits 0-1), channels (bit 2, 1-2), generation
// (bit 3), whether the count is forced odd (bit 4) and the accelerate mode
// (bit 5 set: generation 0 normal, generation 1 fast), 1 byte of old data
// for preemptive expand (x 4 samples), then the samples (little-endian
// int16), which also fill the history.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common_audio/signal_processing/signal_processing_library.h"
#include "fuzz/fuzz_support.h"
#include "webrtc/modules/audio_coding/neteq-new/accelerate.h"
#include "webrtc/modules/audio_coding/neteq-new/merge.h"
#include "webrtc/modules/audio_coding/neteq-new/normal.h"
#include "webrtc/modules/audio_coding/neteq/accelerate.h"
#include "webrtc/modules/audio_coding/neteq/merge.h"
#include "webrtc/modules/audio_coding/neteq/normal.h"

namespace {

// Runs one block of samples through concealment, merge, normal playout and both directions of time
// stretching, checking sizes and return codes after each. The entry point decodes the options and
// picks one of two adapter structs, which supply the types and hide the differing signatures of
// the generations. The stages share state, so their order matters: the history must be filled
// before concealment, and the concealment appended to it before the merge. Merge and normal
// playout then use the same expand object.
template <class G>
void NeteqDspFuzzRun(int rate, size_t channels, const std::vector<int16_t>& samples,
                     size_t old_data, bool fast) {
  using TS = webrtc::neteq_shared::TimeStretch;
  typename G::BackgroundNoise bgn(channels);
  // A tenth of a second of history per channel: 800 samples at 8 kHz, 4800 at 48 kHz.
  typename G::SyncBuffer sync(channels, size_t(rate) / 10);
  for (size_t ch = 0; ch < channels; ++ch) {
    // The samples repeat until the history is full; the emptiness test also prevents a modulo by
    // zero. With two channels, i = 3 and ch = 1 read sample 7. An odd count swaps the channels at
    // each wrap.
    for (size_t i = 0; i < sync.Size() && !samples.empty(); ++i) {
      sync[ch][i] = samples[(i * channels + ch) % samples.size()];
    }
  }
  typename G::RandomVector random;
  typename G::Expand expand(&bgn, &sync, &random, nullptr, rate, channels);
  typename G::AudioMultiVector concealment(channels);
  expand.Process(&concealment);
  // At least one sample must come out even when the history was never filled from input. The upper
  // bound is read after Process, since the lag belongs to that call.
  zorva::fuzz::check(concealment.Size() > 0 && concealment.Size() <= expand.max_lag(),
                     "one lag of concealment");
  // Makes the concealment the newest history, as if it had been played, before merge joins the new
  // samples to it.
  sync.PushBack(concealment);

  typename G::Merge merge(rate, channels, &expand, &sync);
  typename G::AudioMultiVector merged(channels);
  const size_t added = merge.Process(samples.data(), samples.size(), &merged);
  // Can only be true for two channels, as any count divides by one. An empty input goes to the
  // other branch, where merge need only report its own output size.
  if (samples.size() % channels != 0) {
    zorva::fuzz::check(added == 0 && merged.Empty(), "odd count refused by merge");
  } else {
    zorva::fuzz::check(added == merged.Size(), "merge reports what it wrote");
  }

  typename G::AudioMultiVector normal_out(channels);
  const int copied = G::NormalProcess(rate, &bgn, &expand, samples, &normal_out);
  // Unlike merge, normal playout must also refuse an empty input.
  if (samples.empty() || samples.size() % channels != 0) {
    zorva::fuzz::check(copied == 0 && normal_out.Empty(), "normal refuses");
  } else {
    // The return value counts samples over all channels, Size() those of one: 960 stereo samples
    // give 960 and 480.
    zorva::fuzz::check(size_t(copied) == samples.size() &&
                           normal_out.Size() * channels == samples.size(),
                       "normal copies");
  }

  typename G::AudioMultiVector stretched(channels);
  size_t change = 0;
  const auto r = G::Accelerate(rate, channels, bgn, samples, fast, &stretched, &change);
  if (samples.size() % channels == 0) {
    const size_t frames = samples.size() / channels;
    if (r == TS::kSuccess || r == TS::kSuccessLowEnergy) {
      // The change is counted per channel: 480 frames shortened by 80 must leave 400. A success
      // that removed nothing fails.
      zorva::fuzz::check(change > 0 && stretched.Size() + change == frames, "accelerate length");
    } else {
      // Every other code, errors included, must still hand the input through at full length, so
      // that no audio is lost.
      zorva::fuzz::check(change == 0 && stretched.Size() == frames, "accelerate pass-through");
    }
    typename G::AudioMultiVector expanded(channels);
    // Works on the original samples, not the shortened ones. old_data is not limited to the block:
    // it can be 1020 when there are at most 480 frames at 8 kHz. Reusing change means a value left
    // over from accelerate would fail the pass-through check.
    const auto p = G::Preemptive(rate, channels, bgn, samples, old_data, &expanded, &change);
    if (p == TS::kSuccess || p == TS::kSuccessLowEnergy) {
      zorva::fuzz::check(expanded.Size() == frames + change, "preemptive expand length");
    } else {
      zorva::fuzz::check(change == 0 && expanded.Size() == frames, "preemptive pass-through");
    }
  } else {
    // A partial frame cannot be passed through, so the output stays empty. Preemptive expand is
    // not tried on such input.
    zorva::fuzz::check(r == TS::kError && stretched.Empty(), "odd count refused by accelerate");
  }
}

// Adapter for neteq0. Its functions build their object anew on each call, so nothing carries over
// between calls except through the background noise and expand objects passed in.
struct NeteqDspGen0 {
  using BackgroundNoise = webrtc::neteq0::BackgroundNoise;
  using SyncBuffer = webrtc::neteq0::SyncBuffer;
  using RandomVector = webrtc::neteq0::RandomVector;
  using Expand = webrtc::neteq0::Expand;
  using Merge = webrtc::neteq0::Merge;
  using AudioMultiVector = webrtc::neteq0::AudioMultiVector;
  static int NormalProcess(int rate, BackgroundNoise* bgn, Expand* expand,
                           const std::vector<int16_t>& s, AudioMultiVector* out) {
    webrtc::neteq0::Normal normal(rate, nullptr, bgn, expand);
    return normal.Process(s.data(), s.size(), 1, out);
  }
  static webrtc::neteq_shared::TimeStretch::ReturnCodes Accelerate(
      int rate, size_t channels, const BackgroundNoise& bgn, const std::vector<int16_t>& s,
      bool fast, AudioMultiVector* out, size_t* change) {
    webrtc::neteq0::Accelerate acc(rate, channels, bgn, 0);
    return acc.Process(s.data(), s.size(), fast, out, change, 0);
  }
  static webrtc::neteq_shared::TimeStretch::ReturnCodes Preemptive(
      int rate, size_t channels, const BackgroundNoise& bgn, const std::vector<int16_t>& s,
      size_t old_data, AudioMultiVector* out, size_t* change) {
    // Divides evenly at all four rates: 5 at 8 kHz, 10 at 16 kHz, 30 at 48 kHz.
    webrtc::neteq0::PreemptiveExpand pe(rate, channels, bgn, size_t(rate / 1600), 0);
    return pe.Process(s.data(), s.size(), old_data, out, change, 0);
  }
};

// Adapter for neteq1, with the same names and signatures as the neteq0 one because the template
// calls both alike. Only the calls inside differ: Normal takes one more argument, and the
// stretchers take no trailing zeros.
struct NeteqDspGen1 {
  using BackgroundNoise = webrtc::neteq1::BackgroundNoise;
  using SyncBuffer = webrtc::neteq1::SyncBuffer;
  using RandomVector = webrtc::neteq1::RandomVector;
  using Expand = webrtc::neteq1::Expand;
  using Merge = webrtc::neteq1::Merge;
  using AudioMultiVector = webrtc::neteq1::AudioMultiVector;
  static int NormalProcess(int rate, BackgroundNoise* bgn, Expand* expand,
                           const std::vector<int16_t>& s, AudioMultiVector* out) {
    webrtc::neteq1::Normal normal(rate, nullptr, bgn, expand, nullptr);
    return normal.Process(s.data(), s.size(), 1, out);
  }
  static webrtc::neteq_shared::TimeStretch::ReturnCodes Accelerate(
      int rate, size_t channels, const BackgroundNoise& bgn, const std::vector<int16_t>& s,
      bool fast, AudioMultiVector* out, size_t* change) {
    webrtc::neteq1::Accelerate acc(rate, channels, bgn);
    return acc.Process(s.data(), s.size(), fast, out, change);
  }
  static webrtc::neteq_shared::TimeStretch::ReturnCodes Preemptive(
      int rate, size_t channels, const BackgroundNoise& bgn, const std::vector<int16_t>& s,
      size_t old_data, AudioMultiVector* out, size_t* change) {
    webrtc::neteq1::PreemptiveExpand pe(rate, channels, bgn, size_t(rate / 1600));
    return pe.Process(s.data(), s.size(), old_data, out, change);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both option bytes are needed, but no samples are: an input of two or three bytes runs every
  // stage on an empty block.
  if (size < 2) return 0;
  // Comes before any stage, since the signal-processing library sets up its function pointers
  // here.
  WebRtcSpl_Init();
  static const int kRates[] = {8000, 16000, 32000, 48000};
  const int rate = kRates[data[0] & 3];
  const size_t channels = 1 + ((data[0] >> 2) & 1);
  const bool generation1 = (data[0] >> 3) & 1;
  const bool odd = (data[0] >> 4) & 1;
  // Bit 5 means opposite things in the two generations: a first byte of 0x00 gives neteq0 in fast
  // mode, 0x08 gives neteq1 in normal mode.
  const bool fast = (((data[0] >> 5) & 1) != 0) == generation1;
  const size_t old_data = size_t(data[1]) * 4;
  // A trailing single byte is dropped, so 7 input bytes give 2 samples.
  std::vector<int16_t> samples((size - 2) / 2);
  if (!samples.empty()) std::memcpy(samples.data(), data + 2, samples.size() * 2);
  // Whole sample frames unless asked otherwise (at most 60 ms).
  samples.resize(std::min(samples.size(), size_t(rate) * 6 / 100 * channels));
  // Cuts a partial stereo frame, 7 samples becoming 6, so that an odd count arises only on
  // request.
  samples.resize(samples.size() / channels * channels);
  // Added after the length limit and the rounding, either of which could remove it again. Mono has
  // no odd case, so the option does nothing there.
  if (odd && channels == 2) samples.push_back(1);
  if (generation1) {
    NeteqDspFuzzRun<NeteqDspGen1>(rate, channels, samples, old_data, fast);
  } else {
    NeteqDspFuzzRun<NeteqDspGen0>(rate, channels, samples, old_data, fast);
  }
  return 0;
}
