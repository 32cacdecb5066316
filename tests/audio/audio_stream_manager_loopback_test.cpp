// Two connections' audio stream managers talking through fake connections,
// on the virtual clock: A publishes a test track carrying a 1 kHz tone, its
// send stream (PCMU through the custom payload type) hands RTP to A's
// network sink, A's fake connection turns each frame into the packet a
// receiver gets, and a network thread of the test hands it to B's manager,
// which makes alice's remote track on the first packet. B's application
// pulls playout from B's external sink. Local mute, unmute (a new send
// stream, so a new SSRC) and unsubscribe act on what B hears and on B's
// track.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_state.h"
#include "audio/congestion_control_sender.h"
#include "audio/engine_codec_factories.h"
#include "audio/nodes/audio_network_transport.h"
#include "commons/config/config_store.h"
#include "device_side_doubles.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/fake_audio_connection.h"
#include "fakes/recording_audio_stream_callback.h"
#include "fakes/test_local_audio_track.h"
#include "rtc/audio_stream_manager.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "service/ref_counted_object.h"
#include "voice_call_side.h"
#include "webrtc/call/call.h"
#include "webrtc/call/rtp_transport_controller_send.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio_stream_manager_loopback_test {
namespace {

constexpr int kRate = 48000;
constexpr size_t kBlock = kRate / 100;
constexpr uint32_t kAliceUid = 11;
constexpr uint32_t kBobUid = 22;
constexpr double kAmplitude = 0.25 * 32767.0;

using Side = audio::device_doubles::VoiceCallSide;

// The network between A and B: packets queued by A's connection are handed
// to B's manager on a thread of its own; drain() returns once every queued
// packet has been handed over.
class NetworkThread {
 public:
  explicit NetworkThread(rtc::AudioStreamManager* target) : target_(target), thread_([this] { run(); }) {}
  ~NetworkThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void push(const rtc::audio_packet_t& packet, int64_t ssrc) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!open_) return;
      queue_.emplace_back(packet, ssrc);
    }
    cv_.notify_all();
  }
  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }
  // A closed network drops what it is given, as the server does for a user
  // that unsubscribed.
  void setOpen(bool open) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = open;
  }
  int refused() const { return refused_.load(); }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      auto item = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      if (target_->onAudioPacket(item.first, item.second) != 0) refused_.fetch_add(1);
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  rtc::AudioStreamManager* const target_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::pair<rtc::audio_packet_t, int64_t>> queue_;
  bool stop_ = false;
  bool busy_ = false;
  bool open_ = true;
  std::atomic<int> refused_{0};
  std::thread thread_;
};

class AudioLoopbackEndToEnd : public ::testing::Test {
 protected:
  AudioLoopbackEndToEnd() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
    EXPECT_EQ(0, commons::setGlobalParameters("{\"che.audio.custom_payload_type\":0}", 90));
    a_ = std::make_unique<Side>();
    b_ = std::make_unique<Side>();
    connB_.addUser(kAliceUid, "alice");
    connA_.addUser(kBobUid, "bob");
    onMain([&] {
      managerA_ = std::make_unique<rtc::AudioStreamManager>(record(connA_, *a_, recorderA_));
      managerB_ = std::make_unique<rtc::AudioStreamManager>(record(connB_, *b_, recorderB_));
      managerA_->setCall(a_->call);
      managerB_->setCall(b_->call);
      managerB_->setUserRole(2);
    });
    network_ = std::make_unique<NetworkThread>(managerB_.get());
    connA_.setPacketHandler([this](const rtc::audio_packet_t& packet) { network_->push(packet, ssrcA_.load()); });
    EXPECT_EQ(0, b_->state->enableExternalAudioSink(true, kRate, 1));
    a_->state->SetRecording(true);
  }
  ~AudioLoopbackEndToEnd() override {
    connA_.setPacketHandler(nullptr);
    network_.reset();
    onMain([&] {
      managerA_.reset();
      managerB_.reset();
    });
    recorderA_.observer.clear();
    recorderB_.observer.clear();
    xpal_vclock_run_until_idle();
    service::waitForMainQueueDeletions();
    a_.reset();
    b_.reset();
    const int64_t h = xpal_kobj_open(0, commons::kGlobalConfigPath, XPAL_KOBJ_OPEN);
    if (h > 0) {
      xpal_value_rm(h, "che.audio.custom_payload_type");
      xpal_kobj_close(h);
    }
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }

  static rtc::AudioStreamManager::CreationRecord record(testing::FakeAudioConnection& connection, Side& side,
                                                        testing::RecordingAudioStreamCallback& recorder) {
    rtc::AudioStreamManager::CreationRecord r;
    r.connection = &connection;
    r.callback = &recorder.callback;
    r.audioState = side.state;
    r.mixer = side.mixer;
    return r;
  }
  template <typename F>
  void onMain(F fn) {
    base::runOnQueue(xpal_mpq_main(), 0, "test", [&fn](uint64_t, void*) { fn(); });
    xpal_vclock_run_until_idle();
  }
  // A's send stream SSRC, which the relay gives B with each packet.
  void learnSsrcA() {
    onMain([&] {
      audio::AudioSendConfigReading reading;
      managerA_->audioTransport()->getSendConfig(0, &reading);
      ssrcA_ = reading.ssrc;
    });
  }
  // `blocks` of 10 ms: A's track gets a block of the tone, the clock moves,
  // the network hands over what A sent, then B's application pulls.
  std::vector<int16_t> run(int blocks) {
    std::vector<int16_t> out;
    std::vector<int16_t> block(kBlock);
    for (int i = 0; i < blocks; ++i) {
      const std::vector<double> tone = fakes::makeTone(1000, kRate, kBlock, kAmplitude, phase_);
      phase_ += 2 * M_PI * 1000.0 * kBlock / kRate;
      track_->push(fakes::toS16(tone), kRate);
      xpal_vclock_advance(10);
      network_->drain();
      xpal_vclock_run_until_idle();
      rtc::AudioPcmDataInfo info;
      info.samplesPerChannel = kBlock;
      info.channelNum = 1;
      EXPECT_EQ(0, static_cast<service::IAudioState&>(*b_->state).pullPlaybackAudioPcmData(block.data(), info));
      out.insert(out.end(), block.begin(), block.end());
    }
    return out;
  }
  void publish() {
    onMain([&] { EXPECT_EQ(0, managerA_->publishAudio(track_)); });
    EXPECT_TRUE(managerA_->sendStreamCreated());
    learnSsrcA();
  }

  testing::FakeAudioConnection connA_{kAliceUid};
  testing::FakeAudioConnection connB_{kBobUid};
  testing::RecordingAudioStreamCallback recorderA_;
  testing::RecordingAudioStreamCallback recorderB_;
  std::unique_ptr<Side> a_;
  std::unique_ptr<Side> b_;
  std::unique_ptr<rtc::AudioStreamManager> managerA_;
  std::unique_ptr<rtc::AudioStreamManager> managerB_;
  std::unique_ptr<NetworkThread> network_;
  zorva_refptr<testing::TestLocalAudioTrack> track_ = new service::RefCountedObject<testing::TestLocalAudioTrack>();
  std::atomic<uint32_t> ssrcA_{0};
  double phase_ = 0;
};

// The tone in B's output after `from`: its frequency and its quality
// against a clean tone (lags up to one period: the tone's phase).
void expectTone(const std::vector<int16_t>& out, size_t from) {
  ASSERT_GT(out.size(), from + kRate / 2);
  const std::vector<double> got = fakes::toDoubles(out.data() + from, out.size() - from);
  EXPECT_NEAR(fakes::dominantFrequencyHz(got, kRate), 1000.0, 1.0);
  const std::vector<double> reference = fakes::makeTone(1000, kRate, got.size() + 48, kAmplitude);
  EXPECT_GE(fakes::snrAfterAlignmentDb(reference, got, 47), 30.0);
}

double tailRmsDbfs(const std::vector<int16_t>& out, size_t blocks) {
  return fakes::rmsDbfs(fakes::toDoubles(out.data() + out.size() - blocks * kBlock, blocks * kBlock));
}

TEST_F(AudioLoopbackEndToEnd, AToneFromAsTrackIsHeardOnBThroughAliceTrack) {
  publish();
  const std::vector<int16_t> out = run(300);
  EXPECT_EQ(1u, recorderB_.observer.count("subscribed alice"));
  EXPECT_TRUE(managerB_->hasRemoteAudioTrack(kAliceUid));
  EXPECT_EQ(ssrcA_.load(), managerB_->remoteSsrc(kAliceUid));
  EXPECT_EQ(0, network_->refused());
  expectTone(out, 100 * kBlock);
  const auto frames = connA_.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().codec, 0) << "PCMU through the custom payload type";
}

TEST_F(AudioLoopbackEndToEnd, MuteSilencesBAndUnmuteBringsANewSsrcAndANewTrack) {
  publish();
  run(200);
  auto first = managerB_->remoteTrack(kAliceUid);
  ASSERT_TRUE(first);
  const uint32_t firstSsrc = ssrcA_.load();
  onMain([&] { managerA_->muteLocalAudio(true); });
  EXPECT_FALSE(managerA_->sendStreamCreated());
  const size_t sent = connA_.frames().size();
  const std::vector<int16_t> muted = run(100);
  EXPECT_EQ(connA_.frames().size(), sent) << "nothing leaves A";
  EXPECT_LT(tailRmsDbfs(muted, 30), -50.0);

  onMain([&] { managerA_->muteLocalAudio(false); });
  EXPECT_TRUE(managerA_->sendStreamCreated());
  learnSsrcA();
  EXPECT_NE(firstSsrc, ssrcA_.load());
  const std::vector<int16_t> back = run(250);
  expectTone(back, 100 * kBlock);
  auto second = managerB_->remoteTrack(kAliceUid);
  ASSERT_TRUE(second);
  EXPECT_NE(first.get(), second.get()) << "the new SSRC recreates the track";
  EXPECT_EQ(first->stateHistory().back().reason, 0);
  EXPECT_EQ(2u, recorderB_.observer.count("subscribed alice"));
}

TEST_F(AudioLoopbackEndToEnd, UnsubscribeReleasesAliceWithReason3AndBFallsSilent) {
  publish();
  run(200);
  auto track = managerB_->remoteTrack(kAliceUid);
  ASSERT_TRUE(track);
  onMain([&] { EXPECT_EQ(0, managerB_->unsubscribeAudio("alice")); });
  network_->setOpen(false);
  EXPECT_FALSE(managerB_->hasRemoteAudioTrack(kAliceUid));
  EXPECT_EQ(track->stateHistory().back().reason, 3);
  const std::vector<int16_t> after = run(60);
  EXPECT_LT(tailRmsDbfs(after, 30), -50.0);
}

}  // namespace
}  // namespace zorva::audio_stream_manager_loopback_test
