// The mixers and their combiner: selection, ramps, limiting and parallel
// gathering on the worker queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"
#include "webrtc/modules/audio_mixer/mix_combiner.h"

namespace {

using MixerInfo = webrtc::AudioMixer::Source::AudioFrameInfo;

// A source whose frames are a constant, or a pattern of (ssrc, mix number)
// when `patterned`.
class MixerTestSource : public webrtc::AudioMixer::Source {
 public:
  // The ssrc, amplitude and channel count stay fixed for the life of the source, while the public
  // fields below are set by a test before mixing. The mixer only holds a pointer to the source, so
  // it has to outlive its registration.
  MixerTestSource(int ssrc, int16_t amplitude, bool vad_active = true, size_t channels = 1)
      : ssrc_(ssrc), amplitude_(amplitude), vad_active_(vad_active), channels_(channels) {}

  // Fills the frame with 10 ms of sound, so 48000 Hz gives 480 samples per channel. The ssrc is
  // also written into the timestamp, elapsed time and last extra value, which lets a test see
  // whose header ended up in the mix.
  MixerInfo GetAudioFrameWithInfo(int sample_rate_hz, webrtc::AudioFrame* frame) override {
    // Counted before the error return, so a failing source still shows how often it was asked.
    calls.fetch_add(1);
    if (info == MixerInfo::kError) return info;
    const size_t n = forced_samples_per_channel >= 0
                         ? static_cast<size_t>(forced_samples_per_channel)
                         : static_cast<size_t>(sample_rate_hz / 100);
    // Cuts the real data to what a frame can hold, so a forced length of 5000 in mono yields 3840
    // values and passes the length check in UpdateFrame. The false length is put into the header
    // only afterwards.
    data_.assign(std::min(n, webrtc::AudioFrame::kMaxDataSizeSamples / channels_) * channels_, 0);
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = sample(i);
    // A patterned source is passive whenever ssrc + mix number is divisible by 3. This depends on
    // nothing but those two numbers, so two sources with the same ssrc behave alike in separate
    // mixers.
    const bool active = patterned ? (ssrc_ + mix_number) % 3 != 0 : vad_active_.load();
    frame->UpdateFrame(static_cast<uint32_t>(ssrc_ * 1000), data_.data(),
                       data_.size() / channels_, sample_rate_hz,
                       webrtc::AudioFrame::kNormalSpeech,
                       active ? webrtc::AudioFrame::kVadActive : webrtc::AudioFrame::kVadPassive,
                       channels_, nullptr, 0, nullptr, ssrc_);
    frame->elapsed_time_ms_ = ssrc_;
    // A header that claims more than the storage holds.
    if (forced_samples_per_channel >= 0) frame->samples_per_channel_ = n;
    // The pattern mutes as well: ssrc 1 in mix 10 gives 1 x 11, a multiple of 11, and ssrc 11 is
    // muted in every mix.
    if (patterned && (ssrc_ * (mix_number + 1)) % 11 == 0) {
      frame->Mute();
      return MixerInfo::kMuted;
    }
    if (info == MixerInfo::kMuted) frame->Mute();
    return info;
  }
  int Ssrc() const override { return ssrc_; }
  int PreferredSampleRate() const override { return preferred_rate; }

  void setVadActive(bool active) { vad_active_ = active; }
  int16_t sample(size_t i) const {
    if (tone) {
      // At 48000 Hz a 1000 Hz tone repeats every 48 samples, so a 480-sample frame holds ten whole
      // periods and consecutive frames join without a jump although each starts at phase zero.
      return static_cast<int16_t>(
          std::lround(amplitude_ * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0)));
    }
    if (!patterned) return amplitude_;
    // For the small non-negative numbers used here the remainder is 0 to 4000, so the samples run
    // from -8000 to 8000 in steps of 4.
    const int v = static_cast<int>((ssrc_ * 7919 + mix_number * 104729 + static_cast<int>(i) * 31) % 4001);
    return static_cast<int16_t>((v - 2000) * 4);
  }

  // Atomic because parallel gathering calls the source from worker threads while the test reads
  // the counter.
  std::atomic<int> calls{0};
  MixerInfo info = MixerInfo::kNormal;
  int preferred_rate = 48000;
  bool patterned = false;
  bool tone = false;
  int mix_number = 0;
  // A negative value means the length follows from the sample rate; 0 and above replace it, so 0
  // makes an empty frame.
  long forced_samples_per_channel = -1;

 private:
  const int ssrc_;
  const int16_t amplitude_;
  std::atomic<bool> vad_active_;
  const size_t channels_;
  std::vector<int16_t> data_;
};

std::unique_ptr<webrtc::AudioMixerImpl> mixerTestMake(int rate = 48000, bool limiter = true) {
  return webrtc::AudioMixerImpl::Create(std::make_unique<webrtc::FixedRateCalculator>(rate),
                                        limiter);
}

// Copies exactly as many values as the header claims. A muted frame gives zeros, because data()
// hides its storage.
std::vector<int16_t> mixerTestSamples(const webrtc::AudioFrame& f) {
  const int16_t* d = f.data();
  return std::vector<int16_t>(d, d + f.samples_per_channel_ * f.num_channels_);
}

TEST(AudioMixer, MaxMixerNumberIsHeldBetweenThreeAndTwenty) {
  auto mixer = mixerTestMake();
  EXPECT_EQ(mixer->MaxMixerNumber(), 3);
  // Values outside the range are pulled to the nearest limit and still reported as success: 50
  // becomes 20 and -7 becomes 3.
  const std::pair<int, int> cases[] = {{0, 3}, {10, 10}, {50, 20}, {-7, 3}, {3, 3},
                                       {4, 4}, {20, 20}, {21, 20}};
  for (const auto& [in, want] : cases) {
    EXPECT_TRUE(mixer->SetMaxMixerNumber(in));
    EXPECT_EQ(mixer->MaxMixerNumber(), want) << in;
  }
}

TEST(AudioMixer, ParticipantListUpdatesAndDropsItsOldestEntry) {
  auto mixer = mixerTestMake();
  mixer->UpdateMixParticipantList(1, true);
  mixer->UpdateMixParticipantList(2, false);
  mixer->UpdateMixParticipantList(1, false);
  mixer->UpdateMixParticipantList(3, true);
  using Entries = std::vector<std::pair<int, bool>>;
  // Updating participant 1 changes its flag in place and does not move it to the end of the list.
  EXPECT_EQ(mixer->participantsForTest(), (Entries{{1, false}, {2, false}, {3, true}}));
  mixer->UpdateMixParticipantList(4, true);
  // The fourth id pushes out id 1. It was updated more recently than id 2, so age counts from
  // insertion and not from the last change.
  EXPECT_EQ(mixer->participantsForTest(), (Entries{{2, false}, {3, true}, {4, true}}));
}

TEST(AudioMixer, WorkerQueuesAreCreatedWithTheirNamesPriorityAndBound) {
  struct Created {
    int priority;
    int capacity;
    std::string name;
  };
  // Static, so that the lambda can use it without a capture; only a lambda without captures
  // converts to a plain function pointer.
  static std::vector<Created> created;
  created.clear();
  webrtc::AudioMixerImpl::setQueueCreateFnForTest(
      [](int priority, int capacity, const char* name, xpal_mpq_init_fn init,
         xpal_mpq_init_fn fini, void* arg) {
        created.push_back({priority, capacity, name});
        // The hook records the arguments but still creates a real queue, so the mixer is built and
        // torn down normally.
        return xpal_mpq_create(priority, capacity, name, init, fini, arg);
      });
  { auto mixer = mixerTestMake(); }
  // The hook is shared by all mixers, so it is removed before the first ASSERT, which could leave
  // the test early and pass the hook on to later tests.
  webrtc::AudioMixerImpl::setQueueCreateFnForTest(nullptr);
  ASSERT_EQ(created.size(), 4u);
  for (size_t i = 0; i < created.size(); ++i) {
    EXPECT_EQ(created[i].name, "AudioMixerMPQ_" + std::to_string(i));
    EXPECT_EQ(created[i].priority, 5);
    EXPECT_EQ(created[i].capacity, 10000);
  }
}

TEST(AudioMixer, LoudestVadActiveSourcesAreMixedAndADroppedOneFadesOut) {
  auto mixer = mixerTestMake();
  // Loudest first, but the loudest is VAD-passive.
  MixerTestSource s5(5, 5000, false), s4(4, 4000), s3(3, 3000), s2(2, 2000), s1(1, 1000);
  for (auto* s : {&s5, &s4, &s3, &s2, &s1}) mixer->AddSource(s);
  webrtc::AudioFrame out;
  mixer->Mix(1, &out);  // the chosen three ramp in
  EXPECT_EQ(out.data()[0], 0);
  mixer->Mix(1, &out);
  // The limit is three sources. The passive s5 is passed over although it is the loudest, so the
  // mix is 4000 + 3000 + 2000.
  EXPECT_EQ(mixerTestSamples(out), std::vector<int16_t>(480, 9000));

  // s4 falls silent to the VAD: s1 takes its place and s4 is mixed once more
  // while its gain ramps from 1 to 0.
  s4.setVadActive(false);
  mixer->Mix(1, &out);
  const auto ramped = mixerTestSamples(out);
  ASSERT_EQ(ramped.size(), 480u);
  for (size_t i = 0; i < 480; ++i) {
    const float step = 1.f / 480.f;
    // s3 and s2 contribute a steady 5000 while s1 rises and s4 falls. The two ramps are cut to
    // integers separately before adding, as the mixer does: sample 240 is 5000 + 500 + 2000 =
    // 7500.
    const int up = static_cast<int16_t>(1000.f * (0.f + static_cast<float>(i) * step));
    const int down = static_cast<int16_t>(4000.f * (1.f + static_cast<float>(i) * -step));
    ASSERT_EQ(ramped[i], 5000 + up + down) << i;
  }
  mixer->Mix(1, &out);
  EXPECT_EQ(mixerTestSamples(out), std::vector<int16_t>(480, 6000));
  EXPECT_FALSE(out.muted());
}

TEST(AudioMixer, DeselectedParticipantStaysOutEvenWhenLoudest) {
  auto mixer = mixerTestMake();
  MixerTestSource loud(1, 20000), a(2, 100), b(3, 200);
  for (auto* s : {&loud, &a, &b}) mixer->AddSource(s);
  mixer->UpdateMixParticipantList(1, false);
  webrtc::AudioFrame out;
  mixer->Mix(1, &out);
  // The first mix only ramps the sources in, so steady values can be compared from the second one
  // on. This holds for the other mixes here as well.
  mixer->Mix(1, &out);
  EXPECT_EQ(mixerTestSamples(out), std::vector<int16_t>(480, 300));
  // A deselected source is not even asked for a frame, rather than being fetched and dropped.
  EXPECT_EQ(loud.calls.load(), 0);

  // Selected again, it is mixed beside the others, ahead of the limit.
  mixer->UpdateMixParticipantList(1, true);
  mixer->Mix(1, &out);
  mixer->Mix(1, &out);
  EXPECT_EQ(mixerTestSamples(out), std::vector<int16_t>(480, 20300));
}

TEST(AudioMixer, OneSourceIsCopiedExactlyAndAnEmptyMixIsMuted) {
  auto mixer = mixerTestMake();
  webrtc::AudioFrame out;
  // A leftover value that the empty mix must overwrite with -1.
  out.elapsed_time_ms_ = 5;
  mixer->Mix(2, &out);
  EXPECT_TRUE(out.muted());
  EXPECT_EQ(out.elapsed_time_ms_, -1);
  EXPECT_EQ(out.samples_per_channel_, 480u);
  EXPECT_EQ(out.num_channels_, 2u);
  EXPECT_EQ(out.sample_rate_hz_, 48000);

  MixerTestSource tone(7, 32000);
  tone.tone = true;
  mixer->AddSource(&tone);
  mixer->Mix(1, &out);  // ramps in
  mixer->Mix(1, &out);
  std::vector<int16_t> expected(480);
  for (size_t i = 0; i < 480; ++i) expected[i] = tone.sample(i);
  // At an amplitude of 32000 the limiter would be likely to change samples, so exact equality
  // shows that a lone source is copied without passing through it.
  EXPECT_EQ(mixerTestSamples(out), expected);
  EXPECT_EQ(out.timestamp_, 7000u);
  EXPECT_EQ(out.elapsed_time_ms_, 7);
}

TEST(AudioMixer, FailingSourcesAndOddFramesAreLeftOut) {
  auto mixer = mixerTestMake();
  // -1 is raised to the minimum of 3, which leaves more places than there are usable sources.
  mixer->SetMaxMixerNumber(-1);
  MixerTestSource failing(1, 9000), good(2, 1000), empty(3, 500), oversized(4, 700);
  failing.info = MixerInfo::kError;
  empty.forced_samples_per_channel = 0;
  oversized.forced_samples_per_channel = 5000;
  for (auto* s : {&failing, &good, &empty, &oversized}) mixer->AddSource(s);
  webrtc::AudioFrame out;
  for (int i = 0; i < 3; ++i) {
    // The last of the three mixes gathers in parallel, so both paths have to leave out the same
    // frames.
    mixer->SetParallelGathering(i == 2);
    mixer->Mix(1, &out);
  }
  EXPECT_EQ(mixerTestSamples(out), std::vector<int16_t>(480, 1000));
  // A failing source stays registered and is asked again in each mix, so it could recover.
  EXPECT_EQ(failing.calls.load(), 3);
  EXPECT_FALSE(mixer->AddSource(nullptr));
  EXPECT_EQ(mixer->SourceCount(), 4u);
}

TEST(AudioMixer, ParallelGatheringEqualsSerialGathering) {
  constexpr int kSources = 20;
  auto serial = mixerTestMake(8000);
  auto parallel = mixerTestMake(8000);
  parallel->SetParallelGathering(true);
  // Each mixer needs its own set, as a source keeps a call counter and a sample buffer that both
  // mixers would otherwise change.
  std::vector<std::unique_ptr<MixerTestSource>> serial_sources, parallel_sources;
  for (int ssrc = 1; ssrc <= kSources; ++ssrc) {
    for (auto* list : {&serial_sources, &parallel_sources}) {
      list->push_back(std::make_unique<MixerTestSource>(ssrc, 0));
      list->back()->patterned = true;
    }
    serial->AddSource(serial_sources.back().get());
    parallel->AddSource(parallel_sources.back().get());
  }
  for (auto* m : {serial.get(), parallel.get()}) {
    m->SetMaxMixerNumber(5);
    m->UpdateMixParticipantList(12, true);
    m->UpdateMixParticipantList(5, false);
    // The last source handled is a participant.
    m->UpdateMixParticipantList(kSources, true);
  }
  webrtc::AudioFrame a, b;
  for (int mix = 0; mix < 1000; ++mix) {
    for (int k = 0; k < kSources; ++k) {
      // Set between mixes, when no worker is gathering: mix_number is a plain int that workers
      // read during Mix.
      serial_sources[static_cast<size_t>(k)]->mix_number = mix;
      parallel_sources[static_cast<size_t>(k)]->mix_number = mix;
    }
    serial->Mix(2, &a);
    parallel->Mix(2, &b);
    ASSERT_EQ(a.muted(), b.muted()) << mix;
    ASSERT_EQ(a.timestamp_, b.timestamp_) << mix;
    ASSERT_EQ(a.extra_value_c_, b.extra_value_c_) << mix;
    ASSERT_EQ(mixerTestSamples(a), mixerTestSamples(b)) << mix;
  }
  // Index 4 is ssrc 5, which was deselected above. Index 19 is ssrc 20, a selected participant, so
  // it is fetched in all 1000 mixes whatever its level or voice activity.
  EXPECT_EQ(parallel_sources[4]->calls.load(), 0);  // deselected
  EXPECT_EQ(parallel_sources[kSources - 1]->calls.load(), 1000);
}

TEST(AudioMixer, ParallelGatheringCompletesWhenTheLastSourceIsAParticipant) {
  for (int mode : {webrtc::AudioMixerImpl::kTopLimit, webrtc::AudioMixerImpl::kUnlimited}) {
    auto mixer = mixerTestMake();
    mixer->SetMixingMode(mode);
    mixer->SetParallelGathering(true);
    MixerTestSource a(1, 100), b(2, 200), last(3, 300);
    for (auto* s : {&a, &b, &last}) mixer->AddSource(s);
    mixer->UpdateMixParticipantList(3, true);
    webrtc::AudioFrame out;
    // That Mix returns at all is the main check: it waits for the gathering to finish, so a lost
    // completion for the last source would hang the test.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(mixer->Mix(1, &out));
    EXPECT_EQ(mixerTestSamples(out), std::vector<int16_t>(480, 600)) << mode;
  }
}

// Four tones in phase add up to as much as 131068, four times the int16_t range, so the sum has to
// be brought down without flipping its sign.
TEST(AudioMixer, InPhaseFullScaleTonesAreLimitedNeverWrapped) {
  auto mixer = mixerTestMake();
  mixer->SetMixingMode(webrtc::AudioMixerImpl::kUnlimited);
  std::vector<std::unique_ptr<MixerTestSource>> sources;
  for (int ssrc = 1; ssrc <= 4; ++ssrc) {
    sources.push_back(std::make_unique<MixerTestSource>(ssrc, 32767));
    sources.back()->tone = true;
    mixer->AddSource(sources.back().get());
  }
  webrtc::AudioFrame out;
  for (int frame = 0; frame < 5; ++frame) {
    mixer->Mix(1, &out);
    const auto mixed = mixerTestSamples(out);
    int peak = 0;
    int at_rails = 0;
    for (size_t i = 0; i < mixed.size(); ++i) {
      const int tone = sources[0]->sample(i);
      // Near the zero crossings a small difference can change the sign without any wrapping, so
      // only clearly non-zero samples are compared.
      if (std::abs(tone) > 2000) {
        ASSERT_EQ(mixed[i] > 0, tone > 0) << "wrapped at " << i;
      }
      peak = std::max(peak, std::abs(static_cast<int>(mixed[i])));
      if (mixed[i] >= 32767 || mixed[i] <= -32768) ++at_rails;
    }
    // Keeps the limiter from passing by simply turning the sound down too far.
    EXPECT_GT(peak, 20000);
    // A plain clamp of four full-scale tones would sit at the rails for
    // most of the period.
    if (frame > 0) {
      // Clamping alone would put about 420 of the 480 samples at the rails. The first frame is
      // exempt from this bound.
      EXPECT_LT(at_rails, 120) << frame;
    }
  }
}

TEST(AudioMixer, SourcesRemovedAndParticipantsChurnedDuringMixes) {
  auto mixer = mixerTestMake(16000);
  mixer->SetParallelGathering(true);
  MixerTestSource steady(1, 100), a(2, 200), b(3, 300), churned(4, 400);
  for (auto* s : {&steady, &a, &b}) mixer->AddSource(s);
  std::atomic<bool> stop{false};
  std::thread remover([&] {
    // Each round adds and removes the source, and stop is only tested between rounds. The source
    // is therefore never left registered, which the count of 3 at the end relies on.
    for (int i = 0; i < 200 && !stop.load(); ++i) {
      mixer->AddSource(&churned);
      mixer->RemoveSource(&churned);
    }
  });
  webrtc::AudioFrame out;
  for (int mix = 0; mix < 200; ++mix) {
    // The ids run from 1 to 5 though no source has ssrc 5: the participant list may name ids
    // without a source.
    mixer->UpdateMixParticipantList(1 + mix % 5, mix % 2 == 0);
    mixer->Mix(1, &out);
    // Whatever the churn, the output is one whole mix at the mix's length.
    ASSERT_EQ(out.samples_per_channel_, 160u);
  }
  stop = true;
  remover.join();
  EXPECT_EQ(mixer->SourceCount(), 3u);
}

TEST(SimpleAudioMixer, AddsOnceAndMixesEverySourceWithSound) {
  webrtc::SimpleAudioMixerImpl mixer;
  MixerTestSource a(1, 30000), b(2, 30000), muted(3, 1000), failing(4, 1000);
  muted.info = MixerInfo::kMuted;
  failing.info = MixerInfo::kError;
  EXPECT_FALSE(mixer.AddSource(nullptr));
  webrtc::AudioFrame out;
  // False means that nothing was mixed, yet the output is still prepared as a muted frame with a
  // valid rate.
  EXPECT_FALSE(mixer.Mix(2, &out));
  EXPECT_TRUE(out.muted());
  EXPECT_EQ(out.sample_rate_hz_, 48000);

  EXPECT_TRUE(mixer.AddSource(&a));
  EXPECT_FALSE(mixer.AddSource(&a));
  EXPECT_TRUE(mixer.AddSource(&muted));
  EXPECT_TRUE(mixer.AddSource(&failing));
  EXPECT_TRUE(mixer.Mix(1, &out));
  // The full amplitude appears in the very first mix, so this mixer has no ramp. The muted and the
  // failing source add nothing.
  EXPECT_EQ(mixerTestSamples(out), std::vector<int16_t>(480, 30000));
  // No limiter: two loud sources saturate.
  EXPECT_TRUE(mixer.AddSource(&b));
  EXPECT_TRUE(mixer.Mix(2, &out));
  // 30000 + 30000 is held at 32767, and the mono result is written to both channels, giving 960
  // values.
  EXPECT_EQ(mixerTestSamples(out), std::vector<int16_t>(960, 32767));
  mixer.RemoveSource(&b);
  mixer.RemoveSource(&b);  // absent: logged only
  EXPECT_EQ(mixer.SourceCount(), 3u);
  mixer.RemoveSource(&a);
  // The muted and the failing source are still registered, but neither has sound, so the mix
  // reports false just as it does when empty.
  EXPECT_FALSE(mixer.Mix(1, &out));
}

TEST(MixCombiner, HeaderLayoutAndHandleWord) {
  webrtc::MixCombiner combiner(false);
  EXPECT_FALSE(combiner.usesLimiter());
  auto make = [](int16_t value, uint32_t ts, int32_t word, size_t channels, size_t n) {
    auto f = std::make_unique<webrtc::AudioFrame>();
    std::vector<int16_t> d(n * channels, value);
    f->UpdateFrame(ts, d.data(), n, 48000, webrtc::AudioFrame::kNormalSpeech,
                   webrtc::AudioFrame::kVadActive, channels, nullptr, 0, nullptr, word);
    f->elapsed_time_ms_ = ts;
    return f;
  };
  auto f1 = make(1000, 111, 1, 1, 480);
  auto f2 = make(-3000, 222, 4, 2, 480);
  auto odd = make(5, 333, 8, 1, 100);  // wrong length: left out
  std::vector<webrtc::AudioFrame*> frames = {f1.get(), f2.get(), odd.get()};
  webrtc::AudioFrame out;
  combiner.Combine(frames, 2, 48000, 3, &out);
  EXPECT_EQ(out.timestamp_, 111u);
  EXPECT_EQ(out.elapsed_time_ms_, 111);
  // The words of all three frames are combined with OR, giving 13. The frame of the wrong length
  // takes part in this although its samples are left out.
  EXPECT_EQ(out.extra_value_c_, 1 | 4 | 8);
  EXPECT_EQ(out.num_channels_, 2u);
  EXPECT_EQ(out.speech_type_, webrtc::AudioFrame::kUndefined);
  EXPECT_EQ(out.vad_activity_, webrtc::AudioFrame::kVadUnknown);
  // The mono 1000 is added to both channels of the stereo -3000. The timestamp and elapsed time
  // come from the first frame alone.
  EXPECT_EQ(mixerTestSamples(out), std::vector<int16_t>(960, -2000));

  // Only the first `number_of_frames` count.
  combiner.Combine(frames, 1, 48000, 1, &out);
  EXPECT_EQ(out.num_channels_, 1u);
  EXPECT_EQ(mixerTestSamples(out), std::vector<int16_t>(480, 1000));
  EXPECT_EQ(out.extra_value_c_, 1);

  // Rounded and saturated.
  auto big1 = make(30000, 1, 0, 1, 480);
  auto big2 = make(30000, 1, 0, 1, 480);
  auto neg1 = make(-30000, 1, 0, 1, 480);
  std::vector<webrtc::AudioFrame*> loud = {big1.get(), big2.get()};
  combiner.Combine(loud, 1, 48000, 2, &out);
  EXPECT_EQ(out.data()[0], 32767);
  std::vector<webrtc::AudioFrame*> quiet = {neg1.get(), big1.get()};
  combiner.Combine(quiet, 1, 48000, 2, &out);
  // The frames cancel out to exact silence, but the result is still a real mix and must not be
  // flagged as muted.
  EXPECT_EQ(out.data()[0], 0);
  EXPECT_FALSE(out.muted());
}

TEST(MixCombiner, LimiterKeepsLoudSumsInRange) {
  webrtc::MixCombiner combiner(true);
  EXPECT_TRUE(combiner.usesLimiter());
  std::vector<std::unique_ptr<webrtc::AudioFrame>> owned;
  std::vector<webrtc::AudioFrame*> frames;
  std::vector<int16_t> tone(480);
  for (size_t i = 0; i < tone.size(); ++i) {
    // Three copies of this tone reach 90000, almost three times the int16_t range.
    tone[i] = static_cast<int16_t>(std::lround(30000 * std::sin(2 * M_PI * 440.0 * i / 48000.0)));
  }
  webrtc::AudioFrame out;
  int at_rails = 0;
  for (int mix = 0; mix < 4; ++mix) {
    // The frames are rebuilt for each mix, so Combine gets the plain tone even if it changes the
    // frames it is given.
    owned.clear();
    frames.clear();
    for (int k = 0; k < 3; ++k) {
      owned.push_back(std::make_unique<webrtc::AudioFrame>());
      owned.back()->UpdateFrame(0, tone.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                                webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
      frames.push_back(owned.back().get());
    }
    combiner.Combine(frames, 1, 48000, frames.size(), &out);
    // The first output is not judged, which gives the limiter one frame to settle.
    if (mix == 0) continue;
    for (size_t i = 0; i < 480; ++i) {
      if (std::abs(tone[i]) > 2000) {
        ASSERT_EQ(out.data()[i] > 0, tone[i] > 0);
      }
      if (out.data()[i] == 32767 || out.data()[i] == -32768) ++at_rails;
    }
  }
  // At most an eighth of the 1440 checked samples may touch the rails; clamping alone would leave
  // about three quarters of them there.
  EXPECT_LT(at_rails, 3 * 60);
}

}  // namespace
