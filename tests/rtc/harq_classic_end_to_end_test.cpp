// The paced audio resend on a real classic edge client joined to the fake
// media edge: the edge's uri 26 request makes uri 145 packets leave at the
// pacer's rate, never faster.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "call_media_doubles.h"
#include "rtc/signaling/harq_uplink.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_media_plane.h"
#include "vos_classic_fixture.h"

namespace zorva::rtc::testing_harq_classic {
namespace {

class HceHistory : public media_doubles::ManualAssembler {
 public:
  bool assembleResend(const std::set<uint16_t>& seqs, std::vector<SAudioPacket>& out) override {
    for (uint16_t s : seqs) {
      auto it = packets.find(s);
      if (it != packets.end()) out.push_back(it->second);
    }
    return !out.empty();
  }
  std::map<uint16_t, SAudioPacket> packets;
};

// The classic call double with a media port whose resend unit is the real
// paced uplink when the switch is on.
class HceCall : public testing_classic::ClassicCallDouble,
                public testing_classic::QuietMediaCallPort,
                public HarqCallPort {
 public:
  using ClassicCallDouble::ClassicCallDouble;
  VosMediaCallPort* mediaCallPort() override { return this; }

  const char* mediaLogTag() override { return "[hce]"; }
  uint32_t mediaCid() override { return 77; }
  uint32_t mediaLocalUid() override { return 4321; }
  bool peerKnown(uint32_t) override { return true; }
  PacketAssembler* packetAssembler() override { return &history; }
  std::unique_ptr<HarqUplink> createHarqUplink(VosResendSender& sender) override {
    if (!rexferControl) return nullptr;
    return std::make_unique<HarqUplinkImpl>(sender, *this, true);
  }
  std::unique_ptr<CallTimer> createMediaTimer(std::function<void()> tick, uint32_t ms) override {
    return makeMainQueueTimer(std::move(tick), ms);
  }

  uint32_t harqCid() override { return 77; }
  uint32_t harqLocalUid() override { return 4321; }
  PacketAssembler* harqSentAudio() override { return &history; }
  float rexferFactor() override { return RexferController::kDefaultFactor; }
  void reportRexferTimeMax(uint32_t) override {}

  HceHistory history;
  bool rexferControl = true;
};

class HarqClassicEndToEnd : public testing_classic::VosClassicFixture {
 protected:
  void SetUp() override {
    VosClassicFixture::SetUp();
    onMain([&] {
      auto call = std::make_unique<HceCall>(facility_.get());
      hce_ = call.get();
      call_ = std::move(call);
      for (uint16_t s = 1; s <= 20; ++s) {
        SAudioPacket p;
        p.codec = 9;
        p.frames.push_back(media_doubles::makeFrame(s, std::string(100, 'r')));
        hce_->history.packets[s] = p;
      }
    });
  }
  HceCall* hce_ = nullptr;
};

TEST_F(HarqClassicEndToEnd, ResendsLeaveAtThePacersRateNeverFaster) {
  ASSERT_EQ(0, startJoin());
  waitForEvents(1);
  protocol::VosAudioRexferReq req;
  req.cid = 77;
  req.uid = 99;
  for (uint16_t s = 1; s <= 20; ++s) req.seqs.insert(s);
  edge_.send(req);
  settle();
  EXPECT_EQ(edge_.count(145), 0u);
  const uint64_t size = 51 + 100 + 13;
  uint64_t elapsed = 0;
  while (edge_.count(145) < 20) {
    step(100);
    elapsed += 100;
    // 45 kbit/s of resends: the credit so far plus one packet.
    EXPECT_LE(edge_.count(145) * size, elapsed * 45 / 8 + size) << elapsed;
    ASSERT_LT(elapsed, 3000u);
  }
  EXPECT_GE(elapsed, 19 * size * 8 / 45);
  protocol::VosAudio3RexferPacket last;
  ASSERT_TRUE(edge_.last(145, last));
  EXPECT_EQ(last.uid, 4321u);
  EXPECT_EQ(last.frames.size(), 1u);
  EXPECT_EQ(last.frames[0].payload, std::string(100, 'r'));
}

// The contrast: without the switch nothing paces the resends, and the whole
// request is answered at once.
TEST_F(HarqClassicEndToEnd, WithoutTheSwitchResendsLeaveAtOnce) {
  onMain([&] { hce_->rexferControl = false; });
  ASSERT_EQ(0, startJoin());
  waitForEvents(1);
  protocol::VosAudioRexferReq req;
  req.cid = 77;
  req.uid = 99;
  for (uint16_t s = 1; s <= 20; ++s) req.seqs.insert(s);
  edge_.send(req);
  settle();
  EXPECT_EQ(edge_.count(145), 20u);
}

}  // namespace
}  // namespace zorva::rtc::testing_harq_classic
