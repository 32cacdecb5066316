// The audio send streams of a connection: index checks, the merge rules of
// updates, the codec and bitrate choice, the layered DTX, the stream
// configuration handed to the call, and which updates need a new stream.
#include "audio/nodes/audio_network_transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/audio_processing_module.h"
#include "audio/audio_state.h"
#include "audio/options/audio_options.h"
#include "audio/options/audio_options_manager.h"
#include "commons/config/config_store.h"
#include "fakes/fake_audio_connection.h"
#include "fakes/service_log_capture.h"
#include "webrtc/audio/audio_fec_controller.h"
#include "fakes/null_call.h"
#include "webrtc/call/call.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio_test {
namespace {

using audio::AudioSendStreamConfigUpdate;

// Records what the transport does to it.
class RecordingSendStream final : public webrtc::AudioSendStream {
 public:
  explicit RecordingSendStream(const Config& config) : config_(config) {}
  const Config& GetConfig() const override { return config_; }
  void Reconfigure(const Config& config) override {
    config_ = config;
    ++reconfigured;
  }
  void SetRsFecStrategy(bool enabled, int strategy) override { rsfec.push_back({enabled, strategy}); }
  void SetFecFactor(int) override {}
  void SetFecMode(int) override {}
  void SetPlainFecLevel(int n, int k) override { plain = {n, k}; }
  void SetRsFecLevel(int n, int k) override { rs = {n, k}; }
  void Start() override { started = true; }
  void Stop() override { started = false; }
  void SendAudioData(std::unique_ptr<webrtc::AudioFrame>) override {}
  void SendEncodedFrame(std::string, int, bool, int64_t, uint32_t, size_t, size_t) override {}
  void SetMuted(bool) override {}
  void SetFirstFrameCallback(std::function<void()>) override {}
  Stats GetStats(bool) const override { return GetStats(); }
  Stats GetStats() const override {
    Stats s;
    s.codec_name = std::string(60, 'c');
    s.target_bitrate_kbps = 42;
    return s;
  }
  void OnNetworkStats(int, int, int, int, int) override { ++network_stats; }
  void OnLossReport(const webrtc::AudioFecReport&) override { ++loss_reports; }
  void OnReceiverReport(const webrtc::AudioFecReport&) override {}
  void SetPacketLossRate(int percent) override { loss_rates.push_back(percent); }
  void SetPacketTag(int64_t) override {}

  bool started = false;
  std::vector<int> loss_rates;
  int reconfigured = 0;
  int network_stats = 0;
  int loss_reports = 0;
  std::vector<std::pair<bool, int>> rsfec;
  std::pair<int, int> plain{-1, -1};
  std::pair<int, int> rs{-1, -1};

 private:
  Config config_;
};

class SendStreamCall final : public zorva::testing::NullCall {
 public:
  webrtc::AudioSendStream* CreateAudioSendStream(const webrtc::AudioSendStream::Config& config) override {
    configs.push_back(config);
    if (refuse) return nullptr;
    streams.push_back(std::make_unique<RecordingSendStream>(config));
    ++live;
    return streams.back().get();
  }
  void DestroyAudioSendStream(webrtc::AudioSendStream* stream) override {
    EXPECT_FALSE(static_cast<RecordingSendStream*>(stream)->started) << "stopped first";
    --live;
  }
  void ContinueAudioSendStream(uint32_t predecessor_ssrc, uint32_t ssrc, uint32_t timestamp_step) override {
    continued.push_back({predecessor_ssrc, ssrc, timestamp_step, configs.size()});
  }

  struct Continued {
    uint32_t from = 0;
    uint32_t to = 0;
    uint32_t step = 0;
    size_t streamsBefore = 0;  // streams asked for when it came
  };
  RecordingSendStream* last() { return streams.empty() ? nullptr : streams.back().get(); }
  std::vector<Continued> continued;
  std::vector<webrtc::AudioSendStream::Config> configs;
  std::vector<std::unique_ptr<RecordingSendStream>> streams;
  int live = 0;
  bool refuse = false;
};

void removeGlobalKey(const char* key) {
  const int64_t h = xpal_kobj_open(0, commons::kGlobalConfigPath, XPAL_KOBJ_OPEN);
  if (h > 0) {
    xpal_value_rm(h, key);
    xpal_kobj_close(h);
  }
}

class AudioNetworkTransport : public ::testing::Test {
 protected:
  AudioNetworkTransport() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
    EXPECT_EQ(transport_->setCall({state_, call_}), 0);
  }
  ~AudioNetworkTransport() override {
    transport_.reset();
    EXPECT_EQ(call_->live, 0) << "the transport stops what it started";
    removeGlobalKey("che.audio.bitrate_level");
    // The state may own main-queue timers: its last release must come while
    // the main queue is still there.
    state_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  // A creation record that chooses PCMU through the custom payload type.
  AudioSendStreamConfigUpdate pcmu() {
    AudioSendStreamConfigUpdate u;
    u.customPayloadType = 0;
    u.transport = &link_;
    return u;
  }

  audio::AudioNetworkSink link_{nullptr};
  std::shared_ptr<audio::AudioState> state_ =
      std::make_shared<audio::AudioState>(std::shared_ptr<audio::AudioProcessingModule>());
  std::shared_ptr<SendStreamCall> call_ = std::make_shared<SendStreamCall>();
  std::shared_ptr<audio::AudioOptionsManager> options_ = std::make_shared<audio::AudioOptionsManager>();
  std::unique_ptr<audio::AudioNetworkTransport> transport_ =
      std::make_unique<audio::AudioNetworkTransport>(options_);
};

TEST_F(AudioNetworkTransport, IndexesOutsideTheSlotsAreRefused) {
  for (int index : {32, -1, 1000}) {
    audio::AudioSendConfigReading reading;
    webrtc::AudioSendStream::Stats stats;
    EXPECT_EQ(transport_->createSendStream(pcmu(), index), -2) << index;
    EXPECT_EQ(transport_->stopSendStream(index), -2) << index;
    EXPECT_EQ(transport_->applyConfigUpdate(pcmu(), index), -2) << index;
    EXPECT_EQ(transport_->getSendConfig(index, &reading), -2) << index;
    EXPECT_FALSE(transport_->fetchSendStreamStats(index, &stats)) << index;
    EXPECT_EQ(transport_->onLossReport(index, {}), -2) << index;
    EXPECT_EQ(transport_->onNetworkStats(index, 0, 0, 0, 0, 0), -2) << index;
    EXPECT_EQ(transport_->setPacketLossRate(index, 10), -2) << index;
  }
  EXPECT_EQ(transport_->createSendStream(pcmu(), 31), 0) << "the last slot works";
  EXPECT_TRUE(call_->configs.size() == 1);
}

TEST_F(AudioNetworkTransport, MissingCallStateOrTransport) {
  audio::AudioNetworkTransport fresh;
  EXPECT_EQ(fresh.createSendStream(pcmu(), 0), -3) << "no call yet";
  EXPECT_EQ(fresh.stopSendStream(0), -3);
  EXPECT_EQ(fresh.setCall({nullptr, call_}), -2);
  std::weak_ptr<webrtc::Call> gone;
  EXPECT_EQ(fresh.setCall({state_, gone}), -2);

  zorva::testing::ServiceLogCapture log;
  AudioSendStreamConfigUpdate no_transport;
  no_transport.customPayloadType = 0;
  EXPECT_EQ(transport_->createSendStream(no_transport, 0), -3);
  EXPECT_EQ(log.count("[ANTP]: Create audio send stream failed: invalid audio transport"), 1);
  // The merged configuration stays for the next attempt.
  AudioSendStreamConfigUpdate add_transport;
  add_transport.transport = &link_;
  EXPECT_EQ(transport_->createSendStream(add_transport, 0), 0);
  EXPECT_EQ(call_->configs.back().send_codec_spec->format.name, "PCMU");
}

TEST_F(AudioNetworkTransport, FrameSizesRoundUpToTheTable) {
  const std::pair<int32_t, int32_t> cases[] = {{15, 20}, {61, 0}, {60, 60}, {0, 0},
                                               {1, 10},  {41, 60}, {20, 20}, {-5, 0}};
  for (const auto& [requested, stored] : cases) {
    AudioSendStreamConfigUpdate u;
    u.frameSize = requested;
    ASSERT_EQ(transport_->applyConfigUpdate(u, 3), 0);
    audio::AudioSendConfigReading reading;
    ASSERT_EQ(transport_->getSendConfig(3, &reading), 0);
    EXPECT_EQ(reading.frameSize, stored) << requested;
  }
}

TEST_F(AudioNetworkTransport, PayloadTypeChoice) {
  struct Case {
    const char* name;
    int32_t channel_profile;
    int32_t audio_profile;
    int32_t custom;
    int result;
    int payload_type;
    const char* format;
    const char* line;
  };
  const Case cases[] = {
      {"custom PCMU", 1, 0, 0, 0, 0, "PCMU", "Use custom audio payload type 0"},
      {"254: the table", 0, 1, 254, 0, 85, "VIXO", nullptr},
      {"profile 0, channel profile 1", 1, 0, 254, 0, 122, "OPUSFB", nullptr},
      {"unknown custom type falls back", 1, 3, 111, 0, 122, "OPUSFB", "Use custom audio payload type 111"},
      {"audio profile 6: no codec", 1, 6, 254, -1, 254, "",
       "Cannot find payload type for profile 1, audio profile 6"},
  };
  for (const Case& c : cases) {
    zorva::testing::ServiceLogCapture log;
    auto call = std::make_shared<SendStreamCall>();
    audio::AudioNetworkTransport transport;
    ASSERT_EQ(transport.setCall({state_, call}), 0);
    AudioSendStreamConfigUpdate u;
    u.channelProfile = c.channel_profile;
    u.audioProfile = c.audio_profile;
    u.customPayloadType = c.custom;
    u.transport = &link_;
    EXPECT_EQ(transport.createSendStream(u, 0), c.result) << c.name;
    audio::AudioSendConfigReading reading;
    transport.getSendConfig(0, &reading);
    EXPECT_EQ(reading.payloadType, c.payload_type) << c.name;
    if (c.result == 0) {
      ASSERT_EQ(call->configs.size(), 1u) << c.name;
      EXPECT_EQ(call->configs[0].send_codec_spec->format.name, c.format) << c.name;
      EXPECT_EQ(call->configs[0].send_codec_spec->payload_type, c.payload_type) << c.name;
    } else {
      EXPECT_TRUE(call->configs.empty()) << c.name;
    }
    if (c.line != nullptr) {
      EXPECT_EQ(log.count(c.line), 1) << c.name;
    }
  }
}

TEST_F(AudioNetworkTransport, AudioProfileSevenIsIgnoredWithoutARestart) {
  AudioSendStreamConfigUpdate u = pcmu();
  u.audioProfile = 2;
  ASSERT_EQ(transport_->createSendStream(u, 0), 0);
  webrtc::AudioSendStream* first = transport_->streamForTest(0);
  AudioSendStreamConfigUpdate seven;
  seven.audioProfile = 7;
  EXPECT_EQ(transport_->applyConfigUpdate(seven, 0), 0);
  EXPECT_EQ(transport_->streamForTest(0), first);
  audio::AudioSendConfigReading reading;
  transport_->getSendConfig(0, &reading);
  EXPECT_EQ(reading.audioProfile, 2);
  EXPECT_EQ(call_->configs.size(), 1u);
}

TEST_F(AudioNetworkTransport, BitrateLimits) {
  struct Case {
    const char* name;
    int32_t custom_bitrate;
    int32_t min_bitrate;
    int32_t bitrate_mode;
    int max_bps;
    int min_bps;
  };
  const Case cases[] = {
      {"the format's default, minimum capped at 16000", 0, -1, 0, 64000, 16000},
      {"a configured minimum of 6000 or more is kept", 0, 20000, 0, 64000, 20000},
      {"a small configured minimum is not", 0, 5000, 0, 64000, 16000},
      {"custom bitrate below the cap", 9000, -1, 0, 9000, 9000},
      {"minimum above the custom target is lowered to it", 9000, 16000, 0, 9000, 9000},
      {"bitrate mode: 6000", 0, 20000, 1, 64000, 6000},
  };
  for (const Case& c : cases) {
    auto call = std::make_shared<SendStreamCall>();
    audio::AudioNetworkTransport transport;
    ASSERT_EQ(transport.setCall({state_, call}), 0);
    AudioSendStreamConfigUpdate u = pcmu();
    u.customBitrate = c.custom_bitrate;
    u.minBitrate = c.min_bitrate;
    u.bitrateMode = c.bitrate_mode;
    ASSERT_EQ(transport.createSendStream(u, 0), 0) << c.name;
    EXPECT_EQ(call->configs[0].max_bitrate_bps, c.max_bps) << c.name;
    EXPECT_EQ(call->configs[0].min_bitrate_bps, c.min_bps) << c.name;
    EXPECT_LE(call->configs[0].min_bitrate_bps, call->configs[0].max_bitrate_bps) << c.name;
  }
}

TEST_F(AudioNetworkTransport, CustomBitrateOnARunningStream) {
  AudioSendStreamConfigUpdate u = pcmu();
  u.minBitrate = 16000;
  ASSERT_EQ(transport_->createSendStream(u, 0), 0);
  RecordingSendStream* stream = call_->last();
  AudioSendStreamConfigUpdate lower;
  lower.customBitrate = 9000;
  ASSERT_EQ(transport_->applyConfigUpdate(lower, 0), 0);
  EXPECT_EQ(stream->GetConfig().max_bitrate_bps, 9000);
  EXPECT_EQ(stream->GetConfig().min_bitrate_bps, 9000);
  EXPECT_EQ(call_->configs.size(), 1u) << "applied to the running stream";

  zorva::testing::ServiceLogCapture log;
  AudioSendStreamConfigUpdate same;
  same.customBitrate = 64000;  // the stream's maximum already
  stream->Reconfigure([&] {
    auto c = stream->GetConfig();
    c.max_bitrate_bps = 64000;
    return c;
  }());
  const int before = stream->reconfigured;
  ASSERT_EQ(transport_->applyConfigUpdate(same, 0), 0);
  EXPECT_EQ(stream->reconfigured, before);
  EXPECT_EQ(log.count("Target bitrate is equal to the current bitrate:64000"), 1);
}

TEST_F(AudioNetworkTransport, EveryCreationDrawsANewNonZeroSsrc) {
  std::vector<uint32_t> ssrcs;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(transport_->createSendStream(pcmu(), 0), 0);
    ssrcs.push_back(call_->configs.back().rtp.ssrc);
  }
  for (size_t i = 0; i < ssrcs.size(); ++i) {
    EXPECT_NE(ssrcs[i], 0u);
    EXPECT_LE(ssrcs[i], 0xFFFFu);
    if (i > 0) {
      EXPECT_NE(ssrcs[i], ssrcs[i - 1]);
    }
  }
  EXPECT_EQ(call_->live, 1) << "each creation replaces the running stream";
  EXPECT_TRUE(call_->continued.empty()) << "a creation starts a timeline of its own";
}

TEST_F(AudioNetworkTransport, LayeredDtx) {
  struct Case {
    const char* name;
    const char* remote;  // che.audio.bitrate_level as JSON, or null
    std::optional<bool> application;
    int32_t channel_profile;
    int32_t audio_profile;
    int32_t scenario;
    bool effective;
  };
  const Case cases[] = {
      {"default table, channel profile 0, audio profile 0", nullptr, {}, 0, 0, 3, true},
      {"default table, channel profile 1, audio profile 0", nullptr, {}, 1, 0, 3, false},
      {"default table, scenario 5", nullptr, {}, 1, 2, 5, true},
      {"the application over the table", nullptr, true, 1, 3, 0, true},
      {"remote 0 over the application", "0", true, 1, 1, 0, false},
      {"remote 1 over the application", "1", false, 1, 3, 0, true},
  };
  for (const Case& c : cases) {
    if (c.remote != nullptr) {
      ASSERT_EQ(0, commons::setGlobalParameters(
                       (std::string("{\"che.audio.bitrate_level\":") + c.remote + "}").c_str(), 90));
    } else {
      removeGlobalKey("che.audio.bitrate_level");
    }
    audio::AudioNetworkTransport transport;
    AudioSendStreamConfigUpdate u;
    u.channelProfile = c.channel_profile;
    u.audioProfile = c.audio_profile;
    u.scenario = c.scenario;
    u.dtx = c.application;
    ASSERT_EQ(transport.applyConfigUpdate(u, 0), 0);
    audio::AudioSendConfigReading reading;
    transport.getSendConfig(0, &reading);
    EXPECT_EQ(reading.dtx, c.effective) << c.name;
  }
}

TEST_F(AudioNetworkTransport, CodecParametersAndOptions) {
  audio::AudioOptions codec_options;
  codec_options.acm_ptime = 40;
  codec_options.acm_opus_voice_threshold = 12;
  codec_options.acm_opus_celt_only = true;
  codec_options.acm_hw_encode_opus = true;
  ASSERT_TRUE(options_->setLayer(50, codec_options));
  AudioSendStreamConfigUpdate u = pcmu();
  u.frameSize = 20;
  u.inbandFec = true;
  u.bandwidth = 3;
  u.padFecOffset = 2;
  u.padFecBitrate = 8000;
  u.padFecCount = 4;
  u.ccType = 3;
  u.uplinkMaxFecFrame = 5;
  u.fecPair = std::make_pair(3, 2);
  u.rsfecPair = std::make_pair(6, 4);
  u.rsfecStatus = true;
  u.fecStrategy = 7;
  u.maxTransportBitrate = 300000;
  ASSERT_EQ(transport_->createSendStream(u, 0), 0);
  const auto& config = call_->configs.back();
  const auto& params = config.send_codec_spec->format.parameters;
  EXPECT_EQ(params.at("ptime"), "20") << "the slot's frame size comes first";
  EXPECT_EQ(params.at("inbandfec"), "1");
  EXPECT_EQ(params.at("bandwidth"), "3");
  EXPECT_EQ(params.at("fec_offset"), "2");
  EXPECT_EQ(params.at("pad_fec_bitrate"), "8000");
  EXPECT_EQ(params.at("pad_fec_num"), "4");
  EXPECT_EQ(params.at("pad_fec_adaptive"), "1");
  EXPECT_EQ(params.at("opus_voice_threshold"), "12");
  EXPECT_EQ(params.at("opus_only_celt"), "1");
  EXPECT_EQ(params.count("hw_accelerate"), 0u) << "only for Opus formats";
  EXPECT_EQ(params.count("opus_silence_bitrate"), 0u) << "absent options add nothing";
  EXPECT_EQ(config.plain_fec_n, 3);
  EXPECT_EQ(config.plain_fec_k, 2);
  EXPECT_EQ(config.rsfec_n, 6);
  EXPECT_EQ(config.rsfec_k, 4);
  EXPECT_EQ(config.rsfec_enabled, 1);
  EXPECT_EQ(config.rsfec_strategy, 7);
  EXPECT_EQ(config.allocation_cap_bps, 300000);
  EXPECT_EQ(config.send_transport, &link_);
  ASSERT_NE(config.fec_controller_factory, nullptr);
  EXPECT_TRUE(call_->last()->started);
}

TEST_F(AudioNetworkTransport, WhichUpdatesNeedANewStream) {
  struct Case {
    const char* name;
    AudioSendStreamConfigUpdate update;
    bool new_stream;
  };
  std::vector<Case> cases;
  {
    Case c{"frame size", {}, true};
    c.update.frameSize = 40;
    cases.push_back(c);
  }
  {
    Case c{"same frame size after rounding", {}, false};
    c.update.frameSize = 19;
    cases.push_back(c);
  }
  {
    Case c{"custom payload type", {}, true};
    c.update.customPayloadType = 8;
    cases.push_back(c);
  }
  {
    Case c{"audio profile", {}, true};
    c.update.audioProfile = 4;
    cases.push_back(c);
  }
  {
    Case c{"target codec", {}, true};
    c.update.targetCodec = audio::AudioTargetCodec{8, webrtc::SdpAudioFormat("PCMA", 8000, 1)};
    cases.push_back(c);
  }
  {
    Case c{"DTX", {}, false};
    c.update.dtx = true;
    cases.push_back(c);
  }
  for (Case& c : cases) {
    auto call = std::make_shared<SendStreamCall>();
    audio::AudioNetworkTransport transport;
    ASSERT_EQ(transport.setCall({state_, call}), 0);
    AudioSendStreamConfigUpdate create = pcmu();
    create.frameSize = 20;
    ASSERT_EQ(transport.createSendStream(create, 0), 0);
    const uint32_t ssrc = call->configs[0].rtp.ssrc;
    ASSERT_EQ(transport.applyConfigUpdate(c.update, 0), 0) << c.name;
    EXPECT_EQ(call->configs.size(), c.new_stream ? 2u : 1u) << c.name;
    EXPECT_EQ(call->live, 1) << c.name;
    if (c.new_stream) {
      EXPECT_NE(call->configs[1].rtp.ssrc, ssrc) << c.name;
      // The new stream goes on from the old one's timeline, one 20 ms packet
      // of 8 kHz on, asked for before the new stream is made.
      ASSERT_EQ(call->continued.size(), 1u) << c.name;
      EXPECT_EQ(call->continued[0].from, ssrc) << c.name;
      EXPECT_EQ(call->continued[0].to, call->configs[1].rtp.ssrc) << c.name;
      EXPECT_EQ(call->continued[0].step, 160u) << c.name;
      EXPECT_EQ(call->continued[0].streamsBefore, 1u) << c.name;
    } else {
      EXPECT_TRUE(call->continued.empty()) << c.name;
    }
  }
}

// The receivers' loss reaches the running stream and every stream made
// after it, also one made before any stream ran: reports come only when
// the loss moves.
TEST_F(AudioNetworkTransport, ThePeersLossReachesEveryNewStream) {
  EXPECT_EQ(transport_->setPacketLossRate(0, 7), -3) << "no stream yet";
  AudioSendStreamConfigUpdate create = pcmu();
  create.frameSize = 20;
  ASSERT_EQ(transport_->createSendStream(create, 0), 0);
  EXPECT_EQ(call_->last()->loss_rates, std::vector<int>{7});
  ASSERT_EQ(transport_->setPacketLossRate(0, 12), 0);
  EXPECT_EQ(call_->last()->loss_rates, (std::vector<int>{7, 12}));
  AudioSendStreamConfigUpdate longer;
  longer.frameSize = 40;
  ASSERT_EQ(transport_->applyConfigUpdate(longer, 0), 0);
  ASSERT_EQ(call_->streams.size(), 2u) << "a new frame size makes a new stream";
  EXPECT_EQ(call_->last()->loss_rates, std::vector<int>{12});
  EXPECT_TRUE(call_->last()->started);
  ASSERT_EQ(transport_->createSendStream(pcmu(), 1), 0);
  EXPECT_TRUE(call_->last()->loss_rates.empty()) << "slot 1 heard no loss";
}

TEST_F(AudioNetworkTransport, UpdatesAppliedToTheRunningStream) {
  ASSERT_EQ(transport_->createSendStream(pcmu(), 0), 0);
  RecordingSendStream* stream = call_->last();
  AudioSendStreamConfigUpdate u;
  u.rsfecStatus = true;
  u.fecStrategy = 3;
  u.rsfecPair = std::make_pair(5, 3);
  u.fecPair = std::make_pair(2, 1);
  u.dtx = true;
  ASSERT_EQ(transport_->applyConfigUpdate(u, 0), 0);
  ASSERT_EQ(stream->rsfec.size(), 1u);
  EXPECT_EQ(stream->rsfec[0], std::make_pair(true, 3));
  EXPECT_EQ(stream->rs, std::make_pair(5, 3));
  EXPECT_EQ(stream->plain, std::make_pair(2, 1));
  EXPECT_TRUE(stream->GetConfig().enable_dtx);
  // A strategy change alone keeps the stored RS-FEC status.
  AudioSendStreamConfigUpdate strategy;
  strategy.fecStrategy = 9;
  ASSERT_EQ(transport_->applyConfigUpdate(strategy, 0), 0);
  ASSERT_EQ(stream->rsfec.size(), 2u);
  EXPECT_EQ(stream->rsfec[1], std::make_pair(true, 9));

  EXPECT_EQ(transport_->onLossReport(0, {}), 0);
  EXPECT_EQ(transport_->onNetworkStats(0, 1, 2, 3, 4, 5), 0);
  EXPECT_EQ(stream->loss_reports, 1);
  EXPECT_EQ(stream->network_stats, 1);
  EXPECT_EQ(transport_->onLossReport(1, {}), -3) << "no stream in slot 1";
  EXPECT_EQ(transport_->setPacketLossRate(0, 12), 0);
  EXPECT_EQ(transport_->setPacketLossRate(1, 12), -3) << "no stream in slot 1";
  EXPECT_EQ(stream->loss_rates, std::vector<int>{12});
}

TEST_F(AudioNetworkTransport, StatisticsAndStopping) {
  webrtc::AudioSendStream::Stats stats;
  EXPECT_FALSE(transport_->fetchSendStreamStats(0, &stats));
  ASSERT_EQ(transport_->createSendStream(pcmu(), 0), 0);
  ASSERT_TRUE(transport_->fetchSendStreamStats(0, &stats));
  EXPECT_EQ(stats.codec_name.size(), 49u);
  EXPECT_EQ(transport_->getSendStreamStats(0).target_bitrate_kbps, 42);
  audio::AudioSendConfigReading reading;
  transport_->getSendConfig(0, &reading);
  EXPECT_EQ(reading.targetBitrateKbps, 42);
  EXPECT_EQ(reading.maxBitrate, 64000);

  EXPECT_EQ(transport_->stopSendStream(0), 0);
  EXPECT_EQ(call_->live, 0);
  EXPECT_EQ(transport_->getSendStreamStats(0).target_bitrate_kbps, 0);
  transport_->getSendConfig(0, &reading);
  EXPECT_EQ(reading.maxBitrate, 0);
  EXPECT_EQ(transport_->stopSendStream(0), 0) << "nothing running: still 0";

  ASSERT_EQ(transport_->createSendStream(pcmu(), 0), 0);
  call_->refuse = true;
  EXPECT_EQ(transport_->createSendStream(pcmu(), 0), -1) << "the call refused";
  EXPECT_EQ(call_->live, 0) << "the old stream went first";
}

TEST_F(AudioNetworkTransport, AnExpiredCallLeavesTheRunningStream) {
  auto call = std::make_shared<SendStreamCall>();
  audio::AudioNetworkTransport transport;
  ASSERT_EQ(transport.setCall({state_, call}), 0);
  ASSERT_EQ(transport.createSendStream(pcmu(), 0), 0);
  auto keep = std::move(call->streams);
  call.reset();
  EXPECT_EQ(transport.stopSendStream(0), -3);
  EXPECT_EQ(transport.createSendStream(pcmu(), 0), -3);
  EXPECT_NE(transport.streamForTest(0), nullptr);
}

}  // namespace
}  // namespace zorva::audio_test
