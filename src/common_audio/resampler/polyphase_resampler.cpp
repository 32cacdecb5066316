#include "common_audio/resampler/polyphase_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "common_audio/audio_util.h"

namespace webrtc {

namespace {

constexpr size_t kPolyLongTaps = 61;
constexpr size_t kPolyShortTaps = 13;
// Outputs computed side by side.
constexpr size_t kPolyLanes = 16;

// A symmetric filter given by its first half and centre tap.
struct PolyFilter {
  float taps[kPolyLongTaps];
  size_t count;
};

PolyFilter polyMirror(const float* half, size_t count) {
  PolyFilter f{};
  f.count = count;
  const size_t centre = count / 2;
  for (size_t t = 0; t <= centre; ++t) {
    f.taps[t] = half[t];
    f.taps[count - 1 - t] = half[t];
  }
  return f;
}

// Hann-windowed sinc low-pass with cut-off `fc` (a fraction of Nyquist).
PolyFilter polyHannSinc(double fc) {
  constexpr double kPi = 3.14159265358979323846;
  float half[31];
  for (int t = 0; t <= 30; ++t) {
    const int m = t - 30;
    double h = fc;
    if (m != 0) h = std::sin(kPi * fc * m) / (kPi * m) * (0.5 + 0.5 * std::cos(kPi * m / 30.0));
    half[t] = static_cast<float>(h);
  }
  return polyMirror(half, kPolyLongTaps);
}

constexpr float kPolyH4Half[31] = {
    -0.001210941f, -0.000672706f, 9.809211e-05f, 0.001353672f, 0.002296982f, 0.00199635f,
    9.702248e-05f, -0.002646675f, -0.004513315f, -0.003770494f, 1.308489e-05f, 0.005179144f,
    0.008488351f, 0.006953209f, 7.102856e-05f, -0.009040799f, -0.01472305f, -0.01195894f,
    -2.978934e-05f, 0.01571343f, 0.02565715f, 0.02105737f, 6.862508e-05f, -0.02890207f,
    -0.04911854f, -0.04271396f, -5.009915e-05f, 0.07357423f, 0.1578204f, 0.2246551f, 0.25007f};
constexpr float kPolyH6Half[31] = {
    -0.0006366142f, 0.0007818203f, 0.001216642f, 0.001671207f, 0.001786156f, 0.001274044f,
    2.322798e-05f, -0.001810136f, -0.003766171f, -0.005159775f, -0.005262289f, -0.003564229f,
    -3.054302e-05f, 0.004733547f, 0.009498169f, 0.01264548f, 0.01260334f, 0.008377366f,
    4.101574e-05f, -0.01099298f, -0.02202938f, -0.02954089f, -0.02992862f, -0.02044685f,
    -4.904762e-05f, 0.03008936f, 0.06651806f, 0.1040344f, 0.1366573f, 0.1588512f, 0.1667175f};
constexpr float kPolyF2Half[7] = {-1.207682e-05f, 0.04205117f, 2.92406e-05f, -0.08700547f,
                                  -1.331765e-05f, 0.3115479f, 0.4999923f};
constexpr float kPolyF4Half[7] = {-0.02653768f, -0.02493532f, 0.0001819027f, 0.06278094f,
                                  0.14861f, 0.2240407f, 0.2541313f};
constexpr float kPolyF6Half[7] = {-0.006429542f, 0.02420799f, 0.05062274f, 0.08736927f,
                                  0.1245807f, 0.1522278f, 0.1624523f};

enum PolyFilterId { kH2, kH3, kH4, kH6, kF2, kF4, kF6, kPolyFilterCount };

const PolyFilter& polyFilter(int id) {
  static const PolyFilter* const filters = [] {
    auto* f = new PolyFilter[kPolyFilterCount];  // lives for the process
    f[kH2] = polyHannSinc(0.49);
    f[kH3] = polyHannSinc(0.32);
    f[kH4] = polyMirror(kPolyH4Half, kPolyLongTaps);
    f[kH6] = polyMirror(kPolyH6Half, kPolyLongTaps);
    f[kF2] = polyMirror(kPolyF2Half, kPolyShortTaps);
    f[kF4] = polyMirror(kPolyF4Half, kPolyShortTaps);
    f[kF6] = polyMirror(kPolyF6Half, kPolyShortTaps);
    return f;
  }();
  return filters[id];
}

struct PolyCase {
  size_t source_frames;
  size_t destination_frames;
  int up;    // L
  int down;  // M
  int filter;
  int fast_filter;  // -1: the same filter
  float gain;
};

constexpr PolyCase kPolyCases[] = {
    {160, 320, 2, 1, kH2, -1, 2.f},  {160, 480, 3, 1, kH3, -1, 3.f},
    {320, 160, 1, 2, kH2, -1, 1.f},  {320, 480, 3, 2, kH3, -1, 3.f},
    {480, 160, 1, 3, kH3, -1, 1.f},  {480, 320, 2, 3, kH3, -1, 2.f},
    {160, 80, 1, 2, kH2, kF2, 1.f},  {320, 80, 1, 4, kH4, kF4, 1.f},
    {480, 80, 1, 6, kH6, kF6, 1.f},  {80, 160, 2, 1, kH2, -1, 2.f},
    {80, 320, 4, 1, kH4, -1, 4.f},   {80, 480, 6, 1, kH6, -1, 6.f},
};

}  // namespace

PolyphaseResampler::PolyphaseResampler(size_t source_frames, size_t destination_frames,
                                       bool fast)
    : source_frames_(source_frames), destination_frames_(destination_frames), fast_(fast) {
  for (size_t i = 0; i < std::size(kPolyCases); ++i) {
    if (kPolyCases[i].source_frames == source_frames &&
        kPolyCases[i].destination_frames == destination_frames) {
      case_ = static_cast<int>(i);
    }
  }
}

size_t PolyphaseResampler::tapsForTest() const {
  if (case_ < 0) return 0;
  const PolyCase& c = kPolyCases[case_];
  return polyFilter(fast_ && c.fast_filter >= 0 ? c.fast_filter : c.filter).count;
}

size_t PolyphaseResampler::Process(const int16_t* source, size_t source_count,
                                   int16_t* destination) {
  if (case_ < 0) {
    std::fill(destination, destination + destination_frames_, int16_t{0});
    return 0;
  }
  if (first_call_) {
    std::memset(line_, 0, sizeof(line_));
    first_call_ = false;
  }
  const PolyCase& c = kPolyCases[case_];
  const PolyFilter& filter = polyFilter(fast_ && c.fast_filter >= 0 ? c.fast_filter : c.filter);
  const size_t taps = filter.count;
  const size_t history = taps - 1;
  const size_t up = static_cast<size_t>(c.up);
  const size_t down = static_cast<size_t>(c.down);

  // The staging area holds one block; a longer count is cut to it.
  S16ToFloatS16(source, std::min(source_count, source_frames_), staging_);
  for (size_t n = 0; n < source_frames_; ++n) line_[history + up * n] = staging_[n];

  // Output k sums h[t] x line[M k + t] over the taps that meet samples, in
  // increasing t. Samples sit at the multiples of L, so with the samples
  // compacted (s = position / L) and split into M streams by s mod M, the
  // outputs of one phase (k mod L) read each stream contiguously: the loop
  // runs over outputs, many at a time, while every output still adds its
  // terms in increasing t.
  const size_t samples = (history + up * (source_frames_ - 1)) / up + 1;
  const size_t stream_length = samples / down + 1;
  for (size_t r = 0; r < down; ++r) {
    float* stream = streams_ + r * stream_length;
    for (size_t sidx = r, q = 0; sidx < samples; sidx += down, ++q) stream[q] = line_[up * sidx];
  }
  for (size_t phase = 0; phase < up && phase < destination_frames_; ++phase) {
    const size_t first_tap = (up - (down * phase) % up) % up;
    const size_t first_sample = (down * phase + first_tap) / up;
    const size_t outputs = (destination_frames_ - phase + up - 1) / up;
    // Blocks of kPolyLanes outputs stay in registers over all taps; the last
    // block may read past its stream into the padding and drops the extra
    // sums.
    // Where each tap of this phase starts reading, worked out once.
    float phase_taps[kPolyLongTaps];
    size_t phase_offsets[kPolyLongTaps];
    size_t phase_count = 0;
    for (size_t t = first_tap, s = first_sample; t < taps; t += up, ++s, ++phase_count) {
      phase_taps[phase_count] = filter.taps[t];
      phase_offsets[phase_count] = (s % down) * stream_length + s / down;
    }
    for (size_t i0 = 0; i0 < outputs; i0 += kPolyLanes) {
      float acc[kPolyLanes] = {};
      for (size_t j = 0; j < phase_count; ++j) {
        const float coefficient = phase_taps[j];
        const float* stream = streams_ + phase_offsets[j] + i0;
        for (size_t u = 0; u < kPolyLanes; ++u) acc[u] += coefficient * stream[u];
      }
      const size_t n = std::min(kPolyLanes, outputs - i0);
      for (size_t u = 0; u < n; ++u) output_[phase + up * (i0 + u)] = c.gain * acc[u];
    }
  }
  std::memmove(line_, line_ + up * source_frames_, history * sizeof(float));
  FloatS16ToS16(output_, destination_frames_, destination);
  return destination_frames_;
}

}  // namespace webrtc
