// The uplink and downlink diagnostic modules: their rules, the debounce of
// their verdicts, the peer state analyzer, the descriptions, and inputs of
// the wrong shape or with values that make no sense.
#include "audio/diag/audio_diagnostic_modules.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "fakes/service_log_capture.h"

namespace zorva {
namespace {

using audio::AudioDiagnosticInput;
using audio::AudioDiagnosticModuleDownlink;
using audio::AudioDiagnosticModuleUplink;
using audio::DiagnosticVerdict;

// The manager as the modules see it; every answer settable.
class DiagFakeQueries final : public audio::AudioDiagnosticQueries {
 public:
  // An index outside 0 to 4 answers 0 instead of reading past the array, so a module may ask for a
  // threshold that the table does not hold.
  int32_t getThreshold(int index) const override {
    return index >= 0 && index < 5 ? thresholds[static_cast<size_t>(index)] : 0;
  }
  bool isUplinkEnabled() override { return uplink; }
  bool isDownlinkEnabled() override { return downlink; }
  bool isMuteLocal() override { return muteLocal; }
  bool isConnectionLost() override { return connectionLost; }
  bool areRemotesMuted() override { return remotesMuted; }
  std::map<uint32_t, int32_t> getRemoteRxBitrates() override { return bitrates; }
  // Recording and playout share one flag here, so a test cannot interrupt one direction without
  // the other.
  bool recordInterrupted() const override { return interrupted; }
  bool playoutInterrupted() const override { return interrupted; }

  // The tests lean on these values. Entry 2 is the state jitter of 3 equal samples, and entry 4 is
  // 0 so that debug mode stays off until a test sets it to 1.
  std::array<int32_t, 5> thresholds{0, 15, 3, 20, 0};
  bool uplink = true;
  bool downlink = true;
  bool muteLocal = false;
  bool connectionLost = false;
  bool remotesMuted = false;
  bool interrupted = false;
  std::map<uint32_t, int32_t> bitrates;
};

// A healthy connection: sound recorded and sent, one remote user heard.
AudioDiagnosticInput diagHealthyInput(int tick = 0) {
  AudioDiagnosticInput in;
  // The key 7 must be the same in the connection, transport, call and builder records, because
  // they describe one connection. A test that changes it in one place has to change it in the
  // others.
  in.connection.push_back({7, 30, 30});
  audio::DiagAudioTransportStats t;
  t.connectionKeys = {7};
  t.recordFrequency = 50;
  t.nearInSignalLevel = 10 + tick % 5;
  t.nearOutSignalLevel = 20 + tick % 7;
  t.recordSignalVolume = 100;
  t.recording = true;
  t.playbackFrequency = 50;
  t.farInSignalLevel = 30 + tick % 3;
  t.playoutSignalVolume = 100;
  in.audioTransport.push_back(t);
  // The word has a high bit set and its low byte clear. DownlinkRules shows both halves matter:
  // 0xFF without the high bit and 0x1000080 with a low bit set are each judged as muted.
  in.deviceState.push_back({0x1000000, false, false, false, false});
  in.call.push_back({7, 1, 1});
  // The builder ties the streams to the connection: 1001 is the key of the remote records below
  // and 2001 that of the local send stream. Uid 42 in the remote records is the key under which
  // the queries report a receive bitrate.
  in.builder.push_back({7, {1001}, {2001}});
  in.remoteAudio.push_back({1001, 42, 0, 100});
  in.remoteLevels.push_back({1001, 42, 30 + tick % 4});
  in.localSendStreams.push_back({2001, 30, false});
  return in;
}

// Reads the verdict of the latest sample alone, before any debounce. The -9 values stand for "no
// sample" and cannot be confused with -1, which the modules use for an open verdict.
DiagnosticVerdict newestVerdict(const audio::AudioDiagnosticModuleUpDownBase& m) {
  return m.newestSampleForTest() ? m.newestSampleForTest()->verdict : DiagnosticVerdict{-9, -9, -9};
}

// Asks for the debounced verdict, which may move the module's reported state, so when a test calls
// it is part of the scenario. If currentState returns without writing its outputs, the -9 values
// remain visible in the failure message.
DiagnosticVerdict currentVerdict(audio::AudioDiagnosticModuleUpDownBase& m, bool* ok = nullptr, bool* force = nullptr) {
  DiagnosticVerdict v{-9, -9, -9};
  bool f = false;
  const bool r = m.currentState(v.state, v.category, v.reason, f);
  if (ok) *ok = r;
  if (force) *force = f;
  return v;
}

// The modules read q_ while they run, so a test may change an answer after building a module and
// the next update sees it. Modules are locals of the test body and therefore end before q_. Each
// test gets a new fixture with default answers.
class AudioDiagnosticModules : public ::testing::Test {
 protected:
  zorva::testing::ServiceLogCapture logs_;
  DiagFakeQueries q_;
};

TEST_F(AudioDiagnosticModules, RecordFrequencyRules) {
  struct Case {
    const char* name;
    int32_t freq;
    bool recording;
    bool interrupted;
    DiagnosticVerdict want;
    // Null means the case makes no demand on the log.
    const char* logged;
  };
  const Case cases[] = {
      {"normal", 50, true, false, {0, 0, 0}, nullptr},
      {"no frequency", 0, true, false, {50, 50, -1}, "uplink 1 no adm frequency!"},
      {"no frequency, not recording", 0, false, true, {50, 50, 51}, "due to no record frequency"},
      {"no frequency, interrupted", 0, true, true, {50, 50, 54}, "due to no record frequency"},
      {"abnormal is only logged", 60, true, false, {0, 0, 0}, "uplink 1 abnormal adm frequency 60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count below must be exactly 1, and two of the cases expect the same text, so lines of an
    // earlier case must go first.
    logs_.clear();
    q_.interrupted = c.interrupted;
    // A new module for each case keeps samples and consecutive counts from leaking into the next
    // one.
    AudioDiagnosticModuleUplink up(q_);
    AudioDiagnosticInput in = diagHealthyInput();
    in.audioTransport[0].recordFrequency = c.freq;
    // Reason 51 for a stopped recorder is expected with the interruption flag also set, so "not
    // recording" is decided before "interrupted" (54). With neither, the reason stays -1.
    in.audioTransport[0].recording = c.recording;
    ASSERT_TRUE(up.update(in));
    EXPECT_EQ(c.want, newestVerdict(up));
    if (c.logged) {
      EXPECT_EQ(1, logs_.count(c.logged));
    }
  }
}

// The count is compared before it rises. With a limit of 15, sample 1 compares 0, sample 16
// compares 15, and sample 17 compares 16, the first value above the limit. The logged count is the
// one after the rise, hence 17.
TEST_F(AudioDiagnosticModules, SilentMicrophoneTakesRuleTwoAtTheSeventeenthSample) {
  AudioDiagnosticModuleUplink up(q_);
  for (int i = 1; i <= 17; ++i) {
    AudioDiagnosticInput in = diagHealthyInput(i);
    in.audioTransport[0].nearInSignalLevel = 0;
    ASSERT_TRUE(up.update(in));
    if (i < 17) {
      ASSERT_EQ((DiagnosticVerdict{0, 0, 0}), newestVerdict(up)) << "sample " << i;
    }
  }
  EXPECT_EQ((DiagnosticVerdict{50, 51, -1}), newestVerdict(up)) << "recording: the reason stays open";
  EXPECT_EQ(1, logs_.count("due to near in signal level 0 consecutive cnt 17"));
  // Seventeen samples were counted but only eight remain, so the run length cannot be worked out
  // from the kept samples.
  EXPECT_EQ(8u, up.sampleCountForTest()) << "eight samples kept";
}

TEST_F(AudioDiagnosticModules, UplinkRulesInOrder) {
  struct Case {
    const char* name;
    // Takes both the statistics and the queries, since some rules depend on one, some on the other
    // and some on both.
    std::function<void(AudioDiagnosticInput&, DiagFakeQueries&)> set;
    DiagnosticVerdict want;
  };
  const Case cases[] = {
      {"record volume 0", [](AudioDiagnosticInput& in, DiagFakeQueries&) { in.audioTransport[0].recordSignalVolume = 0; },
       {50, 1, 52}},
      {"mute local", [](AudioDiagnosticInput&, DiagFakeQueries& q) { q.muteLocal = true; }, {50, 1, 53}},
      {"dtx", [](AudioDiagnosticInput& in, DiagFakeQueries&) { in.localSendStreams[0] = {2001, 3, true}; }, {50, 1, 56}},
      {"no send stream, connection lost",
       [](AudioDiagnosticInput& in, DiagFakeQueries& q) {
         in.localSendStreams.clear();
         q.connectionLost = true;
       },
       {50, 53, 2}},
      {"no send stream uses the connection bitrate but is never normal",
       [](AudioDiagnosticInput& in, DiagFakeQueries&) {
         in.localSendStreams.clear();
         // A send rate on the connection and a middling quality do not rescue a sender without a
         // stream: the verdict is still 50, with reason 1.
         in.connection[0].audioSendKbps = 40;
         in.call[0].uplinkQuality = 3;
       },
       {50, 53, 1}},
      {"mute local wins over poor quality",
       [](AudioDiagnosticInput& in, DiagFakeQueries& q) {
         // Both conditions hold at once. The expected category 1 with reason 53 proves that the
         // mute rule is reached before the quality rule.
         in.call[0].uplinkQuality = 5;
         q.muteLocal = true;
       },
       {50, 1, 53}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides nothing from the next case: a local set of answers starts from the defaults, so
    // muteLocal or connectionLost set by one row is gone in the next. It must be declared before
    // the module that reads it.
    DiagFakeQueries q;
    AudioDiagnosticModuleUplink up(q);
    AudioDiagnosticInput in = diagHealthyInput();
    c.set(in, q);
    ASSERT_TRUE(up.update(in));
    EXPECT_EQ(c.want, newestVerdict(up));
  }
}

TEST_F(AudioDiagnosticModules, VerdictNeedsStateJitterEqualSamplesAndOneDeviationKeepsTheOld) {
  AudioDiagnosticModuleUplink up(q_);
  int tick = 0;
  auto feed = [&](bool mute) {
    q_.muteLocal = mute;
    // A failed assertion here leaves only the lambda, not the test, so later expectations still
    // run. The rising tick varies the levels, which leaves the mute flag as the only cause of a
    // changed verdict.
    ASSERT_TRUE(up.update(diagHealthyInput(++tick)));
  };
  bool ok = true;
  feed(true);
  feed(true);
  currentVerdict(up, &ok);
  EXPECT_FALSE(ok) << "fewer samples than the state jitter";
  feed(true);
  EXPECT_EQ((DiagnosticVerdict{50, 1, 53}), currentVerdict(up, &ok));
  EXPECT_TRUE(ok);
  feed(false);
  EXPECT_EQ((DiagnosticVerdict{50, 1, 53}), currentVerdict(up)) << "one deviation keeps the old verdict";
  // Breaks the run of unmuted samples. At the next check the newest three are muted, unmuted,
  // unmuted; without this line they would be three equal ones and the verdict would already have
  // switched.
  feed(true);
  feed(false);
  feed(false);
  EXPECT_EQ((DiagnosticVerdict{50, 1, 53}), currentVerdict(up)) << "two are not enough";
  feed(false);
  EXPECT_EQ((DiagnosticVerdict{0, 0, 0}), currentVerdict(up));
  EXPECT_EQ(1, logs_.count("module state changed! state from 50 to 0"));
}

TEST_F(AudioDiagnosticModules, WrongShapesAndDisabledDirectionsAddNoSample) {
  struct Case {
    const char* name;
    std::function<void(AudioDiagnosticInput&)> set;
    const char* logged;
  };
  const Case cases[] = {
      {"no connection record", [](AudioDiagnosticInput& in) { in.connection.clear(); },
       "invalid connection stats size 0"},
      {"two connection records", [](AudioDiagnosticInput& in) { in.connection.push_back(in.connection[0]); },
       "invalid connection stats size 2"},
      {"two device states", [](AudioDiagnosticInput& in) { in.deviceState.push_back({}); },
       "invalid audio transport stats size 2"},
      {"no call record", [](AudioDiagnosticInput& in) { in.call.clear(); }, "invalid call stats size 0"},
      {"two builders", [](AudioDiagnosticInput& in) { in.builder.push_back({}); }, "invalid builder stats size 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    AudioDiagnosticModuleUplink up(q_);
    AudioDiagnosticModuleDownlink down(q_);
    AudioDiagnosticInput in = diagHealthyInput();
    c.set(in);
    EXPECT_FALSE(up.update(in));
    EXPECT_FALSE(down.update(in));
    EXPECT_EQ(0u, up.sampleCountForTest() + down.sampleCountForTest());
    // One line from each of the two modules, as both check the same shapes.
    EXPECT_EQ(2, logs_.count(c.logged));
  }

  AudioDiagnosticModuleUplink up(q_);
  // Three equal samples satisfy the jitter, so there is a reported verdict for the disabling below
  // to wipe.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(up.update(diagHealthyInput(i)));
  EXPECT_EQ((DiagnosticVerdict{0, 0, 0}), currentVerdict(up));
  // The change is noticed in the next update, which refuses the input, drops the kept samples and
  // sets the reported verdict back to -1.
  q_.uplink = false;
  EXPECT_FALSE(up.update(diagHealthyInput()));
  EXPECT_EQ(0u, up.sampleCountForTest()) << "turning disabled resets";
  EXPECT_EQ((DiagnosticVerdict{-1, -1, -1}), up.reportedForTest());
  EXPECT_EQ(1, logs_.count("uplink enabled 0"));
}

// Negative inputs are judged first: the INT_MIN row stays open although both flags are set. The
// loss limit is inclusive on the good side, so with a rate of 9 a loss of 20 is normal and 21 is
// not. Total loss splits by rate: 7 gives category 103, while 0 gives 101 with a reason chosen by
// the two flags.
TEST_F(AudioDiagnosticModules, PeerVerdicts) {
  struct Case {
    int32_t rx;
    int32_t loss;
    bool lost;
    bool poor;
    DiagnosticVerdict want;
  };
  const Case cases[] = {
      {-1, 0, false, false, {-1, -1, -1}},       {5, -3, false, false, {-1, -1, -1}},
      {0, 0, false, false, {100, 1, 105}},       {7, 100, false, false, {100, 103, -1}},
      {0, 100, false, false, {100, 101, 106}},   {0, 100, true, false, {100, 101, 2}},
      {0, 100, false, true, {100, 101, 1}},      {9, 20, false, false, {0, 0, 0}},
      {9, 21, false, false, {100, 101, -1}},     {0, 50, false, false, {100, 101, -1}},
      {INT_MIN, INT_MIN, true, true, {-1, -1, -1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, audio::peerDiagnosticVerdict(5, c.rx, c.loss, 20, c.lost, c.poor))
        << c.rx << " " << c.loss << " " << c.lost << c.poor;
  }
}

TEST_F(AudioDiagnosticModules, DownlinkRules) {
  struct Case {
    const char* name;
    std::function<void(AudioDiagnosticInput&, DiagFakeQueries&)> set;
    DiagnosticVerdict want;
  };
  const Case cases[] = {
      {"healthy", [](AudioDiagnosticInput&, DiagFakeQueries& q) { q.bitrates = {{42, 30}}; }, {0, 0, 0}},
      {"remotes all muted whatever else",
       [](AudioDiagnosticInput& in, DiagFakeQueries& q) {
         // Three causes of silence are set together, and reason 100 shows that the muted remotes
         // are considered before the playout volume and the speaker.
         q.remotesMuted = true;
         in.audioTransport[0].playoutSignalVolume = 0;
         in.deviceState[0].speakerWord = 0;
       },
       {100, 1, 100}},
      {"no playback thread, interrupted",
       [](AudioDiagnosticInput& in, DiagFakeQueries& q) {
         in.audioTransport[0].playbackFrequency = 0;
         q.interrupted = true;
       },
       {100, 100, 104}},
      {"every peer silent", [](AudioDiagnosticInput& in, DiagFakeQueries&) { in.remoteAudio[0].playoutVolume = 0; },
       {100, 1, 102}},
      {"speaker word low means muted",
       [](AudioDiagnosticInput& in, DiagFakeQueries&) { in.deviceState[0].speakerWord = 0xFF; }, {100, 1, 103}},
      {"speaker mute bit",
       [](AudioDiagnosticInput& in, DiagFakeQueries&) { in.deviceState[0].speakerWord = 0x1000080; }, {100, 1, 103}},
      {"no peers",
       [](AudioDiagnosticInput& in, DiagFakeQueries&) {
         in.remoteLevels.clear();
         in.remoteAudio.clear();
       },
       {100, 1, 101}},
  };
  // Only the healthy row supplies a bitrate for uid 42. The other rows must reach their verdict
  // through a rule that does not need it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagFakeQueries q;
    AudioDiagnosticModuleDownlink down(q);
    AudioDiagnosticInput in = diagHealthyInput();
    c.set(in, q);
    // Three equal samples are needed because the check reads the debounced verdict, not the newest
    // sample.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(down.update(in));
    EXPECT_EQ(c.want, currentVerdict(down));
  }
}

TEST_F(AudioDiagnosticModules, UnknownBitrateLeavesThePeerOpenAndLossIsJudgedPerPeer) {
  AudioDiagnosticModuleDownlink down(q_);
  AudioDiagnosticInput in = diagHealthyInput();
  in.remoteLevels.push_back({1002, 43, 11});
  in.remoteAudio.push_back({1002, 43, 100, 80});
  // Uid 42 is absent, which reads as -1 and leaves that peer open, whereas the 0 for uid 43 is a
  // real measurement and is judged.
  q_.bitrates = {{43, 0}};
  ASSERT_TRUE(down.update(in));
  // The cast holds because a downlink module stores downlink samples. The pointer is used only
  // before the next update, which may discard old samples.
  const auto* s = static_cast<const audio::DownlinkDiagnosticSample*>(down.newestSampleForTest());
  ASSERT_EQ(2u, s->peers.size());
  EXPECT_EQ(-1, s->peers[0].rx_bitrate);
  EXPECT_EQ((DiagnosticVerdict{-1, -1, -1}), s->peers[0].verdict);
  EXPECT_EQ(1, logs_.count("uid 42 invalid rx_bitrate -1, audio_loss_rate 0"));
  EXPECT_EQ((DiagnosticVerdict{100, 101, 106}), s->peers[1].verdict);

  // The same peer verdict for three ticks makes the analyzer's result the
  // module's verdict.
  ASSERT_TRUE(down.update(in));
  ASSERT_TRUE(down.update(in));
  bool force = true;
  EXPECT_EQ((DiagnosticVerdict{100, 101, 106}), currentVerdict(down, nullptr, &force));
  EXPECT_FALSE(force);
  // The open peer 42 is left out of the description.
  EXPECT_EQ("{\"43\":\"downlink.noSound.invalidReceiveBitrate.peerConnectionLost\"}", down.describeState(false));
  EXPECT_EQ("{\"\":\"downlink.quit.noCategory.noReason\"}", down.describeState(true));
}

TEST_F(AudioDiagnosticModules, DebugModeJudgesEveryPeerAndSkipsTheDebounce) {
  // Switches debug mode on, under which even a peer with a good bitrate gets a no-sound verdict on
  // its third tick.
  q_.thresholds[4] = 1;
  q_.bitrates = {{42, 30}};
  AudioDiagnosticModuleDownlink down(q_);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(down.update(diagHealthyInput(i)));
    EXPECT_NE((DiagnosticVerdict{100, 101, -1}), newestVerdict(down));
  }
  ASSERT_TRUE(down.update(diagHealthyInput(2)));
  EXPECT_EQ((DiagnosticVerdict{100, 101, -1}), newestVerdict(down)) << "third consecutive tick";
  // Only one of the three samples carries this verdict, so the normal debounce would not have let
  // it through.
  EXPECT_EQ((DiagnosticVerdict{100, 101, -1}), currentVerdict(down)) << "at once";
}

TEST_F(AudioDiagnosticModules, Descriptions) {
  EXPECT_EQ("uplink.noSound.invalidSendBitrate.poorNetwork", audio::describeDiagnosticState(0, 50, 53, 1));
  // An unknown number spoils only its own part of the text; the other parts keep their names.
  EXPECT_EQ("uplink.ok.noCategory.unknown", audio::describeDiagnosticState(0, 0, 0, 7));
  EXPECT_EQ(0, logs_.count("invalid diagnostic reason 7!")) << "the reason's line is at debug level";
  EXPECT_EQ("unknown.unknown.unknown.unknown", audio::describeDiagnosticState(2, -1, -1, -1));
  EXPECT_EQ(1, logs_.count("invalid diagnostic type 2!"));
  EXPECT_EQ(1, logs_.count("invalid diagnostic state -1!"));
  EXPECT_EQ("downlink.noSound.decodeError.admInBackground", audio::describeDiagnosticState(1, 100, 103, 60));
}

TEST_F(AudioDiagnosticModules, ConsecutiveCounterAndFrequencyEdges) {
  int32_t counter = 0;
  EXPECT_FALSE(audio::checkConsecutive("x", 0, 0, counter, 2, 0));
  EXPECT_FALSE(audio::checkConsecutive("x", 0, 0, counter, 2, 0));
  EXPECT_FALSE(audio::checkConsecutive("x", 0, 0, counter, 2, 0));
  EXPECT_TRUE(audio::checkConsecutive("x", 0, 0, counter, 2, 0)) << "counter 3 > 2 before the rise";
  EXPECT_EQ(4, counter);
  EXPECT_FALSE(audio::checkConsecutive("x", 0, 1, counter, 2, 0));
  EXPECT_EQ(0, counter);
  // At the largest value the counter must stay put, since one more step would overflow a signed
  // integer.
  counter = INT32_MAX;
  EXPECT_TRUE(audio::checkConsecutive("x", INT_MIN, INT_MIN, counter, 0, 0));
  EXPECT_EQ(INT32_MAX, counter);
  for (int32_t f : {47, 50, 53}) EXPECT_FALSE(audio::checkAdmFrequency(f, true));
  // Rates outside 47 to 53 are still not failures; only exactly 0 returns true. INT_MIN is
  // included because it has no positive counterpart in 32 bits.
  for (int32_t f : {46, 54, INT_MIN, -50}) EXPECT_FALSE(audio::checkAdmFrequency(f, false));
  EXPECT_TRUE(audio::checkAdmFrequency(0, false));
}

TEST_F(AudioDiagnosticModules, NonsenseStatisticsDoNotCrash) {
  AudioDiagnosticModuleUplink up(q_);
  AudioDiagnosticModuleDownlink down(q_);
  AudioDiagnosticInput in = diagHealthyInput();
  in.audioTransport[0] = {{7}, INT_MIN, INT_MIN, INT_MIN, INT_MIN, true, false, INT_MIN, INT_MIN, INT_MIN};
  in.connection[0] = {7, INT_MIN, INT_MIN};
  in.call[0] = {7, INT_MIN, INT32_MAX};
  in.remoteLevels.clear();
  in.remoteAudio.clear();
  for (uint32_t uid = 1; uid <= 1000; ++uid) {
    in.remoteLevels.push_back({uid, uid, INT_MIN});
    // The cast comes before the minus sign, because negating the unsigned uid would wrap around
    // instead of giving a negative loss.
    in.remoteAudio.push_back({uid, uid, -static_cast<int32_t>(uid), INT_MIN});
    q_.bitrates[uid] = -static_cast<int32_t>(uid);
  }
  // Ten rounds go past both the jitter of three and the eight samples the uplink keeps, so the
  // discarding of old samples runs on these values too.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(up.update(in));
    EXPECT_TRUE(down.update(in));
    currentVerdict(up);
    currentVerdict(down);
  }
  EXPECT_FALSE(down.describeState(false).empty());
}

}  // namespace
}  // namespace zorva
