// Reed-Solomon and plain audio FEC in the assembled call (StartedCallTest):
// alice's send stream 0 takes the FEC pairs and packet length of a scenario
// preset, and over a link that loses nothing bob must hear her tone as well
// as without them: the protection is invisible to the listener. Behind a
// lossy edge, the Reed-Solomon pair brings back what was lost.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "audio/nodes/audio_network_transport.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/rtc_loopback_channel.h"
#include "fakes/started_call.h"
#include "commons/config/parameter_accessor.h"
#include "rtc/audio_stream_manager.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/local_user/local_user_impl.h"
#include "webrtc/audio/audio_fec_controller.h"
#include "webrtc/audio/audio_send_stream.h"

namespace zorva::rtc {
namespace {

constexpr int kRate = 48000;
constexpr char kAlice[] = "1001";
constexpr char kBob[] = "1002";
// -10 dBFS peak.
const double kToneAmplitude = 32768.0 * std::pow(10.0, -10.0 / 20.0);

struct FecCase {
  const char* name;
  int frameSizeMs;  // 0: the packet length stays
  bool rsfec;
  std::optional<std::pair<int32_t, int32_t>> rsfecPair;
  std::optional<std::pair<int32_t, int32_t>> fecPair;
  std::optional<int32_t> scenario;
  // 5% of alice's audio frames lost behind the edge once the FEC runs.
  bool lossy = false;
};

// Drops a seeded share of alice's audio frames at the edge while on.
class SeededAudioLoss {
 public:
  SeededAudioLoss(uint32_t publisher, double share, uint32_t seed)
      : publisher_(publisher), draw_(share), random_(seed) {}
  void setOn(bool on) { on_.store(on); }
  size_t dropped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
  }
  size_t seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // The edge's question, on its thread.
  bool drop(uint32_t publisher) {
    if (publisher != publisher_ || !on_.load()) return false;
    std::lock_guard<std::mutex> lock(mu_);
    ++seen_;
    if (!draw_(random_)) return false;
    ++dropped_;
    return true;
  }

 private:
  const uint32_t publisher_;
  std::atomic<bool> on_{false};
  mutable std::mutex mu_;
  std::bernoulli_distribution draw_;
  std::mt19937 random_;
  size_t seen_ = 0;
  size_t dropped_ = 0;
};

// A call with alice's frames dropped behind the edge at will, and what bob
// hears of her tone.
class FecCallTest : public zorva::testing::StartedCallTest {
 protected:
  void startLossyEngine(const char* channel, double share, uint32_t seed) {
    loss_ = std::make_unique<SeededAudioLoss>(1001, share, seed);
    CallOptions options;
    options.channel = channel;
    options.rate = kRate;
    options.dropAudioFrame = [this](uint32_t publisher) { return loss_->drop(publisher); };
    startEngine(options);
  }

  std::vector<double> tone(double seconds) const {
    return ::fakes::makeTone(1000.0, kRate, static_cast<size_t>(seconds * kRate), kToneAmplitude,
                             0.0);
  }
  static std::vector<double> lastSecond(const std::vector<double>& in) {
    return std::vector<double>(in.end() - kRate, in.end());
  }

  // Runs `body` with alice's audio transport on the main queue, as her
  // audio stream manager does.
  template <typename Body>
  void onAlicesTransport(Body body) {
    auto* user = dynamic_cast<LocalUserImpl*>(alice_->getLocalUser());
    if (user == nullptr) return;
    zorva::testing::RtcLoopbackChannel::onMain([&] {
      if (audio::AudioNetworkTransport* transport = user->audioStreamManager().audioTransport()) body(*transport);
    });
  }
  // Applies `update` to alice's send stream 0; the transport's answer.
  int applyToAlice(const audio::AudioSendStreamConfigUpdate& update) {
    int result = -101;
    onAlicesTransport([&](audio::AudioNetworkTransport& t) { result = t.applyConfigUpdate(update, 0); });
    return result;
  }

  struct Heard {
    double level = 0;
    double snr = 0;
    double frequency = 0;
  };
  static Heard measure(const std::vector<double>& second) {
    Heard h;
    h.level = ::fakes::rmsDbfs(second);
    h.snr = ::fakes::snrAfterAlignmentDb(
        ::fakes::makeTone(1000.0, kRate, kRate, kToneAmplitude, 0.0), second, kRate / 1000);
    h.frequency = ::fakes::dominantFrequencyHz(second, kRate);
    return h;
  }
  // The last second of `seconds` of the tone.
  Heard hear(double seconds) { return measure(lastSecond(play(tone(seconds)))); }

  std::unique_ptr<SeededAudioLoss> loss_;
};

class RsFecEndToEnd : public FecCallTest, public ::testing::WithParamInterface<FecCase> {
 protected:
  void SetUp() override { startLossyEngine("rsfec", 0.05, 5); }
};

// The tone first as the call starts (20 ms packets, no FEC), then under
// the case's FEC: the same level, and as clean; under loss, because the
// FEC restores what was lost. The FEC is heard from the first second after
// the switch, also where a new packet length rebuilds alice's send stream:
// bob's track follows her user, not her stream, with one jitter buffer,
// and the rebuilt stream goes on with her timeline.
TEST_P(RsFecEndToEnd, BobHearsTheToneAsWithoutFec) {
  const FecCase& c = GetParam();
  startCall(kAlice, kBob);
  if (HasFatalFailure()) return;
  const Heard plain = hear(3.0);
  EXPECT_GE(plain.snr, 30.0);

  audio::AudioSendStreamConfigUpdate update;
  const bool restarts = c.frameSizeMs != 0;
  if (restarts) update.frameSize = c.frameSizeMs;
  update.rsfecStatus = c.rsfec;
  if (c.rsfecPair) update.rsfecPair = c.rsfecPair;
  if (c.fecPair) update.fecPair = c.fecPair;
  if (c.scenario) update.scenario = c.scenario;
  ASSERT_EQ(0, applyToAlice(update));
  const Heard switching = hear(1.0);
  loss_->setOn(c.lossy);
  const Heard withFec = hear(c.lossy ? 4.0 : 2.0);
  loss_->setOn(false);

  RecordProperty("snr_plain_db", std::to_string(plain.snr));
  RecordProperty("snr_switch_db", std::to_string(switching.snr));
  RecordProperty("snr_fec_db", std::to_string(withFec.snr));
  EXPECT_GE(switching.snr, 30.0) << "the second after the switch";
  if (c.lossy) {
    EXPECT_GE(loss_->dropped(), 8u) << "of " << loss_->seen();
  }
  EXPECT_NEAR(1000.0, withFec.frequency, 1.0);
  EXPECT_GE(withFec.snr, 30.0) << "plain " << plain.snr << " dB; " << loss_->dropped() << " of "
                               << loss_->seen() << " frames dropped";
  EXPECT_NEAR(plain.level, withFec.level, 0.5);
}

// No prefix: the cases' names start with the suite's.
INSTANTIATE_TEST_SUITE_P(
    , RsFecEndToEnd,
    ::testing::Values(
        FecCase{"Rs42At10ms", 10, true, std::make_pair(4, 2), std::nullopt, std::nullopt, false},
        // The packets stay at 20 ms: switched in the running stream.
        FecCase{"Rs42At20ms", 0, true, std::make_pair(4, 2), std::nullopt, std::nullopt, false},
        FecCase{"Fec32At10ms", 10, false, std::nullopt, std::make_pair(3, 2), std::nullopt, false},
        FecCase{"Fec32At20ms", 0, false, std::nullopt, std::make_pair(3, 2), std::nullopt, false},
        // The chorus scenario's preset, and its FEC alone.
        FecCase{"ChorusRs42AndFec32At10ms", 10, true, std::make_pair(4, 2), std::make_pair(3, 2), 7,
                false},
        FecCase{"Rs42AndFec32At20ms", 0, true, std::make_pair(4, 2), std::make_pair(3, 2),
                std::nullopt, false},
        // Two sources and two parities a group: any two of
        // four lost are restored.
        FecCase{"Rs42At20msUnder5PercentLoss", 0, true, std::make_pair(4, 2), std::nullopt,
                std::nullopt, true}),
    [](const ::testing::TestParamInfo<FecCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::rtc


namespace zorva::rtc {
namespace {

// Alice's send stream as the library ships it decides its own protection:
// RS-FEC is on from the connect, bob's network tactics report the share of
// her audio the path behind the edge loses, and her FEC controller takes
// its level from that report; bob then hears her tone repaired, and the
// level falls back once the loss stops.
class ShippedFecUnderLoss : public FecCallTest {
 protected:
  void SetUp() override { startLossyEngine("shippedfec", 0.20, 9); }

  struct Alice {
    bool stream = false;
    int rsfec = -1;
    int peerLoss = -1;  // the controller's downlink loss figure
    int n = 0;
    int k = 0;
    uint32_t available = 0;
  };
  Alice readAlice() {
    Alice a;
    onAlicesTransport([&](audio::AudioNetworkTransport& t) {
      auto* stream = dynamic_cast<webrtc::internal::AudioSendStream*>(t.streamForTest(0));
      if (stream == nullptr) return;
      const webrtc::AudioFecController& fec = *stream->FecControllerForTest();
      a.stream = true;
      a.rsfec = stream->GetConfig().rsfec_enabled;
      a.peerLoss = fec.dl_loss();
      a.n = fec.LevelWord() & 0xff;
      a.k = fec.LevelWord() >> 8;
      a.available = fec.available_bitrate_bps();
    });
    return a;
  }
  // Plays the tone a second at a time, at most `seconds`, until `done`;
  // what bob heard in the last second.
  template <typename Done>
  Heard playUntil(int seconds, Done done) {
    Heard last;
    for (int i = 0; i < seconds && !done(readAlice()); ++i) last = hear(1.0);
    return last;
  }
};

TEST_F(ShippedFecUnderLoss, ThePeersReportedLossPicksTheLevelAndBobHearsTheToneRepaired) {
  // Both broadcasters, as in a conversation: an audience member's network
  // reports stay with him.
  joinBoth(kAlice, kBob, 1);
  if (HasFatalFailure()) return;
  publishPcmTrack();
  if (HasFatalFailure()) return;
  const Heard plain = hear(2.0);
  const Alice before = readAlice();
  ASSERT_TRUE(before.stream);
  EXPECT_EQ(1, before.rsfec) << "RS-FEC is on from the connect";
  EXPECT_GT(before.available, 0u) << "the call's allocation reaches the controller";
  EXPECT_EQ(std::make_pair(1, 0), std::make_pair(before.n, before.k));

  loss_->setOn(true);
  // Unprotected until bob's report arrives.
  const Heard unprotected = hear(1.0);
  playUntil(20, [](const Alice& a) { return a.k >= 2; });
  const Alice during = readAlice();
  RecordProperty("peer_loss", std::to_string(during.peerLoss));
  RecordProperty("level", std::to_string(during.n) + "," + std::to_string(during.k));
  RecordProperty("available_bps", std::to_string(during.available));
  // About a fifth of her frames are lost: bob reports it, and above 10 %
  // the controller sends two parity packets a group.
  EXPECT_GE(during.peerLoss, 11);
  EXPECT_LE(during.peerLoss, 35);
  ASSERT_GE(during.k, 2) << "level (" << during.n << "," << during.k << "), peer loss " << during.peerLoss;
  const Heard repaired = hear(3.0);
  const Alice after3s = readAlice();
  loss_->setOn(false);
  RecordProperty("snr_plain_db", std::to_string(plain.snr));
  RecordProperty("snr_unprotected_db", std::to_string(unprotected.snr));
  RecordProperty("snr_repaired_db", std::to_string(repaired.snr));
  EXPECT_GE(loss_->dropped(), 40u) << "of " << loss_->seen();
  EXPECT_GE(after3s.k, 2);
  EXPECT_NEAR(1000.0, repaired.frequency, 1.0);
  // As clean as without loss, where the unprotected second was not.
  EXPECT_GE(repaired.snr, 30.0) << "plain " << plain.snr << " dB";
  EXPECT_GE(repaired.snr, unprotected.snr + 6.0);

  // Bob's next reports say nothing is lost: the level falls back.
  playUntil(20, [](const Alice& a) { return a.k == 0; });
  const Alice calm = readAlice();
  EXPECT_EQ(std::make_pair(1, 0), std::make_pair(calm.n, calm.k)) << "peer loss " << calm.peerLoss;
}

}  // namespace
}  // namespace zorva::rtc


namespace zorva::rtc {
namespace {

// The FEC pairs an application sets on its connection while it publishes
// ("che.audio.fec", "che.audio.rsfec") reach the running send stream
// through the call's signal; a pair the parameter check refuses changes
// nothing, and bob keeps hearing the tone.
class UserFecEndToEnd : public FecCallTest {
 protected:
  void SetUp() override { startLossyEngine("userfec", 0.0, 3); }

  std::pair<std::pair<int, int>, std::pair<int, int>> alicesPairs() {
    std::pair<std::pair<int, int>, std::pair<int, int>> pairs{{-1, -1}, {-1, -1}};
    onAlicesTransport([&](audio::AudioNetworkTransport& t) {
      auto* stream = dynamic_cast<webrtc::internal::AudioSendStream*>(t.streamForTest(0));
      if (stream == nullptr) return;
      const auto config = stream->GetConfig();
      pairs.first = {config.plain_fec_n, config.plain_fec_k};
      pairs.second = {config.rsfec_n, config.rsfec_k};
    });
    return pairs;
  }
};

TEST_F(UserFecEndToEnd, PairsSetOnTheConnectionReachTheRunningSendStream) {
  startCall(kAlice, kBob);
  if (HasFatalFailure()) return;
  hear(1.0);
  IParameterAccessor* parameters = alice_->getZorvaParameter();
  ASSERT_NE(nullptr, parameters);

  struct Case {
    const char* key;
    const char* value;
    int result;
    std::pair<int, int> fec;
    std::pair<int, int> rsfec;
  };
  const auto start = alicesPairs();
  const Case cases[] = {
      {"che.audio.rsfec", "[4,2]", 0, start.first, {4, 2}},
      {"che.audio.fec", "[3,1]", 0, {3, 1}, {4, 2}},
      // k >= n: refused by the parameter's check, nothing changes.
      {"che.audio.fec", "[2,2]", -1, {3, 1}, {4, 2}},
      {"che.audio.rsfec", "[5,-1]", -1, {3, 1}, {4, 2}},
      {"che.audio.rsfec", "[6,3]", 0, {3, 1}, {6, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    const int result = parameters->setArray(c.key, c.value);
    EXPECT_EQ(c.result < 0, result < 0) << result;
    zorva::testing::RtcLoopbackChannel::onMain([] {});
    const auto now = alicesPairs();
    EXPECT_EQ(c.fec, now.first);
    EXPECT_EQ(c.rsfec, now.second);
  }
  const Heard after = hear(2.0);
  EXPECT_NEAR(1000.0, after.frequency, 1.0);
  EXPECT_GE(after.snr, 30.0);
}

}  // namespace
}  // namespace zorva::rtc
