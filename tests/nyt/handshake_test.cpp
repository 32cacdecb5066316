// Client and server handshakes through two connection acceptors on SimNet:
// the method pairs, loss and retries, copies per send, simultaneous open,
// early data, zero-RTT and proofs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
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

// Takes two acceptors through whole handshakes and checks which packets were sent, what each end
// was handed and which error it reported. A test fills in options, builds a rig, connects, runs
// simulated time, then queries the recorded packets by sender and flags. Some cases darken the
// client's link, so that the server stays silent, and inject a crafted packet instead. Proof tests
// wrap the rig with a certificate cache and a proof source, while zero-RTT tests lend it a helper
// declared before the rig. Where an outcome shows in the log, captured lines of any level are
// searched for a substring.
bool HsLogHas(const NytLogCapture& log, const std::string& text) {
  for (const auto& [level, line] : log.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// With `crypto` false the two algorithm fields are not read.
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
  // Without crypto the client config stays at its default while the rig still gives the server a
  // crypto config, so the plain case also shows that such a server accepts a plain client.
  if (c.crypto) o.client_config = HsCryptoConfig(c.aead, c.kx);
  HsRig rig(o);
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.RunUntilEstablished());
  ASSERT_TRUE(rig.Exchange());
  EXPECT_EQ("ping from client", rig.server_end.received[0]);
  EXPECT_EQ("pong from server", rig.client_end.received[0]);
  // Perspective 0 is the client and 1 the server.
  EXPECT_EQ(0, rig.client_end.connections[0]->GetPerspective());
  EXPECT_EQ(1, rig.server_end.connections[0]->GetPerspective());
  const auto hellos = rig.Seen(true, HandshakePacket::kSyn);
  ASSERT_FALSE(hellos.empty());
  // A null output pointer asks only whether the tag is there: the hello must carry it exactly when
  // the case uses crypto.
  EXPECT_EQ(c.crypto, hellos[0].packet.GetTag(kTagCPTO, nullptr));
  EXPECT_EQ(0u, rig.client->dangling_count());
  EXPECT_EQ(0u, rig.server->dangling_count());
}

// The case name becomes part of the test's name, so it must be unique and hold only letters and
// digits.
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
  // Only the client's direction goes dark. The tap records before the link, so the hellos are
  // still seen although none arrives.
  rig.net_.Link(rig.client_ep, rig.server_ep).dark = true;
  ASSERT_TRUE(rig.Connect());
  // Long enough for the four sends checked below: even the longest waits, 249 + 498 + 996 ms, end
  // at 1743 ms.
  rig.platform_.RunFor(4000 * kHsMs);
  const std::vector<int64_t> t = rig.SendTimes(true, kHsSyn);
  ASSERT_GE(t.size(), 4u);
  // The window doubles along with the delay: 150 to 249 ms, then 300 to 498, then 600 to 996.
  int64_t low = 150 * kHsMs, high = 249 * kHsMs;
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_GE(t[i] - t[i - 1], low) << i;
    EXPECT_LE(t[i] - t[i - 1], high) << i;
    low *= 2, high *= 2;
  }
  // Packets divided by distinct send times gives the copies per send, since copies of one send
  // share their time.
  EXPECT_EQ(3u, rig.Seen(true, kHsSyn).size() / t.size()) << "three copies per send by default";
}

TEST(NytHandshake, DisabledConfigSetBitZeroSendsHellosAtZero200And400Ms) {
  HsRigOptions o;
  o.client_config.default_disable_config_sets = 1;
  HsRig rig(o);
  rig.net_.Link(rig.client_ep, rig.server_ep).dark = true;
  const int64_t t0 = rig.platform_.now();
  ASSERT_TRUE(rig.Connect());
  // Runs far past the third send, so the exact count of three also shows that no fourth follows in
  // that time.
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
  // The product is taken before the shift: 249000 << 15 is 8159232000 units, about 136 minutes. A
  // delay that went on doubling would soon pass it.
  EXPECT_LE(last, int64_t{249} * kHsMs << 15);
}

TEST(NytHandshake, ProtectionRateSetsCopiesPerSend) {
  struct Case {
    uint64_t rate;
    size_t copies;
  };
  // The rate is held between one and three copies: 0 is raised to 1, and 5 is cut to 3.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{5, 3}}) {
    HsRigOptions o;
    o.client_config.handshake_protection_rate = c.rate;
    HsRig rig(o);
    ConnectOptions options;
    options.config.handshake_protection_rate = c.rate;  // the server reads the client's transport parameters
    ASSERT_TRUE(rig.Connect(options));
    ASSERT_TRUE(rig.RunUntilEstablished());
    // The exact counts hold only if both ends establish before any retry, as a second send would
    // add its own copies.
    EXPECT_EQ(c.copies, rig.Seen(true, kHsSyn).size()) << "rate " << c.rate;
    EXPECT_EQ(c.copies, rig.Seen(false, kHsSyn | kHsAck).size()) << "the server follows the client's rate " << c.rate;
    EXPECT_EQ(c.copies, rig.Seen(true, kHsAck).size()) << "rate " << c.rate;
  }
}

TEST(NytHandshake, LostClientResponseWithEarlyDataIsAskedForAgain) {
  HsRigOptions o;
  o.client_config = HsCryptoConfig(kTagAESG, kTagP256);
  // One copy per send, so dropping a single packet loses the whole response.
  o.client_config.handshake_protection_rate = 1;
  HsRig rig(o);
  int dropped = 0;
  rig.client_tap_->drop = [&dropped](const HsSeen& s) {
    const bool response = !s.data && s.packet.flags() % 8 == kHsAck;
    // The counter moves only for pure ACK packets, because && stops early on others. The first
    // response is dropped and each later one passes.
    return response && dropped++ == 0;
  };
  ConnectOptions options;
  options.handshake_data = "hello early";
  ASSERT_TRUE(rig.Connect(options));
  // The client is handed its connection although its response was lost, so it may send data before
  // the server has established.
  ASSERT_TRUE(rig.platform_.RunUntil([&] { return !rig.client_end.connections.empty(); }, rig.platform_.now() + 2000 * kHsMs));
  // This frame leaves while the server still lacks the response that carries the early data.
  rig.client_end.connections[0]->SendStreamFrame(HsRig::Frame("data first"));
  ASSERT_TRUE(rig.RunUntilEstablished());
  bool rexf = false;
  // The request for the response is a SYN|ACK carrying this tag; one such packet among those the
  // server sent is enough.
  for (const HsSeen& s : rig.Seen(false, kHsSyn | kHsAck)) rexf |= s.packet.GetTag(kTagREXF, nullptr);
  EXPECT_TRUE(rexf) << "the server asks for the lost response";
  // The dropped response is in the record too, so two means one lost and one sent again.
  ASSERT_EQ(2u, rig.Seen(true, kHsAck).size()) << "the client's responder sends its last packet again";
  ASSERT_EQ(1u, rig.server_end.early_data.size());
  EXPECT_EQ("hello early", rig.server_end.early_data[0]);
  EXPECT_TRUE(rig.Exchange());
}

}  // namespace
}  // namespace zorva::nyt

namespace zorva::nyt {
namespace {

// Hands a crafted handshake packet to an acceptor as if it came from `from`.
void HsInject(ConnectionAcceptorImpl& acceptor, PacketTransport* transport, const Endpoint& local,
              const Endpoint& from, HandshakePacket packet) {
  // The packet goes straight into the acceptor, past the link, so this works on a dark link too.
  // Answers sent through `transport` are still recorded when it is a tap. A failed write ends only
  // this helper, not the calling test.
  BufferSlice bytes;
  ASSERT_TRUE(packet.Write(&bytes));
  acceptor.OnPacketReceived(transport, local, from, BufferChain(bytes));
}

TEST(NytHandshake, SimultaneousOpenMakesTheHigherNumberTheServer) {
  HsRigOptions o;
  o.client_config = HsCryptoConfig(kTagAESG, kTagP256);
  o.server_config = HsCryptoConfig(kTagAESG, kTagP256);
  HsRig rig(o);
  // Both calls come before any time is run, so each hello leaves before the other can arrive.
  ASSERT_TRUE(rig.client->Connect(rig.server_ep, ConnectOptions()));
  ASSERT_TRUE(rig.server->Connect(rig.client_ep, ConnectOptions()));
  ASSERT_TRUE(rig.RunUntilEstablished());
  const auto a = rig.Seen(true, kHsSyn);
  const auto b = rig.Seen(false, kHsSyn);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // The numbers differ from run to run with the seed, so the expected roles are worked out from
  // the recorded hellos and not fixed.
  const bool a_higher = a[0].packet.syn_number() > b[0].packet.syn_number();
  EXPECT_EQ(a_higher ? 1 : 0, rig.client_end.connections[0]->GetPerspective());
  EXPECT_EQ(a_higher ? 0 : 1, rig.server_end.connections[0]->GetPerspective());
  EXPECT_FALSE(rig.Seen(true, kHsSyn | kHsAck).empty()) << "each side answers the other's SYN with SYN|ACK";
  EXPECT_TRUE(rig.Exchange());
  // Lets late copies and retries arrive before checking that neither side answered one of them
  // with a reset.
  rig.platform_.RunFor(500 * kHsMs);
  EXPECT_TRUE(rig.Seen(true, kHsRst).empty());
  EXPECT_TRUE(rig.Seen(false, kHsRst).empty());
  EXPECT_TRUE(rig.client_end.closes.empty());
}

TEST(NytHandshake, SimultaneousOpenWithEqualNumbersResets) {
  HsRig rig;
  // Keeps the real server silent, so that the injected SYN is the only thing the client receives.
  rig.net_.Link(rig.client_ep, rig.server_ep).dark = true;
  ASSERT_TRUE(rig.Connect());
  // The hello is recorded during Connect, so its number can be read without running any time.
  const uint32_t ours = rig.Seen(true, kHsSyn).at(0).packet.syn_number();
  HandshakePacket same(ours, 0, 0);
  same.SetSyn();
  HsInject(*rig.client, rig.client_tap_, rig.client_ep, rig.server_ep, same);
  ASSERT_EQ(std::vector<uint16_t>{kInvalidHandshake}, rig.client_end.failures);
  const auto resets = rig.Seen(true, kHsRst | kHsAck);
  ASSERT_EQ(1u, resets.size());
  // The reset names the number both sides chose, and the entry leaves the table.
  EXPECT_EQ(ours, resets[0].packet.ack_number());
  EXPECT_EQ(0u, rig.client->table_size());
}

TEST(NytHandshake, ConflictingExplicitPerspectiveGivesError12) {
  sim::HostZeroRttHelper helper;  // perspective 0, made explicit by zero-RTT
  HsRigOptions o;
  o.zero_rtt = &helper;
  HsRig rig(o);
  rig.net_.Link(rig.client_ep, rig.server_ep).dark = true;
  ConnectOptions options;
  options.enable_zero_rtt = true;
  ASSERT_TRUE(rig.Connect(options));
  HandshakePacket peer(77, 0, 0);
  peer.SetSyn();
  // Both sides now state perspective 0, so comparing numbers cannot settle the roles and the
  // attempt must fail.
  peer.SetTagUInt32(kTagP2PP, 0);  // the peer claims the client side too
  HsInject(*rig.client, rig.client_tap_, rig.client_ep, rig.server_ep, peer);
  rig.platform_.RunFor(1 * kHsMs);
  ASSERT_FALSE(rig.client_end.failures.empty());
  EXPECT_EQ(kPerspectiveConflict, rig.client_end.failures.back());
}

TEST(NytHandshake, EarlyDataWithCryptoTravelsSealedInTheResponseOnly) {
  HsRigOptions o;
  o.client_config = HsCryptoConfig(kTagAESG, kTagP256);
  HsRig rig(o);
  ConnectOptions options;
  options.handshake_data = "early bytes";
  ASSERT_TRUE(rig.Connect(options));
  ASSERT_TRUE(rig.RunUntilEstablished());
  const auto hello = rig.Seen(true, kHsSyn).at(0).packet;
  EXPECT_TRUE(hello.early_data().empty());
  // Early data exists but cannot be sealed yet, so the hello neither carries it nor says that
  // there is none.
  EXPECT_FALSE(hello.GetTag(kTagNELD, nullptr));
  const auto response = rig.Seen(true, kHsAck).at(0).packet;
  ASSERT_FALSE(response.early_data().empty());
  // The field is filled, yet the plain text must not appear in it.
  EXPECT_EQ(std::string::npos, response.early_data().find("early bytes"));
  ASSERT_EQ(1u, rig.server_end.early_data.size());
  EXPECT_EQ("early bytes", rig.server_end.early_data[0]);
}

TEST(NytHandshake, EarlyDataWithoutCryptoTravelsPlainInHelloAndResponse) {
  HsRig rig;
  ConnectOptions options;
  options.handshake_data = "plain early";
  ASSERT_TRUE(rig.Connect(options));
  ASSERT_TRUE(rig.RunUntilEstablished());
  EXPECT_EQ("plain early", rig.Seen(true, kHsSyn).at(0).packet.early_data());
  EXPECT_EQ("plain early", rig.Seen(true, kHsAck).at(0).packet.early_data());
  // Sent in two packets, the early data must still be handed over just once.
  ASSERT_EQ(1u, rig.server_end.early_data.size());
  EXPECT_EQ("plain early", rig.server_end.early_data[0]);
}

TEST(NytHandshake, CryptoWithoutEarlyDataSaysNeld) {
  HsRigOptions o;
  o.client_config = HsCryptoConfig(kTagAESG, kTagP256);
  HsRig rig(o);
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.RunUntilEstablished());
  // The opposite of the early-data case above, where this tag must be absent.
  EXPECT_TRUE(rig.Seen(true, kHsSyn).at(0).packet.GetTag(kTagNELD, nullptr));
}

// ---- zero-RTT ----

// Remembers a server config whose id has gone stale.
class HsStaleHelper : public sim::HostZeroRttHelper {
 public:
  std::optional<CryptoHandshakeMessage> GetServerConfig(const Endpoint& remote, uint32_t kx, uint32_t aead) override {
    std::optional<CryptoHandshakeMessage> config = sim::HostZeroRttHelper::GetServerConfig(remote, kx, aead);
    // Only the id is replaced. The client still finds a remembered config and tries zero-RTT; the
    // mismatch comes to light at the server.
    if (config) config->SetTag(kTagSCID, std::string(32, 'x'));
    return config;
  }
};

TEST(NytHandshake, ZeroRttWithoutCryptoHandsOverAtOnceThenCompletes) {
  sim::HostZeroRttHelper helper;
  HsRigOptions o;
  o.zero_rtt = &helper;
  HsRig rig(o);
  ConnectOptions options;
  options.enable_zero_rtt = true;
  options.handshake_data = "zero early";
  const int64_t t0 = rig.platform_.now();
  ASSERT_TRUE(rig.Connect(options));
  // The hand-over may need the event loop to run, but the next checks demand that it takes no
  // simulated time.
  rig.platform_.RunUntil([&] { return !rig.client_end.connections.empty(); }, t0 + 1 * kHsMs);
  ASSERT_EQ(1u, rig.client_end.connections.size());
  EXPECT_EQ(t0, rig.platform_.now()) << "handed over before any answer";
  // Stays valid to the end of the test, because `client_end` holds the connection until the rig is
  // destroyed.
  Connection* c = rig.client_end.connections[0];
  EXPECT_FALSE(c->IsHandshakeComplete());
  const auto hello = rig.Seen(true, kHsSyn).at(0).packet;
  EXPECT_TRUE(hello.GetTag(kTag0RTT, nullptr));
  EXPECT_EQ("zero early", hello.early_data());
  EXPECT_TRUE(hello.GetTag(kTagP2PP, nullptr)) << "zero-RTT makes the perspective explicit";
  ASSERT_TRUE(rig.RunUntilEstablished());
  // Time for the rest of the handshake, after which the client must be told exactly once that it
  // finished.
  rig.platform_.RunFor(200 * kHsMs);
  EXPECT_EQ(1, rig.client_end.one_rtt);
  EXPECT_TRUE(c->IsHandshakeComplete());
  ASSERT_EQ(1u, rig.server_end.early_data.size());
  EXPECT_EQ("zero early", rig.server_end.early_data[0]);
  EXPECT_TRUE(rig.Exchange());
}

TEST(NytHandshake, ZeroRttWithTheServersRealConfig) {
  // The default crypto context is shared by the whole process, so this test starts from a new one
  // and resets it again at the end.
  ResetDefaultCryptoContextForTest();
  sim::HostZeroRttHelper helper;
  HsRigOptions o;
  o.zero_rtt = &helper;
  o.client_config = HsCryptoConfig(kTagAESG, kTagP256);
  // A borrowed pointer into the default context. The inner block destroys the rig before the
  // context is reset; without it the server would outlive its key source.
  o.server_key_source = GetDefaultCryptoContext().key_source.get();
  {
    HsRig rig(o);
    ConnectOptions options;
    options.enable_zero_rtt = true;
    options.handshake_data = "sealed zero";
    ASSERT_TRUE(rig.Connect(options));
    rig.platform_.RunUntil([&] { return !rig.client_end.connections.empty(); }, rig.platform_.now() + 1 * kHsMs);
    ASSERT_EQ(1u, rig.client_end.connections.size());
    EXPECT_FALSE(rig.client_end.connections[0]->IsHandshakeComplete());
    const auto hello = rig.Seen(true, kHsSyn).at(0).packet;
    EXPECT_TRUE(hello.GetTag(kTagSCID, nullptr));
    ASSERT_FALSE(hello.early_data().empty());
    EXPECT_EQ(std::string::npos, hello.early_data().find("sealed zero"));
    ASSERT_TRUE(rig.RunUntilEstablished());
    // The server hands over its connection on the strength of the hello alone, so it is
    // established but not yet complete. Both ends complete in the run below.
    EXPECT_FALSE(rig.server_end.connections[0]->IsHandshakeComplete()) << "the server accepted zero-RTT";
    ASSERT_EQ(1u, rig.server_end.early_data.size());
    EXPECT_EQ("sealed zero", rig.server_end.early_data[0]);
    rig.platform_.RunFor(200 * kHsMs);
    EXPECT_EQ(1, rig.client_end.one_rtt);
    EXPECT_TRUE(rig.client_end.connections[0]->IsHandshakeComplete());
    EXPECT_TRUE(rig.server_end.connections[0]->IsHandshakeComplete());
    EXPECT_TRUE(rig.Exchange());
  }
  ResetDefaultCryptoContextForTest();
}

TEST(NytHandshake, ZeroRttWithAStaleConfigIdEndsWithError6AfterTheHandOver) {
  ResetDefaultCryptoContextForTest();
  // Declared before the rig, so that it is in place for the lines the handshake logs.
  NytLogCapture log;
  HsStaleHelper helper;
  HsRigOptions o;
  o.zero_rtt = &helper;
  o.client_config = HsCryptoConfig(kTagAESG, kTagP256);
  o.server_key_source = GetDefaultCryptoContext().key_source.get();
  {
    HsRig rig(o);
    ConnectOptions options;
    options.enable_zero_rtt = true;
    ASSERT_TRUE(rig.Connect(options));
    rig.platform_.RunFor(1 * kHsMs);
    // The client already holds its connection here, before the refusal takes effect.
    ASSERT_EQ(1u, rig.client_end.connections.size());
    rig.platform_.RunFor(500 * kHsMs);
    EXPECT_TRUE(HsLogHas(log, "ignore zero rtt because scid not match"));
    EXPECT_TRUE(HsLogHas(log, "client scid and server scid not match, stop zero rtt handshake connection"));
    EXPECT_TRUE(HsLogHas(log, "error occur when established: kInvalidCryptoComputeSharedKey"));
    // Once a connection has been handed over, its end is reported through OnConnectionClosed,
    // which is why `closes` is checked here.
    EXPECT_EQ(1u, rig.client_end.closes.size()) << "the handed-over connection is dropped";
    EXPECT_EQ(0u, rig.client->table_size());
  }
  ResetDefaultCryptoContextForTest();
}

TEST(NytHandshake, EstimatedRttClassOneSendsErtt100) {
  sim::HostZeroRttHelper helper;
  HsRigOptions o;
  o.zero_rtt = &helper;
  HsRig rig(o);
  ConnectOptions options;
  options.enable_zero_rtt = true;
  options.has_estimated_rtt = true;
  options.estimated_rtt_class = 1;
  ASSERT_TRUE(rig.Connect(options));
  uint32_t ertt = 0;
  ASSERT_TRUE(rig.Seen(true, kHsSyn).at(0).packet.GetTagUInt32(kTagERTT, &ertt));
  // Class 1 is sent as the value 100, not as the class number. The hello leaves within Connect, so
  // no time is run.
  EXPECT_EQ(100u, ertt);
}

}  // namespace
}  // namespace zorva::nyt

namespace zorva::nyt {
namespace {

// A rig whose server signs with the test PKI and whose client keeps a
// persisted certificate cache.
struct HsProofRig {
  explicit HsProofRig(const sim::TestProofSourceOptions& proof = {}, bool with_source = true,
                      HsRigOptions o = {}) {
    ::zorva::testing::trustTestRoot();
    // The certificate holder is a process-wide instance; without the reset, chains cached by an
    // earlier test would be found here.
    CertHolder::GetInstance().ResetForTest();
    cache = std::make_unique<sim::HostCertCache>(&persisted);
    // Replaces any client config and certificate holder the caller passed in; the other options,
    // such as seed and link, are kept.
    o.client_config = HsCryptoConfig(kTagAESG, kTagP256);
    o.client_certs = cache->holder();
    rig = std::make_unique<HsRig>(o);
    if (with_source) {
      sim::TestProofSourceOptions options = proof;
      // Leaf and root compress to more than 800 bytes: four pieces.
      const auto& pki = ::zorva::testing::testPki();
      if (options.chain.empty()) options.chain = {pki.leaf.cert, pki.ca.cert};
      // Needs the rig's platform, so the source can only be made after the rig.
      source = std::make_shared<sim::TestProofSource>(&rig->platform_, options);
      rig->server->helper().SetProofSourceForTest(source);
    }
  }
  ~HsProofRig() {
    // Runs against the order of construction: the source uses the rig's platform, and the rig's
    // client was given the cache's holder.
    source.reset();
    rig.reset();
    cache.reset();
    CertHolder::GetInstance().ResetForTest();
  }
  static ConnectOptions Options(const std::string& host, uint64_t rate = 3) {
    ConnectOptions options;
    options.proof_hostname = host;
    options.config.handshake_protection_rate = rate;
    return options;
  }
  // Gathers every recorded server hello that carries a piece, including copies and later sends, so
  // the count can exceed the number of distinct pieces.
  std::vector<HsSeen> Pieces() const {
    std::vector<HsSeen> out;
    for (const HsSeen& s : rig->Seen(false, kHsSyn | kHsAck)) {
      if (s.packet.GetTag(kTagPEID, nullptr)) out.push_back(s);
    }
    return out;
  }
  static uint32_t Index(const HsSeen& s) {
    uint32_t peid = 0;
    s.packet.GetTagUInt32(kTagPEID, &peid);
    // The tag packs the compressed length above bit 16, the piece index in bits 8 to 15 and the
    // piece count in the low byte. For 0x00640504 that is length 100, index 5 and count 4.
    return (peid >> 8) & 0xFF;
  }

  std::string persisted;
  std::unique_ptr<sim::HostCertCache> cache;
  std::unique_ptr<HsRig> rig;
  std::shared_ptr<sim::TestProofSource> source;
};

TEST(NytHandshake, ProofInFourPiecesCompletesWithTwoAndIsCachedAfterVerification) {
  HsProofRig p;
  ASSERT_TRUE(p.rig->Connect(HsProofRig::Options("server.test", 1)));
  ASSERT_TRUE(p.rig->RunUntilEstablished());
  const auto pieces = p.Pieces();
  ASSERT_FALSE(pieces.empty());
  uint32_t peid = 0;
  pieces[0].packet.GetTagUInt32(kTagPEID, &peid);
  ASSERT_EQ(4u, peid & 0xFF) << "compressed length " << (peid >> 16);
  // The client establishes although pieces 2 and 3 were never sent, so any two of these four were
  // not needed beyond the first pair.
  ASSERT_EQ(2u, pieces.size()) << "one copy per send: half the pieces go first";
  EXPECT_EQ(0u, HsProofRig::Index(pieces[0]));
  EXPECT_EQ(1u, HsProofRig::Index(pieces[1]));
  // Each piece is a packet with its own number, counting up by one.
  EXPECT_EQ(pieces[0].packet.syn_number() + 1, pieces[1].packet.syn_number());
  EXPECT_TRUE(p.rig->Exchange());
  // All pieces come from a single request to the proof source.
  EXPECT_EQ(1, p.source->requests());
  EXPECT_FALSE(p.persisted.empty()) << "the verified chain is cached and persisted";
  const std::string hashes = p.cache->holder()->GetCachedCertHashes();
  // Eight bytes for each of the two certificates.
  EXPECT_EQ(16u, hashes.size()) << "leaf and root";
  // A host starting again reloads what it persisted.
  p.cache.reset();
  CertHolder::GetInstance().ResetForTest();
  p.cache = std::make_unique<sim::HostCertCache>(&p.persisted);
  EXPECT_EQ(hashes, p.cache->holder()->GetCachedCertHashes());
}

TEST(NytHandshake, ServerHelloPiecesAreResentEvenThenOdd) {
  HsProofRig p;
  // The client hears nothing, so the server's re-transfer runs its rounds.
  p.rig->net_.Link(p.rig->server_ep, p.rig->client_ep).dark = true;
  ASSERT_TRUE(p.rig->Connect(HsProofRig::Options("server.test", 1)));
  p.rig->platform_.RunFor(800 * kHsMs);
  std::vector<std::vector<uint32_t>> rounds;
  int64_t last = -1;
  for (const HsSeen& s : p.Pieces()) {
    // The first send lacks this tag and is skipped, so the groups hold only the re-transfer
    // rounds.
    if (!s.packet.GetTag(kTagREXF, nullptr)) continue;
    // A new send time opens a new round; pieces sent at the same moment join the current one.
    if (s.time != last) rounds.emplace_back();
    last = s.time;
    rounds.back().push_back(HsProofRig::Index(s));
  }
  ASSERT_GE(rounds.size(), 2u);
  // Two rounds together cover all four pieces, 0 and 2 first, then 1 and 3.
  EXPECT_EQ((std::vector<uint32_t>{0, 2}), rounds[0]);
  EXPECT_EQ((std::vector<uint32_t>{1, 3}), rounds[1]);
}

// The server hears no client response and sends its pieces again, each
// under its own number; the client, already established, answers them with
// its response again instead of a reset.
TEST(NytHandshake, LostClientResponseIsSentAgainForResentPieces) {
  HsProofRig p;
  // Every copy of the first response is lost.
  int64_t first_response = -1;
  int dropped = 0;
  p.rig->client_tap_->drop = [&](const HsSeen& s) {
    if (s.data || s.packet.flags() % 8 != kHsAck) return false;
    if (first_response < 0) first_response = s.time;
    // Copies of one send share its time, so the whole first send is lost at any rate, and the
    // first response with a later time gets through.
    if (s.time != first_response) return false;
    ++dropped;
    return true;
  };
  ASSERT_TRUE(p.rig->Connect(HsProofRig::Options("server.test", 1)));
  // The server can only establish from a repeated response, so reaching this state already shows
  // that one was sent.
  ASSERT_TRUE(p.rig->RunUntilEstablished());
  EXPECT_GE(dropped, 1);
  EXPECT_TRUE(p.rig->Seen(true, kHsRst).empty());
  EXPECT_TRUE(p.rig->Seen(true, kHsRst | kHsAck).empty());
  EXPECT_TRUE(p.rig->client_end.failures.empty());
  EXPECT_GE(p.rig->Seen(true, kHsAck).size(), 2u) << "the response went again";
  EXPECT_TRUE(p.rig->Exchange());
}

// Pieces of a server hello the client never answered stay refused: only the
// hello that completed is repeated without a reset.
TEST(NytHandshake, PieceOfAnotherHelloAfterCompletionIsReset) {
  HsProofRig p;
  ASSERT_TRUE(p.rig->Connect(HsProofRig::Options("server.test", 1)));
  ASSERT_TRUE(p.rig->RunUntilEstablished());
  const auto pieces = p.Pieces();
  ASSERT_FALSE(pieces.empty());
  const HandshakePacket& last = pieces.back().packet;
  // An offset of 50 gives a number the pieces did not use, and the mask keeps it within 24 bits.
  // Mode, ack number, connection id and tags are copied, so the number alone tells this hello
  // apart.
  HandshakePacket other((last.syn_number() + 50) & 0xFFFFFF, last.mode(), last.ack_number());
  other.SetSyn();
  other.SetAck();
  if (last.has_connection_id()) other.SetConnectionId(last.connection_id());
  for (const auto& [tag, value] : last.tags()) other.SetTag(tag, value);
  // Both reset forms are added up, so the check does not depend on whether the reset carries an
  // ACK.
  const size_t before = p.rig->Seen(true, kHsRst).size() + p.rig->Seen(true, kHsRst | kHsAck).size();
  HsInject(*p.rig->client, p.rig->client_tap_, p.rig->client_ep, p.rig->server_ep, other);
  EXPECT_EQ(before + 1, p.rig->Seen(true, kHsRst).size() + p.rig->Seen(true, kHsRst | kHsAck).size());
}

// Any loss pattern of a fifth of the packets each way: the handshake with a
// proof completes and both ends can talk.
TEST(NytHandshake, ProofHandshakeCompletesUnderTwentyPercentLossInEverySeed) {
  int established = 0;
  for (uint32_t seed = 1; seed <= 100; ++seed) {
    HsRigOptions o;
    o.seed = seed;
    o.link.loss = 0.20;
    HsProofRig p({}, true, o);
    ASSERT_TRUE(p.rig->Connect(HsProofRig::Options("server.test", 1)));
    // The limit is simulated time, 20 seconds for each seed.
    const bool done = p.rig->RunUntilEstablished(20000 * kHsMs);
    // An EXPECT lets the loop go on, so one run reports every seed that fails.
    EXPECT_TRUE(done) << "seed " << seed;
    EXPECT_TRUE(p.rig->client_end.failures.empty()) << "seed " << seed;
    EXPECT_TRUE(p.rig->server_end.failures.empty()) << "seed " << seed;
    established += done ? 1 : 0;
  }
  EXPECT_EQ(100, established);
}

// A link that copies packets and holds some back past the server's
// re-transfer timer, as a loaded host does: copies and re-sent pieces of the
// hello that completed keep reaching the established client. Nothing is
// lost, so neither end may reset or start a second handshake.
TEST(NytHandshake, ProofHandshakeNeverResetsOnALinkThatCopiesAndDelays) {
  // Counts seeds in which pieces were sent again, not the packets themselves.
  int resent = 0;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    HsRigOptions o;
    o.seed = seed;
    o.link.duplicate = 0.25;
    o.link.reorder = 0.35;
    o.link.reorder_delay = 400 * kHsMs;
    HsProofRig p({}, true, o);
    ASSERT_TRUE(p.rig->Connect(HsProofRig::Options("server.test", 1)));
    ASSERT_TRUE(p.rig->RunUntilEstablished(20000 * kHsMs)) << "seed " << seed;
    // Every held-back copy arrives.
    p.rig->platform_.RunFor(3000 * kHsMs);
    for (const bool from_client : {true, false}) {
      EXPECT_TRUE(p.rig->Seen(from_client, kHsRst).empty()) << "seed " << seed;
      EXPECT_TRUE(p.rig->Seen(from_client, kHsRst | kHsAck).empty()) << "seed " << seed;
    }
    EXPECT_TRUE(p.rig->client_end.failures.empty()) << "seed " << seed;
    EXPECT_TRUE(p.rig->server_end.failures.empty()) << "seed " << seed;
    EXPECT_EQ(1u, p.rig->client_end.connections.size()) << "seed " << seed;
    // Copies and retries of one hello keep its number, so a second number would mean a second
    // handshake.
    std::set<uint32_t> hellos;
    for (const HsSeen& s : p.rig->Seen(true, kHsSyn)) hellos.insert(s.packet.syn_number());
    EXPECT_EQ(1u, hellos.size()) << "one client hello, never a second handshake; seed " << seed;
    EXPECT_EQ(1u, p.rig->server_end.connections.size()) << "seed " << seed;
    EXPECT_TRUE(p.rig->Exchange()) << "seed " << seed;
    const auto pieces = p.Pieces();
    resent += std::any_of(pieces.begin(), pieces.end(),
                          [](const HsSeen& s) { return s.packet.GetTag(kTagREXF, nullptr); })
                  ? 1
                  : 0;
  }
  // Guards the test itself: if no pieces were sent again, the checks above would pass without
  // having met the case they are for.
  EXPECT_GE(resent, 3) << "the server re-sent pieces of a completed hello in a few seeds at least";
}

TEST(NytHandshake, WrongHostFailsWithError7AndCachesNothing) {
  HsProofRig p;
  ASSERT_TRUE(p.rig->Connect(HsProofRig::Options("other.test")));
  p.rig->platform_.RunFor(1000 * kHsMs);
  EXPECT_TRUE(p.rig->client_end.connections.empty());
  ASSERT_FALSE(p.rig->client_end.failures.empty());
  EXPECT_EQ(kInvalidProofDemand, p.rig->client_end.failures[0]);
  // Both the persisted string and the holder in memory must stay empty, since a chain may be
  // stored only after it has been verified.
  EXPECT_TRUE(p.persisted.empty()) << "an unverified chain is not remembered";
  EXPECT_TRUE(p.cache->holder()->GetCachedCertHashes().empty());
}

TEST(NytHandshake, WithoutProofSourceTheServerRefusesWith7) {
  HsProofRig p({}, false);
  ASSERT_TRUE(p.rig->Connect(HsProofRig::Options("server.test")));
  p.rig->platform_.RunFor(1000 * kHsMs);
  // A lower bound, because the hello goes out in several copies and each one that is refused can
  // add to the count.
  EXPECT_LE(1u, p.rig->server->error_count(kInvalidProofDemand)) << "each copy of the hello is refused";
  ASSERT_FALSE(p.rig->client_end.failures.empty());
  // The server keeps its own reason to itself here: the client learns only that it was reset.
  EXPECT_EQ(kResetByPeer, p.rig->client_end.failures[0]);
}

TEST(NytHandshake, APieceNumberPastItsCountGives7) {
  HsProofRig p;
  p.rig->net_.Link(p.rig->client_ep, p.rig->server_ep).dark = true;
  ASSERT_TRUE(p.rig->Connect(HsProofRig::Options("server.test")));
  const uint32_t hello = p.rig->Seen(true, kHsSyn).at(0).packet.syn_number();
  // Acknowledges the client's real hello number, so that the piece counts as an answer to this
  // attempt.
  HandshakePacket piece(500, 0, hello);
  piece.SetSyn();
  piece.SetAck();
  // Index 5 with a count of 4, where the indexes run from 0 to 3.
  piece.SetTagUInt32(kTagPEID, (100u << 16) | (5u << 8) | 4u);
  piece.SetTag(kTagCRT, std::string(50, 'c'));
  piece.SetTag(kTagCPTO, std::string(8, 'p'));
  HsInject(*p.rig->client, p.rig->client_tap_, p.rig->client_ep, p.rig->server_ep, piece);
  ASSERT_EQ(std::vector<uint16_t>{kInvalidProofDemand}, p.rig->client_end.failures);
}

}  // namespace
}  // namespace zorva::nyt

namespace zorva::nyt {
namespace {

TEST(NytHandshake, ResetsCountOnlyWithTheHellosNumber) {
  HsRig rig;
  rig.net_.Link(rig.client_ep, rig.server_ep).dark = true;
  ASSERT_TRUE(rig.Connect());
  const uint32_t ours = rig.Seen(true, kHsSyn).at(0).packet.syn_number();
  // Off by one from the hello's number, wrapped to 24 bits, with both flags set: only the number
  // is wrong.
  HandshakePacket wrong(0, 0, (ours + 1) & 0xFFFFFF);
  wrong.SetRst();
  wrong.SetAck();
  HsInject(*rig.client, rig.client_tap_, rig.client_ep, rig.server_ep, wrong);
  // The right number this time, but no ACK flag.
  HandshakePacket bare(0, 0, ours);
  bare.SetRst();
  HsInject(*rig.client, rig.client_tap_, rig.client_ep, rig.server_ep, bare);
  EXPECT_TRUE(rig.client_end.failures.empty()) << "a wrong ack, or no ACK, is ignored";
  // The attempt is still in the table after both, so the valid reset below has something to end.
  EXPECT_EQ(1u, rig.client->table_size());
  HandshakePacket right(0, 0, ours);
  right.SetRst();
  right.SetAck();
  HsInject(*rig.client, rig.client_tap_, rig.client_ep, rig.server_ep, right);
  EXPECT_EQ(std::vector<uint16_t>{kResetByPeer}, rig.client_end.failures);
  EXPECT_EQ(0u, rig.client->table_size());
}

TEST(NytHandshake, MalformedCryptoMessageIsRefusedWith5) {
  HsRig rig;
  HandshakePacket hello(321, 0, 0);
  hello.SetSyn();
  hello.SetTag(kTagCPTO, std::string("\x01\x02\x03", 3));  // a truncated entry
  // The server has no attempt of its own; the crafted hello alone must bring about the refusal.
  HsInject(*rig.server, rig.server_tap_, rig.server_ep, rig.client_ep, hello);
  EXPECT_EQ(1u, rig.server->error_count(kInvalidCryptoHandshake));
  const auto resets = rig.Seen(false, kHsRst | kHsAck);
  ASSERT_EQ(1u, resets.size());
  // The reset acknowledges the refused hello's number, which a client needs in order to accept it.
  EXPECT_EQ(321u, resets[0].packet.ack_number());
}

}  // namespace
}  // namespace zorva::nyt
