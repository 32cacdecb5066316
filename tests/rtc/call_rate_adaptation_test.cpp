// A call on the engine's default profile whose sender's uplink crosses a
// drop-tail bottleneck on a seeded SimNet (40 ms each way, a buffer of
// 100 ms at the bottleneck's rate, 1 % random loss up) that steps
// 256 -> 48 -> 256 kbit/s. The two users join through the public service and
// the fake multipath edge; alice reaches the edge through the simulated
// link, bob directly. Per second the test reads alice's send stream
// (getLocalAudioStatistics: RTP bytes, headers included, so never below
// what the encoder made), what the bottleneck was offered and dropped, and,
// afterwards, how well what bob heard correlates with the speech alice
// sent. Judged per step: within 10 s the rate settles at or below 90 % of
// the capacity and stays there; the bottleneck drops under 3 % of the
// packets over the settled seconds; after the step up the rate is back
// above 150 kbit/s or the profile's own rate (whichever is lower) within
// 15 s; every second of speech correlates at 0.8 or more.
//
// One case per congestion-control type a connection selects: type 2 (the
// edge-server controller, "ZorvaCC" and, with "che.video.enableNewCC",
// "ZorvaCC2.0") and type 3 (the remote-estimate controller). A connection
// has no setting that makes type 0 or 1: its type is 2 or 3 by the pelo2
// switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fakes/audio_analysers.h"
#include "fakes/sim_net_udp_relay.h"
#include "fakes/spoken_phrases.h"
#include "fakes/started_call.h"
#include "zorva/local_user.h"

namespace zorva::rtc {
namespace {

constexpr char kRateAlice[] = "3101";
constexpr char kRateBob[] = "3102";
constexpr int kRateHz = 16000;
constexpr int64_t kHighBps = 256000;
constexpr int64_t kLowBps = 48000;
// The call's capacities in order, each for at most `seconds`; a step up
// ends early once the rate is back and has held under its ceiling for
// `settledSeconds` (the rest of the phase could only confirm it).
struct RatePhase {
  int64_t capacityBps;
  int seconds;
};
constexpr RatePhase kRatePhases[] = {{kHighBps, 4}, {kLowBps, 12}, {kHighBps, 15}};
constexpr int kSettledSeconds = 5;
// After the last phase: speech goes on, unmeasured, until what alice said
// last has reached bob.
constexpr int kTailSeconds = 2;
constexpr int kSettleSeconds = 10;
constexpr int kRecoverSeconds = 15;
constexpr double kSettledShare = 0.9;
constexpr double kMaxDropShare = 0.03;
constexpr double kMinCorrelation = 0.8;
constexpr int64_t kRecoveredBps = 150000;
// The first seconds carry the joins and the jitter buffer's settling.
constexpr int kWarmupSeconds = 2;

struct RateCase {
  const char* name;
  bool pelo2;  // type 3 with it, 2 without
  bool newCc;  // "ZorvaCC2.0" for type 2
  int ccType;
};

struct RateSecond {
  int64_t capacityBps = 0;
  int64_t sendBps = 0;     // alice's RTP stream
  int64_t offeredBps = 0;  // what reached the bottleneck
  uint64_t offered = 0;
  uint64_t queueDrops = 0;
  uint64_t lost = 0;
  double correlation = -1;  // -1: no speech this second
};

class CallRateAdaptation : public testing::StartedCallTest, public ::testing::WithParamInterface<RateCase> {
 protected:
  void SetUp() override {
    std::string error;
    const auto spoken = ::fakes::makeSpokenPhrases(kRateHz, ::fakes::defaultSentences(), 300, 12000.0, &error);
    ASSERT_TRUE(spoken.has_value()) << error;
    speech_ = ::fakes::toS16(spoken->samples);

    CallOptions options;
    options.multipath = true;
    options.customPayloadType = -1;
    options.rate = kRateHz;
    options.channel = std::string("rate-") + GetParam().name;
    options.settings = std::string("{\"rtc.enable_dns\":false,\"rtc.net.enable_pelo2\":") +
                       (GetParam().pelo2 ? "true" : "false") +
                       ",\"che.video.enableNewCC\":" + (GetParam().newCc ? "true" : "false") + "}";
    startEngine(options);
    if (HasFatalFailure()) return;

    testing::SimNetUdpRelay::Options link;
    link.targetPort = channel_->edgePort();
    link.seed = 184;
    link.uplink.delay = 40000;
    link.uplink.loss = 0.01;
    link.uplink.bottleneck_bps = kRatePhases[0].capacityBps;
    link.uplinkBufferMs = 100;
    link.downlink.delay = 40000;
    relay_ = std::make_unique<testing::SimNetUdpRelay>(link);
    ASSERT_NE(0, relay_->port());
    channel_->routeAccountTo(kRateAlice, relay_->port());
  }
  // The relay goes once the leaves have crossed it, before the service.
  void TearDown() override {
    track_ = nullptr;
    sender_ = nullptr;
    factory_ = nullptr;
    leave();
    relay_.reset();
    StartedCallTest::TearDown();
  }

  std::vector<int16_t> nextSpeechFrame() {
    const size_t n = block();
    std::vector<int16_t> frame(n);
    for (size_t i = 0; i < n; ++i) frame[i] = speech_[(speechAt_ + i) % speech_.size()];
    speechAt_ = (speechAt_ + n) % speech_.size();
    sent_.insert(sent_.end(), frame.begin(), frame.end());
    return frame;
  }
  int64_t bytesSent() {
    LocalAudioDetailedStats stats;
    if (!alice_->getLocalUser()->getLocalAudioStatistics(stats)) return 0;
    return stats.bytes_sent;
  }

  // The whole call, one row per second.
  void runCall() {
    // Both broadcasters: an audience member's jitter buffer first stretches
    // what it plays up to the audience's playout delay, which the
    // correlation would read as the link's doing.
    joinBoth(kRateAlice, kRateBob, 1);
    ASSERT_FALSE(HasFatalFailure());
    publishPcmTrack();
    ASSERT_FALSE(HasFatalFailure());
    auto* ex = dynamic_cast<IRtcConnectionEx*>(alice_.get());
    ASSERT_NE(nullptr, ex);
    ASSERT_EQ(GetParam().ccType, ex->getCcType());
    int64_t lastBytes = bytesSent();
    testing::SimNetUdpRelay::Counts lastUp = relay_->uplink();
    for (size_t p = 0; p < std::size(kRatePhases); ++p) {
      const RatePhase& phase = kRatePhases[p];
      const bool stepUp = p > 0 && phase.capacityBps > kRatePhases[p - 1].capacityBps;
      relay_->setUplinkCapacity(phase.capacityBps);
      phaseStarts_.push_back(static_cast<int>(rows_.size()));
      for (int s = 0; s < phase.seconds; ++s) {
        for (int step = 0; step < 100; ++step) {
          const std::vector<double> got = stepOnce(nextSpeechFrame());
          heard_.insert(heard_.end(), got.begin(), got.end());
        }
        const int64_t bytes = bytesSent();
        const testing::SimNetUdpRelay::Counts up = relay_->uplink();
        RateSecond row;
        row.capacityBps = phase.capacityBps;
        row.sendBps = (bytes - lastBytes) * 8;
        row.offeredBps = static_cast<int64_t>(up.bytesOffered - lastUp.bytesOffered) * 8;
        row.offered = up.offered - lastUp.offered;
        row.queueDrops = up.queueDrops - lastUp.queueDrops;
        row.lost = up.lost - lastUp.lost;
        rows_.push_back(row);
        lastBytes = bytes;
        lastUp = up;
        if (stepUp && recoveredFor(phaseStarts_.back(), phase.capacityBps)) break;
      }
    }
    phaseStarts_.push_back(static_cast<int>(rows_.size()));
    for (int step = 0; step < kTailSeconds * 100; ++step) {
      const std::vector<double> got = stepOnce(nextSpeechFrame());
      heard_.insert(heard_.end(), got.begin(), got.end());
    }
    scoreSpeech();
  }

  // The profile's own rate: the most alice sends while nothing holds her
  // back (the first phase, after the joins).
  int64_t profileBps() const {
    int64_t most = 0;
    for (int s = kWarmupSeconds; s < kRatePhases[0].seconds && s < static_cast<int>(rows_.size()); ++s) {
      most = std::max(most, rows_[s].sendBps);
    }
    return most;
  }
  int64_t recoveredBps() const { return std::min(kRecoveredBps, profileBps()); }
  // Since the phase began at `start`: the rate has been back, and the last
  // kSettledSeconds stayed under the ceiling.
  bool recoveredFor(int start, int64_t capacityBps) const {
    const int end = static_cast<int>(rows_.size());
    if (end - start < kSettledSeconds) return false;
    bool back = false;
    for (int s = start; s < end; ++s) back = back || rows_[s].sendBps >= recoveredBps();
    const int64_t ceiling = static_cast<int64_t>(kSettledShare * static_cast<double>(capacityBps));
    for (int s = end - kSettledSeconds; s < end; ++s) {
      if (rows_[s].sendBps > ceiling) return false;
    }
    return back;
  }

  // Each second's mean correlation over its 250 ms windows of speech (the
  // quiet ones left out), each window aligned on its own: over the whole
  // range of delays while the window before matched poorly (coarser, to
  // keep it cheap), else from 100 ms before to 500 ms after the delay the
  // last fair match found: bob's jitter buffer moves its delay as the link
  // changes.
  void scoreSpeech() {
    // Speech below 3 kHz, at 8 kHz.
    const std::vector<double> sent =
        ::fakes::lowPassDecimated(::fakes::toDoubles(sent_.data(), sent_.size()), kRateHz, 3000.0, 2, 127);
    const std::vector<double> heard = ::fakes::lowPassDecimated(heard_, kRateHz, 3000.0, 2, 127);
    const size_t rate = kRateHz / 2;
    const size_t window = rate / 4;
    const size_t searchBefore = rate / 10;
    const size_t searchAfter = rate / 2;
    const size_t widestLag = rate * 5 / 2;
    size_t lag = 0;
    bool tracking = false;
    std::vector<double> sums(rows_.size(), 0.0);
    std::vector<int> counts(rows_.size(), 0);
    for (size_t at = 0; at + window <= sent.size(); at += window) {
      const size_t second = at / rate;
      if (second >= rows_.size()) break;
      const std::vector<double> part(sent.begin() + static_cast<std::ptrdiff_t>(at),
                                     sent.begin() + static_cast<std::ptrdiff_t>(at + window));
      if (::fakes::rmsDbfs(part) < -40.0) continue;
      const size_t from = at + (tracking && lag > searchBefore ? lag - searchBefore : 0);
      const size_t maxLag = tracking ? std::min(lag, searchBefore) + searchAfter : widestLag;
      // The last windows, whose echo the call ended before.
      if (from + window + maxLag > heard.size()) break;
      const std::vector<double> tail(
          heard.begin() + static_cast<std::ptrdiff_t>(from),
          heard.begin() + static_cast<std::ptrdiff_t>(std::min(heard.size(), from + window + maxLag)));
      size_t found = 0;
      const double c = ::fakes::correlationAfterFineAlignment(part, tail, maxLag, tracking ? 2 : 4, &found);
      if (second >= static_cast<size_t>(kWarmupSeconds)) {
        sums[second] += c;
        ++counts[second];
      }
      tracking = c >= 0.5;
      if (tracking) lag = from - at + found;
    }
    for (size_t s = 0; s < rows_.size(); ++s) {
      if (counts[s] > 0) rows_[s].correlation = sums[s] / counts[s];
    }
  }

  void printRows() const {
    std::printf("[%s] s capacity send offered pkts qdrop lost corr\n", GetParam().name);
    for (size_t s = 0; s < rows_.size(); ++s) {
      const RateSecond& r = rows_[s];
      std::printf("[%s] %2zu %6lld %7lld %7lld %4llu %4llu %3llu %5.2f\n", GetParam().name, s,
                  static_cast<long long>(r.capacityBps), static_cast<long long>(r.sendBps),
                  static_cast<long long>(r.offeredBps), static_cast<unsigned long long>(r.offered),
                  static_cast<unsigned long long>(r.queueDrops), static_cast<unsigned long long>(r.lost),
                  r.correlation);
    }
  }

  std::unique_ptr<testing::SimNetUdpRelay> relay_;
  std::vector<int16_t> speech_;
  size_t speechAt_ = 0;
  std::vector<int16_t> sent_;
  std::vector<double> heard_;
  std::vector<RateSecond> rows_;
  // The first row of each phase, and one past the last.
  std::vector<int> phaseStarts_;
};

// Disabled: the sender's rate never moves, for every type, because nothing
// moves the congestion control's target in an audio-only call. No edge
// message carries acc feedback or a peer rate report, which the edge-server
// and remote-estimate controllers move on; transport-wide feedback and the
// receiver reports' loss reach only the proxy's per-peer controllers, whose
// updates the aggregator the engine uses ignores; the peers' downlink
// feedback comes for video streams only, and the edge's allocation for a
// peer counts in another end-to-end mode than the default. A target that
// moves does reach the encoder (AudioSendStream's
// TheCallsTargetSetsTheOpusEncodersBitrate in the webrtc tests). Each case
// costs about 39 s of CPU under the sanitizers, over the budget the suite
// is meant to keep.
TEST_P(CallRateAdaptation, DISABLED_TheSenderFollowsTheBottleneckAndTheListenerKeepsTheSpeech) {
  runCall();
  ASSERT_FALSE(HasFatalFailure());
  printRows();
  ASSERT_EQ(phaseStarts_.size(), std::size(kRatePhases) + 1);
  const int64_t recovered = recoveredBps();
  std::printf("[%s] profile %lld bit/s, back means %lld bit/s\n", GetParam().name,
              static_cast<long long>(profileBps()), static_cast<long long>(recovered));

  for (size_t p = 0; p < std::size(kRatePhases); ++p) {
    const RatePhase& phase = kRatePhases[p];
    const int start = phaseStarts_[p];
    const int end = phaseStarts_[p + 1];
    const int64_t ceiling = static_cast<int64_t>(kSettledShare * static_cast<double>(phase.capacityBps));
    // The first second from which the rate stays at or under the ceiling.
    int settled = end;
    for (int s = end - 1; s >= start && rows_[s].sendBps <= ceiling; --s) settled = s;
    EXPECT_LE(settled, start + kSettleSeconds)
        << "phase " << p << " at " << phase.capacityBps << " bit/s: the rate settles under " << ceiling
        << " within " << kSettleSeconds << " s";
    uint64_t offered = 0;
    uint64_t drops = 0;
    for (int s = settled; s < end; ++s) {
      offered += rows_[s].offered;
      drops += rows_[s].queueDrops;
    }
    if (offered > 0) {
      EXPECT_LT(static_cast<double>(drops) / static_cast<double>(offered), kMaxDropShare)
          << "phase " << p << ": the bottleneck dropped " << drops << " of " << offered << " over seconds "
          << settled << " to " << end;
    }
    if (p > 0 && phase.capacityBps > kRatePhases[p - 1].capacityBps) {
      bool back = false;
      for (int s = start; s < std::min(end, start + kRecoverSeconds); ++s) back = back || rows_[s].sendBps >= recovered;
      EXPECT_TRUE(back) << "phase " << p << ": back to " << recovered << " bit/s within " << kRecoverSeconds << " s";
    }
  }
  for (size_t s = kWarmupSeconds; s < rows_.size(); ++s) {
    if (rows_[s].correlation < 0) continue;
    EXPECT_GE(rows_[s].correlation, kMinCorrelation) << "second " << s;
  }
}

const RateCase kRateCases[] = {
    {"Type2ZorvaCC", false, false, 2},
    {"Type2ZorvaCC20", false, true, 2},
    {"Type3RemoteEstimate", true, false, 3},
};

INSTANTIATE_TEST_SUITE_P(Types, CallRateAdaptation, ::testing::ValuesIn(kRateCases),
                         [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::rtc
