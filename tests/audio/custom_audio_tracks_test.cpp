// The packet, mixed, frame, encoded-frame and direct local tracks: what each
// answers in place of its base, how each attaches and detaches, and, on a
// started service, each kind of custom track carrying the application's
// audio from the media node factory's senders to where its audio state
// takes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine_codec_factories.h"
#include "audio/nodes/audio_encoded_frame_nodes.h"
#include "audio/nodes/audio_node_mixer_source.h"
#include "audio/tracks/audio_encoded_frame_sender_impl.h"
#include "audio/tracks/audio_mixer_source_impl.h"
#include "audio/tracks/audio_pcm_data_sender_impl.h"
#include "audio/tracks/local_audio_track_direct_impl.h"
#include "audio/tracks/local_audio_track_encoded_frame_impl.h"
#include "audio/tracks/local_audio_track_frame_impl.h"
#include "audio/tracks/local_audio_track_mixed_impl.h"
#include "audio/tracks/local_audio_track_packet_impl.h"
#include "audio/tracks/track_audio_transport.h"
#include "base/xpal_wrappers.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/service_log_capture.h"
#include "fakes/service_start.h"
#include "local_track_support.h"
#include "rtc/connection/rtc_service_classes.h"
#include "service/ref_counted_object.h"
#include "service/zorva_service_impl.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/audio_codec_table.h"
#include "webrtc/modules/audio_coding/codecs/g711/g711.h"
#include "xpal/xpal.h"
#include "zorva/zorva_service.h"

namespace zorva::audio {
namespace harness_custom_audio_tracks_test {

using local_track_support::AudioStateDouble;
using local_track_support::EngineDouble;

// The audio transport as the tracks that bypass the uplink mixer see it.
class TransportRecorder : public ITrackAudioTransport {
 public:
  // Keeps each payload in order, but only the latest payload type, rate and channel count. The
  // result 0 is what the encoded-frame test later reads back for a frame that was taken.
  int sendEncodedData(const uint8_t* data, size_t length, int payload_type, bool, int64_t,
                      uint32_t, size_t rate, size_t channels) override {
    std::lock_guard<std::mutex> g(mu);
    encoded.emplace_back(reinterpret_cast<const char*>(data), length);
    last_pt = payload_type;
    last_rate = rate;
    last_channels = channels;
    return 0;
  }
  int recordedData(const webrtc::AudioFrame& frame) override {
    std::lock_guard<std::mutex> g(mu);
    const int16_t* s = frame.data();
    // `samples_per_channel_` counts one channel, so the product covers all interleaved samples.
    // Frames are appended without gaps, which lets a test compare the whole recording with the
    // signal it sent.
    recorded.insert(recorded.end(), s, s + frame.samples_per_channel_ * frame.num_channels_);
    ++recorded_frames;
    return 0;
  }
  void setUplinkAudioProcessingEnable(bool enable) override {
    uplink_processing = enable;
    // Counts calls, not changes of state, so a test can tell a transport that was left alone from
    // one that was told to switch off.
    ++switches;
  }
  std::mutex mu;
  std::vector<std::string> encoded;
  // Starts at a value no test expects, so that payload type 0, which is PCMU, can only come from a
  // real call.
  int last_pt = -2;
  size_t last_rate = 0, last_channels = 0;
  std::vector<int16_t> recorded;
  int recorded_frames = 0;
  bool uplink_processing = false;
  int switches = 0;
};

// An audio state that also offers its transport.
class TransportState : public AudioStateDouble, public ITrackAudioTransportSource {
 public:
  std::shared_ptr<ITrackAudioTransport> trackAudioTransport() override { return transport; }
  // Made with the state and shared with whoever asks, so the recordings remain readable after a
  // track has detached.
  std::shared_ptr<TransportRecorder> transport = std::make_shared<TransportRecorder>();
};

// Stores packets by pointer and length, so zero bytes inside a packet survive and whole packets
// can be compared as strings.
class PacketNode : public AudioNodeBase {
 public:
  int HandlePacket(const uint8_t* data, size_t length) override {
    packets.emplace_back(reinterpret_cast<const char*>(data), length);
    return 0;
  }
  std::vector<std::string> packets;
};

// Hands each packet straight to one receiver on the caller's thread. The receiver is a plain
// pointer that is not owned, so a track has to unregister before it goes; with no receiver a
// packet is dropped and the send still returns 0.
class PacketSenderDouble : public rtc::IMediaPacketSender {
 public:
  int sendMediaPacket(const uint8_t* p, size_t n, const rtc::PacketOptions& o,
                      xpal_ref_t) override {
    if (receiver != nullptr) receiver->onMediaPacket(p, n, o);
    return 0;
  }
  int registerPacketReceiver(rtc::IMediaPacketReceiver* r) override {
    receiver = r;
    return 1;
  }
  int unregisterPacketReceivers() override {
    receiver = nullptr;
    return 0;
  }
  rtc::IMediaPacketReceiver* receiver = nullptr;
};

// Accepts frames and keeps nothing: the tests need it only as something to add to a track and
// remove again.
class SinkRecorder : public rtc::IAudioSinkBase {
 public:
  bool onAudioFrame(const rtc::AudioPcmFrame&) override { return true; }
};

// A mixer of tracks that is not this system's.
class ForeignMixer : public rtc::IRemoteAudioMixerSource {
 public:
  int addAudioTrack(zorva_refptr<rtc::IAudioTrack>, bool, xpal_ref_t) override { return -1; }
  int removeAudioTrack(zorva_refptr<rtc::IAudioTrack>, bool, xpal_ref_t) override { return -1; }
};

// The amplitude of each frequency in `x`.
std::vector<double> toneLevels(const std::vector<double>& x, int rate,
                               const std::vector<double>& hz) {
  // Correlates `x` with a cosine and a sine of each frequency, so the phase of the tone does not
  // matter. The result is the exact amplitude when `x` holds whole periods: 480 samples at 48 kHz
  // hold 5 of 500 Hz, 7 of 700 Hz and 10 of 1000 Hz. An empty `x` would divide by zero, so callers
  // check the size first.
  std::vector<double> out;
  for (double f : hz) {
    double c = 0, s = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double phase = 2 * M_PI * f * static_cast<double>(i) / rate;
      c += x[i] * std::cos(phase);
      s += x[i] * std::sin(phase);
    }
    out.push_back(2.0 * std::sqrt(c * c + s * s) / static_cast<double>(x.size()));
  }
  return out;
}

// The returned source holds the factory by shared pointer, so the factory lives as long as any
// copy of the source, and each call gets the same one.
DecoderFactorySource engineDecoders() {
  auto factory = std::make_shared<EngineAudioDecoderFactory>();
  return [factory] { return factory; };
}

// Tests use this for attach, detach and changes to the mix. `fn` is captured by reference and
// callers check results on the next line, so both depend on the call having finished when this
// returns.
void onMain(const std::function<void()>& fn) {
  base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
}

// One pull at 48 kHz of every source, summed (left channel); empty when all
// were muted.
std::vector<double> mixOnce(const std::vector<std::shared_ptr<AudioNodeMixerSource>>& sources) {
  // The first source with audio sets the length, and later ones are added over the shorter of the
  // two lengths. The sum is in double, so loud sources do not clip. A muted source adds nothing,
  // which is how callers tell "nothing sent yet" from a frame of silence.
  std::vector<double> mix;
  for (const auto& source : sources) {
    webrtc::AudioFrame frame;
    if (source->GetAudioFrameWithInfo(48000, &frame) !=
        webrtc::AudioMixer::Source::AudioFrameInfo::kNormal) {
      continue;
    }
    const auto left =
        ::fakes::channelOf(frame.data(), frame.samples_per_channel_, frame.num_channels_, 0);
    if (mix.empty()) mix.assign(left.size(), 0.0);
    for (size_t i = 0; i < left.size() && i < mix.size(); ++i) mix[i] += left[i];
  }
  return mix;
}

// Wraps the track class in the service's reference-counted object; the arguments go on to the
// track's own constructor.
template <typename T, typename... Args>
zorva_refptr<T> makeTrack(Args&&... args) {
  return zorva_refptr<T>(new service::RefCountedObject<T>(std::forward<Args>(args)...));
}

class CustomAudioTracks : public local_track_support::TrackClockFixture {
 protected:
  // `engine_` is declared further down, but member initialisers run before this body, so the
  // engine is set with a live object.
  CustomAudioTracks() { setTrackEngine(engine_); }
  std::shared_ptr<EngineDouble> engine_ = std::make_shared<EngineDouble>();
};

TEST_F(CustomAudioTracks, EachKindAnswersForItself) {
  zorva_refptr<PacketSenderDouble> packets(new service::RefCountedObject<PacketSenderDouble>());
  zorva_refptr<rtc::IAudioEncodedFrameSender> frames(
      new service::RefCountedObject<AudioEncodedFrameSenderImpl>());
  zorva_refptr<rtc::IAudioPcmDataSender> pcm(new service::RefCountedObject<AudioPcmDataSenderImpl>());
  zorva_refptr<rtc::IRemoteAudioMixerSource> mixer(new service::RefCountedObject<AudioMixerSourceImpl>());
  // One row for each kind of track, with the answers it must give. Keeping the expectations beside
  // the track lets one loop check all kinds and name the failing one.
  struct Row {
    const char* kind;
    zorva_refptr<rtc::ILocalAudioTrackEx> track;
    bool packet, encoded;
    int playout_volume;  // adjustPlayoutVolume
    bool sinks;          // addAudioSink accepted
  };
  std::vector<Row> rows;
  // The packet and encoded-frame kinds refuse playout volume with -4 and take no sinks; the other
  // three accept both. The encoded-frame and frame kinds share one sender and differ in the
  // decoder source given to the second.
  rows.push_back({"packet", makeTrack<LocalAudioTrackPacketImpl>(packets), true, false, -4, false});
  rows.push_back({"encoded frame", makeTrack<LocalAudioTrackEncodedFrameImpl>(frames), false, true,
                  -4, false});
  rows.push_back({"frame", makeTrack<LocalAudioTrackFrameImpl>(frames, engineDecoders()), false,
                  false, 0, true});
  rows.push_back({"direct", makeTrack<LocalAudioTrackDirectImpl>(pcm, true), false, false, 0, true});
  rows.push_back({"mixed", makeTrack<LocalAudioTrackMixedImpl>(mixer), false, false, 0, true});
  auto sink = zorva_refptr<SinkRecorder>(
      new service::RefCountedObject<SinkRecorder>());
  for (Row& r : rows) {
    EXPECT_EQ(r.track->isMediaPacketTrack(), r.packet) << r.kind;
    EXPECT_EQ(r.track->isEncodedFrameTrack(), r.encoded) << r.kind;
    EXPECT_EQ(r.track->adjustPlayoutVolume(50, 0), r.playout_volume) << r.kind;
    EXPECT_EQ(r.track->addAudioSink(sink, {}, 0), r.sinks) << r.kind;
    EXPECT_EQ(r.track->getState(), rtc::LOCAL_AUDIO_STREAM_STATE_STOPPED) << r.kind;
  }
  // Runs work still queued from adding the sinks before they are removed again.
  xpal_vclock_run_until_idle();
  for (Row& r : rows) {
    // Removal is asked only of the tracks that accepted the sink.
    if (r.sinks) r.track->removeAudioSink(sink, 0);
  }
  xpal_vclock_run_until_idle();
  // The packet track refuses every audio operation in its own terms.
  rtc::ILocalAudioTrackEx& packet = *rows[0].track;
  int volume = 0;
  char buf[8] = {};
  // Refusals come in three forms: -4 for volume, playback and observers, -1 for filter switches
  // and properties, and false or an empty reference for adding or fetching a filter.
  EXPECT_EQ(packet.getPlayoutVolume(&volume), -4);
  EXPECT_EQ(packet.adjustPublishVolume(10, 0), -4);
  EXPECT_EQ(packet.enableLocalPlayback(true, true, 0), -4);
  EXPECT_FALSE(packet.addAudioFilter(local_track_support::makeFilter("f"), 1, 0));
  EXPECT_EQ(packet.enableAudioFilter("f", true, 1, 0), -1);
  EXPECT_EQ(packet.setFilterProperty("f", "k", "1", 1, 0), -1);
  EXPECT_EQ(packet.getFilterProperty("f", "k", buf, sizeof(buf), 1), -1);
  EXPECT_FALSE(packet.getAudioFilter("f", 1));
  EXPECT_EQ(packet.registerTrackObserver(nullptr, 0), -4);
  // Its flag is only stored.
  EXPECT_FALSE(packet.isEnabled());
  base::XpalAres on;
  // Two results are checked: the return value says the request was taken, and the wait handle
  // carries its outcome.
  ASSERT_EQ(packet.setEnabled(true, on.id()), 0);
  EXPECT_EQ(wait(on), 0);
  EXPECT_TRUE(packet.isEnabled());
  // The encoded-frame track reports the base record.
  const rtc::LocalAudioTrackStats stats = rows[1].track->GetStats();
  EXPECT_EQ(stats.effect_type, 0);
  // `packet` refers to the track in the first row, so it must not be used after this line.
  rows.clear();
}

TEST_F(CustomAudioTracks, PacketTrackForwardsWhileAttachedAndAnswersStatsAtOnce) {
  zorva_refptr<PacketSenderDouble> sender(new service::RefCountedObject<PacketSenderDouble>());
  auto track = makeTrack<LocalAudioTrackPacketImpl>(sender);
  // The track registers with the sender while it is being constructed, before any attach.
  ASSERT_NE(sender->receiver, nullptr);
  auto first = std::make_shared<PacketNode>();
  auto second = std::make_shared<PacketNode>();
  const uint8_t packet[3] = {1, 2, 3};
  // The first of four sends, made before any node is attached. The second goes to `first`, the
  // third to `second`, and the fourth follows the detach, so each node must end up with exactly
  // one packet.
  sender->sendMediaPacket(packet, 3, {}, 0);
  onMain([&] { track->attach(nullptr, first, 5); });
  sender->sendMediaPacket(packet, 3, {}, 0);
  // Attaching again replaces the node.
  onMain([&] { track->attach(nullptr, second, 5); });
  sender->sendMediaPacket(packet, 3, {}, 0);
  onMain([&] { track->detach(rtc::DetachReason::kUnpublished); });
  sender->sendMediaPacket(packet, 3, {}, 0);
  EXPECT_EQ(first->packets.size(), 1u);
  EXPECT_EQ(second->packets.size(), 1u);
  // Answered on this thread while the main queue is busy elsewhere: no post.
  const rtc::LocalAudioTrackStats stats = track->GetStats();
  EXPECT_EQ(stats.source_id, 0u);
  EXPECT_FALSE(stats.enabled);
  // A sender without statistics gives none.
  MediaPacketSendStats out;
  EXPECT_FALSE(track->getPacketSendStats(&out));
  // Dropping the last reference must also take the track off the sender, which would otherwise
  // keep a pointer to a destroyed receiver. The queue is run before that is checked.
  track = nullptr;
  xpal_vclock_run_until_idle();
  EXPECT_EQ(sender->receiver, nullptr);
}

TEST_F(CustomAudioTracks, MixedTrackRefusesTheDefaultStateAndSendsAfter30Ms) {
  zorva::testing::ServiceLogCapture log;
  zorva_refptr<rtc::IRemoteAudioMixerSource> mixer(new service::RefCountedObject<AudioMixerSourceImpl>());
  auto track = makeTrack<LocalAudioTrackMixedImpl>(mixer);
  // The engine double's own state plays the default connection here. The attach must leave the
  // track unpublished, log one line and add no source to that state's uplink.
  onMain([&] { track->attach(engine_->state, nullptr, 3); });
  EXPECT_FALSE(track->publishedForTest());
  EXPECT_EQ(log.count("could not attach mixed track to default connection"), 1);
  EXPECT_EQ(engine_->state->uplinkCount(), 0u);

  auto second = std::make_shared<AudioStateDouble>();
  onMain([&] { track->attach(second, nullptr, 3); });
  ASSERT_TRUE(track->publishedForTest());
  EXPECT_TRUE(track->attachedForTest());
  ASSERT_EQ(second->uplinkCount(), 1u);
  EXPECT_EQ(log.count("id pcm_source_mixed_track"), 1);
  // Frames of the mix (the mixer's node output) leave after 3 queued ones.
  auto* node = dynamic_cast<AudioNodeBase*>(mixer.get());
  // The mixer is reached through its node base, a side cast that is null if the object has no such
  // base. Calling `OnFrame` directly feeds the track without waiting for the mixer's timer.
  ASSERT_NE(node, nullptr);
  const std::vector<int16_t> block = local_track_support::constantBlock(48000, 2, 3000);
  webrtc::AudioFrame frame;
  int heard_at = -1;
  // Pushes one 10 ms frame and pulls once in each round, stopping at the first pull that yields
  // audio. `heard_at` counts pushes from one, so 3 means 30 ms were queued first.
  for (int i = 0; i < 10 && heard_at < 0; ++i) {
    frame.UpdateFrame(0, block.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadActive, 2, nullptr, 0, nullptr, 0);
    node->OnFrame(frame);
    if (!mixOnce(second->uplink).empty()) heard_at = i + 1;
  }
  EXPECT_EQ(heard_at, 3);
  onMain([&] { track->detach(rtc::DetachReason::kUnpublished); });
  EXPECT_FALSE(track->attachedForTest());
  EXPECT_EQ(second->uplinkCount(), 0u);
  // Without an engine the attach is refused with its line.
  setTrackEngine(nullptr);
  // The track has just been detached from this same state, which accepted it before, so the
  // missing engine is the one thing that can make this attach fail.
  onMain([&] { track->attach(second, nullptr, 3); });
  EXPECT_FALSE(track->publishedForTest());
  EXPECT_EQ(log.count("[LATMI]: invalid engine_manager."), 1);
  track = nullptr;
}

// The application may let go of the mixer first: the track keeps it, and
// frames of the mix still leave until the track goes.
TEST_F(CustomAudioTracks, MixedTrackOutlivesTheApplicationsMixerReference) {
  zorva_refptr<rtc::IRemoteAudioMixerSource> mixer(new service::RefCountedObject<AudioMixerSourceImpl>());
  auto* node = dynamic_cast<AudioNodeBase*>(mixer.get());
  ASSERT_NE(node, nullptr);
  auto track = makeTrack<LocalAudioTrackMixedImpl>(mixer);
  // From here the track holds the reference that keeps `node` valid; the plain pointer must not be
  // used once the track is gone.
  mixer = nullptr;
  auto state = std::make_shared<AudioStateDouble>();
  onMain([&] { track->attach(state, nullptr, 3); });
  ASSERT_TRUE(track->publishedForTest());
  const std::vector<int16_t> block = local_track_support::constantBlock(48000, 2, 3000);
  webrtc::AudioFrame frame;
  int heard = 0;
  for (int i = 0; i < 6; ++i) {
    frame.UpdateFrame(0, block.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadActive, 2, nullptr, 0, nullptr, 0);
    node->OnFrame(frame);
    if (!mixOnce(state->uplink).empty()) ++heard;
  }
  // Six pushes with the same lead-in of three queued frames: pulls 1 and 2 are empty, pulls 3 to 6
  // carry audio, which makes 4.
  EXPECT_EQ(heard, 4);
  onMain([&] { track->detach(rtc::DetachReason::kUnpublished); });
  track = nullptr;
  xpal_vclock_run_until_idle();
  EXPECT_EQ(state->uplinkCount(), 0u);
}

TEST_F(CustomAudioTracks, MixedTrackMixesAddedTracksAndDisablingEmptiesTheMix) {
  zorva_refptr<rtc::IRemoteAudioMixerSource> mixer(new service::RefCountedObject<AudioMixerSourceImpl>());
  // The object was created as this class just above, so a static cast is enough to reach the test
  // accessor.
  auto* impl = static_cast<AudioMixerSourceImpl*>(mixer.get());
  auto track = makeTrack<LocalAudioTrackMixedImpl>(mixer);
  zorva_refptr<rtc::IAudioPcmDataSender> pcm(new service::RefCountedObject<AudioPcmDataSenderImpl>());
  auto a = makeTrack<LocalAudioTrackPcmImpl>(pcm);
  auto b = makeTrack<LocalAudioTrackPcmImpl>(pcm);
  onMain([&] {
    // A second counted reference to the same track, made from its plain pointer to convert to the
    // interface type the mix takes.
    EXPECT_EQ(track->addAudioTrackToMix(zorva_refptr<rtc::ILocalAudioTrack>(a.get()), false), 0);
    EXPECT_EQ(track->addAudioTrackToMix(zorva_refptr<rtc::ILocalAudioTrack>(b.get()), false), 0);
  });
  EXPECT_EQ(impl->trackCountForTest(), 2u);
  onMain([&] {
    EXPECT_EQ(track->removeAudioTrackFromMix(zorva_refptr<rtc::ILocalAudioTrack>(a.get()), false),
              0);
  });
  EXPECT_EQ(impl->trackCountForTest(), 1u);
  base::XpalAres on, off;
  // Enabled first so that the disable below is a real change of state. One track is still in the
  // mix at that point, and disabling must bring the count from 1 to 0.
  ASSERT_EQ(track->setEnabled(true, on.id()), 0);
  EXPECT_EQ(wait(on), 0);
  ASSERT_EQ(track->setEnabled(false, off.id()), 0);
  EXPECT_EQ(wait(off), 0);
  EXPECT_EQ(impl->trackCountForTest(), 0u);
  // A track that is no mixer of this system has no mix to change.
  zorva_refptr<rtc::IRemoteAudioMixerSource> foreign(
      new service::RefCountedObject<ForeignMixer>());
  auto lone = makeTrack<LocalAudioTrackMixedImpl>(foreign);
  onMain([&] {
    EXPECT_EQ(lone->addAudioTrackToMix(zorva_refptr<rtc::ILocalAudioTrack>(a.get()), false), -1);
    EXPECT_EQ(lone->removeAudioTrackFromMix(zorva_refptr<rtc::ILocalAudioTrack>(a.get()), false),
              -1);
  });
  lone = nullptr;
  track = nullptr;
  a = nullptr;
  b = nullptr;
}

TEST_F(CustomAudioTracks, DirectTrackSwitchesUplinkProcessingAndReusesItsSink) {
  zorva_refptr<AudioPcmDataSenderImpl> pcm(new service::RefCountedObject<AudioPcmDataSenderImpl>());
  auto track = makeTrack<LocalAudioTrackDirectImpl>(zorva_refptr<rtc::IAudioPcmDataSender>(pcm.get()),
                                                    true);
  auto state = std::make_shared<TransportState>();
  // The direct track finds the transport through the state, which is why this test uses
  // `TransportState` and not the plain double.
  onMain([&] { track->attach(state, nullptr, 4); });
  ASSERT_TRUE(track->publishedForTest());
  EXPECT_TRUE(state->transport->uplink_processing);
  // Nothing joins the uplink mixer: frames go to the recorded-data entry.
  EXPECT_EQ(state->uplinkCount(), 0u);
  // Remembered to show below that a second attach uses the same sink object again.
  DirectSendSink* sink = track->directSinkForTest();
  const std::vector<int16_t> block = local_track_support::constantBlock(16000, 1, 1234);
  // 160 samples at 16 kHz are one 10 ms frame, and the recording must equal it sample for sample.
  ASSERT_EQ(pcm->sendAudioPcmDataDirect(block.data(), 0, 0, 160, rtc::TWO_BYTES_PER_SAMPLE, 1,
                                        16000),
            0);
  ASSERT_EQ(state->transport->recorded_frames, 1);
  EXPECT_EQ(state->transport->recorded, block);
  onMain([&] { track->detach(rtc::DetachReason::kUnpublished); });
  EXPECT_FALSE(state->transport->uplink_processing);
  EXPECT_FALSE(track->publishedForTest());
  // The result is not checked here; what counts is that the detached track passes nothing on and
  // the recorded count stays at 1.
  pcm->sendAudioPcmDataDirect(block.data(), 0, 0, 160, rtc::TWO_BYTES_PER_SAMPLE, 1, 16000);
  EXPECT_EQ(state->transport->recorded_frames, 1);
  onMain([&] { track->attach(state, nullptr, 4); });
  EXPECT_EQ(track->directSinkForTest(), sink);
  // Three calls: on at the first attach, off at the detach, on at the second attach.
  EXPECT_EQ(state->transport->switches, 3);
  // A track made without the switch leaves the processing alone.
  auto plain = makeTrack<LocalAudioTrackDirectImpl>(zorva_refptr<rtc::IAudioPcmDataSender>(pcm.get()),
                                                    false);
  auto other = std::make_shared<TransportState>();
  onMain([&] { plain->attach(other, nullptr, 5); });
  // No call at all is expected, not merely a switch that ends up off.
  EXPECT_EQ(other->transport->switches, 0);
  plain = nullptr;
  // The track goes while still attached, without a detach. Its release has to switch the uplink
  // processing off again, or the state would be left with it on.
  track = nullptr;
  xpal_vclock_run_until_idle();
  EXPECT_FALSE(state->transport->uplink_processing);
}

TEST_F(CustomAudioTracks, EncodedFrameTrackHandsFramesToItsStatesTransport) {
  zorva_refptr<AudioEncodedFrameSenderImpl> sender(
      new service::RefCountedObject<AudioEncodedFrameSenderImpl>());
  auto track = makeTrack<LocalAudioTrackEncodedFrameImpl>(
      zorva_refptr<rtc::IAudioEncodedFrameSender>(sender.get()));
  rtc::EncodedAudioFrameInfo info;
  // Opus at 48 kHz with 960 samples per channel is a 20 ms frame. The track sends it on under
  // payload type 122, checked below.
  info.codec = webrtc::kAudioCodecOpus;
  info.sampleRateHz = 48000;
  info.samplesPerChannel = 960;
  info.numberOfChannels = 2;
  // Not a valid Opus packet, which does no harm here: this kind of track passes the bytes on
  // without decoding them.
  const std::string payload = "opus-bytes";
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  // Not attached: nobody takes the frame.
  base::XpalAres refused;
  // The send returns true although no transport is there yet. The refusal shows only through the
  // wait handle, as -1, so a caller that ignores the handle does not learn of it.
  ASSERT_TRUE(sender->sendEncodedAudioFrame(bytes, payload.size(), info, refused.id()));
  EXPECT_EQ(wait(refused), -1);
  auto state = std::make_shared<TransportState>();
  onMain([&] { track->attach(state, nullptr, 9); });
  EXPECT_TRUE(track->publishedForTest());
  EXPECT_EQ(track->sourceIdForTest(), 9u);
  base::XpalAres taken;
  ASSERT_TRUE(sender->sendEncodedAudioFrame(bytes, payload.size(), info, taken.id()));
  EXPECT_EQ(wait(taken), 0);
  ASSERT_EQ(state->transport->encoded.size(), 1u);
  EXPECT_EQ(state->transport->encoded[0], payload);
  EXPECT_EQ(state->transport->last_pt, 122);
  onMain([&] { track->detach(rtc::DetachReason::kUnpublished); });
  EXPECT_FALSE(track->publishedForTest());
  track = nullptr;
  xpal_vclock_run_until_idle();
  // The filter left the sender with the track.
  EXPECT_EQ(sender->removeReceiver(nullptr), 0);
}

// ---- end to end, on a started service ----

class CustomTrackEndToEnd : public zorva::testing::StartedServiceTest {
 protected:
  // The decoder source and the track engine are set before the service starts, so both are in
  // place before a test can create a track through it.
  void SetUp() override {
    StartedServiceTest::SetUp();
    rtc::registerRtcServiceClasses();
    setEncodedFrameDecoderFactorySource(engineDecoders());
    setTrackEngine(engine_);
    service_ = startService();
    ASSERT_NE(nullptr, service_);
    factory_ = service_->createMediaNodeFactory();
    ASSERT_TRUE(factory_);
  }
  // The factory is released first, while the service still runs. Queued work is then run out while
  // the clock is still virtual, which applies only to a test that enabled it. The engine and
  // decoder source are cleared last so they do not leak into later tests.
  void TearDown() override {
    factory_ = nullptr;
    if (xpal_vclock_enabled()) {
      xpal_vclock_run_until_idle();
      xpal_vclock_disable();
    }
    StartedServiceTest::TearDown();
    setTrackEngine(nullptr);
    setEncodedFrameDecoderFactorySource({});
  }
  // The service hands out tracks by their public interface; attach, detach and the kind queries
  // are reached through the extended one. The result is null for an object that lacks it.
  static rtc::ILocalAudioTrackEx* ex(const zorva_refptr<rtc::ILocalAudioTrack>& t) {
    return dynamic_cast<rtc::ILocalAudioTrackEx*>(t.get());
  }

  std::shared_ptr<EngineDouble> engine_ = std::make_shared<EngineDouble>();
  service::ZorvaService* service_ = nullptr;
  zorva_refptr<rtc::IMediaNodeFactory> factory_;
};

TEST_F(CustomTrackEndToEnd, PacketsReachThePacketTracksNodeByteExactAndAreCounted) {
  zorva_refptr<rtc::IMediaPacketSender> sender = factory_->createMediaPacketSender();
  ASSERT_TRUE(sender);
  zorva_refptr<rtc::ILocalAudioTrack> track = service_->createCustomAudioTrack(sender);
  ASSERT_TRUE(track);
  ASSERT_TRUE(ex(track)->isMediaPacketTrack());
  auto node = std::make_shared<PacketNode>();
  onMain([&] { ex(track)->attach(nullptr, node, 1); });
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    // Lengths run from 50 to 183 bytes in steps of 7, and the contents shift with `i`, so a
    // truncated, repeated or reordered packet would show. The first packet begins with a zero
    // byte.
    std::string packet(static_cast<size_t>(50 + i * 7), '\0');
    for (size_t k = 0; k < packet.size(); ++k) packet[k] = static_cast<char>(k * 31 + i);
    base::XpalAres ares;
    ASSERT_EQ(0, sender->sendMediaPacket(reinterpret_cast<const uint8_t*>(packet.data()),
                                         packet.size(), rtc::PacketOptions{}, ares.id()));
    // Waits without a time limit for each packet before sending the next, so the node's list is
    // complete and in order when it is compared.
    ASSERT_EQ(0, xpal_ares_wait(ares.id(), -1, nullptr));
    sent.push_back(packet);
  }
  EXPECT_EQ(node->packets, sent);
  MediaPacketSendStats stats;
  ASSERT_TRUE(ex(track)->getPacketSendStats(&stats));
  EXPECT_EQ(stats.packets, 20u);
  // The expected total is summed from the packets sent: 20 x 50 + 7 x 190 = 2330 bytes.
  size_t bytes = 0;
  for (const auto& p : sent) bytes += p.size();
  EXPECT_EQ(stats.bytes, bytes);
  onMain([&] { ex(track)->detach(rtc::DetachReason::kUnpublished); });
  track = nullptr;
}

TEST_F(CustomTrackEndToEnd, EncodedFramesPassThroughInMode1AndAreDecodedInMode0) {
  zorva_refptr<rtc::IAudioEncodedFrameSender> sender = factory_->createAudioEncodedFrameSender();
  ASSERT_TRUE(sender);
  // Both tracks hang on one sender, so each frame sent below goes down both paths: passed through
  // in mode 1, decoded in mode 0. Any frame that reaches one but not the other shows up in the
  // checks.
  zorva_refptr<rtc::ILocalAudioTrack> passing = service_->createCustomAudioTrack(sender, 1);
  zorva_refptr<rtc::ILocalAudioTrack> decoding = service_->createCustomAudioTrack(sender, 0);
  ASSERT_TRUE(passing && decoding);
  // A mode other than 0 or 1 gives no track.
  EXPECT_FALSE(service_->createCustomAudioTrack(sender, 2));
  ASSERT_TRUE(ex(passing)->isEncodedFrameTrack());
  ASSERT_FALSE(ex(decoding)->isEncodedFrameTrack());

  auto first = std::make_shared<TransportState>();
  auto second = std::make_shared<TransportState>();
  onMain([&] {
    ex(passing)->attach(first, nullptr, 1);
    ex(decoding)->attach(second, nullptr, 2);
  });
  base::XpalAres on;
  // Only the decoding track is enabled, and its source is then in the uplink mixer. The passing
  // track is attached but not enabled, and its frames must still reach the transport.
  ASSERT_EQ(0, decoding->setEnabled(true, on.id()));
  ASSERT_EQ(0, xpal_ares_wait(on.id(), -1, nullptr));
  ASSERT_EQ(second->uplinkCount(), 1u);

  // A 1 kHz tone at 8 kHz, PCMU-encoded by the application.
  const std::vector<int16_t> tone = ::fakes::toS16(::fakes::makeTone(1000, 8000, 8000, 8000.0, 0.0));
  rtc::EncodedAudioFrameInfo info;
  info.codec = webrtc::kAudioCodecPcmu;
  info.sampleRateHz = 8000;
  info.samplesPerChannel = 80;
  info.numberOfChannels = 1;
  std::vector<std::string> encoded;
  std::vector<double> uplink;
  // 60 frames of 80 samples use the first 4800 samples of the tone, 600 ms at 8 kHz.
  for (int f = 0; f < 60; ++f) {
    std::string payload(80, '\0');
    // G.711 makes one byte of each sample, so 80 samples fill the 80-byte payload exactly.
    webrtc::WebRtcG711_EncodeU(tone.data() + f * 80, 80, reinterpret_cast<uint8_t*>(payload.data()));
    encoded.push_back(payload);
    base::XpalAres ares;
    ASSERT_TRUE(sender->sendEncodedAudioFrame(reinterpret_cast<const uint8_t*>(payload.data()),
                                              payload.size(), info, ares.id()));
    ASSERT_EQ(0, xpal_ares_wait(ares.id(), -1, nullptr));
    // One pull for each frame sent keeps the decoded path in step: 10 ms go in at 8 kHz and 10 ms
    // come out at 48 kHz. Pulls before audio is ready are empty and add nothing.
    const auto mix = mixOnce(second->uplink);
    uplink.insert(uplink.end(), mix.begin(), mix.end());
  }
  // Mode 1: every frame reached the transport unchanged.
  EXPECT_EQ(first->transport->encoded, encoded);
  // Payload type 0 is the static RTP number of PCMU.
  EXPECT_EQ(first->transport->last_pt, 0);
  // Mode 0: decoded, and their PCM reached the uplink mixer.
  ASSERT_GT(uplink.size(), 48000u * 2 / 10);
  // The last 100 ms are judged, away from the start of decoding. The check above, more than 9600
  // samples, also keeps this iterator arithmetic in range.
  const std::vector<double> tail(uplink.end() - 4800, uplink.end());
  EXPECT_NEAR(::fakes::dominantFrequencyHz(tail, 48000), 1000.0, 15.0);
  onMain([&] {
    ex(passing)->detach(rtc::DetachReason::kUnpublished);
    ex(decoding)->detach(rtc::DetachReason::kUnpublished);
  });
  passing = nullptr;
  decoding = nullptr;
}

TEST_F(CustomTrackEndToEnd, DirectTrackFramesReachTheRecordedDataEntry) {
  zorva_refptr<rtc::IAudioPcmDataSender> sender = factory_->createAudioPcmDataSender();
  ASSERT_TRUE(sender);
  zorva_refptr<rtc::ILocalAudioTrack> track = service_->createDirectCustomAudioTrack(sender);
  ASSERT_TRUE(track);
  auto state = std::make_shared<TransportState>();
  // Attached but not enabled: the direct track must deliver in this state too.
  onMain([&] { ex(track)->attach(state, nullptr, 3); });
  EXPECT_TRUE(state->transport->uplink_processing);
  // 1600 samples make exactly the ten 160-sample frames sent below, so the recording can be
  // compared with the whole tone.
  const std::vector<int16_t> tone = ::fakes::toS16(::fakes::makeTone(440, 16000, 1600, 5000.0, 0.0));
  for (int f = 0; f < 10; ++f) {
    ASSERT_EQ(0, sender->sendAudioPcmDataDirect(tone.data() + f * 160, 0, 0, 160,
                                                rtc::TWO_BYTES_PER_SAMPLE, 1, 16000));
  }
  EXPECT_EQ(state->transport->recorded_frames, 10);
  EXPECT_EQ(state->transport->recorded, tone);
  onMain([&] { ex(track)->detach(rtc::DetachReason::kUnpublished); });
  EXPECT_FALSE(state->transport->uplink_processing);
  track = nullptr;
}

// The mixer of tracks mixes on a 10 ms timer: on the virtual clock, one
// round runs for each 10 ms step, between the pushes and the pull.
TEST_F(CustomTrackEndToEnd, MixedTrackCarriesTheMixOfTwoPublishedTracks) {
  // The service is already running on the real clock, so the virtual one starts from the current
  // readings and time does not jump for it.
  xpal_vclock_enable(xpal_tick_now(), xpal_time_ms());
  zorva_refptr<rtc::IAudioPcmDataSender> a = factory_->createAudioPcmDataSender();
  zorva_refptr<rtc::IAudioPcmDataSender> b = factory_->createAudioPcmDataSender();
  zorva_refptr<rtc::ILocalAudioTrack> ta = service_->createCustomAudioTrack(a);
  zorva_refptr<rtc::ILocalAudioTrack> tb = service_->createCustomAudioTrack(b);
  zorva_refptr<rtc::ILocalAudioTrack> mixed = service_->createLocalMixedAudioTrack();
  ASSERT_TRUE(ta && tb && mixed);
  auto* mixer_track = dynamic_cast<LocalAudioTrackMixedImpl*>(mixed.get());
  ASSERT_NE(mixer_track, nullptr);
  for (auto* t : {ta.get(), tb.get(), mixed.get()}) {
    base::XpalAres on;
    ASSERT_EQ(0, t->setEnabled(true, on.id()));
    // Under the virtual clock the queued work is run here first, so the wait without a time limit
    // below finds its result ready.
    xpal_vclock_run_until_idle();
    ASSERT_EQ(0, xpal_ares_wait(on.id(), -1, nullptr));
  }
  // Connection 1 publishes both tracks; the stream manager then adds them to
  // the mix. Connection 2 publishes the mixed track.
  auto connection1 = std::make_shared<AudioStateDouble>();
  // A state of its own for the mixed track, so that what is pulled from it below is the mix and
  // not the two input tracks' own uplink sources.
  auto connection2 = std::make_shared<AudioStateDouble>();
  onMain([&] {
    ex(ta)->attach(connection1, nullptr, 1);
    ex(tb)->attach(connection1, nullptr, 2);
    mixer_track->addAudioTrackToMix(ta, false);
    mixer_track->addAudioTrackToMix(tb, false);
    ex(mixed)->attach(connection2, nullptr, 3);
  });
  // Just the mixed track's source is here; the two inputs went to the first connection.
  ASSERT_EQ(connection2->uplinkCount(), 1u);
  // Whole periods in every 10 ms frame, so each frame's levels stand alone.
  const std::vector<int16_t> t500 = ::fakes::toS16(::fakes::makeTone(500, 48000, 48000, 4000.0, 0.0));
  const std::vector<int16_t> t1k = ::fakes::toS16(::fakes::makeTone(1000, 48000, 48000, 4000.0, 0.0));
  std::vector<std::vector<double>> frames;
  // 100 rounds of 480 samples use the full second of each tone. Both pushes come before the clock
  // moves, so the mixing round finds a new frame from each input.
  for (int f = 0; f < 100; ++f) {
    ASSERT_EQ(0, a->sendAudioPcmDataDirect(t500.data() + f * 480, 0, 0, 480,
                                           rtc::TWO_BYTES_PER_SAMPLE, 1, 48000));
    ASSERT_EQ(0, b->sendAudioPcmDataDirect(t1k.data() + f * 480, 0, 0, 480,
                                           rtc::TWO_BYTES_PER_SAMPLE, 1, 48000));
    xpal_vclock_advance(10);
    const auto mix = mixOnce(connection2->uplink);
    // Empty pulls are stored too, so that an index in `frames` is also the number of the round.
    frames.push_back(mix);
  }
  // After a lead-in of silence (the inputs' and the send source's queues
  // filling), every frame connection 2 sends carries both tones at their
  // own level, and nothing else.
  int first_both = -1;
  // `first_both` stays -1 during the lead-in and is then set once. Before that, a frame may be
  // missing or silent; after it, each frame must be full length and carry both tones.
  for (size_t f = 0; f < frames.size(); ++f) {
    if (frames[f].size() != 480) {
      EXPECT_EQ(first_both, -1) << "no gap once the mix flows, frame " << f;
      continue;
    }
    // 700 Hz is sent by nobody and serves as a control. All three frequencies fit whole periods
    // into 480 samples, so a clean tone does not leak into the others' levels.
    const auto levels = toneLevels(frames[f], 48000, {500.0, 1000.0, 700.0});
    EXPECT_LT(levels[2], 50.0) << "frame " << f;
    const bool both = levels[0] > 3800.0 && levels[1] > 3800.0;
    if (first_both < 0 && both) first_both = static_cast<int>(f);
    if (first_both >= 0) {
      EXPECT_TRUE(both) << "frame " << f;
      EXPECT_NEAR(levels[0], 4000.0, 200.0) << "frame " << f;
      EXPECT_NEAR(levels[1], 4000.0, 200.0) << "frame " << f;
    } else {
      // Rules out a half-started mix: a frame with just one of the tones, or with both at reduced
      // level, fails here.
      EXPECT_LT(std::max(levels[0], levels[1]), 50.0) << "lead-in frame " << f << " is silent";
    }
  }
  ASSERT_GE(first_both, 0);
  // At most 20 rounds, or 200 ms, may pass before the mix flows.
  EXPECT_LE(first_both, 20);
  onMain([&] {
    // The mixed track leaves its connection first, then the inputs leave the mix, and last they
    // leave their own connection, so no track is detached while the mix still uses it.
    ex(mixed)->detach(rtc::DetachReason::kUnpublished);
    mixer_track->removeAudioTrackFromMix(ta, false);
    mixer_track->removeAudioTrackFromMix(tb, false);
    ex(ta)->detach(rtc::DetachReason::kUnpublished);
    ex(tb)->detach(rtc::DetachReason::kUnpublished);
  });
  // The tracks are released here, before the fixture's teardown drops the factory and runs out the
  // virtual clock.
  mixed = nullptr;
  ta = nullptr;
  tb = nullptr;
}

}  // namespace harness_custom_audio_tracks_test
}  // namespace zorva::audio
