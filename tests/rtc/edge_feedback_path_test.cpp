// What the multipath edge and the peers report about a publisher's media
// reaches the publisher's congestion control under the uid it is about:
// three users in one channel through the public interfaces and the fake
// multipath edge, alice publishing over a link that loses and reorders.
// The peer bitrate controller's own lines show which records it made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/log/log_service.h"
#include "fakes/audio_generators.h"
#include "fakes/edge_downlink_feedback.h"
#include "fakes/edge_wire.h"
#include "fakes/started_call.h"

namespace zorva::rtc {
namespace {

constexpr char kFeedAlice[] = "3101";
constexpr char kFeedBob[] = "3102";
constexpr char kFeedCarol[] = "3103";
constexpr uint32_t kFeedAliceUid = 3101;
constexpr uint32_t kFeedBobUid = 3102;
constexpr uint32_t kFeedCarolUid = 3103;
constexpr uint16_t kDownlinkFeedbackType = 7;

// The library's log lines of info level and above. The log queue may still
// write a line after the writer was taken away: the lines outlive the
// recorder.
class CcLines {
 public:
  CcLines() : store_(std::make_shared<Store>()) {
    std::shared_ptr<Store> store = store_;
    base::setInternalLogWriter([store](const std::string& line) {
      std::lock_guard<std::mutex> lock(store->mu);
      store->lines.push_back(line);
    });
  }
  ~CcLines() { base::setInternalLogWriter(nullptr); }
  CcLines(const CcLines&) = delete;
  CcLines& operator=(const CcLines&) = delete;

  std::vector<std::string> matching(const std::string& part) {
    base::withLogService([](base::LogService& s) { s.drainForTest(); });
    std::lock_guard<std::mutex> lock(store_->mu);
    std::vector<std::string> out;
    for (const std::string& l : store_->lines) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t count(const std::string& part) { return matching(part).size(); }

 private:
  struct Store {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Store> store_;
};

// A peer's downlink feedback (peer message type 7) as a receiving client
// sends it: ten u16 figures, its stream entries {u16 value, u8 kind, u8
// sub-kind, map<u8,u16>}, map<u8,u16> {0: state}, map<u8,u64> {}.
std::string downlinkFeedbackPayload(const std::vector<uint16_t>& figures, uint8_t kind, uint8_t subKind) {
  testing::edge_wire::Writer w;
  for (uint16_t f : figures) w.u16(f);
  w.length(1).u16(25).u8(kind).u8(subKind).length(0);
  w.length(1).u8(0).u16(0);
  w.length(0);
  const std::vector<uint8_t>& body = w.body();
  return std::string(body.begin(), body.end());
}

class EdgeFeedbackPath : public testing::StartedCallTest {
 protected:
  void SetUp() override {
    CallOptions options;
    options.multipath = true;
    options.feedback = true;
    options.channel = "edge-feedback";
    options.lossy.seed = 11;
    options.lossy.loss = 0.05;
    options.lossy.reorder = 0.1;
    options.lossy.reorderMs = 30;
    startEngine(options);
    if (HasFatalFailure()) return;
    // Alice's link to the edge loses and reorders, both ways.
    channel_->routeThroughLossyRelay(kFeedAlice);
    lines_ = std::make_unique<CcLines>();
  }
  void TearDown() override {
    if (carol_) carol_->disconnect(0);
    carol_ = nullptr;
    lines_.reset();
    StartedCallTest::TearDown();
  }

  // Alice publishes to bob and carol (audience), all connected.
  void startThree() {
    alice_ = join(kFeedAlice, 1);
    bob_ = join(kFeedBob, 2);
    carol_ = join(kFeedCarol, 2);
    ASSERT_TRUE(alice_ && bob_ && carol_);
    ASSERT_TRUE(channel_->step(
        [&] { return connected(alice_) && connected(bob_) && connected(carol_); }, 10000));
    publishPcmTrack();
  }
  // `ms` of alice's tone, in 10 ms steps; `each` runs every 200 ms.
  void talk(int ms, const std::function<void()>& each = {}) {
    const std::vector<int16_t> tone = ::fakes::toS16(::fakes::makeTone(440.0, options_.rate, options_.rate / 5, 8000.0, 0.0));
    for (int t = 0; t < ms; t += 10) {
      if (each && t % 200 == 0) each();
      std::vector<int16_t> frame(block());
      for (size_t i = 0; i < frame.size(); ++i) frame[i] = tone[(static_cast<size_t>(t) * block() / 10 + i) % tone.size()];
      stepOnce(frame);
    }
  }

  std::unique_ptr<CcLines> lines_;
  zorva_refptr<IRtcConnection> carol_;
};

// Every receiver of alice's audio gets its allocation from the edge,
// bob's downlink held to 48 kbit/s, carol's unlimited: alice's controller
// makes one record per receiver, under the receiver's uid (none for
// herself), and keeps it while the edge goes on reporting (a record with no
// report for 4 s is removed).
TEST_F(EdgeFeedbackPath, TheEdgesAllocationForEachReceiverReachesThePublisher) {
  channel_->listener().setDownlinkCapacity(kFeedBobUid, 48);
  startThree();
  ASSERT_FALSE(HasFatalFailure());
  talk(6000);

  EXPECT_GE(channel_->listener().feedbackSent(), 20u) << "two receivers, every 500 ms";
  for (uint32_t uid : {kFeedBobUid, kFeedCarolUid}) {
    EXPECT_EQ(1u, lines_->count("[PBC]: create nyt remote vos feedback uid: " + std::to_string(uid))) << uid;
    EXPECT_EQ(0u, lines_->count("[PBC]: remove remote bitrate feedback uid: " + std::to_string(uid))) << uid;
  }
  EXPECT_EQ(0u, lines_->count("[PBC]: create nyt remote vos feedback uid: " + std::to_string(kFeedAliceUid)))
      << "no record of the publisher herself";
}

// The edge's view of each receiver's downlink, as it reports it: 76 kbit/s
// offered (190 bytes every 20 ms) into 48 kbit/s behind 100 ms loses about
// a third once the queue is full and reports the queue near its 100 ms;
// an unlimited downlink loses nothing and gets the nominal allocation; two
// publishers share a limited downlink.
TEST_F(EdgeFeedbackPath, TheEdgeReportsEachReceiversDownlinkAsItRelaysIt) {
  testing::EdgeDownlinkFeedback feedback;
  feedback.setCapacity(kFeedBobUid, 48);
  int64_t now = 0;
  for (int i = 0; i < 100; ++i, now += 20) {  // 2 s
    feedback.offer(kFeedAliceUid, kFeedBobUid, 190, now);
    feedback.offer(kFeedAliceUid, kFeedCarolUid, 190, now);
  }
  std::vector<testing::EdgeDownlinkFeedback::Figures> figures = feedback.take(now);
  ASSERT_EQ(2u, figures.size());
  const auto& bob = figures[0];
  const auto& carol = figures[1];
  EXPECT_EQ(kFeedBobUid, bob.receiver);
  EXPECT_EQ(kFeedAliceUid, bob.publisher);
  EXPECT_EQ(48u, bob.allocationKbps);
  EXPECT_NEAR(48, bob.rateKbps, 8);
  EXPECT_NEAR(37, bob.lossPercent, 8);
  EXPECT_GE(bob.queueMs, 45) << "within one frame's drain of full";
  EXPECT_LE(bob.queueMs, 100);
  EXPECT_EQ(bob.queueMs + feedback.options().baseDelayMs, bob.delayMs);
  EXPECT_EQ(kFeedCarolUid, carol.receiver);
  EXPECT_EQ(10000u, carol.allocationKbps);
  EXPECT_EQ(0, carol.lossPercent);
  EXPECT_EQ(0, carol.queueMs);
  EXPECT_EQ(76u, carol.rateKbps);
  EXPECT_EQ(1, carol.sequence);

  // A second publisher halves bob's allocation; the pairs count again.
  for (int i = 0; i < 25; ++i, now += 20) {
    feedback.offer(kFeedAliceUid, kFeedBobUid, 50, now);
    feedback.offer(kFeedCarolUid, kFeedBobUid, 50, now);
  }
  figures = feedback.take(now);
  ASSERT_EQ(2u, figures.size());
  EXPECT_EQ(24u, figures[0].allocationKbps);
  EXPECT_EQ(2, figures[0].sequence);
  EXPECT_EQ(24u, figures[1].allocationKbps);
  EXPECT_EQ(1, figures[1].sequence);
  EXPECT_TRUE(feedback.take(now + 500).empty()) << "no traffic, no report";
}

// A peer receiving alice's media reports its downlink to her (type 7,
// relayed by the edge as that peer's): bob as a receiver of her video
// would, carol for audio alone. Bob's report makes alice's controller a
// downlink record under his uid once his reports span 500 ms; carol's,
// subscribing no video, is dropped as muted video.
TEST_F(EdgeFeedbackPath, APeersDownlinkFeedbackReachesThePublisherUnderItsUid) {
  startThree();
  ASSERT_FALSE(HasFatalFailure());
  //                     bwe  loss  delay c  queue alloc n  -  a  b
  const std::vector<uint16_t> figures = {300, 3277, 30, 0, 60, 80, 1, 0, 0, 0};
  const std::string video = downlinkFeedbackPayload(figures, 2, 2);
  const std::string audio = downlinkFeedbackPayload(figures, 1, 1);
  size_t relayed = 0;
  talk(3000, [&] {
    relayed += channel_->listener().relayPeerMessage(kFeedBobUid, kFeedAliceUid, kDownlinkFeedbackType, video);
    relayed += channel_->listener().relayPeerMessage(kFeedCarolUid, kFeedAliceUid, kDownlinkFeedbackType, audio);
  });
  EXPECT_EQ(30u, relayed);

  EXPECT_EQ(1u, lines_->count("[PBC]: create nyt dl feedback uid: " + std::to_string(kFeedBobUid)));
  EXPECT_EQ(0u, lines_->count("[PBC]: create nyt dl feedback uid: " + std::to_string(kFeedCarolUid)));
  EXPECT_GE(lines_->count("receive nyt feedback but video muted, subs(1)"), 1u);
}

}  // namespace
}  // namespace zorva::rtc
