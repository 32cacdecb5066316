// The processing module's warnings as main-queue work (which items, in which
// order, and nothing once the observer is gone), the saturation option it
// switches, and the two capture nodes of the recording-device track.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "audio/audio_state.h"
#include "audio/device/apm_warning_observer.h"
#include "audio/device/audio_device_event_manager.h"
#include "audio/device/audio_device_module_wrapper.h"
#include "audio/device/capture_nodes.h"
#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/options/audio_options_manager.h"
#include "base/xpal_wrappers.h"
#include "device_side_doubles.h"
#include "fakes/service_log_capture.h"
#include "service/ref_counted_object.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva {
namespace apm_warning_observer_test {

using audio::device_doubles::makeDeviceSideConfig;
using audio::device_doubles::WarningRecorder;

class ApmWarningObserver : public ::testing::Test {
 protected:
  ApmWarningObserver() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
    state_ = audio::AudioState::create(makeDeviceSideConfig());
    auto wrapper = std::dynamic_pointer_cast<audio::AudioDeviceModuleWrapper>(state_->audio_device_module());
    wrapper->eventManager()->registerEventHandler(recorder_);
    observer_ = audio::ApmWarningObserver::create(
        [this]() -> zorva_refptr<audio::AudioState> {
          // What the module at 0 had been reset when each item looked.
          resets_seen_.push_back(resets());
          return state_;
        },
        [this]() { return std::shared_ptr<audio::AudioOptionsManager>(std::shared_ptr<void>(), &options_); });
  }
  ~ApmWarningObserver() override {
    observer_.reset();
    state_ = nullptr;
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  int resets() {
    return static_cast<audio::NoopAudioProcessing*>(state_->getAudioProcessing(0).get())->captureResetsForTest();
  }
  zorva::testing::ServiceLogCapture logs_;
  zorva_refptr<audio::AudioState> state_;
  std::shared_ptr<WarningRecorder> recorder_ = std::make_shared<WarningRecorder>();
  audio::AudioOptionsManager options_;
  std::shared_ptr<audio::ApmWarningObserver> observer_;
  std::vector<int> resets_seen_;
};

TEST_F(ApmWarningObserver, CodesPostTheirItemsInOrder) {
  struct Case {
    int code;
    int items;
    std::vector<int> resets_seen;  // per item (each looks the state up)
    std::vector<int> warnings;
  };
  const Case cases[] = {
      {1071, 2, {0, 1}, {1071}}, {1070, 2, {1, 2}, {1070}}, {1080, 1, {2}, {1080}},
      {1081, 1, {2}, {1081}},    {5, 0, {}, {}},             {-1, 0, {}, {}},
  };
  for (const Case& c : cases) {
    resets_seen_.clear();
    recorder_->warnings.clear();
    observer_->onWarning(c.code);
    xpal_vclock_run_until_idle();
    EXPECT_EQ(static_cast<size_t>(c.items), resets_seen_.size()) << c.code << ": items posted";
    EXPECT_EQ(c.resets_seen, resets_seen_) << c.code << ": the reset runs before the report";
    EXPECT_EQ(c.warnings, recorder_->warnings) << c.code;
  }
}

TEST_F(ApmWarningObserver, ItemsOfAGoneObserverDoNothing) {
  // From a main-queue task, so that the items cannot run before the
  // observer goes.
  base::callOnQueue(xpal_mpq_main(), 0, "warnThenGo", [this](uint64_t, void*) {
    observer_->onWarning(1071);
    observer_->onWarning(0);
    observer_.reset();
  });
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(resets_seen_.empty());
  EXPECT_EQ(0, resets());
  EXPECT_TRUE(recorder_->warnings.empty());
  EXPECT_FALSE(options_.getLayer(50).apm_aec_saturated.has_value());
}

TEST_F(ApmWarningObserver, SaturationFollowsTheFarEndGainThreshold) {
  struct Case {
    std::optional<int32_t> threshold;
    bool saturated;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{100, true}, Case{101, false}, Case{-5, false}}) {
    audio::AudioOptions base;
    base.apm_farend_gain_threshold = c.threshold;
    options_.setLayer(90, base);
    observer_->onWarning(0);
    xpal_vclock_run_until_idle();
    const audio::AudioOptions at50 = options_.getLayer(50);
    ASSERT_TRUE(at50.apm_aec_saturated.has_value());
    EXPECT_EQ(c.saturated, *at50.apm_aec_saturated) << (c.threshold ? *c.threshold : -1000);
  }
}

TEST_F(ApmWarningObserver, MissingTargetsAreSkipped) {
  auto lonely = audio::ApmWarningObserver::create([]() -> zorva_refptr<audio::AudioState> { return nullptr; },
                                                  []() -> std::shared_ptr<audio::AudioOptionsManager> { return nullptr; });
  lonely->onWarning(1071);
  lonely->onWarning(0);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(0, resets());
  EXPECT_TRUE(recorder_->warnings.empty());
}

// A recording device source: a push node with the source's counted face.
class DeviceSourceDouble : public rtc::IRecordingDeviceSource, public audio::AudioNodeBase {};

TEST_F(ApmWarningObserver, RecordingDeviceSourceNodeIsASinkForItsWholeLife) {
  zorva_refptr<rtc::IRecordingDeviceSource> source(new service::RefCountedObject<DeviceSourceDouble>());
  auto* face = dynamic_cast<audio::AudioNodeBase*>(source.get());
  ASSERT_NE(nullptr, face);
  webrtc::AudioFrame frame;
  std::vector<int16_t> pcm(480, 9);
  frame.UpdateFrame(0, pcm.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive, 1,
                    nullptr, 0, nullptr, 0);
  {
    audio::RecordingDeviceSourceNode node(source, true);
    EXPECT_EQ(1u, face->sinkCount());
    EXPECT_FALSE(source->HasOneRef()) << "the node holds the source";
    face->OnFrame(frame);
    webrtc::AudioFrame last;
    ASSERT_EQ(0, node.GetLastFrame(&last));
    EXPECT_EQ(9, last.data()[0]);
  }
  EXPECT_EQ(0u, face->sinkCount());
  EXPECT_TRUE(source->HasOneRef());
}

TEST_F(ApmWarningObserver, LoopDevProcessLogsItsCounts) {
  { audio::LoopDevProcess idle(nullptr, false); }
  EXPECT_EQ(1, logs_.count("[LoopDevProcess]: first_capture_frame_time_ms 0, capture_processed_frames 0"));
  webrtc::AudioFrame frame;
  std::vector<int16_t> pcm(480, 3);
  frame.UpdateFrame(0, pcm.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive, 1,
                    nullptr, 0, nullptr, 0);
  audio::device_doubles::EngineTransportDouble sink_transport;
  audio::RecordingCallbackSink sink(&sink_transport);
  auto upstream = std::make_shared<audio::AudioPassThroughNode>(false);
  {
    audio::LoopDevProcess node(upstream, false);
    node.AddAudioSink(&sink, audio::AudioSinkWants{});
    const int64_t first = xpal_time_ms();
    EXPECT_EQ(0, node.OnFrame(frame));
    xpal_vclock_advance(10);
    EXPECT_EQ(0, node.OnFrame(frame));
    EXPECT_EQ(0, node.OnFrame(frame));
    EXPECT_EQ(3, node.processedFrames());
    EXPECT_EQ(first, node.firstCaptureTimeMs());
    EXPECT_EQ(3, sink_transport.frames) << "forwarded unchanged";
    EXPECT_EQ(3, sink_transport.recorded[480]);
    node.RemoveAudioSink(&sink);
  }
  EXPECT_EQ(1, logs_.count("first_capture_frame_time_ms 1700000000000, capture_processed_frames 3"));
}

}  // namespace apm_warning_observer_test
}  // namespace zorva
