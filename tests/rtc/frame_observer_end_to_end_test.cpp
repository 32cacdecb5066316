// The frame observer on the assembled call (StartedCallTest, multipath
// edge): alice pushes a -10 dBFS 1 kHz tone, bob registers an observer on
// his connection and receives the audio in the formats he set.
//
// Both connections run on the engine's one audio state in this process,
// whose capture is the fake device's clock (silence, no sound device): the
// recording tap sees that capture, and alice's PCM track joins the uplink
// after it. What bob's observer writes into the recording chunks is
// therefore what the process sends, on alice's stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/started_call.h"
#include "rtc/local_user/local_user_impl.h"
#include "zorva/audio_frame_observer.h"
#include "zorva/local_user.h"

namespace zorva::rtc::frame_observer_end_to_end {
namespace {

constexpr int kRate = 48000;
constexpr char kAlice[] = "1001";
constexpr char kBob[] = "1002";
const double kToneAmplitude = 32768.0 * std::pow(10.0, -10.0 / 20.0);

// Called on the engine's audio threads; everything it keeps is guarded.
class CapturingObserver : public media::IAudioFrameObserverBase {
 public:
  struct Format {
    int samplesPerChannel = 0;
    int channels = 0;
    int rate = 0;
    bool operator==(const Format& o) const {
      return samplesPerChannel == o.samplesPerChannel && channels == o.channels && rate == o.rate;
    }
  };
  bool onRecordingFrame(const char*, media::ObserverAudioFrame& f) override {
    std::lock_guard<std::mutex> g(mutex_);
    ++recording;
    recordingFormat = formatOf(f);
    auto* s = static_cast<int16_t*>(f.buffer);
    if (writeTone) {
      // A 400 Hz tone, continuous across chunks.
      for (int i = 0; i < f.samplesPerChannel; ++i, ++phase_) {
        const double v =
            8000.0 * std::sin(2.0 * M_PI * 400.0 * static_cast<double>(phase_) / f.samplesPerSec);
        for (int c = 0; c < f.channels; ++c) s[i * f.channels + c] = static_cast<int16_t>(v);
      }
    } else if (zeroRecording) {
      std::fill(s, s + f.samplesPerChannel * f.channels, 0);
    }
    return true;
  }
  bool onPlaybackFrame(const char*, media::ObserverAudioFrame& f) override {
    std::lock_guard<std::mutex> g(mutex_);
    ++playback;
    playbackFormat = formatOf(f);
    // The left channel of the stereo chunks.
    const auto* s = static_cast<const int16_t*>(f.buffer);
    for (int i = 0; i < f.samplesPerChannel; ++i) played.push_back(s[i * f.channels]);
    return true;
  }
  bool onMixedFrame(const char*, media::ObserverAudioFrame& f) override {
    std::lock_guard<std::mutex> g(mutex_);
    ++mixed;
    mixedFormat = formatOf(f);
    return true;
  }
  bool onEarMonitoringFrame(media::ObserverAudioFrame&) override { return true; }
  bool onPlaybackFrameBeforeMixing(const char*, const char* userId,
                                   media::ObserverAudioFrame& f) override {
    std::lock_guard<std::mutex> g(mutex_);
    ++beforeMixing;
    beforeMixingUser = userId != nullptr ? userId : "";
    beforeMixingFormat = formatOf(f);
    return true;
  }
  int total() {
    std::lock_guard<std::mutex> g(mutex_);
    return recording + playback + mixed + beforeMixing;
  }
  template <typename F>
  auto read(F&& f) {
    std::lock_guard<std::mutex> g(mutex_);
    return f();
  }

  int recording = 0;
  int playback = 0;
  int mixed = 0;
  int beforeMixing = 0;
  Format recordingFormat;
  Format playbackFormat;
  Format mixedFormat;
  Format beforeMixingFormat;
  std::string beforeMixingUser;
  std::vector<double> played;
  bool zeroRecording = false;
  bool writeTone = false;

 private:
  static Format formatOf(const media::ObserverAudioFrame& f) {
    return {f.samplesPerChannel, f.channels, f.samplesPerSec};
  }
  std::mutex mutex_;
  int64_t phase_ = 0;
};

class FrameObserverEndToEnd : public zorva::testing::StartedCallTest {
 protected:
  void SetUp() override {
    CallOptions options;
    options.channel = "frame-observer";
    options.rate = kRate;
    startEngine(options);
  }
  void TearDown() override {
    if (bob != nullptr && registered_) bob->unregisterAudioFrameObserver(&observer);
    StartedCallTest::TearDown();
  }
  std::vector<double> tone(double seconds) const {
    return ::fakes::makeTone(1000.0, kRate, static_cast<size_t>(seconds * kRate), kToneAmplitude,
                             0.0);
  }
  int64_t posted(const std::function<int(xpal_ref_t)>& call) {
    base::XpalAres ares;
    const int rc = call(ares.id());
    if (rc != 0) return rc;
    return resultOf(ares);
  }

  LocalUserImpl* bob = nullptr;
  CapturingObserver observer;
  bool registered_ = false;
};

TEST_F(FrameObserverEndToEnd, BobsObserverSeesTheCallInHisFormats) {
  startCall(kAlice, kBob);
  if (HasFatalFailure()) return;
  bob = dynamic_cast<LocalUserImpl*>(bob_->getLocalUser());
  ASSERT_NE(nullptr, bob);
  constexpr int kRW = media::RAW_AUDIO_FRAME_OP_MODE_READ_WRITE;
  constexpr int kRO = media::RAW_AUDIO_FRAME_OP_MODE_READ_ONLY;
  ASSERT_EQ(0, posted([&](xpal_ref_t a) {
              return bob->setRecordingAudioFrameParameters(1, 16000, kRW, 320, a);
            }));
  ASSERT_EQ(0, posted([&](xpal_ref_t a) {
              return bob->setPlaybackAudioFrameParameters(2, 48000, kRO, 0, a);
            }));
  ASSERT_EQ(
      0, posted([&](xpal_ref_t a) { return bob->setMixedAudioFrameParameters(1, 44100, 0, a); }));
  ASSERT_EQ(0, posted([&](xpal_ref_t a) {
              return bob->setPlaybackAudioFrameBeforeMixingParameters(2, 48000, a);
            }));
  ASSERT_EQ(0, posted([&](xpal_ref_t a) { return bob->registerAudioFrameObserver(&observer, a); }));
  registered_ = true;

  play(tone(2.0));
  const int recordingBefore = observer.read([&] { return observer.recording; });
  const int playbackBefore = observer.read([&] { return observer.playback; });
  ASSERT_GT(recordingBefore, 0);
  observer.read([&] {
    observer.played.clear();
    observer.beforeMixing = 0;
    return 0;
  });
  // One second more: 50 recording chunks of 20 ms, 100 playback frames.
  play(tone(1.0));
  observer.read([&] {
    EXPECT_NEAR(50, observer.recording - recordingBefore, 1);
    EXPECT_EQ((CapturingObserver::Format{320, 1, 16000}), observer.recordingFormat);
    EXPECT_NEAR(100, observer.playback - playbackBefore, 2);
    EXPECT_EQ((CapturingObserver::Format{480, 2, 48000}), observer.playbackFormat);
    EXPECT_GT(observer.mixed, 0);
    EXPECT_EQ((CapturingObserver::Format{441, 1, 44100}), observer.mixedFormat);
    return 0;
  });
  // What bob's playback tap saw is alice's tone.
  const std::vector<double> played = observer.read([&] { return observer.played; });
  ASSERT_GE(played.size(), static_cast<size_t>(kRate / 2));
  const std::vector<double> tail(played.end() - kRate / 2, played.end());
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(tail, kRate), 20.0);
  EXPECT_GT(::fakes::rmsDbfs(tail), -20.0);

  // Alice's decoded audio before it is mixed, under her account, in 10 ms
  // of 48 kHz stereo.
  observer.read([&] {
    EXPECT_NEAR(100, observer.beforeMixing, 10);
    EXPECT_EQ(kAlice, observer.beforeMixingUser);
    EXPECT_EQ((CapturingObserver::Format{480, 2, 48000}), observer.beforeMixingFormat);
    return 0;
  });

  // Read-write: what the observer writes into the recording chunks is sent
  // and heard, and zeroed chunks are silence. Alice's track stays silent
  // meanwhile.
  const std::vector<double> silence(static_cast<size_t>(kRate), 0.0);
  observer.read([&] {
    observer.writeTone = true;
    return 0;
  });
  play(silence);
  std::vector<double> heard = play(silence);
  std::vector<double> heardTail(heard.end() - kRate / 2, heard.end());
  EXPECT_NEAR(400.0, ::fakes::dominantFrequencyHz(heardTail, kRate), 20.0);
  EXPECT_GT(::fakes::rmsDbfs(heardTail), -20.0);
  observer.read([&] {
    observer.writeTone = false;
    observer.zeroRecording = true;
    return 0;
  });
  heard = play(silence);
  heardTail.assign(heard.end() - kRate / 2, heard.end());
  EXPECT_LT(::fakes::rmsDbfs(heardTail), -60.0);

  // After the unregistration returns nothing arrives, while the call goes
  // on.
  ASSERT_EQ(0, bob->unregisterAudioFrameObserver(&observer));
  registered_ = false;
  const int total = observer.total();
  play(tone(0.5));
  EXPECT_EQ(total, observer.total());
}

}  // namespace
}  // namespace zorva::rtc::frame_observer_end_to_end
