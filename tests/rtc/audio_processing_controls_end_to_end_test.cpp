// The audio options, volumes, scenario presets and noise suppression modes
// of the local user, on the assembled call (StartedCallTest, multipath
// edge): alice pushes a -10 dBFS 1 kHz tone and bob's playout pull returns
// what he hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/options/audio_options.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/config/parameter_accessor.h"
#include "commons/json_value.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/rtc_loopback_channel.h"
#include "fakes/started_call.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/local_user/local_user_impl.h"
#include "zorva/zorva_audio_filter.h"
#include "zorva/local_user.h"

namespace zorva::rtc::audio_controls_end_to_end {
namespace {

constexpr int kRate = 48000;
constexpr char kAlice[] = "1001";
constexpr char kBob[] = "1002";
const double kToneAmplitude = 32768.0 * std::pow(10.0, -10.0 / 20.0);

std::vector<double> tail(const std::vector<double>& in, size_t count) {
  return std::vector<double>(in.end() - static_cast<std::ptrdiff_t>(std::min(count, in.size())), in.end());
}

class AudioProcessingControlsEndToEnd : public zorva::testing::StartedCallTest {
 protected:
  void SetUp() override {
    CallOptions options;
    options.channel = "audio-controls";
    options.rate = kRate;
    startEngine(options);
  }
  void startAudioCall() {
    startCall(kAlice, kBob);
    if (HasFatalFailure()) return;
    alice = dynamic_cast<LocalUserImpl*>(alice_->getLocalUser());
    bob = dynamic_cast<LocalUserImpl*>(bob_->getLocalUser());
    ASSERT_NE(nullptr, alice);
    ASSERT_NE(nullptr, bob);
  }

  std::vector<double> tone(double seconds) const {
    return ::fakes::makeTone(1000.0, kRate, static_cast<size_t>(seconds * kRate), kToneAmplitude, 0.0);
  }
  static int64_t storeOf(const zorva_refptr<IRtcConnection>& conn) {
    return dynamic_cast<RtcConnectionImpl*>(conn.get())->vfsIdForTest()->id;
  }
  // Writes a connection parameter and lets its watchers run on the main
  // queue.
  static void writeJson(const zorva_refptr<IRtcConnection>& conn, const char* key, const char* text) {
    commons::JsonValue value;
    ASSERT_TRUE(value.parseText(text)) << text;
    ASSERT_TRUE(commons::setParamJson(key, storeOf(conn), value)) << key;
    zorva::testing::RtcLoopbackChannel::onMain([] {});
  }
  audio::AudioOptions optionsOf(LocalUserImpl* user) {
    audio::AudioOptions options;
    EXPECT_EQ(0, user->getAudioOptions(&options));
    return options;
  }
  // Alice's send stream: packets and bytes so far.
  std::pair<int64_t, int64_t> aliceSent() {
    LocalAudioDetailedStats stats;
    EXPECT_TRUE(alice->getLocalAudioStatistics(stats));
    return {stats.packets_sent, stats.bytes_sent};
  }
  int scenario(LocalUserImpl* user, int value) {
    base::XpalAres done;
    const int posted = user->setAudioScenario(value, done.id());
    if (posted != 0) return posted;
    return static_cast<int>(resultOf(done));
  }

  LocalUserImpl* alice = nullptr;
  LocalUserImpl* bob = nullptr;
};

// The options reach the engine's option layers from the connection's JSON
// parameters (options and ducking) and from the local user's calls.
TEST_F(AudioProcessingControlsEndToEnd, OptionsFromTheConnectionAndTheLocalUserReachTheEngine) {
  startAudioCall();
  if (HasFatalFailure()) return;

  writeJson(bob_, "che.audio.options", R"({"apm_enable_agc":true,"apm_agc_target_level_dbfs":9,"no_such":1})");
  audio::AudioOptions options = optionsOf(bob);
  EXPECT_EQ(std::optional<bool>(true), options.apm_enable_agc);
  EXPECT_EQ(std::optional<int32_t>(9), options.apm_agc_target_level_dbfs);
  // Nothing valid: the layers stay as they were.
  writeJson(bob_, "che.audio.options", R"({"no_such":false,"apm_enable_agc":"yes"})");
  EXPECT_EQ(std::optional<bool>(true), optionsOf(bob).apm_enable_agc);

  writeJson(bob_, "che.audio.ios_adm.other_audio_ducking_options", R"({"advanced":true,"level":3})");
  options = optionsOf(bob);
  EXPECT_EQ(std::optional<bool>(true), options.adm_audio_ducking_enable);
  EXPECT_EQ(std::optional<int32_t>(3), options.adm_audio_ducking_options);

  audio::AudioOptions agcOff;
  agcOff.apm_enable_agc = false;
  EXPECT_EQ(0, bob->setAudioOptions(agcOff));
  EXPECT_EQ(std::optional<bool>(false), optionsOf(bob).apm_enable_agc);
  EXPECT_EQ(-2, bob->getAudioOptions(nullptr));

  // AI noise suppression, low latency, with its delay mode but an
  // aggressiveness out of range.
  base::XpalAres ns;
  ASSERT_EQ(0, bob->SetAudioNsMode(true, 2, 5, 1, ns.id()));
  EXPECT_EQ(0, resultOf(ns));
  options = optionsOf(bob);
  EXPECT_EQ(std::optional<bool>(true), options.apm_enable_ns);
  EXPECT_EQ(std::optional<int32_t>(2), options.apm_ains_mode);
  EXPECT_EQ(std::optional<int32_t>(2), options.apm_ains_delaymode);

  // Scenarios above 8 (a negative one too) are refused, also into the
  // result; 8 (meeting) is taken.
  for (int bad : {9, 255, -1}) {
    SCOPED_TRACE(bad);
    base::XpalAres refused;
    EXPECT_EQ(-4, bob->setAudioScenario(bad, refused.id()));
    EXPECT_EQ(-4, resultOf(refused));
  }
  EXPECT_EQ(0, scenario(bob, 8));
  EXPECT_EQ(std::optional<uint32_t>(8), optionsOf(bob).audio_scenario);
}

// Bob's playback volume scales what he hears; the recording volume and the
// noise gate reach the engine's transport.
TEST_F(AudioProcessingControlsEndToEnd, PlaybackVolumeScalesWhatBobHears) {
  startAudioCall();
  if (HasFatalFailure()) return;
  const double full = ::fakes::rmsDbfs(tail(play(tone(3.0)), kRate));
  EXPECT_GT(full, -20.0);

  base::XpalAres adjusted;
  ASSERT_EQ(0, bob->adjustPlaybackSignalVolume(50, adjusted.id()));
  EXPECT_EQ(0, resultOf(adjusted));
  int volume = -1;
  EXPECT_EQ(0, bob->getPlaybackSignalVolume(&volume));
  EXPECT_EQ(50, volume);
  const double half = ::fakes::rmsDbfs(tail(play(tone(1.0)), kRate / 2));
  EXPECT_NEAR(full - 6.02, half, 0.5);
  EXPECT_EQ(-2, bob->getPlaybackSignalVolume(nullptr));

  EXPECT_EQ(0, alice->adjustRecordingSignalVolume(150));
  volume = -1;
  EXPECT_EQ(0, alice->getRecordingSignalVolume(&volume));
  EXPECT_EQ(150, volume);
  EXPECT_EQ(-2, alice->getRecordingSignalVolume(nullptr));
  EXPECT_EQ(0, bob->enableDownlinkNoiseGate(40));
}

// Volumes at the ends of int are held to the engine's range 0..400, for the
// engine's transport and for a remote user's track, and the call goes on.
TEST_F(AudioProcessingControlsEndToEnd, VolumesAtTheEndsOfIntAreClamped) {
  startAudioCall();
  if (HasFatalFailure()) return;
  play(tone(1.0));
  struct Case {
    int volume;
    int held;
  };
  for (const Case& c : {Case{INT_MIN, 0}, Case{INT_MAX, 400}}) {
    SCOPED_TRACE(c.volume);
    base::XpalAres adjusted;
    ASSERT_EQ(0, bob->adjustPlaybackSignalVolume(c.volume, adjusted.id()));
    EXPECT_EQ(0, resultOf(adjusted));
    int volume = -1;
    EXPECT_EQ(0, bob->getPlaybackSignalVolume(&volume));
    EXPECT_EQ(c.held, volume);
    EXPECT_EQ(0, alice->adjustRecordingSignalVolume(c.volume));
    EXPECT_EQ(0, alice->getRecordingSignalVolume(&volume));
    EXPECT_EQ(c.held, volume);
    base::XpalAres user;
    ASSERT_EQ(0, bob->adjustUserPlaybackSignalVolume(kAlice, c.volume, user.id()));
    EXPECT_EQ(0, resultOf(user));
    volume = -1;
    EXPECT_EQ(0, bob->getUserPlaybackSignalVolume(kAlice, &volume));
    EXPECT_EQ(c.held, volume);
    play(tone(0.2));
  }
}

// Voice positions and spatial values that are not finite reach alice's
// track on bob's side without harm: the calls answer as for any value and
// bob goes on hearing her tone.
TEST_F(AudioProcessingControlsEndToEnd, NonFinitePositionsAndSpatialValuesLeaveTheToneAlone) {
  startAudioCall();
  if (HasFatalFailure()) return;
  play(tone(1.0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto posted = [&](const std::function<int(xpal_ref_t)>& call) {
    base::XpalAres ares;
    const int rc = call(ares.id());
    return rc != 0 ? int64_t{rc} : resultOf(ares);
  };
  for (const auto& [pan, gain] : {std::pair{nan, nan}, std::pair{inf, -inf}, std::pair{-inf, inf}}) {
    EXPECT_EQ(0, posted([&](xpal_ref_t a) { return bob->setRemoteVoicePosition(kAlice, pan, gain, a); }));
  }
  ASSERT_EQ(0, posted([&](xpal_ref_t a) { return bob->enableSpatialAudio(true, a); }));
  SpatialAudioParams params;
  params.speaker_azimuth.set(nan);
  params.speaker_elevation.set(nan);
  params.speaker_distance.set(nan);
  params.speaker_attenuation.set(nan);
  const int64_t spatial = posted([&](xpal_ref_t a) { return bob->setRemoteUserSpatialAudioParams(kAlice, params, a); });
  EXPECT_TRUE(spatial == 0 || spatial == -1) << spatial;
  const std::vector<double> heard = tail(play(tone(1.0)), kRate / 2);
  for (double v : heard) ASSERT_TRUE(std::isfinite(v));
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(heard, kRate), 20.0);
  EXPECT_GT(::fakes::rmsDbfs(heard), -30.0);
  ASSERT_EQ(0, posted([&](xpal_ref_t a) { return bob->enableSpatialAudio(false, a); }));
}

// The uplink-filterable switch is written through the connection's
// parameter object; while a remote value of higher priority holds the key
// the parameter object refuses it, and the switch answers 0 all the same.
TEST_F(AudioProcessingControlsEndToEnd, TheFilterableSwitchGoesThroughTheParameterObject) {
  startAudioCall();
  if (HasFatalFailure()) return;
  const int64_t store = storeOf(bob_);
  auto filterable = [&](bool on) {
    base::XpalAres ares;
    const int rc = bob->setAudioFilterable(on, ares.id());
    return rc != 0 ? int64_t{rc} : resultOf(ares);
  };
  for (bool on : {false, true, false}) {
    SCOPED_TRACE(on);
    EXPECT_EQ(0, filterable(on));
    EXPECT_EQ(on, commons::readParamBool("che.audio.uplink_filterable", store));
  }
  ASSERT_GE(xpal_value_set_string(store, "che.audio.uplink_filterable", commons::kDefaultRemotePriority, "false"), 0);
  EXPECT_EQ(0, filterable(true));
  EXPECT_FALSE(commons::readParamBool("che.audio.uplink_filterable", store));
}

// What bob hears under one scenario: the tone's level and SNR once playout
// settled, and the delay of a sweep, measured at 8 kHz (PCMU's band).
struct ScenarioFigures {
  double levelDb = 0;
  double snrDb = 0;
  double delayMs = 0;
  // The tone's SNR in the first second after the switch.
  double firstSnrDb = 0;
  // Alice's "rtc.audio_resend" under the scenario.
  bool resend = false;
};

std::string describe(const ScenarioFigures& f) {
  return std::to_string(f.levelDb) + " dB, " + std::to_string(f.snrDb) + " dB SNR, " + std::to_string(f.delayMs) +
         " ms, first second " + std::to_string(f.firstSnrDb) + " dB SNR";
}

// Bob's delay from alice's push to his pull holds, besides the network and
// the codec, the send delay of her PCM track's send source (set to 260 ms)
// and his jitter buffer's level, which his role's minimum playout delay
// sets: 0 for a broadcaster, 500 ms for the audience. Audience playout fills
// towards its minimum by stretching (about 50 ms a second) and then rests
// anywhere above three quarters of it: the jitter buffer corrects only
// outside that band.
class ScenarioPresetsEndToEnd : public AudioProcessingControlsEndToEnd {
 protected:
  // Alice publishes; bob joins in `bobRole`.
  void startCallWithBobAs(int bobRole) {
    joinBoth(kAlice, kBob, bobRole);
    if (HasFatalFailure()) return;
    publishPcmTrack();
    if (HasFatalFailure()) return;
    alice = dynamic_cast<LocalUserImpl*>(alice_->getLocalUser());
    bob = dynamic_cast<LocalUserImpl*>(bob_->getLocalUser());
    ASSERT_NE(nullptr, alice);
    ASSERT_NE(nullptr, bob);
  }
  // Bob leaves and joins again in `bobRole`: a new track for alice, whose
  // jitter buffer starts empty.
  void rejoinBobAs(int bobRole) {
    bob_->disconnect(0);
    play(tone(0.5));
    bob_ = join(kBob, bobRole);
    ASSERT_TRUE(bob_);
    ASSERT_TRUE(channel_->step([&] { return connected(bob_); }, 10000));
    bob = dynamic_cast<LocalUserImpl*>(bob_->getLocalUser());
    ASSERT_NE(nullptr, bob);
  }
  // Switches alice to `value` with the tone playing across the switch, lets
  // bob's playout settle for `settleSeconds` and measures what he hears.
  ScenarioFigures measure(int value, double settleSeconds) {
    constexpr int kDecimation = 6;
    constexpr int kLowRate = kRate / kDecimation;
    ScenarioFigures f;
    play(tone(1.0));
    EXPECT_EQ(0, scenario(alice, value)) << value;
    f.firstSnrDb = ::fakes::snrAfterAlignmentDb(tone(1.0), play(tone(1.0)), kRate / 1000);
    f.resend = commons::readParamBool("rtc.audio_resend", storeOf(alice_));
    play(tone(settleSeconds));
    const std::vector<double> heard = tail(play(tone(1.0)), kRate);
    f.levelDb = ::fakes::rmsDbfs(heard);
    f.snrDb = ::fakes::snrAfterAlignmentDb(tone(1.0), heard, kRate / 1000);
    // A sweep between two stretches of silence; the second outlasts the
    // audience's delay.
    std::vector<double> sent(static_cast<size_t>(kRate) / 2, 0.0);
    const std::vector<double> sweep =
        ::fakes::makeLogSweep(300.0, 3000.0, kRate, static_cast<size_t>(kRate), kToneAmplitude);
    sent.insert(sent.end(), sweep.begin(), sweep.end());
    sent.resize(sent.size() + 2 * static_cast<size_t>(kRate), 0.0);
    const std::vector<double> got = play(sent);
    const auto low = [&](const std::vector<double>& x) {
      return ::fakes::lowPassDecimated(x, kRate, 3000.0, kDecimation);
    };
    const size_t maxLag = 2 * static_cast<size_t>(kLowRate);
    const size_t lag = ::fakes::delayByCrossCorrelation(low(sent), low(got), maxLag);
    EXPECT_LT(lag, maxLag) << "the sweep was found";
    f.delayMs = 1000.0 * static_cast<double>(lag) / kLowRate;
    return f;
  }
  // The figures of default, meeting, chorus and default again, in that
  // order on one call.
  struct PresetRun {
    ScenarioFigures byDefault;
    ScenarioFigures meeting;
    ScenarioFigures chorus;
    ScenarioFigures defaultAgain;
  };
  // Bob joins in `bobRole`, alice sends the tone for `fillSeconds`, then
  // goes through the presets. The presets keep the tone (the processing
  // modules are no-ops) after each switch, also in its first second.
  PresetRun runThePresets(int bobRole, double fillSeconds, double settleSeconds) {
    PresetRun run;
    startCallWithBobAs(bobRole);
    if (HasFatalFailure()) return run;
    play(tone(fillSeconds));
    run.byDefault = measure(0, settleSeconds);
    run.meeting = measure(8, settleSeconds);
    run.chorus = measure(7, settleSeconds);
    run.defaultAgain = measure(0, settleSeconds);
    RecordProperty("default", describe(run.byDefault));
    RecordProperty("meeting", describe(run.meeting));
    RecordProperty("chorus", describe(run.chorus));
    RecordProperty("default again", describe(run.defaultAgain));
    for (const ScenarioFigures* f : {&run.meeting, &run.chorus, &run.defaultAgain}) {
      EXPECT_NEAR(run.byDefault.levelDb, f->levelDb, 0.5);
      EXPECT_NEAR(run.byDefault.snrDb, f->snrDb, 1.0);
      EXPECT_GE(f->firstSnrDb, 30.0);
    }
    return run;
  }
};

// The chorus preset packs 10 ms per packet, protects them with its RS-FEC
// pair and turns resending off; the default scenario brings 20 ms packets
// and resending back.
TEST_F(ScenarioPresetsEndToEnd, ChorusPacksTenMillisecondsWithoutResend) {
  startAudioCall();
  if (HasFatalFailure()) return;
  const int64_t aliceStore = storeOf(alice_);
  play(tone(2.0));
  // Packets alice sends in one second of tone, once the last change settled.
  auto packetsPerSecond = [&] {
    play(tone(0.5));
    const auto before = aliceSent();
    play(tone(1.0));
    const auto after = aliceSent();
    return std::make_pair(after.first - before.first, after.second - before.second);
  };
  const auto byDefault = packetsPerSecond();
  EXPECT_NEAR(50, byDefault.first, 2);

  ASSERT_EQ(0, scenario(alice, 7));
  const auto chorus = packetsPerSecond();
  // 100 frames a second, and RS-FEC, on from the connect, sends the
  // preset's pair (4, 2): two parity packets for every two frames.
  EXPECT_NEAR(200, chorus.first, 6);
  // PCMU: 80 bytes of payload for 10 ms against 160 for 20 ms.
  EXPECT_LT(chorus.second / chorus.first, byDefault.second / byDefault.first);
  commons::JsonValue resend;
  ASSERT_TRUE(commons::readParamJson("rtc.audio_resend", aliceStore, resend));
  EXPECT_EQ("false", resend.toString());
  // Bob still hears the tone.
  EXPECT_GT(::fakes::rmsDbfs(tail(play(tone(1.0)), kRate / 2)), -20.0);

  ASSERT_EQ(0, scenario(alice, 0));
  EXPECT_NEAR(50, packetsPerSecond().first, 2);
  EXPECT_TRUE(commons::readParamBool("rtc.audio_resend", aliceStore));
}

// Listening as a broadcaster, whose minimum playout delay is 0, bob's delay
// follows alice's packet length: chorus's 10 ms packets take at least 5 ms
// off it against the default's 20 ms, before and after (measured: 293.4 ms
// by default and under meeting, 281.4 ms under chorus). The tone keeps its
// level and SNR across the presets, and resending follows them.
TEST_F(ScenarioPresetsEndToEnd, ChorusCutsABroadcastersDelayAndKeepsTheTone) {
  const PresetRun run = runThePresets(1, 2.0, 1.0);
  if (HasFatalFailure()) return;
  EXPECT_LE(run.chorus.delayMs, run.byDefault.delayMs - 5.0);
  EXPECT_LE(run.chorus.delayMs, run.defaultAgain.delayMs - 5.0);
  // Meeting keeps the default's packet length.
  EXPECT_NEAR(run.byDefault.delayMs, run.meeting.delayMs, 2.0);
  EXPECT_TRUE(run.byDefault.resend);
  EXPECT_TRUE(run.meeting.resend);
  EXPECT_FALSE(run.chorus.resend);
  EXPECT_TRUE(run.defaultAgain.resend);
}

// In the audience bob's delay is set by his jitter buffer's band, not by
// alice's packet length: once it settled, chorus's 10 ms packets leave it
// within that band (measured: 674.4 ms by default and under meeting,
// 719.4 ms under chorus, 672.4 ms on the default again, a few ms more in
// some runs; the buffer holding about 433 ms of 20 ms packets and 475 ms of
// 10 ms ones), also across chorus's
// change of packet length, which rebuilds alice's send stream; the tone
// keeps its level and SNR.
TEST_F(ScenarioPresetsEndToEnd, ChorusKeepsTheToneAndTheAudiencesDelayInItsBand) {
  // The audience's buffer fills from the start for about 10 s.
  const PresetRun run = runThePresets(2, 10.0, 2.0);
  if (HasFatalFailure()) return;
  // What a broadcaster's delay holds besides his jitter buffer (about
  // 240 ms: the send delay, the packet, the network), plus a buffer level
  // between three quarters of the 500 ms minimum and the minimum.
  for (const ScenarioFigures* f : {&run.byDefault, &run.meeting, &run.chorus, &run.defaultAgain}) {
    EXPECT_GE(f->delayMs, 240.0 + 375.0);
    EXPECT_LE(f->delayMs, 300.0 + 500.0);
  }
  EXPECT_FALSE(run.chorus.resend);
  EXPECT_TRUE(run.defaultAgain.resend);
}

// An audience whose jitter buffer fills while alice sends chorus's 10 ms
// packets rests lower in its band than one that filled on the default's
// 20 ms packets: bob, joining again after alice switched to chorus, hears
// her at least 5 ms sooner than he did by default (measured: 674.4 ms by
// default, 662.9 ms under chorus), with the tone's level and SNR.
// Disabled: in about half the runs bob hears her at a broadcaster's delay
// (327.4 ms). On this jitter-free link his buffer grows only by preemptive
// expansion, which stretches only when at most 120 samples of the 30 ms it
// borrows were already played; when a single 10 ms packet waits at each
// decision (80 decoded, 160 borrowed, 155 played) that never holds, and
// whether one or two packets wait is fixed by the phase of his join, which
// the handshake's real time decides.
TEST_F(ScenarioPresetsEndToEnd, DISABLED_ChorusCutsTheDelayOfAnAudienceThatJoinsUnderIt) {
  startCallWithBobAs(2);
  if (HasFatalFailure()) return;
  play(tone(10.0));
  const ScenarioFigures byDefault = measure(0, 2.0);
  ASSERT_EQ(0, scenario(alice, 7));
  rejoinBobAs(2);
  if (HasFatalFailure()) return;
  play(tone(10.0));
  const ScenarioFigures chorus = measure(7, 2.0);
  RecordProperty("default", describe(byDefault));
  RecordProperty("chorus, bob joined again", describe(chorus));
  // Still the audience's band: the same 500 ms minimum.
  EXPECT_GE(chorus.delayMs, 240.0 + 375.0);
  EXPECT_LE(chorus.delayMs, byDefault.delayMs - 5.0);
  EXPECT_NEAR(byDefault.levelDb, chorus.levelDb, 0.5);
  EXPECT_NEAR(byDefault.snrDb, chorus.snrDb, 1.0);
  EXPECT_FALSE(chorus.resend);
}

using RemoteTrackFiltersEndToEnd = AudioProcessingControlsEndToEnd;

// Bob drives the sound position filter of alice's track by her user id (and
// every track by an empty one); spatial audio reaches her track too.
TEST_F(RemoteTrackFiltersEndToEnd, BobDrivesTheFiltersOfAlicesTrack) {
  startAudioCall();
  if (HasFatalFailure()) return;
  const double full = ::fakes::rmsDbfs(tail(play(tone(3.0)), kRate));
  EXPECT_GT(full, -20.0);

  constexpr char kFilter[] = "sound_position_remote_playback";
  uint32_t aliceUid = 0;
  {
    UserInfo aliceInfo;
    ASSERT_EQ(0, bob_->getUserInfoByUserAccount(kAlice, &aliceInfo));
    aliceUid = aliceInfo.uid;
  }
  auto posted = [&](const std::function<int(xpal_ref_t)>& call) {
    base::XpalAres ares;
    EXPECT_EQ(0, call(ares.id()));
    return resultOf(ares);
  };
  // Whether the filter of alice's track at bob is on.
  auto filterOn = [&] {
    bool on = false;
    zorva::testing::RtcLoopbackChannel::onMain([&] {
      const AudioStreamManager::RemoteTrack track = bob->audioStreamManager().remoteTrack(aliceUid);
      if (!track) return;
      const zorva_refptr<IAudioFilter> filter =
          track->getAudioFilterLLApiInternal(kFilter, audio::RemoteAudioTrackImpl::kRemotePlaybackPosition);
      on = filter && filter->isEnabled();
    });
    return on;
  };

  EXPECT_EQ(0, posted([&](xpal_ref_t a) { return bob->enableRemoteAudioTrackFilter(kAlice, kFilter, true, a); }));
  EXPECT_TRUE(filterOn());
  EXPECT_EQ(0, posted([&](xpal_ref_t a) {
              return bob->setRemoteAudioTrackFilterProperty(kAlice, kFilter, "parameter", R"({"pan":0,"gain":50})", a);
            }));
  // Her track's frame processor runs the filter on her decoded frames: in
  // the middle at half the gain, she is 6 dB quieter.
  EXPECT_NEAR(full - 6.02, ::fakes::rmsDbfs(tail(play(tone(1.0)), kRate / 2)), 0.5);

  // A user bob does not know, and one without a track here (bob himself).
  EXPECT_EQ(-2, posted([&](xpal_ref_t a) { return bob->enableRemoteAudioTrackFilter("nobody", kFilter, true, a); }));
  EXPECT_EQ(-1, posted([&](xpal_ref_t a) { return bob->enableRemoteAudioTrackFilter(kBob, kFilter, true, a); }));
  char value[64] = {};
  EXPECT_EQ(-2, bob->getRemoteAudioTrackFilterProperty(kBob, kFilter, "parameter", value, sizeof value));
  EXPECT_EQ(-2, bob->getRemoteAudioTrackFilterProperty("", kFilter, "parameter", value, sizeof value));

  // Every track at once; switched off, the filter leaves her as she was.
  EXPECT_EQ(0, posted([&](xpal_ref_t a) { return bob->enableRemoteAudioTrackFilter("", kFilter, false, a); }));
  EXPECT_FALSE(filterOn());
  EXPECT_NEAR(full, ::fakes::rmsDbfs(tail(play(tone(1.0)), kRate / 2)), 0.5);

  // Spatial parameters are kept for alice; her track has no spatial filter
  // (the engine makes none), which is its answer.
  EXPECT_EQ(0, posted([&](xpal_ref_t a) { return bob->enableSpatialAudio(true, a); }));
  SpatialAudioParams params;
  params.speaker_azimuth.set(90.0);
  EXPECT_EQ(-1, posted([&](xpal_ref_t a) { return bob->setRemoteUserSpatialAudioParams(kAlice, params, a); }));
  const std::optional<SpatialAudioParams> stored = bob->audioStreamManager().storedSpatialParamsForTest(aliceUid);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->speaker_azimuth.present);
  EXPECT_GT(::fakes::rmsDbfs(tail(play(tone(1.0)), kRate / 2)), -20.0);
}

// What bob's observer is told of who speaks.
class IndicationLog : public ILocalUserObserver {
 public:
  void onAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int count, int) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    for (unsigned int i = 0; i < count; ++i) {
      if (speakers[i].userId != nullptr && std::string(speakers[i].userId) == kAlice && speakers[i].volume > 0) {
        ++aliceHeard_;
      }
    }
  }
  int calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  int aliceHeard() const {
    std::lock_guard<std::mutex> lock(mu_);
    return aliceHeard_;
  }

 private:
  mutable std::mutex mu_;
  int calls_ = 0;
  int aliceHeard_ = 0;
};

using VolumeIndicationEndToEnd = AudioProcessingControlsEndToEnd;

// Bob asks for volume indications: every 200 ms he is told that alice
// speaks while her tone plays, and nothing more once he stops them.
TEST_F(VolumeIndicationEndToEnd, BobIsToldThatAliceSpeaks) {
  startAudioCall();
  if (HasFatalFailure()) return;
  IndicationLog log;
  ASSERT_EQ(0, bob->registerLocalUserObserver(&log, nullptr, 0));
  base::XpalAres set;
  ASSERT_EQ(0, bob->setAudioVolumeIndicationParameters(150, 3, false, set.id()));
  EXPECT_EQ(0, resultOf(set));
  play(tone(2.0));
  zorva::testing::RtcLoopbackChannel::onMain([] {});
  EXPECT_GE(log.calls(), 8) << "2 s at 200 ms";
  EXPECT_GE(log.aliceHeard(), 5);

  base::XpalAres stop;
  ASSERT_EQ(0, bob->setAudioVolumeIndicationParameters(0, 3, false, stop.id()));
  EXPECT_EQ(-2, resultOf(stop));
  zorva::testing::RtcLoopbackChannel::onMain([] {});
  const int calls = log.calls();
  play(tone(1.0));
  zorva::testing::RtcLoopbackChannel::onMain([] {});
  EXPECT_EQ(calls, log.calls());
  bob->unregisterLocalUserObserver(&log);
}

using ExternalSinkMixEndToEnd = AudioProcessingControlsEndToEnd;

// Bob's connection plays through a state of its own, which nobody pulls:
// the application's pull of the engine's playback (alice hears nobody)
// carries alice's tone only while bob's playout is mixed into it.
TEST_F(ExternalSinkMixEndToEnd, ASecondStatesPlayoutReachesTheMainPullOnlyWhileMixed) {
  alice_ = join(kAlice, 1);
  RtcConnectionConfiguration config;
  config.clientRoleType = 2;
  config.autoSubscribeAudio = true;
  config.enableAudioRecordingOrPlayout = false;
  bob_ = api_->createRtcConnection(config);
  ASSERT_TRUE(alice_ && bob_);
  ASSERT_EQ(0, bob_->connect(zorva::testing::RtcLoopbackChannel::kAppId, channel_->channel().c_str(), kBob, 0));
  ASSERT_TRUE(channel_->step([&] { return connected(alice_) && connected(bob_); }, 10000));
  publishPcmTrack();
  if (HasFatalFailure()) return;
  alice = dynamic_cast<LocalUserImpl*>(alice_->getLocalUser());
  bob = dynamic_cast<LocalUserImpl*>(bob_->getLocalUser());
  ASSERT_TRUE(alice != nullptr && bob != nullptr);

  EXPECT_LT(::fakes::rmsDbfs(tail(play(tone(2.0)), kRate)), -60.0) << "nobody pulls bob's state";
  EXPECT_EQ(0, alice->setExternalAudioSinkMix(true)) << "alice plays through the main state: nothing to mix";
  EXPECT_FALSE(alice->audioStreamManager().externalSinkMixedForTest());

  EXPECT_EQ(0, bob->setExternalAudioSinkMix(true));
  EXPECT_EQ(0, bob->setExternalAudioSinkMix(true)) << "twice is once";
  const std::vector<double> mixed = tail(play(tone(2.0)), kRate);
  EXPECT_GT(::fakes::rmsDbfs(mixed), -20.0);
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(mixed, kRate), 1.0);

  EXPECT_EQ(0, bob->setExternalAudioSinkMix(false));
  EXPECT_LT(::fakes::rmsDbfs(tail(play(tone(1.0)), kRate / 2)), -60.0);
  // Mixed again when bob leaves: the main playback lets go of his source.
  EXPECT_EQ(0, bob->setExternalAudioSinkMix(true));
}

// What a spectrum observer is told of the local uplink: how many spectra,
// and the peak bin and length of the last.
class SpectrumLog : public IAudioSpectrumObserver {
 public:
  void onLocalSpectrum(const SpectrumData& d) override {
    if (d.audioSpectrumData == nullptr || d.dataLength <= 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    ++local_;
    peakBin_ = static_cast<int>(std::max_element(d.audioSpectrumData, d.audioSpectrumData + d.dataLength) -
                                d.audioSpectrumData);
    length_ = d.dataLength;
  }
  void onRemoteSpectra(const UserSpectrumData* spectra, int count) override {
    std::lock_guard<std::mutex> lock(mu_);
    remote_ += count;
    for (int i = 0; spectra != nullptr && i < count; ++i) {
      const SpectrumData& d = spectra[i].spectrumData;
      if (d.audioSpectrumData == nullptr || d.dataLength <= 0) continue;
      remoteUid_ = spectra[i].uid;
      remotePeakBin_ = static_cast<int>(std::max_element(d.audioSpectrumData, d.audioSpectrumData + d.dataLength) -
                                        d.audioSpectrumData);
      remoteLength_ = d.dataLength;
    }
  }
  int local() const {
    std::lock_guard<std::mutex> lock(mu_);
    return local_;
  }
  std::pair<int, int> lastPeak() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {peakBin_, length_};
  }
  int remote() const {
    std::lock_guard<std::mutex> lock(mu_);
    return remote_;
  }
  // The user, peak bin and length of the last remote spectrum.
  std::tuple<uint32_t, int, int> lastRemotePeak() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {remoteUid_, remotePeakBin_, remoteLength_};
  }

 private:
  mutable std::mutex mu_;
  int local_ = 0;
  int remote_ = 0;
  int peakBin_ = -1;
  int length_ = 0;
  uint32_t remoteUid_ = 0;
  int remotePeakBin_ = -1;
  int remoteLength_ = 0;
};

using SpectrumMonitorEndToEnd = AudioProcessingControlsEndToEnd;

// Alice watches the spectrum of what she sends: her tone is its peak; no
// spectrum comes once she unregisters.
TEST_F(SpectrumMonitorEndToEnd, AliceSeesHerToneInHerUplinksSpectrum) {
  startAudioCall();
  if (HasFatalFailure()) return;
  SpectrumLog log;
  auto posted = [&](const std::function<int(xpal_ref_t)>& call) {
    base::XpalAres ares;
    EXPECT_EQ(0, call(ares.id()));
    return resultOf(ares);
  };
  EXPECT_EQ(-2, posted([&](xpal_ref_t a) { return alice->enableAudioSpectrumMonitor(9, a); }));
  EXPECT_EQ(0, posted([&](xpal_ref_t a) { return alice->enableAudioSpectrumMonitor(10, a); }));
  EXPECT_EQ(0, posted([&](xpal_ref_t a) { return alice->enableAudioSpectrumMonitor(100, a); }));
  EXPECT_EQ(-2, alice->registerAudioSpectrumObserver(nullptr, nullptr, 0));
  EXPECT_EQ(0, posted([&](xpal_ref_t a) { return alice->registerAudioSpectrumObserver(&log, nullptr, a); }));
  play(tone(2.0));
  zorva::testing::RtcLoopbackChannel::onMain([] {});
  EXPECT_GE(log.local(), 5);
  const auto [bin, length] = log.lastPeak();
  // The uplink runs at 48 kHz: the bins span 0..24 kHz; the peak lies in the
  // bin holding 1 kHz or its neighbour.
  ASSERT_GT(length, 0);
  EXPECT_NEAR(1000.0, (bin + 0.5) * 24000.0 / length, 24000.0 / length);

  EXPECT_EQ(0, alice->unregisterAudioSpectrumObserver(&log));
  EXPECT_EQ(-2, alice->unregisterAudioSpectrumObserver(&log)) << "not registered any more";
  zorva::testing::RtcLoopbackChannel::onMain([] {});
  const int seen = log.local();
  play(tone(1.0));
  zorva::testing::RtcLoopbackChannel::onMain([] {});
  EXPECT_EQ(seen, log.local());
}

// Bob's playback volume for alice acts in her track's frame processor, on
// her decoded frames before they are mixed.
TEST_F(RemoteTrackFiltersEndToEnd, BobsVolumeForAliceScalesHerInHisPlayout) {
  startAudioCall();
  if (HasFatalFailure()) return;
  const double full = ::fakes::rmsDbfs(tail(play(tone(3.0)), kRate));
  EXPECT_GT(full, -20.0);
  auto volume = [&](int value) {
    base::XpalAres ares;
    EXPECT_EQ(0, bob->adjustUserPlaybackSignalVolume(kAlice, value, ares.id()));
    return resultOf(ares);
  };
  EXPECT_EQ(0, volume(50));
  EXPECT_NEAR(full - 6.02, ::fakes::rmsDbfs(tail(play(tone(1.0)), kRate / 2)), 0.5);
  EXPECT_EQ(0, volume(0));
  EXPECT_LT(::fakes::rmsDbfs(tail(play(tone(1.0)), kRate / 2)), -60.0);
  EXPECT_EQ(0, volume(100));
  EXPECT_NEAR(full, ::fakes::rmsDbfs(tail(play(tone(1.0)), kRate / 2)), 0.5);
}

// What an observer of alice's decoded frames at bob is given: the first
// channel's samples and their rate.
class DecodedFrameLog : public audio::AudioFrameObserverNode {
 public:
  DecodedFrameLog() : AudioFrameObserverNode(false) {}
  int onFrame(const audio::DecodedAudioFrame& frame) override {
    std::lock_guard<std::mutex> lock(mu_);
    rate_ = frame.sample_rate_hz;
    for (size_t i = 0; i < frame.samples_per_channel; ++i) {
      samples_.push_back(static_cast<double>(frame.buffer[i * frame.channels]));
    }
    return 0;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_.size();
  }
  int rate() const {
    std::lock_guard<std::mutex> lock(mu_);
    return rate_;
  }
  // The last second seen (at the last rate).
  std::vector<double> lastSecond() const {
    std::lock_guard<std::mutex> lock(mu_);
    return tail(samples_, static_cast<size_t>(std::max(rate_, 0)));
  }

 private:
  mutable std::mutex mu_;
  std::vector<double> samples_;
  int rate_ = 0;
};

using DecodedFramesEndToEnd = AudioProcessingControlsEndToEnd;

// Alice's decoded frames reach the frame observers of her track at bob: an
// observer sees her tone as bob hears it, and bob's spectrum monitor
// reports it under her uid; an observer taken off sees nothing more.
TEST_F(DecodedFramesEndToEnd, BobsObserversOfAlicesTrackSeeHerTone) {
  startAudioCall();
  if (HasFatalFailure()) return;
  uint32_t aliceUid = 0;
  {
    UserInfo aliceInfo;
    ASSERT_EQ(0, bob_->getUserInfoByUserAccount(kAlice, &aliceInfo));
    aliceUid = aliceInfo.uid;
  }
  // Her track at bob comes with her first packets.
  play(tone(1.0));
  DecodedFrameLog frames;
  auto observe = [&](bool on) {
    bool done = false;
    zorva::testing::RtcLoopbackChannel::onMain([&] {
      const AudioStreamManager::RemoteTrack track = bob->audioStreamManager().remoteTrack(aliceUid);
      if (!track) return;
      done = on ? track->registerAudioFrameObserver(&frames) : track->unregisterAudioFrameObserver(&frames);
    });
    return done;
  };
  ASSERT_TRUE(observe(true));
  SpectrumLog spectra;
  auto posted = [&](const std::function<int(xpal_ref_t)>& call) {
    base::XpalAres ares;
    EXPECT_EQ(0, call(ares.id()));
    return resultOf(ares);
  };
  EXPECT_EQ(0, posted([&](xpal_ref_t a) { return bob->enableAudioSpectrumMonitor(100, a); }));
  EXPECT_EQ(0, posted([&](xpal_ref_t a) { return bob->registerAudioSpectrumObserver(&spectra, nullptr, a); }));

  const std::vector<double> heard = tail(play(tone(3.0)), kRate);
  zorva::testing::RtcLoopbackChannel::onMain([] {});
  const int rate = frames.rate();
  ASSERT_GT(rate, 0);
  const std::vector<double> seen = frames.lastSecond();
  ASSERT_EQ(static_cast<size_t>(rate), seen.size());
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(seen, rate), 1.0);
  EXPECT_NEAR(::fakes::rmsDbfs(heard), ::fakes::rmsDbfs(seen), 0.5);
  EXPECT_GE(::fakes::snrAfterAlignmentDb(::fakes::makeTone(1000.0, rate, static_cast<size_t>(rate), kToneAmplitude, 0.0),
                                         seen, rate / 1000),
            30.0);

  EXPECT_GE(spectra.remote(), 5);
  const auto [uid, bin, length] = spectra.lastRemotePeak();
  EXPECT_EQ(aliceUid, uid);
  ASSERT_GT(length, 0);
  // The monitor works at 48 kHz whatever the decoded rate: the bins span
  // 0..24 kHz.
  const double binHz = 24000.0 / length;
  EXPECT_NEAR(1000.0, (bin + 0.5) * binHz, binHz);
  EXPECT_EQ(0, bob->unregisterAudioSpectrumObserver(&spectra));

  ASSERT_TRUE(observe(false));
  const size_t before = frames.count();
  play(tone(0.5));
  EXPECT_EQ(before, frames.count());
}


// What bob's observer is told of alice's track: its states and the
// statistics of each report interval.
class RemoteTrackReportLog : public ILocalUserObserver {
 public:
  void onRemoteAudioTrackStatistics(zorva_refptr<IRemoteAudioTrack>, const RemoteAudioTrackStatistics& stats) override {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.push_back(stats);
  }
  void onUserAudioTrackStateChanged(const char* userId, zorva_refptr<IRemoteAudioTrack>, int state, int reason,
                                    int) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (userId != nullptr && std::string(userId) == kAlice) states_.emplace_back(state, reason);
  }
  std::vector<RemoteAudioTrackStatistics> reports() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  std::vector<std::pair<int, int>> states() const {
    std::lock_guard<std::mutex> lock(mu_);
    return states_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RemoteAudioTrackStatistics> reports_;
  std::vector<std::pair<int, int>> states_;
};

// The edge drops alice's audio frames while `dropping` is set.
class RemoteTrackStatisticsEndToEnd : public AudioProcessingControlsEndToEnd {
 protected:
  void SetUp() override {
    CallOptions options;
    options.channel = "remote-track-stats";
    options.rate = kRate;
    options.dropAudioFrame = [this](uint32_t) { return dropping.load(); };
    startEngine(options);
  }
  // Her tone goes on in 10 ms steps until bob's log holds `count` reports of
  // her bytes, for at most one more report interval. His reports come every
  // 2 s from his join, on a 200 ms tick counted from his connection's
  // making: a connect that takes a few ms of virtual time (the handshake
  // crosses real sockets) moves every report up to 200 ms later, out of a
  // fixed stretch of her tone.
  void playUntilReportsOfHerBytes(const RemoteTrackReportLog& log, size_t count) {
    auto reported = [&] {
      size_t n = 0;
      for (const RemoteAudioTrackStatistics& r : log.reports()) n += r.received_bytes > 0 ? 1 : 0;
      return n;
    };
    for (int step = 0; step < 220 && reported() < count; ++step) play(tone(0.01));
  }
  std::atomic<bool> dropping{false};
};

// Bob's reports of alice's track carry what his jitter buffer measured:
// while her frames arrive, PCMU's rate, one channel, an opinion score and
// the received sequence window; a burst the edge drops shows as frozen
// time (the 80 ms kind by default: the burst less what the jitter buffer
// held), a frozen rate over the time she was heard, a lower opinion score
// and the frozen state with its recovery.
TEST_F(RemoteTrackStatisticsEndToEnd, ABurstLostOnTheEdgeShowsAsFrozenTimeInBobsReports) {
  startAudioCall();
  if (HasFatalFailure()) return;
  RemoteTrackReportLog log;
  ASSERT_EQ(0, bob->registerLocalUserObserver(&log, nullptr, 0));
  play(tone(4.0));
  // Her track at bob comes with her first packets: its first report has no
  // interval to measure a bitrate over, the second one has.
  playUntilReportsOfHerBytes(log, 2);
  zorva::testing::RtcLoopbackChannel::onMain([] {});
  const std::vector<RemoteAudioTrackStatistics> steady = log.reports();
  ASSERT_GE(steady.size(), 2u);
  EXPECT_EQ(0, steady.front().received_bitrate);
  const RemoteAudioTrackStatistics& before = steady.back();
  EXPECT_EQ(8000, before.sample_rate);
  EXPECT_EQ(1, before.channels);
  EXPECT_GT(before.mos_value, 0);
  EXPECT_EQ(before.mos_value <= 320 ? 1 : 0, before.low_mos);
  EXPECT_NE(0xFFFF, before.window_first);
  EXPECT_GT(before.received_bitrate, 50);
  EXPECT_GT(before.received_bytes, 4000);
  const int frozenBefore = before.total_frozen_time;

  // 600 ms of her frames lost, then 4 s of them again.
  dropping = true;
  play(tone(0.6));
  dropping = false;
  play(tone(4.0));
  zorva::testing::RtcLoopbackChannel::onMain([] {});
  const std::vector<RemoteAudioTrackStatistics> all = log.reports();
  ASSERT_GT(all.size(), steady.size());
  const RemoteAudioTrackStatistics& after = all.back();
  const int frozen = after.total_frozen_time - frozenBefore;
  // What the jitter buffer held when the burst began plays out first.
  EXPECT_GE(frozen, 600 - before.jitter_buffer_ms - 100) << "600 ms lost, " << before.jitter_buffer_ms << " ms buffered";
  EXPECT_GT(frozen, 0);
  EXPECT_LE(frozen, 700);
  EXPECT_GT(after.frozen_rate, 0);
  int count80 = 0;
  int lowest = 1000;
  for (size_t i = steady.size(); i < all.size(); ++i) {
    count80 += all[i].frozen_cnt_80_ms;
    lowest = std::min(lowest, all[i].mos_value);
  }
  EXPECT_GE(count80, 1);
  EXPECT_LT(lowest, before.mos_value) << "the interval with the burst scores lower";
  const std::vector<std::pair<int, int>> states = log.states();
  const auto frozenAt = std::find(states.begin(), states.end(),
                                  std::make_pair(static_cast<int>(REMOTE_AUDIO_STATE_FROZEN),
                                                 static_cast<int>(REMOTE_AUDIO_REASON_NETWORK_CONGESTION)));
  ASSERT_NE(states.end(), frozenAt);
  EXPECT_NE(states.end(), std::find(frozenAt, states.end(),
                                    std::make_pair(static_cast<int>(REMOTE_AUDIO_STATE_DECODING),
                                                   static_cast<int>(REMOTE_AUDIO_REASON_NETWORK_RECOVERY))));

  // With "che.audio.frozen_type_in_api" 1 on bob's connection only the
  // 200 ms freezes add up: a burst that freezes him for about 140 ms
  // (what his buffer holds, plus 140 ms) is counted as an 80 ms freeze and
  // adds nothing to the total.
  IParameterAccessor* parameters = bob_->getZorvaParameter();
  ASSERT_NE(nullptr, parameters);
  ASSERT_EQ(0, parameters->setInt("che.audio.frozen_type_in_api", 1));
  const int held = after.jitter_buffer_ms;
  dropping = true;
  play(tone((held / 10 * 10 + 140) / 1000.0));
  dropping = false;
  play(tone(4.0));
  zorva::testing::RtcLoopbackChannel::onMain([] {});
  const std::vector<RemoteAudioTrackStatistics> typed = log.reports();
  ASSERT_GT(typed.size(), all.size());
  int short80 = 0;
  int short200 = 0;
  for (size_t i = all.size(); i < typed.size(); ++i) {
    short80 += typed[i].frozen_cnt_80_ms;
    short200 += typed[i].frozen_cnt_200_ms;
  }
  EXPECT_GE(short80, 1) << held << " ms buffered";
  EXPECT_EQ(0, short200);
  EXPECT_EQ(after.total_frozen_time, typed.back().total_frozen_time);
  bob->unregisterLocalUserObserver(&log);
}

}  // namespace
}  // namespace zorva::rtc::audio_controls_end_to_end
