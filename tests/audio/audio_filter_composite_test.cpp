// Filter composites: the chain's list rules, format conversion around each
// filter, refusals and mid-chain failures, extension filters, the filter
// node, and deletion of the last reference on the main queue.
#include "audio/nodes/audio_filter_composite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/pass_through_audio_filter.h"
#include "fakes/service_log_capture.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva {
namespace {

using rtc::AudioPcmFrame;
using rtc::IAudioFilter;

// A counted test filter: adds `add` to every sample, records the formats it
// was given, and answers `result`.
class FilterCompositeProbe : public zorva::testing::PassThroughAudioFilter {
 public:
  // The format is copied out of the frame, because callers reuse one frame object for many calls.
  struct Seen {
    int rate;
    size_t channels;
    size_t samples_per_channel;
  };
  FilterCompositeProbe(std::string name, int add = 0, bool enabled = true)
      : PassThroughAudioFilter(std::move(name), 0, enabled), add_(add) {}

  // The destructor is private, so a probe can't live on the stack; it is held by reference from
  // the start.
  static zorva_refptr<FilterCompositeProbe> make(std::string name, int add = 0,
                                                 bool enabled = true) {
    return zorva_refptr<FilterCompositeProbe>(
        new FilterCompositeProbe(std::move(name), add, enabled));
  }

  // Adds to what `out` already holds and takes nothing but the format from `in`, so the caller
  // must have put the input samples into `out` first. The samples are changed before `result` is
  // returned, so a probe set to fail has still written its sum.
  bool processFrame(const AudioPcmFrame& in, AudioPcmFrame& out) override {
    seen.push_back({in.sample_rate_hz_, in.num_channels_, in.samples_per_channel_});
    for (size_t i = 0; i < out.samples_per_channel_ * out.num_channels_; ++i) {
      out.data_[i] = static_cast<int16_t>(out.data_[i] + add_);
    }
    return result;
  }

  // The counter is written from the destructor, which may run late on the main queue, so it must
  // outlive the probe.
  void countDestructionIn(int* counter) { destroyed_ = counter; }

  // One entry is added per call, so an empty list proves that the chain did not reach this filter.
  std::vector<Seen> seen;
  bool result = true;

 private:
  ~FilterCompositeProbe() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }

  int add_;
  int* destroyed_ = nullptr;
};

zorva_refptr<audio::AudioFilterComposite> filterCompositeNamed(const char* name) {
  return zorva_refptr<audio::AudioFilterComposite>(new audio::AudioFilterComposite(name));
}

// Builds 10 ms of audio with one value in all channels: at 16000 Hz that is 16000 / 100 = 160
// samples per channel. The total over the channels has to fit the frame's fixed array.
std::unique_ptr<AudioPcmFrame> filterCompositeFrame(int rate, size_t channels, int16_t value) {
  auto f = std::make_unique<AudioPcmFrame>();
  f->sample_rate_hz_ = rate;
  f->num_channels_ = channels;
  f->samples_per_channel_ = static_cast<size_t>(rate / 100);
  for (size_t i = 0; i < f->samples_per_channel_ * channels; ++i) f->data_[i] = value;
  return f;
}

// Holds the main loop on the virtual clock, so that deferred deletions run
// when the test lets the queues run.
class AudioFilterComposite : public ::testing::Test {
 protected:
  AudioFilterComposite() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  // The first run carries out deletions the test left waiting, while the main loop is still held.
  // The second handles what giving up the hold may queue, and the clock has to stay until both are
  // done.
  ~AudioFilterComposite() override {
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
};

TEST_F(AudioFilterComposite, ListRulesFollowTheEnabledFlagAndNames) {
  testing::ServiceLogCapture log;
  auto composite = filterCompositeNamed("audio_frame_processing");
  auto a = FilterCompositeProbe::make("a");
  EXPECT_TRUE(composite->addAudioFilter(a));
  // A different object with a name already in the chain is refused: the name is the identity, not
  // the pointer.
  EXPECT_FALSE(composite->addAudioFilter(FilterCompositeProbe::make("a")));
  EXPECT_EQ(log.count("[AFC]: a audio filter already existed."), 1);
  EXPECT_FALSE(composite->addAudioFilter(nullptr));
  EXPECT_EQ(log.count("to be added audio filter is nullptr."), 1);
  EXPECT_TRUE(composite->addAudioFilter(FilterCompositeProbe::make("b")));
  EXPECT_EQ(composite->getAudioFilterCount(), 2);

  composite->setEnabled(true);
  // While the flag is on, neither a new filter nor a listed one can be added or removed one at a
  // time; both are refused and logged.
  EXPECT_FALSE(composite->addAudioFilter(FilterCompositeProbe::make("c")));
  EXPECT_FALSE(composite->removeAudioFilter(a));
  EXPECT_EQ(log.count("cannot add audio filter when audio filter composite has been enabled."), 1);
  EXPECT_EQ(log.count("cannot remove audio filter when audio filter composite has been enabled."),
            1);
  composite->setEnabled(false);
  // Removal matches by name, not by object.
  EXPECT_TRUE(composite->removeAudioFilter(FilterCompositeProbe::make("b")));
  EXPECT_FALSE(composite->removeAudioFilter(FilterCompositeProbe::make("b")));
  EXPECT_EQ(log.count("failed to find the to be removed audio filter b."), 1);
  EXPECT_FALSE(composite->removeAudioFilter(nullptr));

  // Lookups hand out a reference.
  const int refs = a->refs();
  {
    zorva_refptr<IAudioFilter> got = composite->getAudioFilter("a");
    EXPECT_EQ(got.get(), a.get());
    EXPECT_EQ(a->refs(), refs + 1);
  }
  EXPECT_EQ(composite->getAudioFilter("zz").get(), nullptr);
  EXPECT_EQ(composite->getAudioFilter(nullptr).get(), nullptr);
  // A null name and an empty one are both answered with a null reference, each with its own log
  // line.
  EXPECT_EQ(composite->getAudioFilter("").get(), nullptr);
  EXPECT_EQ(log.count("input name is nullptr when trying to get audio filter."), 1);
  EXPECT_EQ(log.count("input name is empty string when trying to get audio filter."), 1);
  EXPECT_EQ(composite->getAudioFilterAt(0).get(), a.get());
  EXPECT_EQ(composite->getAudioFilterAt(-1).get(), nullptr);
  // After "b" was removed the count is 1, so index 1 is the first one past the end.
  EXPECT_EQ(composite->getAudioFilterAt(1).get(), nullptr);
  EXPECT_EQ(log.count("invalid index(-1, count:1) when trying to get audio filter."), 1);
  EXPECT_EQ(log.count("invalid index(1, count:1) when trying to get audio filter."), 1);

  composite->setEnabled(true);
  // Clearing the chain is allowed while the flag is on, unlike removing a single filter, and it
  // drops the chain's reference.
  composite->removeAllAudioFilters();
  EXPECT_EQ(composite->getAudioFilterCount(), 0) << "whatever the flag says";
  EXPECT_EQ(a->refs(), refs - 1);
}

TEST_F(AudioFilterComposite, EnabledOnlyWithAnEnabledFilterAndTheNodePassesFramesOn) {
  auto composite = filterCompositeNamed("pre_audio_frame_processing");
  auto off = FilterCompositeProbe::make("off", 5, false);
  composite->addAudioFilter(off);
  // The request to enable is not enough: the sole filter is disabled, so the composite goes on
  // reporting disabled.
  composite->setEnabled(true);
  EXPECT_FALSE(composite->isEnabled());
  composite->setEnabled(false);
  EXPECT_FALSE(composite->isEnabled());

  audio::AudioFilterNode node(composite, false);
  auto frame = std::make_unique<webrtc::AudioFrame>();
  std::vector<int16_t> pcm(160, 1000);
  frame->UpdateFrame(0, pcm.data(), 160, 16000, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
  auto last = std::make_unique<webrtc::AudioFrame>();
  // The node has to be told to keep its last frame before one passes, so that GetLastFrame() can
  // show what went through.
  node.SetKeepLastFrame(true);
  EXPECT_EQ(node.OnFrame(*frame), 0);
  node.GetLastFrame(last.get());
  EXPECT_EQ(last->data()[0], 1000) << "untouched while the composite reports disabled";
  EXPECT_TRUE(off->seen.empty());

  // The same filter is now enabled while the composite is off, and turning the composite on again
  // makes it report enabled.
  composite->setEnabled(false);
  off->setEnabled(true);
  composite->setEnabled(true);
  EXPECT_TRUE(composite->isEnabled());
  EXPECT_EQ(node.OnFrame(*frame), 0);
  node.GetLastFrame(last.get());
  // 1000 from the producer plus the 5 the probe adds.
  EXPECT_EQ(last->data()[0], 1005);
  EXPECT_EQ(frame->data()[0], 1000) << "the producer's frame is not written";
}

TEST_F(AudioFilterComposite, FilterPreferringSixteenKMonoKeepsTheRateAndTheTone) {
  auto composite = filterCompositeNamed("simple_audio_frame_processing");
  auto wide = FilterCompositeProbe::make("narrowband");
  // Asking for a format other than the input's makes the composite convert before this filter runs
  // and bring the rate back afterwards.
  wide->preferred_rate = 16000;
  wide->preferred_channels = 1;
  composite->addAudioFilter(wide);
  composite->setEnabled(true);
  // 48000 / 100 * 30 = 14400 samples, which is thirty blocks of 480. At 1000 Hz the tone lies well
  // below 8000 Hz, the most a 16000 Hz signal can carry, so it can survive the narrow stage.
  const std::vector<double> tone = fakes::makeTone(1000, 48000, 48000 / 100 * 30, 8000);
  std::vector<double> got;
  auto in = std::make_unique<AudioPcmFrame>();
  auto out = std::make_unique<AudioPcmFrame>();
  // The blocks go through one composite in sequence, so a break at a block edge would show in the
  // joined output.
  for (size_t block = 0; block < 30; ++block) {
    in->sample_rate_hz_ = 48000;
    in->num_channels_ = 2;
    in->samples_per_channel_ = 480;
    for (size_t i = 0; i < 480; ++i) {
      const auto s = static_cast<int16_t>(std::lround(tone[block * 480 + i]));
      // Both channels carry the same sample, so mixing them down to mono keeps the tone and the
      // result can be compared with the single-channel original.
      in->data_[2 * i] = s;
      in->data_[2 * i + 1] = s;
    }
    ASSERT_TRUE(composite->processFrame(*in, *out));
    ASSERT_EQ(out->sample_rate_hz_, 48000);
    // The rate returns to that of the input but the channel count does not: stereo goes in and the
    // filter's mono comes out.
    ASSERT_EQ(out->num_channels_, 1u);
    ASSERT_EQ(out->samples_per_channel_, 480u);
    got.insert(got.end(), out->data_, out->data_ + 480);
  }
  ASSERT_FALSE(wide->seen.empty());
  EXPECT_EQ(wide->seen[0].rate, 16000);
  EXPECT_EQ(wide->seen[0].channels, 1u);
  // 10 ms at 16000 Hz: 480 samples per channel became 160.
  EXPECT_EQ(wide->seen[0].samples_per_channel, 160u);
  EXPECT_NEAR(fakes::dominantFrequencyHz(got, 48000), 1000.0, 3.0);
  // Rate conversion may delay the tone, so the two signals are lined up before the noise is
  // measured; compared sample by sample, a mere shift would count as noise.
  EXPECT_GE(fakes::snrAfterAlignmentDb(tone, got, 200, 960), 40.0);
}

TEST_F(AudioFilterComposite, RefusalsAndAMidChainFailure) {
  testing::ServiceLogCapture log;
  auto composite = filterCompositeNamed("post_audio_frame_processing");
  auto in = filterCompositeFrame(16000, 1, 100);
  // The value -1 marks the output as untouched, so a refusal that wrote anything would be seen.
  auto out = filterCompositeFrame(16000, 1, -1);
  EXPECT_FALSE(composite->processFrame(*in, *out)) << "disabled";
  EXPECT_EQ(out->data_[0], -1);
  composite->setEnabled(true);
  EXPECT_TRUE(composite->processFrame(*in, *out)) << "an empty chain copies";
  // The last of the 160 samples is checked, so the copy must cover the whole frame.
  EXPECT_EQ(out->data_[159], 100);
  in->num_channels_ = 2;
  // Two channels of 1921 make 3842 samples, just over the limit of 3840, while 1920 per channel
  // would fit exactly. The limit applies to the product and not to one channel.
  in->samples_per_channel_ = 1921;
  out->data_[0] = -1;
  EXPECT_FALSE(composite->processFrame(*in, *out));
  EXPECT_EQ(out->data_[0], -1);
  EXPECT_EQ(log.count("[AFC]: length in inAudioFrame > AudioPcmFrame::kMaxDataSizeSamples (3840)."),
            1);

  // The composite has to be switched off first, since it refuses new filters while enabled.
  composite->setEnabled(false);
  auto first = FilterCompositeProbe::make("first", 1);
  auto failing = FilterCompositeProbe::make("failing", 10);
  failing->result = false;
  auto never = FilterCompositeProbe::make("never", 100);
  composite->addAudioFilter(first);
  composite->addAudioFilter(failing);
  composite->addAudioFilter(never);
  composite->setEnabled(true);
  in = filterCompositeFrame(16000, 1, 100);
  EXPECT_FALSE(composite->processFrame(*in, *out));
  // 100 + 1 from the first filter. The failing one had added its 10 before it answered false, yet
  // 111 is not handed out, and the third filter is not called.
  EXPECT_EQ(out->data_[0], 101) << "the output of the filters before the failing one";
  EXPECT_TRUE(never->seen.empty());

  // The node passes the unprocessed frame on.
  audio::AudioFilterNode node(composite, true);
  auto frame = std::make_unique<webrtc::AudioFrame>();
  std::vector<int16_t> pcm(160, 100);
  frame->UpdateFrame(0, pcm.data(), 160, 16000, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
  // The failure stays inside the node: it answers 0 and forwards the original 100, not the partial
  // 101, so a broken filter doesn't stop the stream.
  EXPECT_EQ(node.OnFrame(*frame), 0);
  auto last = std::make_unique<webrtc::AudioFrame>();
  node.GetLastFrame(last.get());
  EXPECT_EQ(last->data()[0], 100);
  // A node without a filter forwards as the base does.
  audio::AudioFilterNode bare(nullptr, true);
  EXPECT_EQ(bare.OnFrame(*frame), 0);
}

TEST_F(AudioFilterComposite, ExtensionRecordsAreCreatedByOrder) {
  testing::ServiceLogCapture log;
  std::vector<std::string> created;
  std::vector<std::pair<int, std::string>> asked;
  // Makes factories that note their name when run, so `created` shows the order of creation and
  // not the order of listing. The filter's starting enabled state is chosen here, apart from the
  // record's own flag.
  auto probeFactory = [&created](const char* name, bool enabled) {
    return [&created, name, enabled]() -> zorva_refptr<IAudioFilter> {
      created.push_back(name);
      return FilterCompositeProbe::make(name, 0, enabled);
    };
  };
  audio::setExtensionFilterLister([&](int type, const std::string& key) {
    asked.emplace_back(type, key);
    std::vector<audio::ExtensionFilterRecord> records;
    // Listed on purpose out of order. By their last field they run as 0, 1, 2, 3, 5: the record
    // without a factory and the one whose factory yields null leave no filter, so "one", "three"
    // and "five" remain.
    if (type == 10000) {
      records.push_back({"id5", probeFactory("five", false), true, 5});
      records.push_back({"id1", probeFactory("one", false), false, 1});
      records.push_back({"none", nullptr, true, 0});
      records.push_back({"id3", probeFactory("three", false), true, 3});
      records.push_back({"null", [] { return zorva_refptr<IAudioFilter>(); }, true, 2});
    } else {
      // A second filter named like a listed one: refused, still enabled.
      records.push_back({"dup", probeFactory("one", false), true, 0});
    }
    return records;
  });
  // The constructor itself asks the lister and runs the factories, so the chain is complete when
  // it returns.
  zorva_refptr<audio::AudioFilterCompositeWithExtension> composite(
      new audio::AudioFilterCompositeWithExtension("remote_mixed_playback", {10006, 10000},
                                                   "track-1"));
  // The lister holds references to locals of this test, so it must be removed before they go out
  // of scope.
  audio::setExtensionFilterLister(nullptr);
  // The types were passed as 10006, 10000 but are asked in ascending order, each with the same
  // key.
  EXPECT_EQ(asked,
            (std::vector<std::pair<int, std::string>>{{10000, "track-1"}, {10006, "track-1"}}));
  // The last "one" comes from type 10006. Its factory does run, but the name is already taken, so
  // the chain stays at three filters.
  EXPECT_EQ(created, (std::vector<std::string>{"one", "three", "five", "one"}));
  ASSERT_EQ(composite->getAudioFilterCount(), 3);
  EXPECT_STREQ(composite->getAudioFilterAt(0)->getName(), "one");
  EXPECT_STREQ(composite->getAudioFilterAt(2)->getName(), "five");
  // All the factories used here make disabled filters, so an enabled one owes it to its record.
  // The refused duplicate was enabled too, but it is another object than the "one" in the chain.
  EXPECT_FALSE(composite->getAudioFilter("one")->isEnabled()) << "its record does not auto-enable";
  EXPECT_TRUE(composite->getAudioFilter("three")->isEnabled());
  // The size counts the records as listed, including the two that yield no filter.
  EXPECT_EQ(log.count("create extension audio filter, extension type:10000 extension_list size:5"),
            1);
  EXPECT_EQ(log.count("internal_id:none"), 0) << "no factory: skipped without a line";
  EXPECT_EQ(log.count("add extension audio filter:three to filter composite:remote_mixed_playback"),
            1);
  EXPECT_EQ(log.count("one audio filter already existed."), 1);
  // Without a lister nothing is created.
  zorva_refptr<audio::AudioFilterCompositeWithExtension> empty(
      new audio::AudioFilterCompositeWithExtension("x", {10000}, nullptr));
  EXPECT_EQ(empty->getAudioFilterCount(), 0);
}

TEST_F(AudioFilterComposite, LastReleaseDeletesOnTheMainQueue) {
  // Declared outside the scope because the probe's destructor writes it after the scope has ended.
  int destroyed = 0;
  {
    auto composite = filterCompositeNamed("audio_pre_processing_filter");
    auto probe = FilterCompositeProbe::make("p");
    probe->countDestructionIn(&destroyed);
    composite->addAudioFilter(probe);
  }
  EXPECT_EQ(destroyed, 0) << "the composite, holding the filter, waits for the main queue";
  xpal_vclock_run_until_idle();
  // Deleting the composite gives up the chain's reference, the last one to the probe, so a single
  // run of the queue destroys both.
  EXPECT_EQ(destroyed, 1);
}

TEST_F(AudioFilterComposite, LastReleaseDeletesAtOnceWhenPostingFails) {
  // No main loop: the fixture's hold is given back for the test.
  xpal_main_put();
  // Lets the main loop wind down; the next line makes sure there is no main queue left to post to.
  xpal_vclock_run_until_idle();
  ASSERT_EQ(xpal_mpq_main(), 0);
  int destroyed = 0;
  {
    auto composite = filterCompositeNamed("audio_ear_monitor_filter");
    auto probe = FilterCompositeProbe::make("p");
    probe->countDestructionIn(&destroyed);
    composite->addAudioFilter(probe);
    // The local variable holds the one reference, so the end of the scope is the last release.
    EXPECT_TRUE(composite->HasOneRef());
  }
  // Nothing was run between the release and this check, so the deletion took place inside the
  // release itself.
  EXPECT_EQ(destroyed, 1);
  // The fixture's destructor gives the hold back once more, so it has to be taken again here to
  // keep the two calls paired.
  xpal_main_get();
}

}  // namespace
}  // namespace zorva
