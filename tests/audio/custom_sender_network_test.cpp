// Where the custom senders meet the engine's real parts: ready media packets
// from the media packet sender leave through the audio network sink to the
// connection, and the started engine's audio state hands the tracks that
// bypass the uplink mixer its audio transport.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/nodes/audio_encoded_frame_nodes.h"
#include "audio/nodes/audio_network_sink.h"
#include "audio/tracks/audio_pcm_data_sender_impl.h"
#include "audio/tracks/local_audio_track_direct_impl.h"
#include "audio/tracks/local_track_engine.h"
#include "audio/tracks/track_audio_transport.h"
#include "base/xpal_wrappers.h"
#include "fakes/fake_audio_connection.h"
#include "fakes/service_start.h"
#include "started_track_service.h"
#include "rtc/connection/media_node_factory_impl.h"
#include "rtc/connection/rtc_service_classes.h"
#include "service/ref_counted_object.h"
#include "service/zorva_service_impl.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/zorva_service.h"

namespace zorva::audio {
namespace harness_custom_sender_network_test {

class AudioNetworkSinkMediaData : public ::testing::Test {
 protected:
  AudioNetworkSinkMediaData() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  ~AudioNetworkSinkMediaData() override {
    xpal_vclock_run_until_idle();
    service::waitForMainQueueDeletions();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
};

// The packet sender's node hands each packet to the sink as media data: the
// payload behind the audio header, whose first byte carries the packet's
// audio level, the payload type 127, the packet's timestamp and the node's
// id as the frame's tag.
TEST_F(AudioNetworkSinkMediaData, PacketsFromTheSenderReachTheConnectionThroughTheSink) {
  zorva::testing::FakeAudioConnection connection;
  auto sink = std::make_shared<AudioNetworkSink>(&connection);
  zorva_refptr<rtc::IMediaPacketSender> sender(
      new service::RefCountedObject<rtc::MediaPacketSenderImpl>());
  auto node = std::make_unique<MediaPacketSenderNode>(sender);
  node->setTarget(sink);
  const struct {
    std::string bytes;
    uint32_t timestamp;
    uint8_t level;
  } packets[] = {{"first", 90000, 5}, {std::string(1200, 'x'), 90960, 127}, {"z", 0, 0}};
  for (const auto& p : packets) {
    rtc::PacketOptions options;
    options.timestamp = p.timestamp;
    options.audioLevelIndication = p.level;
    ASSERT_EQ(0, sender->sendMediaPacket(reinterpret_cast<const uint8_t*>(p.bytes.data()),
                                         p.bytes.size(), options, 0));
  }
  xpal_vclock_run_until_idle();
  const auto frames = connection.frames();
  ASSERT_EQ(3u, frames.size());
  for (size_t i = 0; i < 3; ++i) {
    const std::string header = {static_cast<char>(packets[i].level << 1), 0x27, 0x10};
    EXPECT_EQ(header + packets[i].bytes, frames[i].payload) << i;
    EXPECT_EQ(127, frames[i].codec);
    EXPECT_EQ(packets[i].timestamp, frames[i].timestamp);
    EXPECT_EQ(static_cast<uint16_t>(node->id()), frames[i].frameTag);
  }
  EXPECT_NE(frames[0].sequence, frames[1].sequence);
  // Not connected: the sink drops the packet, nothing reaches the wire.
  connection.setConnected(false);
  ASSERT_EQ(0, sender->sendMediaPacket(reinterpret_cast<const uint8_t*>("late"), 4,
                                       rtc::PacketOptions{}, 0));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(3u, connection.frames().size());
  node.reset();
  sender = nullptr;
}

class EngineTrackTransport : public local_track_support::StartedTrackServiceTest {};

// A direct track on the started engine's default state takes the state's
// transport at attach; the handle it keeps holds the engine's state, so the
// service may stop while the track still has it.
TEST_F(EngineTrackTransport, StartedEnginesStateHandsTheDirectTrackItsTransport) {
  const std::shared_ptr<ITrackEngine> engine = trackEngine();
  ASSERT_NE(nullptr, engine);
  std::shared_ptr<ITrackAudioState> state = engine->defaultAudioState();
  ASSERT_NE(nullptr, state);
  auto* source = dynamic_cast<ITrackAudioTransportSource*>(state.get());
  ASSERT_NE(nullptr, source) << "the engine's state offers its transport";
  ASSERT_NE(nullptr, source->trackAudioTransport());

  zorva_refptr<rtc::IAudioPcmDataSender> sender(
      new service::RefCountedObject<AudioPcmDataSenderImpl>());
  zorva_refptr<rtc::ILocalAudioTrack> track = service_->createDirectCustomAudioTrack(sender);
  ASSERT_TRUE(track);
  auto* direct = dynamic_cast<LocalAudioTrackDirectImpl*>(track.get());
  ASSERT_NE(nullptr, direct);
  onMain([&] { direct->attach(state, nullptr, 11); });
  EXPECT_TRUE(direct->publishedForTest());
  const std::vector<int16_t> block(480, 3000);
  for (int f = 0; f < 5; ++f) {
    EXPECT_EQ(0, sender->sendAudioPcmDataDirect(block.data(), 0, 0, 480, rtc::TWO_BYTES_PER_SAMPLE,
                                                1, 48000));
  }
  onMain([&] { direct->detach(rtc::DetachReason::kUnpublished); });
  EXPECT_FALSE(direct->publishedForTest());
  track = nullptr;
  // A handle taken from the state stays usable after the service stopped:
  // it holds the engine's state (the sanitizer sees any use after free).
  std::shared_ptr<ITrackAudioTransport> kept = source->trackAudioTransport();
  ASSERT_NE(nullptr, kept);
  state.reset();
  EXPECT_EQ(0, service_->release());
  service::waitForMainQueueDeletions();
  kept->setUplinkAudioProcessingEnable(false);
  webrtc::AudioFrame frame;
  frame.UpdateFrame(0, block.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                    webrtc::AudioFrame::kVadUnknown, 1, nullptr, 0, nullptr, 0);
  kept->recordedData(frame);
  kept.reset();
}

}  // namespace harness_custom_sender_network_test
}  // namespace zorva::audio
