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
