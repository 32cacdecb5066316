// The send-side congestion controller, the RTP transport controller that
// owns it, and the bitrate configuration between them. A scripted network
// controller (installed through the controller factory) records every call
// it gets and answers what a test gives it; the pacer is the real one, seen
// through a subclass that counts its calls. Everything runs on the virtual
// clock with the main loop held.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakes/twcc_feedback_builder.h"
#include "webrtc/call/rtp_bitrate_configurator.h"
#include "webrtc/call/rtp_transport_controller_send.h"
#include "webrtc/modules/congestion_controller/rtp/send_side_congestion_controller.h"
#include "webrtc/modules/pacing/paced_sender.h"
#include "webrtc/modules/pacing/packet_router.h"
#include "webrtc/modules/pacing/round_robin_packet_queue.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace {

// The virtual clock starts here instead of at 0, so a time that was left at zero can't pass for
// the start of a test.
constexpr uint64_t kSsccStartTick = 7000;

// One call the network controller got.
struct SsccCall {
  // The two-argument constructor lets handlers that have nothing more to note pass a braced kind
  // and time straight to Record.
  SsccCall(std::string k, webrtc::Timestamp t) : kind(std::move(k)), at(t) {}
  std::string kind;
  webrtc::Timestamp at = webrtc::Timestamp::PlusInfinity();
  // Which of these optionals is set depends on kind: "constraints" and "route" fill the first,
  // "loss", "rtt" and "sent" their own, and "availability" the flag. Tests dereference them
  // without a check, so they must pick calls by kind first.
  std::optional<webrtc::TargetRateConstraints> constraints;
  std::optional<webrtc::TransportLossReport> loss;
  std::optional<webrtc::RoundTripTimeUpdate> rtt;
  std::optional<webrtc::SentPacket> sent;
  std::optional<bool> available;
  size_t feedback_packets = 0;
};

// The log belongs to the test and is shared through raw pointers by the factory and the
// controllers it makes, so it must outlive them. It also lets a test read the calls without
// reaching into the controller.
struct SsccControllerLog {
  std::vector<SsccCall> calls;
  std::optional<webrtc::NetworkControllerConfig> created_with;
  // Answers handed out, one per call, in order; then empty answers.
  std::deque<webrtc::NetworkControlUpdate> answers;

  size_t Count(const std::string& kind) const {
    size_t n = 0;
    for (const SsccCall& c : calls) n += c.kind == kind;
    return n;
  }
  // Returns copies in call order. A reference into the result of an unnamed call lasts just for
  // that statement, so tests store the vector or copy the element when they need it longer.
  std::vector<SsccCall> Of(const std::string& kind) const {
    std::vector<SsccCall> out;
    for (const SsccCall& c : calls)
      if (c.kind == kind) out.push_back(c);
    return out;
  }
};

class SsccScriptedController final : public webrtc::NetworkControllerInterface {
 public:
  // Apart from the reserved notification, each handler notes its call and takes the next scripted
  // answer through Record, so the script must match the order in which calls of any kind arrive.
  explicit SsccScriptedController(SsccControllerLog* log) : log_(log) {}
  webrtc::NetworkControlUpdate OnNetworkAvailability(webrtc::NetworkAvailability msg) override {
    SsccCall c{"availability", msg.at_time};
    c.available = msg.network_available;
    return Record(c);
  }
  webrtc::NetworkControlUpdate OnNetworkRouteChange(webrtc::NetworkRouteChange msg) override {
    SsccCall c{"route", msg.at_time};
    c.constraints = msg.constraints;
    return Record(c);
  }
  webrtc::NetworkControlUpdate OnProcessInterval(webrtc::ProcessInterval msg) override {
    return Record({"interval", msg.at_time});
  }
  webrtc::NetworkControlUpdate OnRemoteBitrateReport(webrtc::RemoteBitrateReport msg) override {
    return Record({"remb", msg.receive_time});
  }
  webrtc::NetworkControlUpdate OnRoundTripTimeUpdate(webrtc::RoundTripTimeUpdate msg) override {
    SsccCall c{"rtt", msg.receive_time};
    c.rtt = msg;
    return Record(c);
  }
  webrtc::NetworkControlUpdate OnSentPacket(webrtc::SentPacket msg) override {
    SsccCall c{"sent", msg.send_time};
    c.sent = msg;
    return Record(c);
  }
  webrtc::NetworkControlUpdate OnStreamsConfig(webrtc::StreamsConfig msg) override {
    return Record({"streams", msg.at_time});
  }
  webrtc::NetworkControlUpdate OnTargetRateConstraints(webrtc::TargetRateConstraints msg) override {
    SsccCall c{"constraints", msg.at_time};
    c.constraints = msg;
    return Record(c);
  }
  webrtc::NetworkControlUpdate OnTransportLossReport(webrtc::TransportLossReport msg) override {
    SsccCall c{"loss", msg.receive_time};
    c.loss = msg;
    return Record(c);
  }
  webrtc::NetworkControlUpdate OnTransportPacketsFeedback(webrtc::TransportPacketsFeedback msg) override {
    SsccCall c{"feedback", msg.feedback_time};
    // Just the number of packets in the feedback is kept, not the packets.
    c.feedback_packets = msg.packet_feedbacks.size();
    return Record(c);
  }
  webrtc::NetworkControlUpdate OnAccFeedback(const webrtc::AccFeedbackReport& msg) override {
    return Record({"acc", msg.at_time});
  }
  webrtc::NetworkControlUpdate OnPeerRateReport(const webrtc::PeerRateReport& msg) override {
    return Record({"peer_rate", msg.at_time});
  }
  webrtc::NetworkControlUpdate OnNytFeedback(webrtc::Timestamp at, uint32_t,
                                             const webrtc::NytDownlinkFeedbackReport&) override {
    return Record({"nyt", at});
  }
  // Neither logged nor answered, so this call can't use up an answer meant for another.
  void OnReservedNotification(bool) override {}
  void SetPeerRateLimits(std::optional<int32_t>, std::optional<int32_t>) override {
    // There is no way to return an answer from here, but Record still takes one off the queue if
    // there is any; the same holds for "e2e". Plus infinity stands for a call that brings no time.
    Record({"peer_limits", webrtc::Timestamp::PlusInfinity()});
  }
  webrtc::NetworkControlUpdate OnNytRemoteVosFeedback(uint32_t, const webrtc::RemoteVosFeedbackReport&,
                                                      webrtc::Timestamp at) override {
    return Record({"vos", at});
  }
  void SetEnd2EndBwe(bool) override { Record({"e2e", webrtc::Timestamp::PlusInfinity()}); }

 private:
  // The call is logged before the queue is looked at, so calls without an answer are counted too.
  // An empty update tells the caller to change nothing.
  webrtc::NetworkControlUpdate Record(const SsccCall& call) {
    log_->calls.push_back(call);
    if (log_->answers.empty()) return {};
    // Copied out before the pop, which destroys the front element.
    webrtc::NetworkControlUpdate answer = log_->answers.front();
    log_->answers.pop_front();
    return answer;
  }
  SsccControllerLog* log_;
};

class SsccScriptedFactory final : public webrtc::NetworkControllerFactoryInterface {
 public:
  // The interval is what the congestion controller is told to use for its process timer; the timer
  // tests count on the default of 25 ms.
  explicit SsccScriptedFactory(SsccControllerLog* log, int64_t interval_ms = 25)
      : log_(log), interval_ms_(interval_ms) {}
  std::unique_ptr<webrtc::NetworkControllerInterface> Create(webrtc::NetworkControllerConfig config) override {
    // Stays empty until a controller is really made, so tests can tell from it whether creation
    // has happened. A second creation would overwrite it.
    log_->created_with = config;
    return std::make_unique<SsccScriptedController>(log_);
  }
  webrtc::TimeDelta GetProcessInterval() const override { return webrtc::TimeDelta::Millis(interval_ms_); }

 private:
  SsccControllerLog* log_;
  int64_t interval_ms_;
};

// The real pacer, counting the calls the controller makes into it.
class SsccCountingPacer final : public webrtc::PacedSender {
 public:
  // The queue is built on the same clock as the pacer, so queueing times and pacing follow the
  // same virtual time.
  SsccCountingPacer(const webrtc::Clock* clock, webrtc::PacketSender* sender)
      : PacedSender(clock, sender, nullptr, std::make_unique<webrtc::RoundRobinPacketQueue>(clock)) {}
  // Processing stops here, while the overrides and vectors below still exist; in the base
  // destructor they would already be gone.
  ~SsccCountingPacer() override { StopProcess(); }
  int64_t ExpectedQueueTimeMs() const override {
    // Counted in a const method, hence the mutable member. The timer test reads it to see when the
    // pacer-queue timer fired.
    ++queue_queries;
    return PacedSender::ExpectedQueueTimeMs();
  }
  // Notes the values as they arrive and then passes them on, so the real pacer behaves as it would
  // without the counting.
  void SetPacingRates(uint32_t pacing_bps, uint32_t padding_bps) override {
    rates.emplace_back(pacing_bps, padding_bps);
    PacedSender::SetPacingRates(pacing_bps, padding_bps);
  }
  void CreateProbeCluster(int32_t bps) override {
    probes.push_back(bps);
    PacedSender::CreateProbeCluster(bps);
  }
  mutable int queue_queries = 0;
  std::vector<std::pair<uint32_t, uint32_t>> rates;
  std::vector<int32_t> probes;
};

// Keeps every target in order, including repeats, so tests can check both what was reported and
// how often.
class SsccTargetRecorder final : public webrtc::TargetTransferRateObserver {
 public:
  void OnTargetTransferRate(webrtc::TargetTransferRate msg) override { targets.push_back(msg); }
  std::vector<int64_t> Bps() const {
    std::vector<int64_t> out;
    for (const auto& t : targets) out.push_back(t.target_rate.bps());
    return out;
  }
  std::vector<webrtc::TargetTransferRate> targets;
};

// Builds an answer whose target and bandwidth estimate agree. Loss and round trip have fixed
// defaults, so two answers with the same rate are equal and any difference is one the test put in.
webrtc::NetworkControlUpdate ssccTargetAnswer(int64_t bps, float loss = 0, int64_t rtt_ms = 100) {
  webrtc::NetworkControlUpdate u;
  webrtc::TargetTransferRate t;
  t.target_rate = webrtc::DataRate::BitsPerSec(bps);
  t.network_estimate.bandwidth = webrtc::DataRate::BitsPerSec(bps);
  t.network_estimate.loss_rate_ratio = loss;
  t.network_estimate.round_trip_time = webrtc::TimeDelta::Millis(rtt_ms);
  u.target_rate = t;
  return u;
}

class SsccTest : public ::testing::Test {
 protected:
  struct Options {
    int start_bps = 300000;
    int min_bps = 30000;
    int max_bps = 2000000;
    bool use_factory = true;
  };

  void SetUp() override {
    // The virtual clock has to be on before the main loop is taken, so that whatever the loop
    // schedules runs on virtual time from the start.
    xpal_vclock_enable(kSsccStartTick, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    // The controller holds a plain pointer to the pacer and goes first. Then the loop runs dry
    // while it is still held, so tasks left by either object are finished before the loop is
    // released and the clock switched off.
    cc_.reset();
    pacer_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  void Build() { Build(Options()); }
  void Build(const Options& o) {
    // The pacer must exist first because the controller gets its raw pointer. Calling this a
    // second time replaces the old pacer, so a test that rebuilds has to reset cc_ beforehand.
    pacer_ = std::make_unique<SsccCountingPacer>(clock_, &router_);
    cc_ = std::make_unique<webrtc::SendSideCongestionController>(clock_, nullptr, pacer_.get(), o.start_bps,
                                                                 o.min_bps, o.max_bps,
                                                                 o.use_factory ? &factory_ : nullptr);
  }
  // Registration creates the network controller and runs its first interval at once, so the log
  // already holds one "interval" call when this returns. No answers are queued then, so the
  // observer has heard nothing.
  void BuildRegistered() {
    Build();
    cc_->RegisterNetworkObserver(&observer_);
  }
  static uint64_t Elapsed() { return xpal_tick_now() - kSsccStartTick; }

  webrtc::Clock* clock_ = webrtc::Clock::GetRealTimeClock();
  webrtc::PacketRouter router_;
  // The log stands before the factory that takes its address, and the pacer and controller come
  // last. Members are destroyed in reverse, so these two go before anything they point to.
  SsccControllerLog log_;
  SsccScriptedFactory factory_{&log_};
  SsccTargetRecorder observer_;
  std::unique_ptr<SsccCountingPacer> pacer_;
  std::unique_ptr<webrtc::SendSideCongestionController> cc_;
};

using SendSideCongestionController = SsccTest;

TEST_F(SendSideCongestionController, EventsBeforeAnObserverShapeTheControllerMadeAtRegistration) {
  Build();
  // These values replace those of the constructor: 50000, 400000 and 900000 must turn up in the
  // configuration below instead of 30000, 300000 and 2000000.
  cc_->SetBweBitrates(50000, 400000, 900000);
  cc_->SetAllocatedSendBitrateLimits(20000, 60000, 700000);
  cc_->OnRttUpdate(80, 90);
  cc_->SignalNetworkState(webrtc::NetworkState::kUp);  // still no observer: nothing made
  EXPECT_FALSE(log_.created_with);
  uint32_t bw = 0;
  // There is no estimate without a network controller, and the call says so through its result
  // instead of giving the start rate.
  EXPECT_FALSE(cc_->AvailableBandwidth(&bw));

  // Moves the clock between construction and registration, so the constraint time checked below
  // must be the time of creation.
  xpal_vclock_advance(40);
  // Queued before registering because the first interval runs inside RegisterNetworkObserver;
  // afterwards would be too late for it.
  log_.answers.push_back(ssccTargetAnswer(400000));
  cc_->RegisterNetworkObserver(&observer_);
  ASSERT_TRUE(log_.created_with);
  const webrtc::NetworkControllerConfig& c = *log_.created_with;
  EXPECT_EQ(c.constraints.min_data_rate->bps(), 50000);
  EXPECT_EQ(c.constraints.max_data_rate->bps(), 900000);
  EXPECT_EQ(c.starting_bandwidth.bps(), 400000);
  EXPECT_EQ(c.constraints.at_time.ms(), clock_->TimeInMilliseconds());
  EXPECT_EQ(c.stream_based_config.max_padding_rate->bps(), 60000);
  EXPECT_EQ(c.stream_based_config.max_total_allocated_bitrate->bps(), 700000);
  // The controller's first call is the interval, and its answer is applied.
  ASSERT_FALSE(log_.calls.empty());
  // Being first matters: any other call ahead of it would have taken the queued answer.
  EXPECT_EQ(log_.calls.front().kind, "interval");
  EXPECT_EQ(observer_.Bps(), (std::vector<int64_t>{400000}));
  ASSERT_TRUE(cc_->AvailableBandwidth(&bw));
  EXPECT_EQ(bw, 400000u);
}

// With a null factory the congestion controller makes its own network controller. Its start rate
// reaches the observer during registration, without the clock moving.
TEST_F(SendSideCongestionController, FallbackControllerReportsTheStartRateAtTheFirstInterval) {
  Build({.start_bps = 450000, .min_bps = 30000, .max_bps = 2000000, .use_factory = false});
  cc_->RegisterNetworkObserver(&observer_);
  ASSERT_FALSE(observer_.targets.empty());
  EXPECT_EQ(observer_.targets.front().target_rate.bps(), 450000);
}

// Each step is one receiver report: blocks of (source SSRC, extended
// highest sequence number, cumulative lost).
struct SsccReportCase {
  const char* name;
  std::vector<std::vector<std::tuple<uint32_t, uint32_t, int32_t>>> reports;
  std::vector<std::pair<uint64_t, uint64_t>> loss_reports;  // (lost, received)
};

TEST_F(SendSideCongestionController, ReceiverReportLossCountsOnlyForwardDifferences) {
  // Received is the packet difference minus the loss difference, summed over the sources. From 100
  // with 5 lost to 200 with 15 lost is 100 packets and 10 lost, so (10, 90). With 10 packets and
  // 50 lost nothing was received, and no loss report goes out. A source whose sequence or loss
  // count falls adds nothing that time, while the others still count.
  const std::vector<SsccReportCase> cases = {
      {"only new sources", {{{1, 100, 0}, {2, 500, 3}}}, {}},
      {"plain interval", {{{1, 100, 5}}, {{1, 200, 15}}}, {{10, 90}}},
      {"all lost", {{{1, 100, 5}}, {{1, 200, 105}}}, {}},
      {"lost above packets is none received", {{{1, 100, 0}}, {{1, 110, 50}}}, {}},
      {"two sources add up", {{{1, 100, 0}, {2, 1000, 0}}, {{1, 150, 5}, {2, 1050, 5}}}, {{10, 90}}},
      // A restarted peer counts from scratch: its block is the new base.
      {"sequence goes back", {{{1, 70000, 40}}, {{1, 100, 0}}, {{1, 200, 10}}}, {{10, 90}}},
      {"cumulative loss goes back", {{{1, 100, 50}}, {{1, 200, 2}}, {{1, 300, 4}}}, {{2, 98}}},
      {"one source restarts beside a steady one",
       {{{1, 100, 0}, {2, 9000, 900}}, {{1, 200, 20}, {2, 50, 0}}},
       {{20, 80}}},
  };
  for (const SsccReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning a new value empties the log but leaves it at the same address, which the factory
    // still points to.
    log_ = SsccControllerLog();
    BuildRegistered();
    int64_t now_ms = clock_->TimeInMilliseconds();
    for (const auto& report : c.reports) {
      std::vector<webrtc::RtcpReportBlockData> blocks;
      for (const auto& [ssrc, seq, lost] : report) {
        webrtc::RtcpReportBlockData b;
        b.source_ssrc = ssrc;
        b.extended_highest_sequence_number = seq;
        b.packets_lost = lost;
        blocks.push_back(b);
      }
      // The reports are a second apart by the time passed in; the virtual clock stands still, so
      // no timer fires between them.
      now_ms += 1000;
      cc_->GetBandwidthObserver()->OnReceivedRtcpReceiverReport(blocks, 120, now_ms);
    }
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const SsccCall& call : log_.Of("loss"))
      got.emplace_back(call.loss->packets_lost_delta, call.loss->packets_received_delta);
    EXPECT_EQ(got, c.loss_reports);
    // Every report also carries its round trip, unsmoothed.
    const std::vector<SsccCall> rtts = log_.Of("rtt");
    // Round trips are passed on even for reports that yield no loss report, such as the first one
    // of a case.
    ASSERT_EQ(rtts.size(), c.reports.size());
    EXPECT_EQ(rtts.back().rtt->round_trip_time.ms(), 120);
    EXPECT_FALSE(rtts.back().rtt->smoothed);
    // The next round's Build replaces the pacer before the controller, so the controller that
    // points to the old one must be gone by then.
    cc_.reset();
  }
}

// Seeded: reports from peers that restart, reuse SSRCs and jump around
// never reach the controller as more lost than sent, or as counts that
// wrapped through a negative difference.
TEST_F(SendSideCongestionController, ReceiverReportsFromErraticPeersGiveSaneLossCounts) {
  BuildRegistered();
  // A fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937 rng(1008);
  // The index serves as SSRC. The state outlives the reports, so each source goes on from its own
  // last values.
  std::vector<std::pair<uint32_t, int32_t>> state = {{1000, 0}, {1000, 0}, {1000, 0}};
  int64_t now_ms = clock_->TimeInMilliseconds();
  for (int i = 0; i < 400; ++i) {
    std::vector<webrtc::RtcpReportBlockData> blocks;
    for (uint32_t ssrc = 0; ssrc < state.size(); ++ssrc) {
      // About a third of the blocks are left out, so a difference can span several reports, and
      // now and then a report has no blocks at all.
      if (rng() % 3 == 0) continue;
      auto& [seq, lost] = state[ssrc];
      switch (rng() % 6) {
        case 0:  // a restart
          seq = rng() % 1000;
          lost = static_cast<int32_t>(rng() % 50);
          break;
        case 1:  // extremes of the fields
          seq = rng() % 2 ? 0xFFFFFFFFu : 0;
          // These are the ends of the signed 24-bit field in which RTCP carries cumulative loss.
          lost = rng() % 2 ? 0x7FFFFF : -0x800000;
          break;
        default:
          // Adding to 0xFFFFFFFF wraps to a small number, which then looks like a sequence going
          // backwards. The loss moves by -5 to 34, so it falls at times as well.
          seq += rng() % 200;
          lost += static_cast<int32_t>(rng() % 40) - 5;
      }
      webrtc::RtcpReportBlockData b;
      b.source_ssrc = ssrc;
      b.extended_highest_sequence_number = seq;
      b.packets_lost = lost;
      blocks.push_back(b);
    }
    now_ms += 500;
    cc_->OnReceivedRtcpReceiverReport(blocks, 100, now_ms);
  }
  const std::vector<SsccCall> loss = log_.Of("loss");
  // Without enough loss reports the loop below would pass while checking next to nothing.
  ASSERT_GT(loss.size(), 50u);
  for (const SsccCall& c : loss) {
    // A negative difference stored in the unsigned counts would come out near 2^64, far above the
    // bound of three 32-bit ranges that follows.
    EXPECT_GT(c.loss->packets_received_delta, 0u);
    // Three sources, each at most one full sequence space per report.
    EXPECT_LE(c.loss->packets_lost_delta + c.loss->packets_received_delta, 3 * 0xFFFFFFFFull);
    EXPECT_LE(c.loss->start_time, c.loss->end_time);
  }
}

TEST_F(SendSideCongestionController, LossReportSpansFromThePreviousReportThatCounted) {
  BuildRegistered();
  const int64_t built_ms = clock_->TimeInMilliseconds();
  // Sends a one-block report for a fixed source at a chosen time, so the calls below differ just
  // in sequence, loss and time.
  auto report = [&](uint32_t seq, int32_t lost, int64_t at_ms) {
    webrtc::RtcpReportBlockData b;
    b.source_ssrc = 9;
    b.extended_highest_sequence_number = seq;
    b.packets_lost = lost;
    cc_->OnReceivedRtcpReceiverReport({b}, 50, at_ms);
  };
  // The first sighting of a source gives no difference and sends no loss report. It doesn't move
  // the start of the span either, which remains the time of creation.
  report(100, 0, built_ms + 1000);
  report(200, 1, built_ms + 2000);
  report(100, 1, built_ms + 3000);  // backwards: no report, start kept
  report(300, 3, built_ms + 4000);
  const std::vector<SsccCall> loss = log_.Of("loss");
  ASSERT_EQ(loss.size(), 2u);
  EXPECT_EQ(loss[0].loss->start_time.ms(), built_ms);
  EXPECT_EQ(loss[0].loss->end_time.ms(), built_ms + 2000);
  // The backwards report at 3000 didn't count, so the span starts at 2000.
  EXPECT_EQ(loss[1].loss->start_time.ms(), built_ms + 2000);
  // The backwards report did become the new base, 100 with 1 lost. Going to 300 with 3 lost is 200
  // packets, 2 of them lost and 198 received.
  EXPECT_EQ(loss[1].loss->packets_lost_delta, 2u);
  EXPECT_EQ(loss[1].loss->packets_received_delta, 198u);
}

TEST_F(SendSideCongestionController, NetworkDownReportsZeroAndKeepsTheEstimateForUp) {
  BuildRegistered();
  log_.answers.push_back(ssccTargetAnswer(300000));
  // The argument has no influence on the scripted controller; the call is a way to make it hand
  // out its next answer.
  cc_->OnReceivedEstimatedBitrate(300000);
  EXPECT_EQ(observer_.Bps(), (std::vector<int64_t>{300000}));

  cc_->SignalNetworkState(webrtc::NetworkState::kDown);
  // No answer is queued for the availability call, so this 0 comes from the congestion controller
  // itself.
  EXPECT_EQ(observer_.Bps(), (std::vector<int64_t>{300000, 0}));
  ASSERT_EQ(log_.Count("availability"), 1u);
  EXPECT_FALSE(*log_.Of("availability").front().available);

  // The controller goes on estimating while down; nothing but 0 goes out.
  log_.answers.push_back(ssccTargetAnswer(500000));
  cc_->OnReceivedEstimatedBitrate(500000);
  EXPECT_EQ(observer_.Bps(), (std::vector<int64_t>{300000, 0}));
  uint32_t bw = 0;
  ASSERT_TRUE(cc_->AvailableBandwidth(&bw));
  // The query gives the estimate learnt while the network was down, not the 0 that the observer
  // was told.
  EXPECT_EQ(bw, 500000u);
  // A repost goes out even though nothing changed, but it repeats the 0 and must not leak the
  // 500000.
  cc_->RepostTargetRate();
  EXPECT_EQ(observer_.Bps(), (std::vector<int64_t>{300000, 0, 0}));

  cc_->SignalNetworkState(webrtc::NetworkState::kUp);
  // Coming up reports the latest estimate at once, without waiting for another answer; 300000
  // would be the stale value from before the outage.
  EXPECT_EQ(observer_.Bps(), (std::vector<int64_t>{300000, 0, 0, 500000}));
}

TEST_F(SendSideCongestionController, SentPacketsReachTheControllerOnlyWithANumber) {
  BuildRegistered();
  // Neither packet id is set, so there is nothing to identify the packet by, and it must not show
  // up in the log. The later packets start as copies of this one.
  webrtc::SocketSentPacket neither;
  neither.send_time_ms = clock_->TimeInMilliseconds();
  neither.packet_size = 300;
  cc_->OnSentPacket(neither);
  EXPECT_EQ(log_.Count("sent"), 0u);

  // A media id alone is enough: the packet goes straight through with its id and flag, without
  // being in the feedback history.
  webrtc::SocketSentPacket media = neither;
  media.media_packet_id = 77;
  media.media_packet_flag = 3;
  cc_->OnSentPacket(media);
  ASSERT_EQ(log_.Count("sent"), 1u);
  EXPECT_EQ(log_.Of("sent")[0].sent->media_packet_id, 77);
  EXPECT_EQ(log_.Of("sent")[0].sent->media_packet_flag, 3);

  webrtc::SocketSentPacket numbered = neither;
  // 65537 is 65536 + 1, so 1 is the wire number, and the history has to find the packet from the
  // longer id.
  numbered.packet_id = 65537;  // the low 16 bits are the wire number
  numbered.add_to_history = true;
  numbered.ssrc = 0x1234;
  numbered.packet_size = 1000;
  cc_->OnSentPacket(numbered);
  ASSERT_EQ(log_.Count("sent"), 2u);
  const webrtc::SentPacket s = *log_.Of("sent")[1].sent;
  EXPECT_EQ(s.size.bytes(), 1000);
  // Just this packet is in flight: the 300 bytes of the media packet are not counted, since it
  // never entered the history.
  EXPECT_EQ(s.data_in_flight.bytes(), 1000);
  EXPECT_EQ(s.send_time.ms(), neither.send_time_ms);

  // Not in the history and not added: nobody hears of it.
  webrtc::SocketSentPacket unknown = neither;
  unknown.packet_id = 9;
  cc_->OnSentPacket(unknown);
  EXPECT_EQ(log_.Count("sent"), 2u);
}

TEST_F(SendSideCongestionController, AChangeInPeerFeedbackAloneRepeatsTheReport) {
  BuildRegistered();
  webrtc::NetworkControlUpdate first = ssccTargetAnswer(300000);
  webrtc::NetworkControlUpdate same = first;
  webrtc::NetworkControlUpdate with_peer = first;
  with_peer.target_rate->peer_feedback[42].allocated_kbps = 250;
  webrtc::NetworkControlUpdate rtt_only = with_peer;
  rtt_only.target_rate->network_estimate.round_trip_time = webrtc::TimeDelta::Millis(180);
  // The rate is 300000 in all five. The first answer is new, the second equal, the third adds peer
  // feedback, the fourth repeats that, and the fifth changes the round trip from 100 to 180 ms.
  // That makes reports for the first, third and fifth.
  log_.answers = {first, same, with_peer, with_peer, rtt_only};
  for (int i = 0; i < 5; ++i) cc_->OnReceivedEstimatedBitrate(300000);
  ASSERT_EQ(observer_.targets.size(), 3u);
  EXPECT_TRUE(observer_.targets[0].peer_feedback.empty());
  EXPECT_EQ(observer_.targets[1].peer_feedback.at(42).allocated_kbps, 250);
  EXPECT_EQ(observer_.targets[2].network_estimate.round_trip_time.ms(), 180);
}

TEST_F(SendSideCongestionController, ThreeTimersFireAtTheirDeadlines) {
  BuildRegistered();
  // Registration made the controller and ran its first interval.
  const int queries_at_start = pacer_->queue_queries;
  EXPECT_EQ(log_.Count("interval"), 1u);
  // Stops one millisecond short of the 25 ms deadline; the single step after it shows that both
  // timers fire exactly then and not early.
  xpal_vclock_advance(24);
  EXPECT_EQ(pacer_->queue_queries, queries_at_start);
  EXPECT_EQ(log_.Count("interval"), 1u);
  xpal_vclock_advance(1);
  EXPECT_EQ(pacer_->queue_queries, queries_at_start + 1);
  EXPECT_EQ(log_.Count("interval"), 2u);

  // A feedback user silent for more than 30 s goes at the next clean-up,
  // which runs every 500 ms from registration.
  const std::vector<uint8_t> bytes = fakes::TwccFeedbackBuilder().Build(0, {int64_t{1000}});
  webrtc::rtcp::RtcpCommonHeader header;
  webrtc::rtcp::TransportFeedback feedback;
  // Both parses run in this order because the feedback reads its fields through the parsed header,
  // which in turn refers to bytes.
  ASSERT_TRUE(header.Parse(bytes.data(), bytes.size()) && feedback.Parse(header));
  xpal_vclock_advance(75);  // 100 ms after registration
  cc_->OnTransportFeedback(feedback);
  EXPECT_EQ(cc_->feedback_user_count_for_test(), 1u);
  // The user was heard at 100 ms. The clean-up at 30000 finds it silent for 29900 ms and keeps it;
  // the one at 30500 finds 30400 ms and removes it. This goes to 30499, just before that.
  xpal_vclock_advance(30500 - 100 - 1);
  EXPECT_EQ(cc_->feedback_user_count_for_test(), 1u);
  xpal_vclock_advance(1);
  EXPECT_EQ(cc_->feedback_user_count_for_test(), 0u);
}

// A network controller that notices two threads inside it at once. Each
// call holds the controller for a few scheduler turns, so that a second
// thread arriving meanwhile is seen; its answers carry a changing target,
// so the answer's handling and the observer run on both threads as well.
class SsccOverlapController final : public webrtc::NetworkControllerInterface {
 public:
  webrtc::NetworkControlUpdate OnNetworkAvailability(webrtc::NetworkAvailability) override { return Enter(); }
  webrtc::NetworkControlUpdate OnNetworkRouteChange(webrtc::NetworkRouteChange) override { return Enter(); }
  // Counted separately because intervals come from the timers, which lets the test prove that they
  // ran beside the network thread.
  webrtc::NetworkControlUpdate OnProcessInterval(webrtc::ProcessInterval) override {
    ++intervals;
    return Enter();
  }
  webrtc::NetworkControlUpdate OnRemoteBitrateReport(webrtc::RemoteBitrateReport) override { return Enter(); }
  webrtc::NetworkControlUpdate OnRoundTripTimeUpdate(webrtc::RoundTripTimeUpdate) override { return Enter(); }
  webrtc::NetworkControlUpdate OnSentPacket(webrtc::SentPacket) override { return Enter(); }
  webrtc::NetworkControlUpdate OnStreamsConfig(webrtc::StreamsConfig) override { return Enter(); }
  webrtc::NetworkControlUpdate OnTargetRateConstraints(webrtc::TargetRateConstraints) override { return Enter(); }
  webrtc::NetworkControlUpdate OnTransportLossReport(webrtc::TransportLossReport) override { return Enter(); }
  webrtc::NetworkControlUpdate OnTransportPacketsFeedback(webrtc::TransportPacketsFeedback) override {
    return Enter();
  }
  webrtc::NetworkControlUpdate OnAccFeedback(const webrtc::AccFeedbackReport&) override { return Enter(); }
  webrtc::NetworkControlUpdate OnPeerRateReport(const webrtc::PeerRateReport&) override { return Enter(); }
  webrtc::NetworkControlUpdate OnNytFeedback(webrtc::Timestamp, uint32_t,
                                             const webrtc::NytDownlinkFeedbackReport&) override {
    return Enter();
  }
  void OnReservedNotification(bool) override {}
  void SetPeerRateLimits(std::optional<int32_t>, std::optional<int32_t>) override { Enter(); }
  webrtc::NetworkControlUpdate OnNytRemoteVosFeedback(uint32_t, const webrtc::RemoteVosFeedbackReport&,
                                                      webrtc::Timestamp) override {
    return Enter();
  }
  void SetEnd2EndBwe(bool) override { Enter(); }

  // Both counters are atomic since they may be touched from two threads at once, and the test
  // thread reads them too.
  std::atomic<int> overlaps{0};
  std::atomic<int> intervals{0};

 private:
  webrtc::NetworkControlUpdate Enter() {
    // exchange sets the flag and returns its old value in one step. If it was already set, another
    // thread is still between here and the store below.
    if (inside_.exchange(true)) ++overlaps;
    for (int i = 0; i < 20; ++i) std::this_thread::yield();
    // Unguarded state of the controller's own, as a real estimator has.
    history_.push_back(++calls_);
    // Keeps the history at 64 entries over a long run; the erase also rewrites the vector, so two
    // threads in here would really collide.
    if (history_.size() > 64) history_.erase(history_.begin());
    // The rate cycles through 100000 to 106000, and neighbouring calls differ, so the answer isn't
    // dropped as a repeat before it reaches the observer.
    const int64_t bps = 100000 + (calls_ % 7) * 1000;
    // Released after the last use of the members; building the answer needs just the local rate.
    inside_.store(false);
    return ssccTargetAnswer(bps);
  }
  std::atomic<bool> inside_{false};
  int64_t calls_ = 0;
  std::vector<int64_t> history_;
};

class SsccOverlapFactory final : public webrtc::NetworkControllerFactoryInterface {
 public:
  std::unique_ptr<webrtc::NetworkControllerInterface> Create(webrtc::NetworkControllerConfig) override {
    auto c = std::make_unique<SsccOverlapController>();
    // Ownership goes to the caller, so this pointer is good for as long as the congestion
    // controller keeps the network controller.
    made = c.get();
    return c;
  }
  // A short interval, so that the timers fire often while the other thread is sending.
  webrtc::TimeDelta GetProcessInterval() const override { return webrtc::TimeDelta::Millis(5); }
  SsccOverlapController* made = nullptr;
};

// The observer side of the same check: targets arrive on both threads.
class SsccOverlapObserver final : public webrtc::TargetTransferRateObserver {
 public:
  void OnTargetTransferRate(webrtc::TargetTransferRate msg) override {
    // Works like the flag in the controller: finding it set means two targets are being delivered
    // at the same time.
    if (inside_.exchange(true)) ++overlaps;
    last_bps_.push_back(msg.target_rate.bps());
    if (last_bps_.size() > 64) last_bps_.erase(last_bps_.begin());
    ++reports;
    inside_.store(false);
  }
  std::atomic<int> overlaps{0};
  std::atomic<int> reports{0};

 private:
  std::atomic<bool> inside_{false};
  std::vector<int64_t> last_bps_;
};

TEST_F(SendSideCongestionController, FeedbackOnTheNetworkThreadNeverMeetsTheTimersInTheController) {
  SsccOverlapFactory factory;
  // Put together by hand because Build would pass the fixture's scripted factory.
  pacer_ = std::make_unique<SsccCountingPacer>(clock_, &router_);
  cc_ = std::make_unique<webrtc::SendSideCongestionController>(clock_, nullptr, pacer_.get(), 300000, 30000,
                                                               2000000, &factory);
  SsccOverlapObserver observer;
  cc_->RegisterNetworkObserver(&observer);
  // Registration must have made the controller already, since the counters are read through this
  // pointer from here on.
  ASSERT_NE(factory.made, nullptr);

  const std::vector<uint8_t> bytes = fakes::TwccFeedbackBuilder().Build(0, {int64_t{1000}, int64_t{6000}});
  webrtc::rtcp::RtcpCommonHeader header;
  webrtc::rtcp::TransportFeedback feedback;
  ASSERT_TRUE(header.Parse(bytes.data(), bytes.size()) && feedback.Parse(header));

  // The network thread sends a fixed number of reports (and sent packets,
  // which come on yet another thread in a call) while the main queue's
  // timers fire every virtual millisecond; the test stops stepping once the
  // reports are through or after a bounded number of steps.
  constexpr int kReports = 1500;
  std::atomic<bool> done{false};
  // The lambda captures the test's locals by reference, so the thread has to be joined before they
  // go out of scope.
  std::thread network([&] {
    for (int i = 0; i < kReports; ++i) {
      cc_->OnTransportFeedback(feedback);
      webrtc::SocketSentPacket sent;
      sent.packet_id = i;
      sent.send_time_ms = clock_->TimeInMilliseconds();
      sent.packet_size = 200;
      // Puts the packet into the feedback history, so the call goes all the way to the network
      // controller instead of ending at an unknown number.
      sent.add_to_history = true;
      cc_->OnSentPacket(sent);
    }
    done.store(true);
  });
  const int intervals_before = factory.made->intervals.load();
  // At least 10 steps run even if the thread has finished already: 10 virtual ms hold two 5 ms
  // intervals, so the check that timers ran can't fail through scheduling. The upper limit ends
  // the loop if the thread doesn't finish.
  for (int step = 0; step < 20000 && (step < 10 || !done.load()); ++step) xpal_vclock_advance(1);
  // Joined before the results are read, so no call is still under way in the controller or
  // observer.
  network.join();

  EXPECT_GT(factory.made->intervals.load(), intervals_before);  // the timers did run meanwhile
  EXPECT_GT(observer.reports.load(), 0);
  EXPECT_EQ(factory.made->overlaps.load(), 0);
  EXPECT_EQ(observer.overlaps.load(), 0);
}

TEST_F(SendSideCongestionController, ControllerAnswersDrivePacerAndSurviveUnboundedValues) {
  BuildRegistered();
  webrtc::NetworkControlUpdate u;
  webrtc::PacerConfig pc;
  // 12500 bytes in 100 ms are 1000000 bps, and 2500 bytes of padding are 200000 bps, the first
  // pair expected from the pacer.
  pc.data_window = webrtc::DataSize::Bytes(12500);
  pc.pad_window = webrtc::DataSize::Bytes(2500);
  pc.time_window = webrtc::TimeDelta::Millis(100);
  u.pacer_config = pc;
  webrtc::ProbeClusterConfig probe;
  probe.target_data_rate = webrtc::DataRate::BitsPerSec(900000);
  u.probe_cluster_configs.push_back(probe);
  // The same probe object is changed and pushed again; the vector holds copies, so the first entry
  // keeps 900000.
  probe.target_data_rate = webrtc::DataRate::Infinity();
  u.probe_cluster_configs.push_back(probe);
  u.congestion_window = webrtc::DataSize::Infinity();
  log_.answers.push_back(u);
  webrtc::NetworkControlUpdate bad_window;
  bad_window.congestion_window = webrtc::DataSize::Bytes(-5);
  webrtc::PacerConfig infinite = pc;
  infinite.data_window = webrtc::DataSize::Infinity();
  // A window of no length gives no usable rate; dividing by it must be avoided, and both rates
  // come out as 0.
  infinite.time_window = webrtc::TimeDelta::Zero();
  bad_window.pacer_config = infinite;
  log_.answers.push_back(bad_window);
  // One call per queued answer; the bitrate passed in doesn't matter to the scripted controller.
  cc_->OnReceivedEstimatedBitrate(1);
  cc_->OnReceivedEstimatedBitrate(1);
  ASSERT_EQ(pacer_->rates.size(), 2u);
  EXPECT_EQ(pacer_->rates[0], (std::pair<uint32_t, uint32_t>{1000000, 200000}));
  EXPECT_EQ(pacer_->rates[1], (std::pair<uint32_t, uint32_t>{0, 0}));
  ASSERT_EQ(pacer_->probes.size(), 2u);
  EXPECT_EQ(pacer_->probes[0], 900000);
  // An infinite rate has to be brought into int32_t for the pacer. The exact limit is left open,
  // but it must not turn negative.
  EXPECT_GE(pacer_->probes[1], 0);
}

TEST_F(SendSideCongestionController, BadLimitsReachTheControllerAsSaneConstraints) {
  BuildRegistered();
  // A negative minimum becomes 0, a negative maximum means no limit, and a start of -1 leaves the
  // starting rate unset.
  cc_->SetBweBitrates(-5, -1, -100);
  cc_->SetBweBitrates(900000, 0, 100000);  // min above max goes through: the controller orders them
  cc_->SetAllocatedSendBitrateLimits(-1, -1, std::numeric_limits<int64_t>::max());
  webrtc::NetworkRoute route;
  route.connected = true;
  // Both calls reach the controller although the route is the same: repeats are not filtered at
  // this level. They are logged as "route", so they don't add to the two constraints calls.
  cc_->OnNetworkRouteChanged(route, -1, -1, -1);
  cc_->OnNetworkRouteChanged(route, -1, -1, -1);
  const std::vector<SsccCall> constraints = log_.Of("constraints");
  ASSERT_EQ(constraints.size(), 2u);
  EXPECT_EQ(constraints[0].constraints->min_data_rate->bps(), 0);
  EXPECT_TRUE(constraints[0].constraints->max_data_rate->IsInfinite());
  EXPECT_FALSE(constraints[0].constraints->starting_rate);
  EXPECT_EQ(log_.Count("route"), 2u);
  EXPECT_EQ(log_.Count("streams"), 1u);
  for (const SsccCall& c : log_.Of("route")) EXPECT_GE(c.constraints->min_data_rate->bps(), 0);
}

// ---- RtpBitrateConfigurator ---------------------------------------------------

struct RbcStep {
  // Selects which of the two inputs the test passes on; the other keeps its default and isn't
  // looked at.
  enum Kind { kSdp, kPreferences } kind;
  webrtc::BitrateConstraints sdp;
  webrtc::BitrateSettings preferences;
  // What the update call itself returns, with nullopt for no change. The resulting configuration
  // is checked separately after the last step.
  std::optional<webrtc::BitrateConstraints> expected;
};

TEST(RtpBitrateConfigurator, MergesNegotiatedLimitsWithPreferences) {
  using C = webrtc::BitrateConstraints;
  struct Case {
    const char* name;
    std::vector<RbcStep> steps;
    C final_config;
  };
  const C initial{30000, 300000, 2000000};
  // The triples are min, start and max. An update gives start -1 when the start isn't to change,
  // while the stored configuration keeps 300000; hence the two expectations differ. A preferred
  // start of 20000 with a minimum of 100000 is raised to 100000. Of the negative limits the
  // minimum becomes 0, and the maximum is passed on as given.
  const std::vector<Case> cases = {
      {"same sdp again: nothing to update", {{RbcStep::kSdp, initial, {}, std::nullopt}}, initial},
      {"new sdp start is applied",
       {{RbcStep::kSdp, C{30000, 500000, 2000000}, {}, C{30000, 500000, 2000000}}},
       C{30000, 500000, 2000000}},
      {"sdp start -1 keeps the start",
       {{RbcStep::kSdp, C{50000, -1, 1000000}, {}, C{50000, -1, 1000000}}},
       C{50000, 300000, 1000000}},
      {"preference max 0 leaves the negotiated max",
       {{RbcStep::kPreferences, {}, {std::nullopt, std::nullopt, 0}, std::nullopt}},
       initial},
      {"preference min above max is lowered to it",
       {{RbcStep::kPreferences, {}, {3000000, std::nullopt, 1000000}, C{1000000, -1, 1000000}}},
       C{1000000, 300000, 1000000}},
      {"preference start is bounded by min and max",
       {{RbcStep::kPreferences, {}, {100000, 20000, std::nullopt}, C{100000, 100000, 2000000}}},
       C{100000, 100000, 2000000}},
      {"negative limits read as none",
       {{RbcStep::kSdp, C{-7, -1, -9}, {}, C{0, -1, -9}}},
       C{0, 300000, -9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case from the same initial limits, so the cases can stand in any order.
    webrtc::RtpBitrateConfigurator configurator(initial);
    for (const RbcStep& step : c.steps) {
      const std::optional<C> got = step.kind == RbcStep::kSdp ? configurator.UpdateWithSdpParameters(step.sdp)
                                                               : configurator.UpdateWithClientPreferences(step.preferences);
      EXPECT_EQ(got, step.expected);
    }
    EXPECT_EQ(configurator.GetConfig(), c.final_config);
  }
}

// ---- RtpTransportControllerSend -----------------------------------------------

class RtcsTest : public SsccTest {
 protected:
  // The transport makes its own congestion controller and, if asked, its own pacer, so the
  // fixture's cc_ and pacer_ stay null here. The limits equal the fixture's defaults, and 7 is the
  // type that GetCcType has to give back.
  void BuildTransport(bool use_pacer) {
    transport_ = std::make_unique<webrtc::RtpTransportControllerSend>(
        clock_, nullptr, &factory_, webrtc::BitrateConstraints{30000, 300000, 2000000}, use_pacer, 7);
  }
  void TearDown() override {
    // The transport goes first because the base class then drains and releases the main loop and
    // switches the clock off.
    transport_.reset();
    SsccTest::TearDown();
  }
  std::unique_ptr<webrtc::RtpTransportControllerSend> transport_;
};

using RtpTransportControllerSend = RtcsTest;

TEST_F(RtpTransportControllerSend, FirstRouteKeepsTheEstimateAndANewRemoteIdResetsIt) {
  BuildTransport(true);
  transport_->RegisterTargetTransferRateObserver(&observer_);
  webrtc::NetworkRoute route;
  route.connected = true;
  route.local_network_id = 1;
  route.remote_network_id = 2;
  route.packet_overhead = 28;
  transport_->OnNetworkRouteChanged("audio", route);
  // The first route of a transport is merely remembered, since there is no earlier path whose
  // estimate would have become wrong.
  EXPECT_EQ(log_.Count("route"), 0u);
  route.packet_overhead = 48;  // overhead alone
  transport_->OnNetworkRouteChanged("audio", route);
  EXPECT_EQ(log_.Count("route"), 0u);
  webrtc::NetworkRoute down = route;
  // Losing the connection is not a new path, so the estimate is left alone. The ids are unchanged,
  // which leaves the remote id as the one relevant difference in the next step.
  down.connected = false;
  transport_->OnNetworkRouteChanged("audio", down);
  EXPECT_EQ(log_.Count("route"), 0u);
  route.remote_network_id = 3;
  transport_->OnNetworkRouteChanged("audio", route);
  transport_->OnNetworkRouteChanged("audio", route);  // the same again
  const std::vector<SsccCall> resets = log_.Of("route");
  // Two calls with the new id give one reset: the second finds the route it has already stored.
  ASSERT_EQ(resets.size(), 1u);
  // The reset starts again from the configured limits, 30000, 300000 and 2000000, and not from
  // whatever had been estimated.
  EXPECT_EQ(resets[0].constraints->min_data_rate->bps(), 30000);
  EXPECT_EQ(resets[0].constraints->starting_rate->bps(), 300000);
  EXPECT_EQ(resets[0].constraints->max_data_rate->bps(), 2000000);
  // Another transport name has its own first route.
  transport_->OnNetworkRouteChanged("video", route);
  EXPECT_EQ(log_.Count("route"), 1u);
}

TEST_F(RtpTransportControllerSend, SdpAndPreferencesReachTheControllerOnlyWhenTheyChange) {
  BuildTransport(true);
  transport_->RegisterTargetTransferRateObserver(&observer_);
  // Equal to the limits given at construction, so there is nothing to pass on.
  transport_->SetSdpBitrateParameters({30000, 300000, 2000000});
  EXPECT_EQ(log_.Count("constraints"), 0u);
  transport_->SetClientBitratePreferences({std::nullopt, std::nullopt, 0});
  EXPECT_EQ(log_.Count("constraints"), 0u);
  // The preferred minimum of 5000000 lies above the preferred maximum and is lowered to 800000, so
  // both limits arrive as 800000. No start was preferred, so the controller gets none and keeps
  // its estimate.
  transport_->SetClientBitratePreferences({5000000, std::nullopt, 800000});
  ASSERT_EQ(log_.Count("constraints"), 1u);
  const webrtc::TargetRateConstraints c = *log_.Of("constraints")[0].constraints;
  EXPECT_EQ(c.min_data_rate->bps(), 800000);
  EXPECT_EQ(c.max_data_rate->bps(), 800000);
  EXPECT_FALSE(c.starting_rate);
}

TEST_F(RtpTransportControllerSend, ForwardsTargetsWithTheAvailableBandwidthOnlyAfterRegistration) {
  BuildTransport(true);
  // Queued ahead of the registration, which runs the first interval and hands this answer through
  // the transport to the observer.
  log_.answers.push_back(ssccTargetAnswer(250000));
  transport_->RegisterTargetTransferRateObserver(&observer_);
  ASSERT_EQ(observer_.Bps(), (std::vector<int64_t>{250000}));
  EXPECT_EQ(observer_.targets[0].network_estimate.bandwidth.bps(), 250000);
  EXPECT_EQ(transport_->GetCcType(), 7);
  EXPECT_NE(transport_->packet_sender(), nullptr);
}

TEST_F(RtpTransportControllerSend, WithoutAPacerQueriesAnswerZeroAndSwitchesDoNothing) {
  BuildTransport(false);
  EXPECT_EQ(transport_->packet_sender(), nullptr);
  // None of these calls has a pacer to act on; getting through them without touching a null
  // pointer is the check.
  transport_->SetPacingFactor(500, 3.0f);
  transport_->SetPacerActive(false);
  transport_->SetQueueTimeLimit(10);
  transport_->SetDynamicPacer(true);
  transport_->UpdateDynamicMode(true);
  transport_->SetFixedPacingRate(100000, 1, true);
  transport_->EnablePadding(false);
  webrtc::PacerStatistics stats;
  // An odd value put in beforehand: finding it unchanged shows that the call leaves the caller's
  // structure alone and doesn't write zeros.
  stats.target_pacing_rate_kbps = -3;
  transport_->GetPacerStatistics(&stats);
  EXPECT_EQ(stats.target_pacing_rate_kbps, -3);
  EXPECT_EQ(transport_->GetPacerQueuingDelayMs(), 0);
  EXPECT_EQ(transport_->GetFirstPacketTimeMs(), 0);
  // The congestion controller runs without a pacer-queue timer.
  transport_->RegisterTargetTransferRateObserver(&observer_);
  // Four intervals of 25 ms, which together with the one run at registration make 5.
  xpal_vclock_advance(100);
  EXPECT_EQ(log_.Count("interval"), 5u);
}

}  // namespace
