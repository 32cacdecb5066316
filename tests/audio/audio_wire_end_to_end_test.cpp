// A tone from one side's audio state to the other's external sink, on the
// virtual clock, through the network nodes: A's send stream (made by its
// network transport, PCMU through the custom payload type) hands RTP to its
// network sink, the sink's frames go through a fake connection that turns
// each into the audio packet a receiver gets, and B's network source
// delivers them to B's call, where the receive stream made by B's playback
// node decodes them for B's external sink.
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/audio_state.h"
#include "audio/congestion_control_sender.h"
#include "audio/engine_codec_factories.h"
#include "audio/nodes/audio_network_playback.h"
#include "audio/nodes/audio_network_sink.h"
#include "audio/nodes/audio_network_transport.h"
#include "device_side_doubles.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/fake_audio_connection.h"
#include "fakes/service_log_capture.h"
#include "voice_call_side.h"
#include "webrtc/call/call.h"
#include "webrtc/call/rtp_transport_controller_send.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio_test {
namespace {

using audio::device_doubles::makeDeviceSideConfig;
using audio::device_doubles::ToneSource;

constexpr int kRate = 48000;
constexpr size_t kBlock = kRate / 100;

using Side = audio::device_doubles::VoiceCallSide;

class AudioWireEndToEnd : public ::testing::Test {
 protected:
  AudioWireEndToEnd() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
    a_ = std::make_unique<Side>();
    b_ = std::make_unique<Side>();
    sink_ = audio::IAudioEngine::CreateNetworkSink(&connection_);
    source_ = audio::IAudioEngine::CreateNetworkSource(0, b_->call);
    connection_.setPacketHandler([this](const rtc::audio_packet_t& packet) {
      if (source_->deliverPacket(packet, kDeliverSsrc) != 0) ++refused_;
    });
    EXPECT_EQ(transport_->setCall({a_->state, a_->call}), 0);
    audio::AudioEngine engine;
    playback_ = engine.CreateNetworkNode(b_->state, b_->call, true);
  }
  ~AudioWireEndToEnd() override {
    if (receive_ != nullptr) playback_->destroyReceiveStream(receive_);
    transport_->stopSendStream(0);
    a_->state->removeAudioSource(&tone_);
    connection_.setPacketHandler(nullptr);
    xpal_vclock_run_until_idle();
    transport_.reset();
    sink_.reset();
    source_.reset();
    playback_.reset();
    a_.reset();
    b_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  audio::AudioSendStreamConfigUpdate pcmu() { return withPayloadType(0); }
  audio::AudioSendStreamConfigUpdate withPayloadType(int payload_type) {
    audio::AudioSendStreamConfigUpdate u;
    u.customPayloadType = payload_type;
    u.frameSize = 20;
    u.transport = sink_.get();
    return u;
  }
  // The engine's default profile: no custom payload type, the channel
  // profile of live broadcasting, which the codec table maps to Opus at
  // 48 kHz.
  audio::AudioSendStreamConfigUpdate defaultProfile() {
    audio::AudioSendStreamConfigUpdate u;
    u.channelProfile = 1;
    u.audioProfile = 0;
    u.transport = sink_.get();
    return u;
  }
  void startReceiving(uint32_t remote_ssrc) {
    audio::AudioNetworkPlayback::ReceiveParams p;
    p.localSsrc = 1;
    p.remoteSsrc = remote_ssrc;
    receive_ = playback_->createReceiveStream(p);
    ASSERT_NE(receive_, nullptr);
    receive_->Start();
  }
  // `blocks` of 10 ms: the clock moves, then B's application pulls.
  std::vector<int16_t> run(int blocks) {
    std::vector<int16_t> out;
    std::vector<int16_t> block(kBlock);
    for (int i = 0; i < blocks; ++i) {
      xpal_vclock_advance(10);
      rtc::AudioPcmDataInfo info;
      info.samplesPerChannel = kBlock;
      info.channelNum = 1;
      EXPECT_EQ(0, static_cast<service::IAudioState&>(*b_->state).pullPlaybackAudioPcmData(block.data(), info));
      out.insert(out.end(), block.begin(), block.end());
    }
    return out;
  }
  uint32_t sendSsrc() {
    audio::AudioSendConfigReading reading;
    transport_->getSendConfig(0, &reading);
    return reading.ssrc;
  }

  // The SSRC B's remote track knows the stream by.
  static constexpr uint32_t kDeliverSsrc = 0x4242;
  zorva::testing::FakeAudioConnection connection_;
  std::unique_ptr<Side> a_;
  std::unique_ptr<Side> b_;
  std::unique_ptr<audio::AudioNetworkSink> sink_;
  std::unique_ptr<audio::AudioNetworkSource> source_;
  std::shared_ptr<audio::AudioNetworkPlayback> playback_;
  std::unique_ptr<audio::AudioNetworkTransport> transport_ = std::make_unique<audio::AudioNetworkTransport>();
  webrtc::AudioReceiveStream* receive_ = nullptr;
  ToneSource tone_{1000, 0.25 * 32767.0, 1};
  int refused_ = 0;
};

// B's output after the first 200 ms: the tone's frequency, its quality
// against a clean tone, and the phase of two later windows (a delay that
// drifts moves it). The SNR measured goes to `snr_db` when given.
void expectTone(const std::vector<int16_t>& out, size_t from, double min_snr_db = 30.0, double* snr_db = nullptr) {
  ASSERT_GT(out.size(), from + kRate);
  const std::vector<double> got = fakes::toDoubles(out.data() + from, out.size() - from);
  EXPECT_NEAR(fakes::dominantFrequencyHz(got, kRate), 1000.0, 1.0);
  const std::vector<double> reference = fakes::makeTone(1000, kRate, got.size() + 48, 0.25 * 32767.0);
  // Lags up to one period: the tone's phase.
  const double snr = fakes::snrAfterAlignmentDb(reference, got, 47);
  if (snr_db != nullptr) *snr_db = snr;
  EXPECT_GE(snr, min_snr_db);
  // Whole periods of the tone (48 samples), so that one reference serves
  // both windows.
  const size_t half = got.size() / 2 / 48 * 48;
  const std::vector<double> first(got.begin(), got.begin() + static_cast<long>(half));
  const std::vector<double> second(got.begin() + static_cast<long>(half),
                                   got.begin() + static_cast<long>(2 * half));
  const auto lag1 = static_cast<long>(fakes::delayByCrossCorrelation(reference, first, 47));
  const auto lag2 = static_cast<long>(fakes::delayByCrossCorrelation(reference, second, 47));
  EXPECT_LE(std::labs(lag1 - lag2), 1) << "the delay stays constant";
}

TEST_F(AudioWireEndToEnd, AToneCapturedOnASideIsHeardOnB) {
  ASSERT_EQ(0, b_->state->enableExternalAudioSink(true, kRate, 1));
  startReceiving(kDeliverSsrc);
  ASSERT_TRUE(a_->state->addAudioSource(&tone_));
  a_->state->SetRecording(true);
  ASSERT_EQ(transport_->createSendStream(pcmu(), 0), 0);
  const std::vector<int16_t> out = run(200);
  expectTone(out, 40 * kBlock);
  EXPECT_EQ(refused_, 0);
  const auto frames = connection_.frames();
  ASSERT_GT(frames.size(), 90u) << "one 20 ms packet each 20 ms";
  EXPECT_EQ(frames.back().codec, 0);
  EXPECT_EQ(frames.back().frameTag, static_cast<uint16_t>(sendSsrc()));
  EXPECT_EQ(frames.back().payload.size(), 3u + 160u) << "audio header and 20 ms of PCMU";
}

TEST_F(AudioWireEndToEnd, StoppingTheSendStreamStopsBsAudioAndANewStreamHasANewSsrc) {
  ASSERT_EQ(0, b_->state->enableExternalAudioSink(true, kRate, 1));
  startReceiving(kDeliverSsrc);
  ASSERT_TRUE(a_->state->addAudioSource(&tone_));
  a_->state->SetRecording(true);
  ASSERT_EQ(transport_->createSendStream(pcmu(), 0), 0);
  const uint32_t first_ssrc = sendSsrc();
  run(100);
  ASSERT_EQ(transport_->stopSendStream(0), 0);
  const size_t sent = connection_.frames().size();
  const std::vector<int16_t> after = run(60);
  EXPECT_EQ(connection_.frames().size(), sent) << "nothing leaves A";
  const std::vector<double> tail =
      fakes::toDoubles(after.data() + after.size() - 20 * kBlock, 20 * kBlock);
  EXPECT_LT(fakes::rmsDbfs(tail), -40.0) << "B's audio has stopped";

  ASSERT_EQ(transport_->createSendStream(pcmu(), 0), 0);
  EXPECT_NE(sendSsrc(), first_ssrc);
  const std::vector<int16_t> again = run(200);
  EXPECT_EQ(connection_.frames().back().frameTag, static_cast<uint16_t>(sendSsrc()));
  expectTone(again, 60 * kBlock);
}

// PCMA as PCMU: the listener hears the sender's tone at its frequency.
TEST_F(AudioWireEndToEnd, APcmaToneIsHeardAtItsFrequency) {
  ASSERT_EQ(0, b_->state->enableExternalAudioSink(true, kRate, 1));
  startReceiving(kDeliverSsrc);
  ASSERT_TRUE(a_->state->addAudioSource(&tone_));
  a_->state->SetRecording(true);
  ASSERT_EQ(transport_->createSendStream(withPayloadType(8), 0), 0);
  const std::vector<int16_t> out = run(200);
  expectTone(out, 40 * kBlock);
  EXPECT_EQ(connection_.frames().back().codec, 8);
}

// A codec whose encoder cannot be made here is no codec: the stream is not
// made, and the slot still names the codec for the codec handler.
TEST_F(AudioWireEndToEnd, ACodecThatCannotBeCodedMakesNoStream) {
  audio::AudioSendStreamConfigUpdate u = defaultProfile();
  u.channelProfile = 0;  // payload type 85
  EXPECT_EQ(transport_->createSendStream(u, 0), -1);
  audio::AudioSendConfigReading reading;
  transport_->getSendConfig(0, &reading);
  EXPECT_EQ(reading.payloadType, 85);
  EXPECT_EQ(sendSsrc(), 0u);
  EXPECT_TRUE(connection_.frames().empty());
}

// ---------------------------------------------------------------------------
// OpusInterop

class OpusInterop : public AudioWireEndToEnd {};

// The default profile sends Opus at 48 kHz: B hears the tone, and each
// payload after the engine's own prefix is an Opus packet that libopus's
// own decoder plays as the tone.
TEST_F(OpusInterop, TheDefaultProfileSendsOpusThatLibopusDecodes) {
  ASSERT_EQ(0, b_->state->enableExternalAudioSink(true, kRate, 1));
  startReceiving(kDeliverSsrc);
  ASSERT_TRUE(a_->state->addAudioSource(&tone_));
  a_->state->SetRecording(true);
  ASSERT_EQ(transport_->createSendStream(defaultProfile(), 0), 0);
  audio::AudioSendConfigReading reading;
  transport_->getSendConfig(0, &reading);
  EXPECT_EQ(reading.payloadType, 122);
  const std::vector<int16_t> out = run(200);
  expectTone(out, 60 * kBlock, 25.0);
  EXPECT_EQ(refused_, 0);

  const auto frames = connection_.frames();
  ASSERT_GT(frames.size(), 90u) << "one 20 ms packet each 20 ms";
  EXPECT_EQ(frames.back().codec, 122);
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(kRate, 1, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<int16_t> direct;
  std::vector<int16_t> pcm(5760);
  for (const auto& frame : frames) {
    ASSERT_GT(frame.payload.size(), 3u);
    const unsigned char* packet = reinterpret_cast<const unsigned char*>(frame.payload.data()) + 3;
    const int n = opus_decode(decoder, packet, static_cast<opus_int32>(frame.payload.size() - 3), pcm.data(), 5760, 0);
    ASSERT_EQ(n, 960) << "20 ms at 48 kHz";
    direct.insert(direct.end(), pcm.begin(), pcm.begin() + n);
  }
  opus_decoder_destroy(decoder);
  expectTone(direct, 20 * kBlock, 25.0);
}

// The other way: A's default-profile stream gives the packets' sequence
// numbers, timestamps and audio headers, and libopus decodes its payloads
// (the forward figure); then libopus codes the tone itself (48 kHz mono,
// voice, the default profile's 32 kbit/s) into packets with those headers,
// and B's receive path plays them. B hears the tone as well as libopus's
// own decoder hears the same packets, and as well as the forward
// direction: the receive path loses nothing of what libopus gives.
TEST_F(OpusInterop, PacketsLibopusCodesPlayThroughTheReceivePath) {
  connection_.setPacketHandler(nullptr);
  ASSERT_EQ(0, b_->state->enableExternalAudioSink(true, kRate, 1));
  ASSERT_TRUE(a_->state->addAudioSource(&tone_));
  a_->state->SetRecording(true);
  ASSERT_EQ(transport_->createSendStream(defaultProfile(), 0), 0);
  run(250);
  ASSERT_EQ(transport_->stopSendStream(0), 0);
  const auto frames = connection_.frames();
  ASSERT_GT(frames.size(), 110u) << "one 20 ms packet each 20 ms";
  constexpr int kFrame = kRate / 50;

  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(kRate, 1, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<int16_t> pcm(5760);
  auto decode = [&](const unsigned char* packet, size_t size, std::vector<int16_t>& into) {
    const int n = opus_decode(decoder, packet, static_cast<opus_int32>(size), pcm.data(), 5760, 0);
    EXPECT_EQ(n, kFrame);
    if (n > 0) into.insert(into.end(), pcm.begin(), pcm.begin() + n);
  };
  std::vector<int16_t> forward;
  for (const auto& frame : frames) {
    ASSERT_GT(frame.payload.size(), 3u);
    decode(reinterpret_cast<const unsigned char*>(frame.payload.data()) + 3, frame.payload.size() - 3, forward);
  }
  opus_decoder_ctl(decoder, OPUS_RESET_STATE);

  OpusEncoder* encoder = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
  ASSERT_EQ(error, OPUS_OK);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(32000));
  const std::vector<int16_t> clean =
      fakes::toS16(fakes::makeTone(1000, kRate, static_cast<size_t>(kFrame) * frames.size(), 0.25 * 32767.0));
  startReceiving(kDeliverSsrc);
  std::vector<int16_t> direct;
  std::vector<int16_t> heard;
  std::vector<int16_t> block(kBlock);
  std::vector<unsigned char> coded(1275);
  for (size_t i = 0; i < frames.size(); ++i) {
    const int n = opus_encode(encoder, clean.data() + static_cast<size_t>(kFrame) * i, kFrame, coded.data(),
                              static_cast<opus_int32>(coded.size()));
    ASSERT_GT(n, 2) << "packet " << i;
    decode(coded.data(), static_cast<size_t>(n), direct);
    rtc::audio_packet_t packet = zorva::testing::FakeAudioConnection::toPacket(frames[i], 9);
    packet.payload = frames[i].payload.substr(0, 3) + std::string(reinterpret_cast<const char*>(coded.data()), n);
    packet.length = static_cast<uint32_t>(packet.payload.size());
    ASSERT_EQ(0, source_->deliverPacket(packet, kDeliverSsrc)) << "packet " << i;
    for (int half = 0; half < 2; ++half) {
      xpal_vclock_advance(10);
      rtc::AudioPcmDataInfo info;
      info.samplesPerChannel = kBlock;
      info.channelNum = 1;
      ASSERT_EQ(0, static_cast<service::IAudioState&>(*b_->state).pullPlaybackAudioPcmData(block.data(), info));
      heard.insert(heard.end(), block.begin(), block.end());
    }
  }
  opus_encoder_destroy(encoder);
  opus_decoder_destroy(decoder);

  double forward_snr = 0;
  double direct_snr = 0;
  double heard_snr = 0;
  // Each after its first 600 ms, while the jitter buffer settles on its
  // delay and the coders on their rate.
  expectTone(forward, 60 * kBlock, 25.0, &forward_snr);
  expectTone(direct, 60 * kBlock, 25.0, &direct_snr);
  expectTone(heard, 60 * kBlock, 25.0, &heard_snr);
  RecordProperty("snr_forward_db", std::to_string(forward_snr));
  RecordProperty("snr_libopus_decode_db", std::to_string(direct_snr));
  RecordProperty("snr_reverse_db", std::to_string(heard_snr));
  EXPECT_GE(heard_snr, direct_snr - 3.0) << "the receive path against libopus's own decoder";
  EXPECT_GE(heard_snr, forward_snr - 3.0) << "the reverse direction against the forward one";
}

}  // namespace
}  // namespace zorva::audio_test
