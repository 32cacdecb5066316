/*
 * Runs 16-bit audio through a stereo plate reverb: samples become floats in the work buffers, pass
 * through the diffusers and the two cross-fed tank halves, and come back as a mix of dry and
 * delayed wet signal. applyParameters derives gains and delays from the stored parameters and
 * clears the lines. The reverb's private methods that touch its state expect the caller to hold
 * its mutex. The filter at the end sets the reverb up once, on the first accepted property or
 * enabled frame, and falls back to a plain copy when processing is refused.
 */
#include "audio/builtin/local_voice_reverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>

#include "audio/builtin/builtin_audio_filters.h"
#include "common_audio/audio_util.h"
#include "commons/json_value.h"

namespace zorva::audio {

namespace {

// Dattorro's lengths at 29761 Hz.
constexpr int kDiffuserLengths[4] = {142, 107, 379, 277};
constexpr int kLeftTankLengths[4] = {672, 4453, 1800, 3720};
constexpr int kRightTankLengths[4] = {908, 4217, 2656, 3163};
constexpr int kTapLengths[14] = {266, 2974, 1913, 1996, 1990, 187, 1066,
                                 353, 3627, 1228, 2673, 2111, 335, 121};
// The tank signal each tap reads: 0 A, 1 B, 2 C, 3 D, 4 E', 5 F.
constexpr int kTapSignals[14] = {0, 0, 1, 2, 3, 4, 5, 3, 3, 4, 5, 0, 1, 2};
constexpr int kNominalRate = 29761;
constexpr int kParameters = 5;
// Four seconds at 96 kHz; longer LFO periods compute each offset.
constexpr int kMaxTabulatedPeriod = 384000;

// The sine is shifted to 0..2 and multiplied by twice the excursion: at excursion 8 the offset is
// 16 at phase 0 and peaks at 32 a quarter of the way through the period.
uint16_t lfoOffsetAt(int phase, int period, int excursion) {
  const double lfo = std::sin(phase * 6.283 / (period > 0 ? period : 1)) + 1.0;
  return static_cast<uint16_t>(std::ceil(2.0 * excursion * lfo));
}

// The offsets of one period and excursion. A table costs a sine per sample
// of the period, and a reverb made at a rate, or moved to one, made it anew
// each time: the last few tables are kept for the whole process.
std::vector<uint16_t> lfoTable(int period, int excursion) {
  struct Table {
    int period;
    int excursion;
    std::vector<uint16_t> offsets;
  };
  constexpr size_t kKeptTables = 4;
  static std::mutex mutex;
  static std::deque<Table> kept;
  // Held while the sines are computed too, so a second reverb wanting the same table waits and
  // then finds it. The caller already holds its reverb's mutex, so nothing under this lock may
  // take one.
  std::lock_guard<std::mutex> lock(mutex);
  for (const Table& t : kept) {
    if (t.period == period && t.excursion == excursion) return t.offsets;
  }
  // The period must be positive: a negative one would turn into a huge size. applyParameters
  // checks this before calling.
  std::vector<uint16_t> offsets(static_cast<size_t>(period));
  for (int phase = 0; phase < period; ++phase)
    offsets[phase] = lfoOffsetAt(phase, period, excursion);
  // The table made first goes first, even if it was found again since. Reverbs hold copies, so
  // they lose nothing.
  if (kept.size() == kKeptTables) kept.pop_front();
  kept.push_back({period, excursion, offsets});
  return offsets;
}

struct Clamp {
  float low;
  float high;
};
constexpr Clamp kClamps[kParameters] = {{-20, 10}, {-20, 10}, {0, 100}, {0, 200}, {1, 100}};

}  // namespace

// With write at 0 and read at 1, a pushed value comes out size - 1 samples later: 144 slots delay
// by 143. Two slots are the least that make read = 1 a valid index.
void LocalVoiceReverb::Line::reset(size_t size) {
  buffer.assign(std::max<size_t>(size, 2), 0.f);
  write = 0;
  read = 1;
}

void LocalVoiceReverb::init(int sample_rate, int channels) {
  std::lock_guard<std::mutex> lock(mutex_);
  initLocked(sample_rate, channels);
}

void LocalVoiceReverb::initLocked(int sample_rate, int channels) {
  fs_ = sample_rate;
  channels_ = channels;
  params_.assign(kParameters, 0.f);
  // Whole-number division: 48000 gives 1 and 96000 gives 3. Rates below 29761 give 0, which
  // shrinks the lines to two slots.
  scale_ = std::max(0, sample_rate / kNominalRate);
  decay_ = 0.5f;
  input_diffusion1_ = 0.75f;
  input_diffusion2_ = 0.625f;
  decay_diffusion1_ = 0.7f;
  decay_diffusion2_ = 0.5f;
  applyParameters();
  initialised_ = true;
}

bool LocalVoiceReverb::initialised() {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialised_;
}

void LocalVoiceReverb::setParameter(int index, int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialised_) initLocked(fs_, channels_);
  if (index < 0 || index >= kParameters) return;
  float v = static_cast<float>(value);
  if (index == 4 && v <= 0) v = 1;
  params_[index] = std::clamp(v, kClamps[index].low, kClamps[index].high);
  applyParameters();
}

void LocalVoiceReverb::setSampleRate(int sample_rate) {
  std::lock_guard<std::mutex> lock(mutex_);
  // processFrame may call this frame after frame with the same rate; without the early return the
  // lines would be cleared each time.
  if (sample_rate == fs_) return;
  fs_ = sample_rate;
  applyParameters();
}

float LocalVoiceReverb::parameterForTest(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  return index >= 0 && static_cast<size_t>(index) < params_.size() ? params_[index] : 0.f;
}

int LocalVoiceReverb::wetDelayForTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return wet_delay_;
}

std::vector<uint16_t> LocalVoiceReverb::lfoOffsetsForTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lfo_offsets_;
}

void LocalVoiceReverb::applyParameters() {
  // setSampleRate can get here before init, with no parameters stored yet, and the reads below
  // need all five.
  if (params_.size() != kParameters) params_.assign(kParameters, 0.f);
  // A parameter of 10 gives a dry gain of 0.9, 0 gives 0.6 and -20 mutes the dry signal.
  dry_gain_ = 0.9f * (params_[0] + 20.f) / 30.f;
  wet_gain_ = 0.4f * (params_[1] + 20.f) / 30.f;
  // At 0 the input filter stays at its cleared state, so nothing enters the tank and only the dry
  // signal is heard.
  bandwidth_ = params_[2] / 100.f;
  damping_ = 1.f - bandwidth_;
  wet_delay_ = static_cast<int>(20.f * params_[3]);
  decay_ = params_[4] / 150.f;
  // The offsets depend on the period and the excursion alone: a parameter
  // change keeps the table, which costs a sine per sample of the period.
  const bool table_holds = !lfo_offsets_.empty() && lfo_period_ == fs_ && excursion_ == 8 * scale_;
  // Overwritten only after table_holds has compared the old values; the other way round a stale
  // table would pass as current.
  excursion_ = 8 * scale_;
  lfo_period_ = fs_;
  auto lineSize = [this](int nominal) { return static_cast<size_t>(scale_) * nominal + 2; };
  for (int i = 0; i < 4; ++i) {
    diffusers_[i].reset(lineSize(kDiffuserLengths[i]));
    left_tank_[i].reset(lineSize(kLeftTankLengths[i]));
    right_tank_[i].reset(lineSize(kRightTankLengths[i]));
  }
  // A tap of nominal length L delays by scale x L + 1 samples, as a line of
  // its own would.
  size_t longest[6] = {};
  for (int i = 0; i < 14; ++i) {
    tap_delays_[i] = static_cast<size_t>(scale_) * kTapLengths[i] + 1;
    longest[kTapSignals[i]] = std::max(longest[kTapSignals[i]], tap_delays_[i]);
  }
  // One slot beyond the longest tap: signal 3 is read at nominal 1990, 353 and 3627, so at scale 1
  // it needs a delay of 3628 and gets 3629 slots.
  for (int i = 0; i < 6; ++i) tap_histories_[i].reset(longest[i] + 1);
  feedback_left_ = feedback_right_ = 0.f;
  bandwidth_state_ = damping_left_ = damping_right_ = 0.f;
  lfo_phase_ = 0;
  if (!table_holds) lfo_offsets_.clear();
  if (!table_holds && lfo_period_ > 0 && lfo_period_ <= kMaxTabulatedPeriod) {
    lfo_offsets_ = lfoTable(lfo_period_, excursion_);
  }
  dry_left_.assign(kBuiltinMaxFrameSamples, 0.f);
  dry_right_.assign(kBuiltinMaxFrameSamples, 0.f);
  wet_left_.assign(wet_delay_ + kBuiltinMaxFrameSamples, 0.f);
  wet_right_.assign(wet_delay_ + kBuiltinMaxFrameSamples, 0.f);
  work_left_.assign(kBuiltinMaxFrameSamples, 0.f);
  work_right_.assign(kBuiltinMaxFrameSamples, 0.f);
}

float LocalVoiceReverb::allpass(Line& line, float in, float g) {
  const float d = line.tap();
  const float w = in - g * d;
  line.push(w);
  return g * w + d;
}

uint16_t LocalVoiceReverb::lfoOffset(int phase) const {
  return lfoOffsetAt(phase, lfo_period_, excursion_);
}

float LocalVoiceReverb::modulatedAllpass(Line& line, float in, float g) {
  const size_t size = line.buffer.size();
  // The slot to write is chosen first and the read position follows from it: write + offset + 2
  // around the ring lies size - offset - 2 samples back. In the left line of 674 slots, an offset
  // of 16 means 656 samples and 32 means 640.
  if (++line.write == size) line.write = 0;
  const size_t offset = static_cast<size_t>(lfo_phase_) < lfo_offsets_.size()
                            ? lfo_offsets_[lfo_phase_]
                            : lfoOffset(lfo_phase_);
  size_t read = line.write + offset + 2;
  while (read >= size) read -= size;
  line.read = read;
  const float d = line.buffer[line.read];
  // The signs of g are the reverse of those in allpass.
  const float w = in + g * d;
  line.buffer[line.write] = w;
  return d - g * w;
}

void LocalVoiceReverb::runPlate(float* left, float* right, size_t n) {
  std::copy(left, left + n, dry_left_.begin());
  std::copy(right, right + n, dry_right_.begin());
  for (size_t i = 0; i < n; ++i) {
    bandwidth_state_ = bandwidth_ * left[i] + (1.f - bandwidth_) * bandwidth_state_;
    float x = bandwidth_state_;
    x = allpass(diffusers_[0], x, input_diffusion1_);
    x = allpass(diffusers_[1], x, input_diffusion1_);
    x = allpass(diffusers_[2], x, input_diffusion2_);
    x = allpass(diffusers_[3], x, input_diffusion2_);
    // Both inputs are taken before either side runs, so each gets the other's feedback from the
    // previous sample. Computed later, right_in would see the left side's new value.
    const float left_in = x + feedback_right_;
    const float right_in = x + feedback_left_;

    // Left side: A, B and C are where the output taps read.
    const float a = modulatedAllpass(left_tank_[0], left_in, decay_diffusion1_);
    float s = left_tank_[1].delay(a);
    damping_left_ = damping_ * damping_left_ + (1.f - damping_) * s;
    s = damping_left_ * decay_;
    // Repeats the value that allpass is about to store in the line, which an output tap needs and
    // allpass does not return. It must come before the call, whose push moves the tap on.
    const float b_written = s - decay_diffusion2_ * left_tank_[2].tap();
    s = allpass(left_tank_[2], s, decay_diffusion2_);
    const float c = s;
    feedback_left_ = left_tank_[3].delay(c) * decay_;

    const float d = modulatedAllpass(right_tank_[0], right_in, decay_diffusion1_);
    s = right_tank_[1].delay(d);
    damping_right_ = damping_ * damping_right_ + (1.f - damping_) * s;
    s = damping_right_ * decay_;
    const float e_written = s - decay_diffusion2_ * right_tank_[2].tap();
    s = allpass(right_tank_[2], s, decay_diffusion2_);
    const float f = s;
    feedback_right_ = right_tank_[3].delay(f) * decay_;

    float t[14];
    for (int k = 0; k < 14; ++k) {
      const Line& h = tap_histories_[kTapSignals[k]];
      const size_t size = h.buffer.size();
      // The current signals are pushed only after these reads, so h.write still marks this
      // sample's slot and the tap lies exactly its delay behind. Adding size first keeps the
      // unsigned subtraction from wrapping.
      size_t at = h.write + size - tap_delays_[k];
      if (at >= size) at -= size;
      t[k] = h.buffer[at];
    }
    const float signals[6] = {a, b_written, c, d, e_written, f};
    for (int k = 0; k < 6; ++k) tap_histories_[k].push(signals[k]);
    left[i] = t[0] + t[1] - t[2] + t[3] - t[4] - t[5] - t[6];
    right[i] = t[7] + t[8] - t[9] + t[10] - t[11] - t[12] - t[13];

    const int period = lfo_period_ > 0 ? lfo_period_ : 1;
    // Moves once per sample, after both sides have used the phase, and stays within 0..period - 1.
    lfo_phase_ = lfo_phase_ % period + 1;
    if (lfo_phase_ == period) lfo_phase_ = 0;
  }
  // The wet signal leaves wet_delay_ samples late.
  const size_t delay = static_cast<size_t>(wet_delay_);
  // New wet samples go in behind those still waiting, while the mix reads from the front:
  // parameter 3 at 200 makes them wait 4000 samples.
  std::copy(left, left + n, wet_left_.begin() + delay);
  std::copy(right, right + n, wet_right_.begin() + delay);
  for (size_t i = 0; i < n; ++i) {
    left[i] = dry_gain_ * dry_left_[i] + wet_gain_ * wet_left_[i];
    right[i] = dry_gain_ * dry_right_[i] + wet_gain_ * wet_right_[i];
  }
  // Moves the samples not yet played to the front for the next frame.
  std::copy(wet_left_.begin() + n, wet_left_.begin() + n + delay, wet_left_.begin());
  std::copy(wet_right_.begin() + n, wet_right_.begin() + n + delay, wet_right_.begin());
}

int LocalVoiceReverb::process(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isEnabled()) return 0;
  if (in.sample_rate_hz_ != 48000) return -1;
  const size_t channels = in.num_channels_;
  const size_t n = in.samples_per_channel_;
  // The length limit keeps the frame within the fixed work and dry buffers. Refused frames return
  // before out is written.
  if ((channels != 1 && channels != 2) || n > kBuiltinMaxFrameSamples) return -1;
  if (!initialised_) initLocked(48000, static_cast<int>(channels));
  float* left = work_left_.data();
  float* right = work_right_.data();
  if (channels == 2) {
    builtinStereoS16ToFloat(in.data_, n, left, right);
    runPlate(left, right, n);
    out.CopyFrom(in);
    builtinFloatToStereoS16(left, right, n, out.data_);
  } else {
    out.CopyFrom(in);
    webrtc::S16ToFloat(out.data_, n, left);
    std::fill(right, right + n, 0.f);
    runPlate(left, right, n);
    // Only the left output is used for mono; the right one is computed and dropped.
    webrtc::FloatToS16(left, n, out.data_);
  }
  return 0;
}

// ---- the filter -------------------------------------------------------------------------

void LocalVoiceReverbFilter::initialiseOnce() {
  std::call_once(initialised_, [this] {
    reverb_.init(48000, 2);
    // init leaves all five at 0, which is below the range of parameter 4; setting it here raises
    // it to 1, a decay of 1 / 150.
    for (int i = 0; i < 5; ++i) reverb_.setParameter(i, 0);
  });
}

int LocalVoiceReverbFilter::setProperty(const char* key, const void* buf, int buf_size) {
  if (key == nullptr || buf == nullptr || std::strcmp(key, "parameter") != 0) return -1;
  // Must precede storing the value, or the zeros of the one-time setup would wipe it at the first
  // frame.
  initialiseOnce();
  const commons::JsonValue json(propertyText(buf, buf_size));
  reverb_.setParameter(json.getInt("param1", 0), json.getInt("param2", 0));
  return 0;
}

bool LocalVoiceReverbFilter::processFrame(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) {
  out.CopyFrom(in);
  if (!isEnabled()) return false;
  if (reverb_.initialised() && in.sample_rate_hz_ != 48000) {
    reverb_.setSampleRate(in.sample_rate_hz_);
  } else {
    initialiseOnce();
  }
  const bool ok = reverb_.process(in, out) == 0;
  if (!ok) out.CopyFrom(in);
  return ok;
}

}  // namespace zorva::audio
