// The universal-transport audio FEC controller steering a real voice
// channel pair on the simulated network. The test plays the send stream:
// every allocation update carries the uplink loss the transport measured
// and reaches the controller through OnAvailableBitrate; the controller's
// level, packet mark and codec bitrate reach the channel only when they
// change. What the receive side plays shows whether the redundancy the
// controller chose repaired the loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "voice_channel_pair.h"
#include "webrtc/audio/audio_fec_controller.h"
#include "webrtc/rtc_base/time_utils.h"

namespace {

constexpr uint32_t kUnderLossMinBps = 16000;
constexpr uint32_t kUnderLossMaxBps = 64000;
// Ceilings 3.0 (byte 1 = 8) and 2.0 (byte 2 = 4); bit 2 selects the
// universal-transport adaptation and the newest peer loss.
constexpr uint32_t kUnderLossStrategy = 264192 | 4;
constexpr int64_t kUnderLossBwePeriodMs = 200;
// The transport reports the loss of the packets it sent in this window.
constexpr int64_t kUnderLossReportWindowMs = 1000;
constexpr int kUnderLossStepsPerSecond = 100;

int16_t underLossSignal(int64_t i) {
  return static_cast<int16_t>((i * 7919) % 65521 - 32760);
}

// The send stream's side of the controller.
class UnderLossSendStream {
 public:
  struct Decision {
    int64_t at_ms = 0;
    uint32_t available_bps = 0;
    uint32_t codec_bps = 0;
    int n = 1;
    int k = 0;
    uint32_t total_bps = 0;
    bool allocated = false;  // after the first allocation update
  };

  explicit UnderLossSendStream(webrtc::voe::ChannelProxy& channel, uint32_t strategy = kUnderLossStrategy)
      : channel_(channel), fec_(webrtc::AudioFecControllerFactory(true, 0).Create()) {
    fec_->SetBitrateRange(kUnderLossMinBps, kUnderLossMaxBps);
    fec_->SetRsFecStrategy(true, strategy);
    channel_.RtpRtcpModule()->EnableRsFec(true);
    fec_->SetFecLevel(1, 0);
    ApplyFecState();
  }

  void OnBitrateUpdated(uint32_t target_bps, uint8_t fraction_loss, int64_t rtt_ms) {
    webrtc::NetworkParams params;
    params.target_bps = target_bps;
    params.reported_rtt_ms = static_cast<int32_t>(rtt_ms);
    params.report_value_a = static_cast<int32_t>(rtt_ms);
    fec_->OnAvailableBitrate(target_bps, fraction_loss, rtc::TimeMillis(), params);
    allocated_ = true;
    ApplyFecState();
  }

  const webrtc::AudioFecController& controller() const { return *fec_; }
  const std::vector<Decision>& decisions() const { return decisions_; }
  int level_changes() const { return level_changes_; }

 private:
  void ApplyFecState() {
    fec_->Update();
    const uint16_t level = fec_->LevelWord();
    if (level != cached_level_) {
      cached_level_ = level;
      ++level_changes_;
      channel_.RtpRtcpModule()->SetAudioFecLevel(level);
    }
    const uint8_t mark = fec_->PacketMark();
    if (mark != cached_mark_) {
      cached_mark_ = mark;
      channel_.RtpRtcpModule()->SetFecPacketMark(mark);
    }
    Decision d;
    d.at_ms = rtc::TimeMillis();
    d.available_bps = fec_->available_bitrate_bps();
    d.codec_bps = fec_->EncoderBitrate();
    d.n = level & 0xff;
    d.k = level >> 8;
    d.total_bps = fec_->TotalBitrateFor(d.codec_bps, d.n, d.k);
    d.allocated = allocated_;
    decisions_.push_back(d);
    channel_.ApplyTargetBitrate(static_cast<int>(d.codec_bps), kUnderLossBwePeriodMs);
  }

  webrtc::voe::ChannelProxy& channel_;
  std::unique_ptr<webrtc::AudioFecController> fec_;
  uint16_t cached_level_ = 0;  // no level passed yet
  uint8_t cached_mark_ = 0xff;
  std::vector<Decision> decisions_;
  int level_changes_ = 0;
  bool allocated_ = false;
};

// The loss of the RTP packets sent in the report window, as the 8-bit
// fraction an RTCP report block carries (lost * 256 / sent, at most 255).
uint8_t underLossFraction(const std::vector<voice_pair::ChannelPair::SentRtp>& sent, int64_t now_ms) {
  int64_t total = 0;
  int64_t lost = 0;
  for (auto it = sent.rbegin(); it != sent.rend() && it->sent_ms > now_ms - kUnderLossReportWindowMs; ++it) {
    ++total;
    lost += it->lost ? 1 : 0;
  }
  if (total == 0) return 0;
  return static_cast<uint8_t>(std::min<int64_t>(255, lost * 256 / total));
}

struct UnderLossRun {
  int64_t loss_start_ms = 0;
  int64_t loss_end_ms = 0;
  int64_t end_ms = 0;
  // Per 10 ms pull: its time and whether it was concealment.
  std::vector<int64_t> pull_ms;
  std::vector<bool> concealed;
  size_t playout_start = 0;  // first pull with decoded speech
};

struct UnderLossPhases {
  int lossless_s = 2;
  int lossy_s = 15;
  int after_s = 12;
  double loss = 0.10;
  uint32_t available_bps = 80000;
};

// Runs the phases, feeding an allocation update every BWE period.
UnderLossRun underLossDrive(voice_pair::ChannelPair& pair, UnderLossSendStream& stream,
                            const UnderLossPhases& phases, int64_t rtt_ms) {
  UnderLossRun run;
  const int total_steps = (phases.lossless_s + phases.lossy_s + phases.after_s) * kUnderLossStepsPerSecond;
  const int loss_from = phases.lossless_s * kUnderLossStepsPerSecond;
  const int loss_to = (phases.lossless_s + phases.lossy_s) * kUnderLossStepsPerSecond;
  int64_t next_update_ms = rtc::TimeMillis();
  for (int step = 0; step < total_steps; ++step) {
    if (step == loss_from) {
      pair.SetRtpLoss(phases.loss);
      run.loss_start_ms = rtc::TimeMillis();
    }
    if (step == loss_to) {
      pair.SetRtpLoss(0.0);
      run.loss_end_ms = rtc::TimeMillis();
    }
    if (rtc::TimeMillis() >= next_update_ms) {
      stream.OnBitrateUpdated(phases.available_bps, underLossFraction(pair.sent_rtp(), rtc::TimeMillis()),
                              rtt_ms);
      next_update_ms += kUnderLossBwePeriodMs;
    }
    pair.Run(1, underLossSignal);
    run.pull_ms.push_back(rtc::TimeMillis());
    const auto type = pair.played().back().speech_type;
    run.concealed.push_back(type == webrtc::AudioFrame::kPLC || type == webrtc::AudioFrame::kPLCCNG);
  }
  run.end_ms = rtc::TimeMillis();
  const auto& played = pair.played();
  while (run.playout_start < played.size() &&
         played[run.playout_start].speech_type != webrtc::AudioFrame::kNormalSpeech) {
    ++run.playout_start;
  }
  return run;
}

// Frames no packet of the run restores: a lost plain packet, or a lost
// source of a group that lost more packets than it had parity.
size_t underLossUnrecoverableFrames(const std::vector<voice_pair::ChannelPair::SentRtp>& sent) {
  struct Group {
    int lost = 0;
    int lost_sources = 0;
    int m = 0;
  };
  std::map<uint16_t, Group> groups;
  size_t unrecoverable = 0;
  for (const auto& p : sent) {
    if (!p.is_protected) {
      unrecoverable += p.lost ? 1 : 0;
      continue;
    }
    Group& g = groups[p.group];
    g.m = p.m;
    if (!p.lost) continue;
    ++g.lost;
    if (p.index < p.k) ++g.lost_sources;
  }
  for (const auto& [seq, g] : groups) {
    if (g.lost > g.m) unrecoverable += static_cast<size_t>(g.lost_sources);
  }
  return unrecoverable;
}

double underLossConcealedShare(const UnderLossRun& run, int64_t from_ms, int64_t to_ms) {
  size_t pulls = 0;
  size_t concealed = 0;
  for (size_t i = run.playout_start; i < run.pull_ms.size(); ++i) {
    if (run.pull_ms[i] <= from_ms || run.pull_ms[i] > to_ms) continue;
    ++pulls;
    concealed += run.concealed[i] ? 1 : 0;
  }
  return pulls == 0 ? 1.0 : static_cast<double>(concealed) / static_cast<double>(pulls);
}

// The first decision after `from_ms` from which the level stays at (1, 0);
// -1 when it does not settle there.
int64_t underLossBackAtMs(const std::vector<UnderLossSendStream::Decision>& decisions, int64_t from_ms) {
  int64_t back_at = -1;
  for (const auto& d : decisions) {
    if (d.at_ms < from_ms) continue;
    if (d.n == 1 && d.k == 0) {
      if (back_at < 0) back_at = d.at_ms;
    } else {
      back_at = -1;
    }
  }
  return back_at;
}

}  // namespace

TEST(FecUnderLoss, UplinkLossIsRepairedAndTheLevelFallsBackAfterward) {
  struct Case {
    double loss;
    uint32_t seed;
  };
  for (const Case c : {Case{0.10, 11}, Case{0.20, 12}}) {
    SCOPED_TRACE(c.loss);
    voice_pair::PairOptions options;
    options.seed = c.seed;
    options.reorder = 0.05;
    options.duplicate = 0.02;
    voice_pair::ChannelPair pair(options);
    UnderLossSendStream stream(pair.send());
    pair.Start();
    // Room for a group's parity to arrive before its first frame plays.
    pair.receive().ApplyMinimumPlayoutDelay(200);
    UnderLossPhases phases;
    phases.loss = c.loss;
    const UnderLossRun run = underLossDrive(pair, stream, phases, 2 * options.one_way_delay_ms);

    const auto& sent = pair.sent_rtp();
    size_t lost = 0;
    size_t window_sent = 0;
    size_t window_lost = 0;
    for (const auto& p : sent) {
      lost += p.lost ? 1 : 0;
      if (p.sent_ms > run.loss_start_ms + 5000 && p.sent_ms <= run.loss_end_ms) {
        ++window_sent;
        window_lost += p.lost ? 1 : 0;
      }
    }
    ASSERT_GT(lost, 50u);
    const size_t unrecoverable = underLossUnrecoverableFrames(sent);
    size_t concealed = 0;
    for (size_t i = run.playout_start; i < run.concealed.size(); ++i) {
      concealed += run.pull_ms[i] > run.loss_start_ms && run.concealed[i] ? 1 : 0;
    }
    const double residual = underLossConcealedShare(run, run.loss_start_ms + 5000, run.loss_end_ms);
    const double raw = static_cast<double>(window_lost) / static_cast<double>(window_sent);
    // Every frame the groups could restore was restored: concealment after
    // the loss began is exactly two 10 ms pulls per unrecoverable frame.
    EXPECT_EQ(2 * unrecoverable, concealed) << "lost " << lost << " of " << sent.size();

    // The first group with parity leaves within 5 s of the loss beginning.
    const auto first_protected = std::find_if(sent.begin(), sent.end(), [](const auto& p) { return p.is_protected; });
    ASSERT_NE(first_protected, sent.end());
    EXPECT_LE(first_protected->sent_ms - run.loss_start_ms, 5000);
    // From then on the redundancy restores at least a third of the lost
    // frames. The adaptation's own rules bound how much more: at 10 % it
    // adds one parity packet per five or six frames, and none while a report
    // dips below 9 %, so about 5 % of the frames stay lost; at 20 % it sends
    // (7, 3) and (8, 4) groups and about 2 % stay lost.
    EXPECT_LT(residual, raw / 1.5) << "raw loss " << raw;

    // Codec plus redundancy never exceeds what the allocation allowed, and
    // the channel runs at the codec bitrate.
    for (const auto& d : stream.decisions()) {
      if (d.available_bps == 0) continue;  // before the first allocation
      EXPECT_LE(d.total_bps, d.available_bps) << d.at_ms << ": (" << d.n << "," << d.k << ") codec " << d.codec_bps;
    }
    EXPECT_EQ(pair.send().TargetBitrateKbps(), static_cast<int>(stream.controller().EncoderBitrate() / 1000));

    // The level is back at (1, 0) within 10 s of the loss ending, and stays.
    const int64_t back_at = underLossBackAtMs(stream.decisions(), run.loss_end_ms);
    ASSERT_GE(back_at, 0);
    EXPECT_LE(back_at - run.loss_end_ms, 10000);
    EXPECT_EQ(stream.controller().LevelWord(), webrtc::AudioFecLevelWord(1, 0));
  }
}

// Without strategy bit 2 the controller takes its level from the peers'
// loss by thresholds (above 10 %: (6, 2), above 25 %: (8, 4)) over the
// largest loss of the last 5 s, not from the loss ratio. At 10 % random
// loss its two parity packets per four frames leave p * P(at least two of
// the other five lost) = 0.1 * 0.0815, about 0.8 %, of the frames lost;
// measured over a minute from 5 s after the loss begins, that is under 1 %.
TEST(FecUnderLoss, WithoutTheRatioRuleTwoParitiesLeaveUnderOnePercent) {
  for (const uint32_t seed : {11u, 12u}) {
    SCOPED_TRACE(seed);
    voice_pair::PairOptions options;
    options.seed = seed;
    options.reorder = 0.05;
    options.duplicate = 0.02;
    voice_pair::ChannelPair pair(options);
    UnderLossSendStream stream(pair.send(), 264192);
    pair.Start();
    pair.receive().ApplyMinimumPlayoutDelay(200);
    UnderLossPhases phases;
    phases.loss = 0.10;
    phases.lossy_s = 65;
    const UnderLossRun run = underLossDrive(pair, stream, phases, 2 * options.one_way_delay_ms);

    const auto& sent = pair.sent_rtp();
    size_t window_sent = 0;
    size_t window_lost = 0;
    for (const auto& p : sent) {
      if (p.sent_ms > run.loss_start_ms + 5000 && p.sent_ms <= run.loss_end_ms) {
        ++window_sent;
        window_lost += p.lost ? 1 : 0;
      }
    }
    const double raw = static_cast<double>(window_lost) / static_cast<double>(window_sent);
    EXPECT_GT(raw, 0.09);
    const double residual = underLossConcealedShare(run, run.loss_start_ms + 5000, run.loss_end_ms);
    EXPECT_LT(residual, 0.01) << "raw loss " << raw;

    size_t in_window = 0;
    size_t with_two_parities = 0;
    for (const auto& d : stream.decisions()) {
      if (!d.allocated) continue;  // the first decision, before any allocation
      EXPECT_LE(d.total_bps, d.available_bps) << d.at_ms << ": (" << d.n << "," << d.k << ") codec " << d.codec_bps;
      if (d.at_ms > run.loss_start_ms + 5000 && d.at_ms <= run.loss_end_ms) {
        ++in_window;
        with_two_parities += d.k >= 2 ? 1 : 0;
      }
    }
    // A 5 s stretch whose one-second reports all stay at 10 % or less
    // turns the parity off for a while.
    EXPECT_GE(with_two_parities * 100, in_window * 95) << with_two_parities << " of " << in_window;

    const int64_t back_at = underLossBackAtMs(stream.decisions(), run.loss_end_ms);
    ASSERT_GE(back_at, 0);
    EXPECT_LE(back_at - run.loss_end_ms, 10000);
  }
}
