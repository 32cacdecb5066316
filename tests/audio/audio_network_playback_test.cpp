// The receive-stream node: remote jitter-buffer keys as options layer 90,
// the merged options in the stream configuration, the replay dump's file,
// audio CC, and stream creation and destruction through the call.
#include "audio/nodes/audio_network_playback.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/audio_processing_module.h"
#include "audio/audio_state.h"
#include "audio/options/audio_options.h"
#include "audio/options/audio_options_manager.h"
#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "fakes/service_log_capture.h"
#include "fakes/null_call.h"
#include "webrtc/call/call.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio_test {
namespace {

// Every successful create hands out the address of the one member stream, so pointers cannot tell
// streams apart and the tests count with live instead. The stream is part of the call and dies
// with it.
class ReceiveStreamCall final : public zorva::testing::NullCall {
 public:
  class Stream final : public webrtc::AudioReceiveStream {
   public:
    void Reconfigure(const Config&) override {}
    void Start() override {}
    void Stop() override {}
    Stats GetLastStats() const override { return {}; }
    Stats GetStats() override { return {}; }
  };
  webrtc::AudioReceiveStream* CreateAudioReceiveStream(const webrtc::AudioReceiveStream::Config& config) override {
    // Recorded before the refusal is looked at, so a refused request leaves its configuration here
    // too.
    configs.push_back(config);
    if (refuse) return nullptr;
    ++live;
    return &stream;
  }
  // Lowers the count whatever pointer comes in. A null that the node passed on would therefore
  // show up as a wrong live value.
  void DestroyAudioReceiveStream(webrtc::AudioReceiveStream*) override { --live; }

  Stream stream;
  std::vector<webrtc::AudioReceiveStream::Config> configs;
  int live = 0;
  bool refuse = false;
};

class AudioNetworkPlayback : public ::testing::Test {
 protected:
  AudioNetworkPlayback() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  ~AudioNetworkPlayback() override {
    // The keys sit in a global store that outlives the test. One left behind would change the
    // options that later tests read.
    for (const std::string& key : keys_) {
      const int64_t h = xpal_kobj_open(0, commons::kGlobalConfigPath, XPAL_KOBJ_OPEN);
      if (h > 0) {
        xpal_value_rm(h, key.c_str());
        xpal_kobj_close(h);
      }
    }
    // The state may own main-queue timers: its last release must come while
    // the main queue is still there.
    state_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  // Sets a remote key (JSON value text) for this test.
  void setKey(const std::string& key, const std::string& json) {
    // Noted before the store is written, so the destructor cleans up even when the assertion below
    // fails.
    keys_.push_back(key);
    // The value is pasted in as JSON text: "5" gives {"key":5}, while a string has to bring its
    // own quotes, as "\"/p\"" does.
    ASSERT_EQ(0, commons::setGlobalParameters(("{\"" + key + "\":" + json + "}").c_str(), 90));
  }
  std::unique_ptr<audio::AudioNetworkPlayback> node(bool service = true, bool with_options = true) {
    audio::AudioNetworkPlayback::Handles h;
    // The handles are taken from the fixture's members at the moment of the call, so a test that
    // swaps options_ must do so before it asks for a node.
    h.state = state_;
    h.call = call_;
    h.options = with_options ? options_ : nullptr;
    h.service = service;
    return std::make_unique<audio::AudioNetworkPlayback>(h);
  }
  static audio::AudioNetworkPlayback::ReceiveParams params() {
    audio::AudioNetworkPlayback::ReceiveParams p;
    p.localSsrc = 55;
    // This SSRC and the uid below make up the dump's file name, 7_1234.replay, which the replay
    // test expects.
    p.remoteSsrc = 1234;
    p.uid = 7;
    p.dumpDirectory = "/d";
    p.syncGroup = "zorva_avsync_7";
    return p;
  }

  std::vector<std::string> keys_;
  std::shared_ptr<audio::AudioState> state_ =
      std::make_shared<audio::AudioState>(std::shared_ptr<audio::AudioProcessingModule>());
  std::shared_ptr<ReceiveStreamCall> call_ = std::make_shared<ReceiveStreamCall>();
  std::shared_ptr<audio::AudioOptionsManager> options_ = std::make_shared<audio::AudioOptionsManager>();
};

TEST_F(AudioNetworkPlayback, FreezeValuesApplyOnlyAsAPair) {
  setKey("che.audio.neteq.freeze_m", "5");
  auto config = node()->buildConfig(params());
  // Only freeze_m is set, so the 5 is not used and both values stay at 2. Once freeze_n is there
  // as well, the pair 5 and 6 applies together.
  EXPECT_EQ(config.jitter_buffer.freeze_m, 2);
  EXPECT_EQ(config.jitter_buffer.freeze_n, 2);
  setKey("che.audio.neteq.freeze_n", "6");
  // A new node is built so that the keys are read again with the second one in place.
  config = node()->buildConfig(params());
  EXPECT_EQ(config.jitter_buffer.freeze_m, 5);
  EXPECT_EQ(config.jitter_buffer.freeze_n, 6);
}

TEST_F(AudioNetworkPlayback, ReplayDumpFile) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
    int dump_level;
    std::string file;  // "LOG" stands for the log directory
  };
  const Case cases[] = {
      {"no key: no dump", {}, 0, ""},
      {"dump level 2", {{"che.audio.neteq.dump_level", "2"}}, 2, "/d/7_1234.replay"},
      {"pre-dump forces level 1 in the log directory",
       {{"che.audio.neteq.dump_level", "0"}, {"che.audio.neteq.predump", "1"}}, 1, "LOG/7_1234.replay"},
      {"a dump path moves it again",
       {{"che.audio.neteq.predump", "1"}, {"che.audio.neteq.dump_path", "\"/p\""}}, 1, "/p/7_1234.replay"},
      {"an empty dump path is no path", {{"che.audio.neteq.dump_level", "3"}, {"che.audio.neteq.dump_path", "\"\""}},
       3, "/d/7_1234.replay"},
  };
  for (const Case& c : cases) {
    // Each case on a fresh options manager, so that no layer 90 is left over.
    options_ = std::make_shared<audio::AudioOptionsManager>();
    for (const auto& [key, value] : c.keys) setKey(key, value);
    const auto config = node()->buildConfig(params());
    std::string file = c.file;
    // Only the first three characters are replaced: "LOG/7_1234.replay" keeps "/7_1234.replay"
    // behind the real log directory, which is not known until run time.
    if (file.rfind("LOG", 0) == 0) file = base::getLogDirectory() + file.substr(3);
    EXPECT_EQ(config.jitter_buffer.dump_level, c.dump_level) << c.name;
    EXPECT_EQ(config.jitter_buffer.dump_file_name, file) << c.name;
    // The destructor would remove these keys only after the last case. Taking them out here keeps
    // one case's keys from being read by the next case's node.
    for (const auto& [key, value] : c.keys) {
      const int64_t h = xpal_kobj_open(0, commons::kGlobalConfigPath, XPAL_KOBJ_OPEN);
      if (h > 0) {
        xpal_value_rm(h, key.c_str());
        xpal_kobj_close(h);
      }
    }
  }
}

TEST_F(AudioNetworkPlayback, KeysOverrideTheApplicationsOptions) {
  zorva::testing::ServiceLogCapture log;
  audio::AudioOptions app;
  app.neteq_filter_target_loss = 3;
  app.neteq_jitter_buffer_max_packets = 77;
  app.neteq_jitter_buffer_fast_accelerate = true;
  // The application's values go in at layer 50. The remote keys land in layer 90, which wins
  // wherever both set the same option.
  ASSERT_TRUE(options_->setLayer(50, app));
  // Set in both layers, 3 by the application and 9 by the key, so this is the option that shows
  // which layer wins.
  setKey("che.audio.neteq.filter_target_loss", "9");
  setKey("che.audio.neteq.enable_peak_detector", "false");
  setKey("che.audio.aqm_threshold", "4");
  const auto config = node()->buildConfig(params());
  const auto& jb = config.jitter_buffer;
  EXPECT_EQ(jb.filter_target_loss, 9) << "layer 90 over layer 50";
  EXPECT_EQ(jb.max_packets, 77u) << "the application's value where no key is set";
  EXPECT_TRUE(jb.fast_accelerate);
  EXPECT_FALSE(jb.peak_detector);
  EXPECT_EQ(jb.aqm_voice_threshold, 4);
  EXPECT_EQ(jb.limit_probability, 95) << "the configuration's own default";
  EXPECT_EQ(log.count("[ANP]: TDS value found for che.audio.neteq.filter_target_loss: 9"), 1);
  // The key's value is stored in the options manager itself, not just copied into this one stream
  // configuration.
  EXPECT_EQ(options_->getLayer(90).neteq_filter_target_loss, std::optional<uint32_t>(9));
}

TEST_F(AudioNetworkPlayback, WithoutTheServiceObjectNoKeyIsRead) {
  audio::AudioOptions app;
  app.neteq_jitter_buffer_max_packets = 77;
  ASSERT_TRUE(options_->setLayer(50, app));
  setKey("che.audio.neteq.max_packets", "300");
  // The key says 300 and the application 77. With service false the key is not read, so 77 comes
  // through and layer 90 stays empty.
  const auto config = node(/*service=*/false)->buildConfig(params());
  EXPECT_EQ(config.jitter_buffer.max_packets, 77u) << "the merged options still apply";
  EXPECT_FALSE(options_->getLayer(90).neteq_jitter_buffer_max_packets.has_value());
  // Without an options manager nothing is read or applied either.
  const auto bare = node(true, /*with_options=*/false)->buildConfig(params());
  // The key is still in the store and options_ still holds 77, yet neither shows: without a
  // manager the configuration keeps its own 200.
  EXPECT_EQ(bare.jitter_buffer.max_packets, 200u);
}

TEST_F(AudioNetworkPlayback, ArgumentsAndAudioCc) {
  auto p = params();
  p.neteqVersion = 3;
  p.neteqPrebuffer = true;
  p.neteqPrebufferMaxDelay = 250;
  p.neteqPredump = 0x1FF;  // the low byte: -1
  auto config = node()->buildConfig(p);
  EXPECT_EQ(config.rtp.remote_ssrc, 1234u);
  EXPECT_EQ(config.rtp.local_ssrc, 55u);
  EXPECT_EQ(config.sync_group, "zorva_avsync_7");
  EXPECT_EQ(config.jitter_buffer.creator_value_1, 3);
  EXPECT_TRUE(config.jitter_buffer.creator_flag);
  EXPECT_EQ(config.jitter_buffer.creator_value_2, 250);
  EXPECT_EQ(config.jitter_buffer.pre_dump, -1);
  // Payload type 0 is the static RTP number for PCMU. A missing entry makes at() throw, which
  // fails the test.
  EXPECT_EQ(config.decoder_map.at(0).name, "PCMU");
  EXPECT_FALSE(config.rtp.transport_cc) << "audio CC off";
  EXPECT_TRUE(config.rtp.extensions.empty());

  // Started after the first build, so the count below covers only the build with audio CC switched
  // on.
  zorva::testing::ServiceLogCapture log;
  p.audioCc = true;
  config = node()->buildConfig(p);
  EXPECT_TRUE(config.rtp.transport_cc);
  // The list was empty with audio CC off, so the single extension here is the one that the flag
  // adds.
  ASSERT_EQ(config.rtp.extensions.size(), 1u);
  EXPECT_EQ(config.rtp.extensions[0].uri, audio::AudioNetworkPlayback::kTransportCcUri);
  EXPECT_EQ(config.rtp.extensions[0].id, 5);
  EXPECT_EQ(log.count("[ANP]: audio_cc enabled."), 1);
}

TEST_F(AudioNetworkPlayback, OpusDecodersGetTheHardwareOption) {
  audio::AudioOptions app;
  app.acm_hw_decode_opus = true;
  ASSERT_TRUE(options_->setLayer(50, app));
  const auto config = node()->buildConfig(params());
  int opus = 0;
  for (const auto& [pt, format] : config.decoder_map) {
    // A search limited to position 0 is a prefix test, so every format whose name starts with OPUS
    // has to carry the parameter, and the others must not.
    if (format.name.rfind("OPUS", 0) == 0) {
      ++opus;
      EXPECT_EQ(format.parameters.at("hw_accelerate"), "1") << pt;
    } else {
      EXPECT_EQ(format.parameters.count("hw_accelerate"), 0u) << pt;
    }
  }
  // Without this the test would pass on a decoder map that has no Opus entry at all, because the
  // loop would have checked nothing about the parameter.
  EXPECT_GT(opus, 0);
}

TEST_F(AudioNetworkPlayback, StreamsThroughTheCall) {
  audio::AudioEngine engine;
  // Made through the engine and not through the fixture's node(), so the engine's own way of
  // wiring state and call is covered.
  auto playback = engine.CreateNetworkNode(state_, call_, true);
  EXPECT_EQ(playback->getAudioState(), state_);
  webrtc::AudioReceiveStream* stream = playback->createReceiveStream(params());
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(call_->live, 1);
  // The null must stop in the node. The fake counts down for any pointer, so live would drop to 0
  // if it were passed on.
  playback->destroyReceiveStream(nullptr);
  EXPECT_EQ(call_->live, 1);
  playback->destroyReceiveStream(stream);
  EXPECT_EQ(call_->live, 0);

  call_->refuse = true;
  EXPECT_EQ(playback->createReceiveStream(params()), nullptr);
  call_->refuse = false;
  stream = playback->createReceiveStream(params());
  // With refuse off, a call that was still alive would hand out a stream. The nullptr that follows
  // shows that the node does not keep the call alive. The stream was a member of the call, so the
  // old pointer must not be followed after this.
  call_.reset();  // the call goes, and its streams with it
  EXPECT_EQ(playback->createReceiveStream(params()), nullptr);
  playback->destroyReceiveStream(stream);  // nothing to reach: ignored
}

}  // namespace
}  // namespace zorva::audio_test
