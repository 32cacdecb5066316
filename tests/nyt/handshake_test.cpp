// Client and server handshakes through two connection acceptors on SimNet:
// the method pairs, loss and retries, copies per send, simultaneous open,
// early data, zero-RTT and proofs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fakes/nyt_handshake_host.h"
#include "fakes/test_pki.h"
#include "handshake_rig.h"
#include "nyt/crypto/crypto_context.h"
#include "nyt/crypto/key_exchange.h"
#include "nyt/network/handshake_helper.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

using testing::HsCryptoConfig;
using testing::HsRig;
using testing::HsRigOptions;
using testing::HsSeen;
using testing::kHsMs;
using testing::NytLogCapture;

[[maybe_unused]] bool HsLogHas(const NytLogCapture& log, const std::string& text) {
  for (const auto& [level, line] : log.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

struct HsMethodCase {
  const char* name;
  bool crypto;
  uint32_t aead;
  uint32_t kx;
};

class NytHandshakeMethods : public ::testing::TestWithParam<HsMethodCase> {};

TEST_P(NytHandshakeMethods, BothEndsEstablishAndOpenEachOthersPackets) {
  const HsMethodCase& c = GetParam();
  HsRigOptions o;
  if (c.crypto) o.client_config = HsCryptoConfig(c.aead, c.kx);
  HsRig rig(o);
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.RunUntilEstablished());
  ASSERT_TRUE(rig.Exchange());
  EXPECT_EQ("ping from client", rig.server_end.received[0]);
  EXPECT_EQ("pong from server", rig.client_end.received[0]);
  EXPECT_EQ(0, rig.client_end.connections[0]->GetPerspective());
  EXPECT_EQ(1, rig.server_end.connections[0]->GetPerspective());
  const auto hellos = rig.Seen(true, HandshakePacket::kSyn);
  ASSERT_FALSE(hellos.empty());
  EXPECT_EQ(c.crypto, hellos[0].packet.GetTag(kTagCPTO, nullptr));
  EXPECT_EQ(0u, rig.client->dangling_count());
  EXPECT_EQ(0u, rig.server->dangling_count());
}

INSTANTIATE_TEST_SUITE_P(Pairs, NytHandshakeMethods,
                         ::testing::Values(HsMethodCase{"AesgP256", true, kTagAESG, kTagP256},
                                           HsMethodCase{"AesgMecc", true, kTagAESG, kTagMECC},
                                           HsMethodCase{"TaesTidh", true, kTagTAES, kTagTIDH},
                                           HsMethodCase{"Plain", false, 0, 0}),
                         [](const ::testing::TestParamInfo<HsMethodCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::nyt

namespace zorva::nyt {
namespace {

constexpr uint16_t kHsSyn = HandshakePacket::kSyn;
constexpr uint16_t kHsAck = HandshakePacket::kAck;
constexpr uint16_t kHsRst = HandshakePacket::kRst;

TEST(NytHandshake, EstablishesUnderThirtyPercentLoss) {
  for (uint32_t seed : {3u, 4u, 5u}) {
    HsRigOptions o;
    o.seed = seed;
    o.link.loss = 0.30;
    o.client_config = HsCryptoConfig(kTagAESG, kTagP256);
    HsRig rig(o);
    ASSERT_TRUE(rig.Connect());
    ASSERT_TRUE(rig.RunUntilEstablished(20000 * kHsMs)) << "seed " << seed;
    // Stream frames are not resent below the session: the check runs
    // without loss.
    rig.net_.Link(rig.client_ep, rig.server_ep).loss = 0;
    rig.net_.Link(rig.server_ep, rig.client_ep).loss = 0;
    EXPECT_TRUE(rig.Exchange()) << "seed " << seed;
  }
}

TEST(NytHandshake, ClientHelloRetriesAfter150To249MsThenDoubles) {
  HsRig rig;
  rig.net_.Link(rig.client_ep, rig.server_ep).dark = true;
  ASSERT_TRUE(rig.Connect());
  rig.platform_.RunFor(4000 * kHsMs);
  const std::vector<int64_t> t = rig.SendTimes(true, kHsSyn);
  ASSERT_GE(t.size(), 4u);
  int64_t low = 150 * kHsMs, high = 249 * kHsMs;
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_GE(t[i] - t[i - 1], low) << i;
    EXPECT_LE(t[i] - t[i - 1], high) << i;
    low *= 2, high *= 2;
  }
  EXPECT_EQ(3u, rig.Seen(true, kHsSyn).size() / t.size()) << "three copies per send by default";
}

TEST(NytHandshake, DisabledConfigSetBitZeroSendsHellosAtZero200And400Ms) {
  HsRigOptions o;
  o.client_config.default_disable_config_sets = 1;
  HsRig rig(o);
  rig.net_.Link(rig.client_ep, rig.server_ep).dark = true;
  const int64_t t0 = rig.platform_.now();
  ASSERT_TRUE(rig.Connect());
  rig.platform_.RunFor(3000 * kHsMs);
  const std::vector<int64_t> t = rig.SendTimes(true, kHsSyn);
  ASSERT_EQ(3u, t.size());
  EXPECT_EQ(t0, t[0]);
  EXPECT_EQ(t0 + 200 * kHsMs, t[1]);
  EXPECT_EQ(t0 + 400 * kHsMs, t[2]);
}

TEST(NytHandshake, RetryShiftStopsAtFifteen) {
  HsRig rig;
  rig.net_.Link(rig.client_ep, rig.server_ep).dark = true;
  ASSERT_TRUE(rig.Connect());
  // 16 rounds: 150 ms << 15 is about 82 minutes; far beyond, the delay stays.
  for (int i = 0; i < 18; ++i) rig.platform_.RunFor(int64_t{300} * 1000 * 1000 * 60);
  const std::vector<int64_t> t = rig.SendTimes(true, kHsSyn);
  ASSERT_GE(t.size(), 18u);
  const int64_t last = t[t.size() - 1] - t[t.size() - 2];
  EXPECT_GT(last, 0);
  EXPECT_LE(last, int64_t{249} * kHsMs << 15);
}

TEST(NytHandshake, ProtectionRateSetsCopiesPerSend) {
  struct Case {
    uint64_t rate;
    size_t copies;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{5, 3}}) {
    HsRigOptions o;
    o.client_config.handshake_protection_rate = c.rate;
    HsRig rig(o);
    ConnectOptions options;
    options.config.handshake_protection_rate = c.rate;  // the server reads the client's transport parameters
    ASSERT_TRUE(rig.Connect(options));
    ASSERT_TRUE(rig.RunUntilEstablished());
    EXPECT_EQ(c.copies, rig.Seen(true, kHsSyn).size()) << "rate " << c.rate;
    EXPECT_EQ(c.copies, rig.Seen(false, kHsSyn | kHsAck).size()) << "the server follows the client's rate " << c.rate;
    EXPECT_EQ(c.copies, rig.Seen(true, kHsAck).size()) << "rate " << c.rate;
  }
}

TEST(NytHandshake, LostClientResponseWithEarlyDataIsAskedForAgain) {
  HsRigOptions o;
  o.client_config = HsCryptoConfig(kTagAESG, kTagP256);
  o.client_config.handshake_protection_rate = 1;
  HsRig rig(o);
  int dropped = 0;
  rig.client_tap_->drop = [&dropped](const HsSeen& s) {
    const bool response = !s.data && s.packet.flags() % 8 == kHsAck;
    return response && dropped++ == 0;
  };
  ConnectOptions options;
  options.handshake_data = "hello early";
  ASSERT_TRUE(rig.Connect(options));
  ASSERT_TRUE(rig.platform_.RunUntil([&] { return !rig.client_end.connections.empty(); }, rig.platform_.now() + 2000 * kHsMs));
  rig.client_end.connections[0]->SendStreamFrame(HsRig::Frame("data first"));
  ASSERT_TRUE(rig.RunUntilEstablished());
  bool rexf = false;
  for (const HsSeen& s : rig.Seen(false, kHsSyn | kHsAck)) rexf |= s.packet.GetTag(kTagREXF, nullptr);
  EXPECT_TRUE(rexf) << "the server asks for the lost response";
  ASSERT_EQ(2u, rig.Seen(true, kHsAck).size()) << "the client's responder sends its last packet again";
  ASSERT_EQ(1u, rig.server_end.early_data.size());
  EXPECT_EQ("hello early", rig.server_end.early_data[0]);
  EXPECT_TRUE(rig.Exchange());
}

}  // namespace
}  // namespace zorva::nyt
