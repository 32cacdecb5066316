// The audio diagnostic manager on the virtual clock: snapshots gathered per
// connection, the one-second tick, the reports of changed verdicts with their
// intervals, the quit reports when the statistics turn invalid, the
// thresholds of "che.audio.diag.thresh", the device interruption events and
// the remote-mute and bitrate queries.
#include "audio/diag/audio_diagnostic_manager.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/device/audio_device_module_wrapper.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "fakes/fake_audio_device.h"
#include "fakes/service_log_capture.h"
#include "report/stats/rtc_stats_snapshot.h"
#include "rtc/local_user/local_user_audio_diagnostics.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva {
namespace {

using DiagManager = audio::AudioDiagnosticManager;
using audio::AudioDiagnosticSnapshot;

// The low 32 bits of this key are 1, which is also the full key of the other connection in the
// test snapshots. Code that cut the key to 32 bits would pick up the wrong connection's records.
constexpr uint64_t kDiagContext = 0x7000000000000001ull;

// The fields stand in the order of emitDiagnosticState's parameters, because the host fills the
// struct by position. Reordering either one alone would silently swap the four leading numbers.
struct DiagEmitted {
  int32_t type, state, category, reason;
  std::string description;
  int32_t interval;
};

// Answers the manager's questions from public fields, so a test changes the situation by assigning
// a field between ticks. Reports are appended to emitted in the order they arrive, and the tests
// rely on that order.
class DiagTestHost final : public audio::AudioDiagnosticHost {
 public:
  uint64_t contextId() override { return kDiagContext; }
  bool isUplinkEnabled() override { return uplink; }
  bool isDownlinkEnabled() override { return downlink; }
  bool isMuteLocal() override { return muteLocal; }
  bool isConnectionLost() override { return false; }
  bool subscribeAllAudio() override { return subscribeAll; }
  std::vector<audio::DiagUserState> usersState() override { return users; }
  std::vector<audio::DiagPeerPublish> peerPublications() override { return publications; }
  bool isPeerOnline(uint32_t uid) override { return online.count(uid) != 0; }
  // Hands out copies and empties nothing, so the same bitrates are there at the next call unless a
  // test changes the maps.
  std::pair<std::map<uint32_t, int32_t>, std::map<uint32_t, int32_t>> takePeerBitrates() override {
    return {first, second};
  }
  bool hasCallContext() override { return callContext; }
  void emitDiagnosticState(int32_t type, int32_t state, int32_t category, int32_t reason,
                           const std::string& description, int32_t interval) override {
    emitted.push_back({type, state, category, reason, description, interval});
  }
  std::shared_ptr<audio::AudioDeviceModuleWrapper> audioDeviceModule() override { return module; }

  bool uplink = true;
  bool downlink = true;
  bool muteLocal = false;
  bool subscribeAll = true;
  bool callContext = true;
  std::vector<audio::DiagUserState> users;
  std::vector<audio::DiagPeerPublish> publications;
  std::set<uint32_t> online;
  std::map<uint32_t, int32_t> first, second{{9, 30}};
  std::vector<DiagEmitted> emitted;
  std::shared_ptr<audio::AudioDeviceModuleWrapper> module;
};

// A snapshot holding this connection (and another one's records around it).
AudioDiagnosticSnapshot diagValidSnapshot(int tick = 0) {
  AudioDiagnosticSnapshot s;
  // In every list that has a foreign record, that record comes first, so a lookup that simply took
  // the front element would read the wrong data. The second transport carries both keys, which
  // means membership has to be searched and not compared with one key.
  s.connections = {{1, 0, 0}, {kDiagContext, 30, 30}};
  audio::DiagAudioTransportStats other;
  other.connectionKeys = {1};
  audio::DiagAudioTransportStats t;
  t.connectionKeys = {1, kDiagContext};
  t.recordFrequency = 50;
  // The levels cycle with periods 5, 7, 3 and 4, so each one differs between successive ticks.
  // Tick 8, for example, gives 13, 21, 32 and, for stream 900, 30.
  t.nearInSignalLevel = 10 + tick % 5;
  t.nearOutSignalLevel = 20 + tick % 7;
  t.recordSignalVolume = 100;
  t.recording = true;
  t.playbackFrequency = 50;
  t.farInSignalLevel = 30 + tick % 3;
  t.playoutSignalVolume = 100;
  s.audioTransports = {other, t};
  s.deviceStates = {{0x1000000, false, false, false, false}};
  s.calls = {{kDiagContext, 1, 1}};
  // This row is the link between connection and streams: stream 900 is received and 800 is sent by
  // kDiagContext. The remote and send lists below carry no connection key of their own.
  s.builders = {{1, {}, {}}, {kDiagContext, {900}, {800}}};
  s.remoteAudio = {{901, 8, 0, 100}, {900, 9, 0, 100}};
  s.remoteLevels = {{901, 8, 1}, {900, 9, 30 + tick % 4}};
  s.localSendStreams = {{801, 0, false}, {800, 30, false}};
  return s;
}

// The fixture hides the plain name of the class under test, which is why the tests use the alias
// DiagManager.
class AudioDiagnosticManager : public ::testing::Test {
 protected:
  AudioDiagnosticManager() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  ~AudioDiagnosticManager() override {
    // The manager goes first and on the main queue, while the host it refers to still exists and
    // the clock is still virtual. Left to member destruction, it would be torn down on the test's
    // thread after the clock is off.
    onMain([&] { manager_.reset(); });
    onMain([&] { host_.module.reset(); });
    // The parameter store is global. Writing null brings back the built-in thresholds for the next
    // test.
    setKey(nullptr);
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  // fn is captured by reference and callers read their results straight after, so the call must
  // have run by the time this returns. A failed assertion leaves only this helper, not the test
  // that called it.
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  // The text is spliced in as raw JSON, so the caller chooses the type: 12 is a number, while a
  // quoted 12 is a string. A null pointer becomes the JSON value null.
  static void setKey(const char* json) {
    std::string text = std::string("{\"") + DiagManager::kThresholdKey + "\":" + (json ? json : "null") + "}";
    commons::setGlobalParameters(text.c_str(), commons::kLocalParameterPriority);
  }
  void make() {
    onMain([&] { manager_ = std::make_unique<DiagManager>(host_); });
  }
  void report(const AudioDiagnosticSnapshot& s) {
    onMain([&] { manager_->Report(s); });
  }
  // One statistics snapshot, then one tick of the diagnostic timer.
  void second(const AudioDiagnosticSnapshot& s) {
    // The snapshot has to be in before the clock moves, because the tick judges what has been
    // gathered so far.
    report(s);
    xpal_vclock_advance(1000);
    xpal_vclock_run_until_idle();
  }
  std::vector<int32_t> thresholds() {
    std::vector<int32_t> out;
    onMain([&] {
      for (int i = 0; i < 5; ++i) out.push_back(manager_->getThreshold(i));
    });
    return out;
  }

  zorva::testing::ServiceLogCapture logs_;
  DiagTestHost host_;
  std::unique_ptr<DiagManager> manager_;
};

TEST_F(AudioDiagnosticManager, ThresholdsFromTheSetting) {
  struct Case {
    const char* json;
    std::vector<int32_t> want;
    bool enabled;
  };
  // Taken by hex digit from the low end, 0xF2F3 turns 3 into 30, F into 15, 2 into 2 and F into
  // 60. In 0xFFF the third digit gives only 8, so it is limited. Zero digits give 0, 2, 2 and 10,
  // which is not the same as an absent key. Values that are not usable integers leave the
  // defaults.
  const Case cases[] = {
      {nullptr, {0, 15, 3, 20, 0}, true},
      {"0", {0, 2, 2, 10, 0}, true},
      {"62195", {30, 15, 2, 60, 0}, true},  // 0xF2F3
      {"4095", {150, 15, 8, 10, 0}, true},  // 0xFFF
      {"65536", {0, 2, 2, 10, 1}, true},    // debug mode 1
      {"\"12\"", {0, 15, 3, 20, 0}, true},
      {"true", {0, 15, 3, 20, 0}, true},
      {"{\"a\":1}", {0, 15, 3, 20, 0}, true},
      {"[1,2]", {0, 15, 3, 20, 0}, true},
      {"1e300", {0, 15, 3, 20, 0}, true},
      {"2147483648", {0, 2, 2, 10, 0}, false},  // 0x80000000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "absent");
    setKey(c.json);
    make();
    EXPECT_EQ((std::vector<int32_t>{0, 15, 3, 20, 0}), thresholds()) << "read only when the statistics turn valid";
    report(diagValidSnapshot());
    EXPECT_EQ(c.want, thresholds());
    bool enabled = false;
    size_t modules = 0;
    onMain([&] {
      enabled = manager_->enabledForTest();
      modules = manager_->moduleCountForTest();
    });
    EXPECT_EQ(c.enabled, enabled);
    EXPECT_EQ(2u, modules) << "the modules are made in that call either way";
    // Each row needs its own manager, since one that was disabled stays disabled.
    onMain([&] { manager_.reset(); });
  }
  EXPECT_EQ(1, logs_.count("thresh 0x80000000 with enabled 0, debug_mode 0, poor_audio_loss_rate 10, "
                           "state_jitter 2, signal_level_consecutive_cnt 2, signal_level_min 0"));
}

TEST_F(AudioDiagnosticManager, DisabledBySettingStaysOffForTheManagersLife) {
  setKey("2147483648");
  make();
  report(diagValidSnapshot());
  // From here on the setting would allow diagnosis. Neither five ticks nor a full cycle of invalid
  // and valid statistics may make the manager take it up.
  setKey("0");
  for (int i = 0; i < 5; ++i) second(diagValidSnapshot(i));
  AudioDiagnosticSnapshot invalid;
  second(invalid);
  second(diagValidSnapshot());
  // Both start at values that differ from the expected ones, so the checks cannot pass unless the
  // queries ran.
  size_t modules = 0, pending = 1;
  onMain([&] {
    modules = manager_->moduleCountForTest();
    pending = manager_->pendingForTest();
  });
  EXPECT_EQ(2u, modules) << "modules stay; nothing reaches them";
  EXPECT_EQ(0u, pending);
  EXPECT_TRUE(host_.emitted.empty());
}

TEST_F(AudioDiagnosticManager, ChangedVerdictsAreReportedWithTheirIntervals) {
  make();
  // This first valid snapshot creates the modules. It is sent without advancing the clock, so tick
  // 1 is the first iteration of the loop below.
  report(diagValidSnapshot());
  host_.muteLocal = true;
  for (int i = 1; i <= 3; ++i) second(diagValidSnapshot(i));
  auto uplinkReports = [&] {
    std::vector<DiagEmitted> out;
    for (const DiagEmitted& e : host_.emitted) {
      if (e.type == 0) out.push_back(e);
    }
    return out;
  };
  ASSERT_EQ(2u, host_.emitted.size()) << "both directions reported at the third tick";
  std::vector<DiagEmitted> uplink = uplinkReports();
  ASSERT_EQ(1u, uplink.size());
  EXPECT_EQ(50, uplink[0].state);
  EXPECT_EQ(1, uplink[0].category);
  EXPECT_EQ(53, uplink[0].reason);
  EXPECT_EQ("uplink.noSound.supposed.muteLocal", uplink[0].description);
  EXPECT_EQ(0, uplink[0].interval) << "the first report";
  // Ticks 4 and 5 repeat the muted verdict and report nothing. After unmuting, ticks 6, 7 and 8
  // give the three equal samples that the default threshold asks for, so the report comes at tick
  // 8, five ticks of 1000 ms after the one at tick 3.
  for (int i = 4; i <= 5; ++i) second(diagValidSnapshot(i));
  host_.muteLocal = false;
  for (int i = 6; i <= 7; ++i) second(diagValidSnapshot(i));
  EXPECT_EQ(1u, uplinkReports().size()) << "deadline minus one tick: two equal samples only";
  second(diagValidSnapshot(8));
  uplink = uplinkReports();
  ASSERT_EQ(2u, uplink.size());
  EXPECT_EQ(0, uplink[1].state);
  EXPECT_EQ("uplink.ok.noCategory.noReason", uplink[1].description);
  EXPECT_EQ(5000, uplink[1].interval) << "milliseconds since the module's previous report";

  // The verdict still changes to muted during ticks 9 to 12, only without a report. Had the stored
  // state stayed at ok, the unmuted ticks 13 to 16 would look like no change and the extra report
  // would not appear.
  host_.callContext = false;
  host_.muteLocal = true;
  const size_t before = host_.emitted.size();
  for (int i = 9; i <= 12; ++i) second(diagValidSnapshot(i));
  EXPECT_EQ(before, host_.emitted.size()) << "no call context: nothing reported";
  host_.callContext = true;
  host_.muteLocal = false;
  for (int i = 13; i <= 16; ++i) second(diagValidSnapshot(i));
  EXPECT_EQ(before + 1, host_.emitted.size()) << "the entry had moved on: the way back is a change";
}

TEST_F(AudioDiagnosticManager, InvalidStatisticsReportQuitAndRemoteOfflineIsIgnored) {
  make();
  report(diagValidSnapshot());
  host_.muteLocal = true;
  host_.online = {9};
  host_.users = {{9, 0x1}};
  for (int i = 1; i <= 3; ++i) second(diagValidSnapshot(i));
  ASSERT_EQ(2u, host_.emitted.size()) << "uplink and downlink";

  // This snapshot has no connections either, yet the modules stay: a non-zero offlineUid makes the
  // manager ignore it before its validity counts.
  AudioDiagnosticSnapshot remoteLeft;
  remoteLeft.offlineUid = 5;
  report(remoteLeft);
  size_t modules = 0;
  onMain([&] { modules = manager_->moduleCountForTest(); });
  EXPECT_EQ(2u, modules) << "a remote user leaving keeps the modules";
  EXPECT_EQ(1, logs_.count("ignore remote uid 5 offline stats"));

  xpal_vclock_advance(2500);
  // Unlike an absent value, 0 stands for this user's own leave, and it ends the statistics.
  AudioDiagnosticSnapshot selfLeft;
  selfLeft.offlineUid = 0;
  report(selfLeft);
  // The two quit reports come out within the Report call itself, with no tick in between, uplink
  // first.
  ASSERT_EQ(4u, host_.emitted.size());
  const DiagEmitted& up = host_.emitted[2];
  const DiagEmitted& down = host_.emitted[3];
  EXPECT_EQ(0, up.type);
  EXPECT_EQ(1, up.state);
  EXPECT_EQ(0, up.category);
  EXPECT_EQ(0, up.reason);
  EXPECT_EQ("uplink.quit.noCategory.noReason", up.description);
  EXPECT_GE(up.interval, 2500);
  EXPECT_EQ(1, down.type);
  EXPECT_EQ("{\"\":\"downlink.quit.noCategory.noReason\"}", down.description);
  EXPECT_EQ(1, logs_.count("clear diagnostic modules, report_quit_state 1"));
  onMain([&] { modules = manager_->moduleCountForTest(); });
  EXPECT_EQ(0u, modules);

  report(diagValidSnapshot());
  onMain([&] { modules = manager_->moduleCountForTest(); });
  EXPECT_EQ(2u, modules) << "the cycle repeats";
}

TEST_F(AudioDiagnosticManager, ADirectionTurnedOffReportsQuit) {
  make();
  report(diagValidSnapshot());
  for (int i = 1; i <= 3; ++i) second(diagValidSnapshot(i));
  ASSERT_EQ(2u, host_.emitted.size());
  // One tick is enough here: a direction that is switched off quits at once and does not wait for
  // three equal samples.
  host_.downlink = false;
  second(diagValidSnapshot(4));
  ASSERT_EQ(3u, host_.emitted.size());
  EXPECT_EQ(1, host_.emitted[2].type);
  EXPECT_EQ(1, host_.emitted[2].state);
  EXPECT_EQ(1, logs_.count("module type 1 disabled"));
}

TEST_F(AudioDiagnosticManager, SnapshotsOfOddShapesDoNotCrash) {
  make();
  struct Case {
    const char* name;
    std::function<void(AudioDiagnosticSnapshot&)> set;
  };
  const Case cases[] = {
      {"no connection", [](AudioDiagnosticSnapshot& s) { s.connections.clear(); }},
      {"two of this connection", [](AudioDiagnosticSnapshot& s) { s.connections.push_back(s.connections[1]); }},
      {"no device state", [](AudioDiagnosticSnapshot& s) { s.deviceStates.clear(); }},
      {"a thousand remote users with nonsense",
       [](AudioDiagnosticSnapshot& s) {
         // The streams go into this connection's own builder, so they are looked up and not
         // skipped as foreign. The user ids include 8 and 9, which already have streams, and
         // INT_MIN would overflow if it were negated or lowered.
         for (uint32_t uid = 1; uid <= 1000; ++uid) {
           s.builders[1].remoteStreams.push_back(5000 + uid);
           s.remoteAudio.push_back({5000 + uid, uid, -5, INT_MIN});
           s.remoteLevels.push_back({5000 + uid, uid, INT_MIN});
         }
         s.connections[1].audioReceiveKbps = INT_MIN;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four ticks are one more than the three equal samples needed, so a changed verdict also gets
    // as far as being reported.
    for (int i = 0; i < 4; ++i) {
      // A fresh snapshot each round keeps the additions from piling up; the manager, however, is
      // shared by all the shapes.
      AudioDiagnosticSnapshot s = diagValidSnapshot(i);
      c.set(s);
      second(s);
    }
  }
  host_.first = {{9, -4}};
  host_.second = {{9, -1}, {10, INT_MIN}};
  second(diagValidSnapshot());
}

TEST_F(AudioDiagnosticManager, InterruptionEventsSetAndClearBothFlags) {
  auto device = std::make_shared<fakes::FakeAudioDevice>(fakes::FakeAudioDevice::Format{},
                                                         fakes::FakeAudioDevice::Format{});
  // The device must be in the host before the manager is made, so that the manager finds it and
  // its handler can receive the events raised below.
  onMain([&] { host_.module = audio::AudioDeviceModuleWrapper::CreateForTest(device); });
  make();
  auto status = [&] {
    DiagManager::DeviceStatus st;
    onMain([&] { st = manager_->getDeviceStatus(); });
    return st;
  };
  EXPECT_EQ(~uint64_t{0}, status().value);
  struct Step {
    int event;
    bool set;
  };
  // Events 2, 7 and 0 set the flags, 3 and 1 clear them, and both flags move together each time.
  // Event 7 comes while they are already set and must keep them so.
  for (const Step& s : {Step{2, true}, Step{7, true}, Step{3, false}, Step{0, true}, Step{1, false}}) {
    ASSERT_TRUE(device->RaiseEvents([&](webrtc::AudioDeviceEventCallback& o) { o.CallbackOnEvent(s.event); }));
    xpal_vclock_run_until_idle();
    EXPECT_EQ(s.set, status().recordInterrupted) << s.event;
    EXPECT_EQ(s.set, status().playoutInterrupted) << s.event;
  }
  EXPECT_EQ(1, logs_.count("CallbackOnEvent eventCode 7"));
  // Holding the handler lets it outlive the manager. Late callbacks, even with null names and odd
  // numbers, must then find no manager and do nothing.
  std::shared_ptr<DiagManager::AudioDeviceEventHandler> handler = manager_->eventHandlerForTest();
  onMain([&] { manager_.reset(); });
  handler->CallbackOnEvent(0);
  handler->CallbackOnDeviceStateChanged(nullptr, nullptr, -1, 99);
  EXPECT_EQ(1, logs_.count("resetManager"));
}

TEST_F(AudioDiagnosticManager, RemotesMutedAndRemoteBitrates) {
  make();
  struct Case {
    const char* name;
    bool subscribeAll;
    std::vector<audio::DiagUserState> users;
    std::vector<audio::DiagPeerPublish> publications;
    std::set<uint32_t> online;
    bool want;
  };
  // Not subscribing answers true without looking at any user. Otherwise at least one online user
  // is needed, and each of them must be muted or not publishing. In the last row user 5 is muted,
  // but user 6 publishes and has only 0x2 set, so the answer is false.
  const Case cases[] = {
      {"not subscribing to all", false, {}, {}, {}, true},
      {"nobody", true, {}, {}, {}, false},
      {"offline users do not count", true, {{5, 0x1}}, {}, {}, false},
      {"muted locally", true, {{5, 0x1}}, {}, {5}, true},
      {"not publishing", true, {{5, 0}}, {{5, false}}, {5}, true},
      {"one heard", true, {{5, 0x1}, {6, 0x2}}, {{6, true}}, {5, 6}, false},
  };
  for (const Case& c : cases) {
    host_.subscribeAll = c.subscribeAll;
    host_.users = c.users;
    host_.publications = c.publications;
    host_.online = c.online;
    // Starts at the opposite of the expected answer, so a query that never ran fails.
    bool muted = !c.want;
    onMain([&] { muted = manager_->areRemotesMuted(); });
    EXPECT_EQ(c.want, muted) << c.name;
  }
  // A positive rate in the second map wins, otherwise the first map's is used. User 1 has 0 there
  // and keeps 11, user 2 takes 5 over 22, and user 3, with only -1, is left out.
  host_.first = {{1, 11}, {2, 22}};
  host_.second = {{1, 0}, {2, 5}, {3, -1}};
  std::map<uint32_t, int32_t> rates;
  onMain([&] { rates = manager_->getRemoteRxBitrates(); });
  EXPECT_EQ((std::map<uint32_t, int32_t>{{1, 11}, {2, 5}}), rates);
}

// What the local user's diagnostics take of the engine collector's
// snapshots: every periodic one, each list mapped; of the triggered ones
// only those telling of a user gone (a remote user, or this call's own
// leave).
TEST_F(AudioDiagnosticManager, CollectorSnapshotsMapEveryListAndTriggeredOnesOnlyForThisCall) {
  report::RtcStatsSnapshot periodic;
  report::ConnectionStatsInfo connection;
  connection.space_id = kDiagContext;
  connection.txAudioKBitRate = 31;
  connection.rxAudioKBitRate = 42;
  periodic.connections = {connection};
  report::CallStatsReading call;
  call.space_id = kDiagContext;
  periodic.call_stats = {call};
  report::BuilderInfo builder;
  builder.space_id = kDiagContext;
  builder.receive_ssrcs = {900};
  builder.send_ssrcs = {800};
  periodic.builder_infos = {builder};
  report::AudioTransportInfo transport;
  transport.space_ids = {kDiagContext};
  // Neighbouring fields get different values, 50 against 49 here, so a mapping that swapped two of
  // them would fail.
  transport.recorded_audio_frames_per_20ms = 50;
  transport.played_audio_frames_per_20ms = 49;
  transport.near_in_level = 11;
  transport.near_out_level = 12;
  transport.far_in_level = 13;
  transport.record_signal_volume = 100;
  transport.playout_signal_volume = 90;
  transport.recording = true;
  periodic.audio_transports = {transport};
  report::RemoteAudioTrackReading track;
  track.ssrc = 900;
  track.uid = 7;
  track.audio_loss_rate = 3;
  track.playout_volume = 80;
  // One track feeds two lists: its loss and volume go to remoteAudio, its level to remoteLevels,
  // both under the same stream.
  track.audio_level = 21;
  periodic.remote_audio_tracks = {track};
  report::AudioSendStreamInfo send;
  send.local_ssrc = 800;
  // Bits become whole kilobits with the fraction dropped: 64500 gives 64, where rounding up would
  // give 65.
  send.bitrate = 64500;
  periodic.audio_send_streams = {send};
  std::optional<AudioDiagnosticSnapshot> s = rtc::diagnosticSnapshotOf(periodic, kDiagContext);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->offlineUid);
  ASSERT_EQ(1u, s->audioTransports.size());
  const audio::DiagAudioTransportStats& t = s->audioTransports[0];
  EXPECT_EQ(std::set<uint64_t>{kDiagContext}, t.connectionKeys);
  EXPECT_EQ(50, t.recordFrequency) << "buffers per 20 ms, as the frequency check reads it";
  EXPECT_EQ(49, t.playbackFrequency);
  EXPECT_EQ(11, t.nearInSignalLevel);
  EXPECT_EQ(12, t.nearOutSignalLevel);
  EXPECT_EQ(13, t.farInSignalLevel);
  EXPECT_EQ(100, t.recordSignalVolume);
  EXPECT_EQ(90, t.playoutSignalVolume);
  EXPECT_TRUE(t.recording);
  ASSERT_EQ(1u, s->remoteAudio.size());
  EXPECT_EQ(900u, s->remoteAudio[0].stream);
  EXPECT_EQ(7u, s->remoteAudio[0].uid);
  EXPECT_EQ(3, s->remoteAudio[0].audioLossRate);
  EXPECT_EQ(80, s->remoteAudio[0].playoutVolume);
  ASSERT_EQ(1u, s->remoteLevels.size());
  EXPECT_EQ(900u, s->remoteLevels[0].stream);
  EXPECT_EQ(21, s->remoteLevels[0].farInSignalLevel);
  ASSERT_EQ(1u, s->localSendStreams.size());
  EXPECT_EQ(800u, s->localSendStreams[0].stream);
  EXPECT_EQ(64, s->localSendStreams[0].sendKbps);

  report::RtcStatsSnapshot remoteGone = periodic;
  remoteGone.triggered = true;
  remoteGone.offline_uid = 7;
  s = rtc::diagnosticSnapshotOf(remoteGone, kDiagContext);
  ASSERT_TRUE(s);
  EXPECT_EQ(std::optional<uint32_t>(7), s->offlineUid);

  // At its leave the call's streams and its space in the audio state are
  // gone already.
  report::RtcStatsSnapshot left = periodic;
  left.audio_transports.clear();
  left.remote_audio_tracks.clear();
  left.audio_send_streams.clear();
  left.triggered = true;
  // A leave is told by the call's key and not by a user id; the mapping turns a match into
  // offlineUid 0.
  left.left_call = kDiagContext;
  s = rtc::diagnosticSnapshotOf(left, kDiagContext);
  ASSERT_TRUE(s);
  EXPECT_EQ(std::optional<uint32_t>(0), s->offlineUid);
  ASSERT_EQ(1u, s->connections.size());
  EXPECT_EQ(kDiagContext, s->connections[0].connectionKey);
  EXPECT_EQ(31, s->connections[0].audioSendKbps);
  EXPECT_EQ(42, s->connections[0].audioReceiveKbps);
  ASSERT_EQ(1u, s->builders.size());
  EXPECT_EQ(std::vector<uint32_t>{900}, s->builders[0].remoteStreams);
  EXPECT_EQ(std::vector<uint32_t>{800}, s->builders[0].localStreams);
  // The result is no snapshot at all, not an empty one. An empty one would look like invalid
  // statistics and end this call's diagnosis.
  EXPECT_FALSE(rtc::diagnosticSnapshotOf(left, kDiagContext + 1)) << "another call's leave";

  // This call's leave ends statistics that were valid: the quit is reported.
  make();
  report(diagValidSnapshot());
  for (int i = 1; i <= 3; ++i) second(diagValidSnapshot(i));
  // Only the growth is checked, so this part does not depend on how many verdicts the three ticks
  // reported.
  const size_t before = host_.emitted.size();
  ASSERT_GT(before, 0u);
  s = rtc::diagnosticSnapshotOf(left, kDiagContext);
  report(*s);
  ASSERT_EQ(before + 2, host_.emitted.size());
  EXPECT_EQ("uplink.quit.noCategory.noReason", host_.emitted[before].description);
  EXPECT_EQ(1, logs_.count("report_quit_state 1"));
}

}  // namespace
}  // namespace zorva
