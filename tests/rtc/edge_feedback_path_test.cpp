// What the multipath edge and the peers report about a publisher's media
// reaches the publisher's congestion control under the uid it is about:
// three users in one channel through the public interfaces and the fake
// multipath edge, alice publishing over a link that loses and reorders.
// The peer bitrate controller's own lines show what it took in and what it
// made of it.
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

// The lines of the library's congestion control, debug level included.
class CcLines {
 public:
  CcLines() {
    base::setLogFilter(0x0F | base::kLogDebug);
    base::setInternalLogWriter([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
  }
  ~CcLines() { base::setInternalLogWriter(nullptr); }
  CcLines(const CcLines&) = delete;
  CcLines& operator=(const CcLines&) = delete;

  std::vector<std::string> matching(const std::string& part) {
    base::withLogService([](base::LogService& s) { s.drainForTest(); });
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t count(const std::string& part) { return matching(part).size(); }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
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

// Every receiver of alice's audio gets its allocation from the edge; bob's
// downlink holds 48 kbit/s behind a 100 ms drop-tail queue, which alice's
// 64 kbit/s overfills, carol's is unlimited. Alice's controller creates one
// record per receiver, under its uid, and takes bob's allocation, his loss
// and his queueing.
TEST_F(EdgeFeedbackPath, TheEdgesAllocationForEachReceiverReachesThePublisher) {
  channel_->listener().setDownlinkCapacity(kFeedBobUid, 48);
  startThree();
  ASSERT_FALSE(HasFatalFailure());
  talk(4000);

  EXPECT_GE(channel_->listener().feedbackSent(), 4u);
  EXPECT_EQ(1u, lines_->count("[PBC]: create nyt remote vos feedback uid: " + std::to_string(kFeedBobUid)));
  EXPECT_EQ(1u, lines_->count("[PBC]: create nyt remote vos feedback uid: " + std::to_string(kFeedCarolUid)));
  EXPECT_EQ(0u, lines_->count("[PBC]: create nyt remote vos feedback uid: " + std::to_string(kFeedAliceUid)))
      << "no record of the publisher herself";

  // Bob's allocation is his downlink, and his queue drops frames; carol's
  // is the edge's nominal one, lossless.
  bool bobLossy = false;
  for (const std::string& l : lines_->matching("remote vos fb  allocated_bw_kbps 48, loss ")) {
    const size_t at = l.find(", loss ") + 7;
    bobLossy = bobLossy || std::stoi(l.substr(at)) > 0;
  }
  EXPECT_TRUE(bobLossy);
  EXPECT_GE(lines_->count("remote vos fb  allocated_bw_kbps 10000, loss 0"), 1u);
  // Bob's queue stands near its 100 ms: the controller's smoothed queue
  // rises above the 41 ms at which the allocation is discounted.
  int deepest = 0;
  for (const std::string& l : lines_->matching("smooth queue ms: ")) {
    deepest = std::max(deepest, std::stoi(l.substr(l.find("smooth queue ms: ") + 17)));
  }
  EXPECT_GT(deepest, 41);
}

// A peer receiving alice's media reports its downlink to her (type 7,
// relayed by the edge as that peer's): bob as a receiver of her video
// would, carol for audio alone. Bob's report makes alice's controller a
// downlink record under his uid, from which it computes his allocation:
// 300 kbit/s for one stream less 8 % (276), above the allocation's own
// floor (80 - 30 less 15: 35), discounted by 2 x 60 ms of queue (x 0.88):
// 242 kbit/s. Carol's, subscribing no video, is dropped as muted video.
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
  EXPECT_GE(lines_->count("remote downlink total_bwe 300 alloc_bw 242 "), 1u);
  EXPECT_GE(lines_->count("remote_alloc_bw 242,"), 1u) << "the record the proxy aggregates";
}

}  // namespace
}  // namespace zorva::rtc
