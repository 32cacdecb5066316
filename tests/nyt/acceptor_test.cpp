// The connection acceptor's admission, resets and key table; the
// single-connection builder's answers once a connection exists; the
// handshake helper's chain pieces, cache and key refresh.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "handshake_rig.h"
#include "nyt/network/handshake_helper.h"
#include "nyt/network/single_connection_acceptor.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

using testing::HsRig;
using testing::HsRigOptions;
using testing::HsSeen;
using testing::kHsMs;
using testing::NytLogCapture;
using testing::SimHost;
using testing::SimNet;
using testing::SimPlatform;
using testing::SimPlatformOptions;

// The tests OR these bits together to pick packets by kind: SYN with ACK is the server's hello,
// RST with ACK refuses a hello, and a lone RST answers data that belongs to no connection.
constexpr uint16_t kAcSyn = HandshakePacket::kSyn;
constexpr uint16_t kAcAck = HandshakePacket::kAck;
constexpr uint16_t kAcRst = HandshakePacket::kRst;

// Wraps raw bytes as a one-slice datagram, so a test can feed input that HandshakePacket would not
// write itself.
BufferChain AcBytes(const std::vector<uint8_t>& bytes) {
  return BufferChain(BufferSlice(BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size()))));
}

// Takes the packet by value, so a caller can go on changing or resending its own copy.
BufferChain AcPacket(HandshakePacket packet) {
  BufferSlice bytes;
  packet.Write(&bytes);
  return BufferChain(bytes);
}

// `number` becomes the SYN number. A refusal echoes it as its ACK number, which is how a test ties
// a reset to its hello.
HandshakePacket AcHello(uint32_t number) {
  HandshakePacket hello(number, 0, 0);
  hello.SetSyn();
  return hello;
}

// A data packet's first bytes: header word, optional id, packet-number word.
std::vector<uint8_t> AcDataPacket(uint8_t flags, uint64_t id, uint8_t frame_count, size_t length = 24) {
  // `length` must cover the last word written below: at least 16 bytes with an id (4 + 8 + 4) and
  // 8 without. A smaller value makes the memcpy calls run past the vector.
  std::vector<uint8_t> bytes(length, 0);
  // The flags sit in the lowest byte. On a little-endian host flags 0x01 give the bytes 01 05 00
  // 00, so the receiver meets the flags first.
  const uint32_t word = flags | (5u << 8);
  std::memcpy(bytes.data(), &word, 4);
  size_t at = 4;
  // Flag 0x02 announces the 8-byte id, which moves the packet-number word from offset 4 to 12.
  // Without the flag, `id` is ignored.
  if ((flags & 0x02) != 0) {
    std::memcpy(bytes.data() + 4, &id, 8);
    at = 12;
  }
  // The packet number, here 9, takes the low 24 bits and the frame count the top byte: a count of
  // 2 gives 0x02000009.
  const uint32_t pn = 9u | (static_cast<uint32_t>(frame_count) << 24);
  std::memcpy(bytes.data() + at, &pn, 4);
  return bytes;
}

// The server acceptor fed directly, from endpoints the rig does not route.
struct AcServer {
  explicit AcServer(const NytConfig& config = {}) {
    HsRigOptions o;
    o.server_config = config;
    rig = std::make_unique<HsRig>(o);
  }
  // Calls the acceptor's receive entry directly, as if the datagram had come to the server's
  // endpoint from the one named `from`. The simulated link is bypassed on the way in, so handling
  // is done when this returns.
  void Feed(uint64_t from, BufferChain datagram) {
    rig->server->OnPacketReceived(rig->server_tap_, rig->server_ep, Endpoint::FromName(from), std::move(datagram));
  }
  // False selects what the server sent. The list grows over the whole test, so expected counts are
  // running totals.
  std::vector<HsSeen> Sent(uint16_t flags) const { return rig->Seen(false, flags); }
  std::unique_ptr<HsRig> rig;
};

// Sets the server options alone and leaves the other settings of the config at their defaults.
NytConfig AcServerOptions(const ServerOptions& options) {
  NytConfig config;
  config.server_options = options;
  return config;
}

TEST(NytAcceptor, ShortDatagramsCountAsNetworkParseFailures) {
  NytLogCapture log;
  AcServer s;
  s.Feed(100, AcBytes({1, 2, 3, 4}));
  // Flag 0x02 promises an id. The header word and the id use up all 12 bytes, leaving none for the
  // packet-number word, so this fails to parse although it is longer than the first datagram.
  std::vector<uint8_t> flagged(12, 0);
  flagged[0] = 0x02;
  s.Feed(100, AcBytes(flagged));
  EXPECT_EQ(2u, s.rig->server->error_count(kFailToParseNetworkPacket));
  bool logged = false;
  // Level and text have to match on the same line. The search is for a substring, so the rest of
  // the message may change.
  for (const auto& [level, text] : log.lines()) logged |= level == 2 && text.find("buffer size not enough: 4") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(NytAcceptor, RefusedHellosAreSilentByDefaultAndResetWhenAsked) {
  for (bool silent : {true, false}) {
    ServerOptions options;
    // With no room for even one pending handshake, the very first hello is refused.
    options.max_syn_backlog = 0;
    // Set in the second round only, so the first one proves that silence is the default and not
    // merely a setting that works.
    if (!silent) options.enable_silent_refusal = false;
    AcServer s(AcServerOptions(options));
    s.Feed(100, AcPacket(AcHello(4242)));
    EXPECT_EQ(0u, s.rig->server->table_size());
    const auto resets = s.Sent(kAcRst | kAcAck);
    if (silent) {
      EXPECT_TRUE(resets.empty());
    } else {
      ASSERT_EQ(1u, resets.size());
      EXPECT_EQ(4242u, resets[0].packet.ack_number());
    }
  }
}

TEST(NytAcceptor, InvalidHellosGetThreeResetsPerKeyWithin120Seconds) {
  NytLogCapture log;
  AcServer s;
  HandshakePacket invalid(7, 0, 3);
  invalid.SetAck();
  // One more than the budget: the fourth packet is handled but draws no reset.
  for (int i = 0; i < 4; ++i) s.Feed(100, AcPacket(invalid));
  EXPECT_EQ(3u, s.Sent(kAcRst | kAcAck).size());
  EXPECT_TRUE(log.Contains(1, "[NYT][remote:" + Endpoint::FromName(100).ToString() + "] invalid client hello: " +
                                  invalid.ToString()));
  // Lands exactly on the limit. The age must exceed 120 s, so the fifth packet still finds the
  // budget spent.
  s.rig->platform_.RunFor(120 * 1000 * kHsMs);
  s.Feed(100, AcPacket(invalid));
  EXPECT_EQ(3u, s.Sent(kAcRst | kAcAck).size()) << "not yet older than 120 s";
  // Now the limit is passed. ReportStats runs before the sixth packet is fed, so this test does
  // not show that the clock alone renews the budget.
  s.rig->platform_.RunFor(2 * kHsMs);
  s.rig->server->ReportStats();
  s.Feed(100, AcPacket(invalid));
  EXPECT_EQ(4u, s.Sent(kAcRst | kAcAck).size()) << "the budget starts again";
}

TEST(NytAcceptor, DataFromUnknownPeers) {
  AcServer s;
  s.Feed(100, AcBytes(AcDataPacket(0x01, 0, 0)));
  EXPECT_EQ(1u, s.rig->server->error_count(kDropDataPacket)) << "frame count 0";
  EXPECT_TRUE(s.Sent(kAcRst).empty());
  // 0x09 is the data flag 0x01 plus 0x08. The frame count is a valid 2, so only the extra flag can
  // cause the drop.
  s.Feed(100, AcBytes(AcDataPacket(0x09, 0, 2)));
  EXPECT_EQ(2u, s.rig->server->error_count(kDropDataPacket)) << "flag 0x08";
  // Well formed but for a connection nobody knows: it counts as invalid instead of dropped, and
  // the reset carries the id 55 back.
  s.Feed(100, AcBytes(AcDataPacket(0x03, 55, 2)));
  EXPECT_EQ(1u, s.rig->server->error_count(kInvalidDataPacket));
  const auto resets = s.Sent(kAcRst);
  ASSERT_EQ(1u, resets.size()) << "RST without ACK";
  EXPECT_EQ(55u, resets[0].packet.connection_id());
}

TEST(NytAcceptor, UnsupportedAndUnparsableHandshakePackets) {
  AcServer s;
  // The packet is written and parsed normally; the 1 in the second argument, where AcHello passes
  // 0, is what makes it unsupported.
  HandshakePacket mode(8, 1, 0);
  mode.SetSyn();
  s.Feed(100, AcPacket(mode));
  EXPECT_EQ(1u, s.rig->server->error_count(kUnsupportedInitialPacket));
  std::vector<uint8_t> bad(10, 0xEE);
  // The data packets in these tests have bit 0x01 set in their first byte. Clearing that byte
  // sends the junk to the handshake parser, so the failure counts as an initial packet and not a
  // network one.
  bad[0] = 0x00;
  s.Feed(100, AcBytes(bad));
  EXPECT_EQ(1u, s.rig->server->error_count(kFailToParseInitialPacket));
  EXPECT_EQ(0u, s.rig->server->table_size());
}

TEST(NytAcceptor, BacklogSessionCountAndRateWindow) {
  {
    ServerOptions options;
    options.max_syn_backlog = 2;
    AcServer s(AcServerOptions(options));
    // Each hello comes from its own endpoint, 101 to 103, so each would open a handshake of its
    // own if admitted.
    for (uint64_t from = 1; from <= 3; ++from) s.Feed(100 + from, AcPacket(AcHello(10 + from)));
    EXPECT_EQ(2u, s.rig->server->dangling_count());
    // An admitted hello is answered by three server hellos at once, so two admitted ones make 6
    // packets and 6 / 3 = 2. A third admission would give 9 / 3 = 3.
    EXPECT_EQ(2u, s.Sent(kAcSyn | kAcAck).size() / 3);
  }
  {
    ServerOptions options;
    options.max_session_count = 1;
    AcServer s(AcServerOptions(options));
    for (uint64_t from = 1; from <= 3; ++from) s.Feed(100 + from, AcPacket(AcHello(10 + from)));
    EXPECT_EQ(1u, s.rig->server->table_size());
  }
  {
    ServerOptions options;
    // Two hellos per second. Counted from the start, the first three arrive at 1 ms, the next at
    // 1001 ms, exactly one interval later and still refused, and the last at 1002 ms, which is
    // admitted.
    options.rate_limit = RateLimit{2, TimeDelta::FromSeconds(1)};
    AcServer s(AcServerOptions(options));
    s.rig->platform_.RunFor(1 * kHsMs);  // past the empty first window
    for (uint64_t from = 1; from <= 3; ++from) s.Feed(100 + from, AcPacket(AcHello(10 + from)));
    EXPECT_EQ(2u, s.rig->server->table_size());
    s.rig->platform_.RunFor(1000 * kHsMs);
    s.Feed(200, AcPacket(AcHello(90)));
    EXPECT_EQ(2u, s.rig->server->table_size()) << "the window lasts its whole interval";
    s.rig->platform_.RunFor(1 * kHsMs);
    s.Feed(201, AcPacket(AcHello(91)));
    EXPECT_EQ(3u, s.rig->server->table_size()) << "the first hello after the window opens a new one";
  }
}

TEST(NytAcceptor, KeyModeFollowsFlag0x10OfDataPackets) {
  HsRigOptions o;
  o.client_config.enable_connection_migration = true;  // the client draws a connection id
  HsRig rig(o);
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.RunUntilEstablished());
  const HandshakePacket hello = rig.Seen(true, kAcSyn).at(0).packet;
  ASSERT_TRUE(hello.has_connection_id());
  const uint64_t id = hello.connection_id();
  EXPECT_EQ(1u, rig.server->table_size());
  SingleConnectionBuilder* builder = rig.server->Find(ConnectionKey::Id(id));
  ASSERT_NE(nullptr, builder);
  EXPECT_EQ(kKeyById, builder->key_mode());
  // 0x13 is 0x03 plus 0x10. The flag makes the server file the same builder under the remote
  // endpoint as well, so the table grows to two entries while there is still one connection.
  rig.server->OnPacketReceived(rig.server_tap_, rig.server_ep, rig.client_ep, AcBytes(AcDataPacket(0x13, id, 1, 40)));
  EXPECT_EQ(kKeyByIdAndPaths, builder->key_mode());
  EXPECT_EQ(2u, rig.server->table_size());
  EXPECT_EQ(builder, rig.server->Find(ConnectionKey::Remote(rig.client_ep)));
  // The same packet without 0x10 takes the remote key away again, so the mode follows the latest
  // data packet in both directions.
  rig.server->OnPacketReceived(rig.server_tap_, rig.server_ep, rig.client_ep, AcBytes(AcDataPacket(0x03, id, 1, 40)));
  EXPECT_EQ(kKeyById, builder->key_mode());
  EXPECT_EQ(1u, rig.server->table_size());
}

TEST(NytAcceptor, DuplicateConnectRules) {
  HsRig rig;
  // A dark link lets no answer come back, so the handshakes stay pending while the duplicates are
  // tried.
  rig.net_.Link(rig.client_ep, rig.server_ep).dark = true;
  EXPECT_TRUE(rig.Connect());
  EXPECT_TRUE(rig.Connect()) << "allowed by default: the newer one replaces the older";
  EXPECT_EQ(1u, rig.client->table_size());
  EXPECT_EQ(1u, rig.client->dangling_count());
  ConnectOptions once;
  // Refuses only because an attempt to the same server is already in the table. The migrating rig
  // below passes the same option and is still allowed its duplicate.
  once.allow_duplicate = false;
  EXPECT_FALSE(rig.Connect(once));
  HsRigOptions o;
  o.client_config.enable_connection_migration = true;
  HsRig migrating(o);
  EXPECT_TRUE(migrating.Connect(once));
  EXPECT_TRUE(migrating.Connect(once)) << "with migration on, duplicates are allowed";
  EXPECT_EQ(2u, migrating.client->table_size()) << "each under its own connection id";
}

// An acceptor that connects out is a client: a hello from any other endpoint
// starts no server handshake and gets no answer, however many sources send
// one. With server settings the same acceptor still serves.
TEST(NytAcceptor, ClientAdmitsNoHelloFromAnotherEndpoint) {
  NytLogCapture log;
  // SYN with transport parameters and tags, ack number 1.
  const std::vector<uint8_t> hello = {0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x29,
                                      0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  // `table_after` includes the rig's own outgoing connection: 1 for a pure client, and 1 + 3 new
  // endpoints = 4 when server settings are present.
  struct Case {
    bool server_settings;
    size_t table_after;
  };
  for (const Case c : {Case{false, 1}, Case{true, 4}}) {
    HsRigOptions o;
    if (c.server_settings) o.client_config.server_options = ServerOptions();
    HsRig rig(o);
    rig.net_.Link(rig.client_ep, rig.server_ep).dark = true;
    ASSERT_TRUE(rig.Connect());
    ASSERT_EQ(1u, rig.client->table_size());
    // Taken after Connect, so the client's own hello is not mistaken for an answer.
    const size_t sent = rig.seen.size();
    for (uint64_t from : {100, 101, 102}) {
      rig.client->OnPacketReceived(rig.client_tap_, rig.client_ep, Endpoint::FromName(from), AcBytes(hello));
    }
    // Endpoint 100 again, now with a plain hello. The serving acceptor already has an entry for
    // it, so the table stays at 4; the client counts a fourth conflict.
    rig.client->OnPacketReceived(rig.client_tap_, rig.client_ep, Endpoint::FromName(100), AcPacket(AcHello(77)));
    EXPECT_EQ(c.table_after, rig.client->table_size()) << c.server_settings;
    if (!c.server_settings) {
      EXPECT_EQ(sent, rig.seen.size()) << "nothing goes back";
      EXPECT_EQ(1u, rig.client->dangling_count());
      EXPECT_EQ(4u, rig.client->error_count(kPerspectiveConflict));
      // Gives an answer sent by a timer or a queued task the chance to show up before the last
      // check.
      rig.platform_.RunFor(100 * kHsMs);
      EXPECT_TRUE(rig.Seen(true, kAcSyn | kAcAck).empty());
    }
  }
}

// ---- the builder once the connection exists ----

TEST(NytAcceptor, BuilderIgnoresDuplicateSynAndResendsOnRexf) {
  HsRig rig;
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.RunUntilEstablished());
  const HandshakePacket hello = rig.Seen(true, kAcSyn).at(0).packet;
  HandshakePacket response = rig.Seen(true, kAcAck).at(0).packet;
  const size_t before = rig.Seen(false, kAcSyn | kAcAck).size();
  // The client's first hello byte for byte, so its SYN number matches the established connection.
  // A different number would mean a reconnect, as the next test shows.
  rig.server->OnPacketReceived(rig.server_tap_, rig.server_ep, rig.client_ep, AcPacket(hello));
  EXPECT_EQ(before, rig.Seen(false, kAcSyn | kAcAck).size());
  EXPECT_TRUE(rig.Seen(false, kAcRst | kAcAck).empty()) << "a duplicate hello is ignored";
  EXPECT_TRUE(rig.server_end.closes.empty());
  // Reuses the client's real ACK from the handshake; the added tag is what turns it into a request
  // to resend.
  response.SetTag(kTagREXF, std::string());
  rig.server->OnPacketReceived(rig.server_tap_, rig.server_ep, rig.client_ep, AcPacket(response));
  EXPECT_EQ(before + 1, rig.Seen(false, kAcSyn | kAcAck).size()) << "the last server hello goes again";
  EXPECT_EQ(1u, rig.server->table_size());
}

TEST(NytAcceptor, NewSynOnAnEstablishedConnectionReconnects) {
  HsRig rig;
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.RunUntilEstablished());
  const size_t before = rig.Seen(false, kAcSyn | kAcAck).size();
  const uint32_t old = rig.Seen(true, kAcSyn).at(0).packet.syn_number();
  // XOR with a nonzero constant always yields a number different from the old one, so the server
  // cannot take this for a duplicate hello.
  rig.server->OnPacketReceived(rig.server_tap_, rig.server_ep, rig.client_ep, AcPacket(AcHello(old ^ 0x5555)));
  EXPECT_EQ(1u, rig.server_end.closes.size()) << "the old connection is dropped";
  EXPECT_EQ(1u, rig.server->dangling_count()) << "a new handshake runs";
  EXPECT_LT(before, rig.Seen(false, kAcSyn | kAcAck).size());
}

TEST(NytAcceptor, DataPacketWithoutHandshakeIsReset) {
  SimPlatformOptions po;
  po.millisecond_clock = true;
  SimPlatform platform(po);
  platform.AddRef();
  SimNet net(platform, 3);
  SimHost* host = net.AddHost({Endpoint::FromName(1)});
  testing::HsEnd end;
  SingleConnectionAcceptor acceptor(&platform, host, &end, nullptr, nullptr, nullptr, nullptr, nullptr);
  // The very first packet this acceptor sees is data with a frame count of 1, so no handshake
  // exists that it could belong to.
  acceptor.OnPacketReceived(host, Endpoint::FromName(1), Endpoint::FromName(2), AcBytes(AcDataPacket(0x01, 0, 1)));
  EXPECT_EQ(1u, host->sent()) << "a reset";
  EXPECT_EQ(nullptr, acceptor.builder()) << "and the builder is dropped";
}

TEST(NytAcceptor, ServerHandshakeTimeoutIsClampedTo2To10Seconds) {
  struct Case {
    int64_t set_s;
    int64_t expect_ms;
  };
  // 0 means that no server options are set at all, which shows the 3 s default. 1 s is raised to 2
  // s and 20 s is cut to 10 s.
  for (const Case& c : {Case{1, 2000}, Case{20, 10000}, Case{0, 3000}}) {
    NytConfig config;
    if (c.set_s != 0) {
      config.server_options = ServerOptions();
      config.server_options->server_handshake_timeout = TimeDelta::FromSeconds(c.set_s);
    }
    AcServer s(config);
    const int64_t t0 = s.rig->platform_.now();
    s.Feed(100, AcPacket(AcHello(77)));
    // Stops 1 ms before the deadline and then exactly on it, so a timeout that fires early fails
    // as surely as one that fires late.
    s.rig->platform_.RunUntil(nullptr, t0 + c.expect_ms * kHsMs - 1 * kHsMs);
    EXPECT_EQ(0u, s.rig->server->error_count(kHandshakeTimedOut)) << c.set_s;
    s.rig->platform_.RunUntil(nullptr, t0 + c.expect_ms * kHsMs);
    EXPECT_EQ(1u, s.rig->server->error_count(kHandshakeTimedOut)) << c.set_s;
  }
}

// ---- the handshake helper ----

TEST(NytAcceptor, ChainPiecesByCompressedLength) {
  struct Case {
    size_t length;
    size_t pieces;
  };
  // A chain of up to 800 bytes stays whole. Beyond that it is cut into 800-byte parts, rounded up,
  // with as many parity pieces added: 801 bytes give 2 + 2 = 4, 1601 give 3 + 3 = 6.
  for (const Case& c : {Case{800, 1}, Case{801, 4}, Case{1600, 4}, Case{1601, 6}}) {
    std::string bytes(c.length, '\0');
    // Varied content, so that pieces put together in the wrong order would not compare equal.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    const std::vector<std::string> pieces = SplitCompressedCertChain(bytes);
    ASSERT_EQ(c.pieces, pieces.size()) << c.length;
    if (c.pieces > 1) {
      FragmentSet set;
      set.count = static_cast<uint8_t>(pieces.size());
      set.length = static_cast<uint16_t>(c.length);
      // Keeps the original piece numbers as keys: with 4 pieces the set holds 2 and 3, and none of
      // the plain data.
      for (size_t i = pieces.size() / 2; i < pieces.size(); ++i) set.pieces[static_cast<uint8_t>(i)] = pieces[i];
      EXPECT_EQ(bytes, ReassembleFragments(set)) << "the parity half alone rebuilds " << c.length;
      // Leaves one piece too few, for example 1 of the 2 needed, and the result is empty rather
      // than a partial chain.
      set.pieces.erase(set.pieces.begin());
      EXPECT_TRUE(ReassembleFragments(set).empty()) << "fewer than half give nothing";
    }
  }
}

TEST(NytAcceptor, HelperCachesCompressedChainsAndClampsKeyRefresh) {
  HsRig rig;
  HandshakeHelper& helper = rig.server->helper();
  auto chain = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{std::string(900, 'a')});
  size_t length = 0;
  const auto first = helper.GetCompressedCertChain(chain, "", "", &length);
  const auto second = helper.GetCompressedCertChain(chain, "", "", &length);
  EXPECT_EQ(first, second);
  EXPECT_EQ(1u, helper.compressions()) << "the second client is served from the cache";
  // Same chain object, but the client now claims cached hashes. Those are part of the cache key,
  // so the earlier result cannot be reused.
  helper.GetCompressedCertChain(chain, "", std::string(8, 'h'), &length);
  EXPECT_EQ(2u, helper.compressions()) << "other cached hashes compress again";

  struct Case {
    std::optional<int64_t> set_s;
    int64_t expect_s;
  };
  // Intervals under 10 s are raised to 10 s, and an unset one gives 600 s. The helper reports
  // microseconds, hence the factor of 1000000 below.
  for (const Case& c : {Case{5, 10}, Case{10, 10}, Case{30, 30}, Case{std::nullopt, 600}}) {
    NytConfig config;
    config.crypto_config = CryptoConfig();
    if (c.set_s) config.crypto_config->key_updating_interval = TimeDelta::FromSeconds(*c.set_s);
    HandshakeHelper h(&rig.platform_, rig.server_tap_, &config, nullptr, nullptr, nullptr, nullptr);
    // The helper is used on its own here, so the test has to set up the server crypto before
    // reading the interval and the config store.
    h.EnsureServerCrypto();
    EXPECT_EQ(c.expect_s * 1000000, h.key_refresh_interval());
    EXPECT_NE(nullptr, h.server_config_store());
  }
  HandshakeHelper bare(&rig.platform_, rig.server_tap_, nullptr, nullptr, nullptr, nullptr, nullptr);
  bare.EnsureServerCrypto();
  EXPECT_EQ(nullptr, bare.key_exchange_manager()) << "no crypto group, no server crypto";
}

}  // namespace
}  // namespace zorva::nyt

namespace zorva::nyt {
namespace {

// Counts what a simulated host receives.
class AcCounter : public PacketVisitor {
 public:
  void OnPacketReceived(PacketTransport*, const Endpoint&, const Endpoint&, BufferChain) override { ++received; }
  // Names no endpoint for any packet; the test needs only the count.
  const Endpoint* LookupEndpoint(PacketTransport*, const Endpoint&, const Endpoint&, const BufferChain&) override {
    return nullptr;
  }
  int received = 0;
};

TEST(NytAcceptor, HostModeClockAndConnectedDefaultSends) {
  SimPlatform platform(SimPlatformOptions::HostMode());
  platform.AddRef();
  EXPECT_EQ(1000, platform.GetClock()->GetGranularity());
  EXPECT_EQ(nullptr, platform.CreateThreadSafeSentinel());
  EXPECT_TRUE(platform.IsCryptoReady());
  // 1500 us is deliberately not a whole millisecond: a clock that did not round would leave a
  // remainder of 500 in the next check.
  platform.RunFor(1500);
  EXPECT_EQ(0, platform.GetClock()->Now() % 1000) << "milliseconds x 1000";
  SimNet net(platform, 2);
  SimHost* a = net.AddHost({Endpoint::FromName(1)});
  SimHost* b = net.AddHost({Endpoint::FromName(2)});
  AcCounter counter;
  b->SetVisitor(&counter);
  a->SetConnectedRemote(Endpoint::FromName(2));
  // The send names endpoint 77, which no host in this net owns. The packet can reach `b` only
  // through the connected remote set above.
  EXPECT_TRUE(a->SendPacketDefault(Endpoint::FromName(77), AcBytes({0, 1, 2, 3, 4, 5, 6, 7})));
  platform.RunFor(50 * kHsMs);
  EXPECT_EQ(1, counter.received) << "the remote handed to the default send is ignored";
}

}  // namespace
}  // namespace zorva::nyt
