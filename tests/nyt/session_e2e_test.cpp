// Sessions end to end through the library entry: two session builders, a
// client and a server, over the simulated network and over loopback UDP.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/sim_net.h"
#include "fakes/udp_test_host.h"
#include "handshake_rig.h"
#include "nyt/base/data_reader.h"
#include "nyt/media/media_stream_config.h"
#include "nyt/media/media_stream_factory.h"
#include "nyt/media/media_stream_meta.h"
#include "nyt/network/path_stats.h"
#include "nyt/stream/stream_serializer.h"
#include "nyt_log_capture.h"
#include "session_rig.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::nyt {
namespace {

using sim::LinkConfig;
using sim::SimHost;
using sim::SimNet;
using sim::SimPlatform;
using testing::SessionRecorder;
using testing::SessionTestFactory;

// The byte expected at a stream offset, so sender and receiver agree without sharing a buffer. The
// offset / 251 term breaks the 256-byte period that offset * 7 has in eight bits: with seed 1,
// offset 0 gives 1 and offset 256 gives 1792 + 1 + 1 = 1794, which truncates to 2. Data shifted by
// 256 bytes therefore shows as a mismatch.
uint8_t SessionPattern(uint64_t offset, uint8_t seed) {
  return static_cast<uint8_t>(offset * 7 + offset / 251 + seed);
}

// One direction of a transfer: writes `total` patterned bytes as the
// stream takes them and checks them where they arrive.
class SessionFlow {
 public:
  // The seed tells flows apart: bytes that land on another flow's stream fail the pattern check
  // even when their offsets are right.
  SessionFlow(uint64_t total, uint8_t seed) : total_(total), seed_(seed) {}

  void SetSender(Stream* stream) { sender_ = stream; }
  void SetReceiver(Stream* stream) {
    stream->SetFrameCallback([this](BufferSlice& data) {
      for (uint32_t i = 0; i < data.length(); ++i) {
        // received_ is the stream offset of this slice's first byte and moves only after the whole
        // slice is checked. A missing or repeated byte shifts what follows and so counts as many
        // mismatches, not one.
        if (data.data()[i] != SessionPattern(received_ + i, seed_)) ++mismatches_;
      }
      received_ += data.length();
      return true;
    }, 0);
  }
  // Writes what the stream takes now.
  void Pump() {
    // A flow may be pumped before it has a stream: in SessionTransfer, bidi_down gets its sender
    // when the server first sees the pair.
    if (sender_ == nullptr || broken_) return;
    while (written_ < total_) {
      // The last chunk may be short. With 2500 * 1024 = 2560000 bytes there are 156 chunks of
      // 16384 and a final one of 4096.
      const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(16384, total_ - written_));
      // Waits for room for the whole chunk instead of cutting it to fit; the next Pump tries
      // again.
      if (sender_->GetWritableBytes() < chunk) return;
      std::vector<uint8_t> bytes(chunk);
      // The pattern starts at written_, which has not moved yet, so a chunk that was refused is
      // rebuilt with the same bytes on the next call.
      for (uint32_t i = 0; i < chunk; ++i) bytes[i] = SessionPattern(written_ + i, seed_);
      BufferChain chain(BufferSlice(BufferBlock::CreateFrom(bytes.data(), chunk)));
      const uint64_t result = sender_->Write(std::move(chain), 0, 0, 0);
      if (WriteResultCode(result) != WriteResult::kOk) {
        // kNoBuffer is temporary: written_ stays put and a later Pump retries. Another error stops
        // the flow for good, so done() stays false and the test's wait runs to its limit instead
        // of writing again and again.
        if (WriteResultCode(result) != WriteResult::kNoBuffer) broken_ = true;
        return;
      }
      written_ += chunk;
    }
  }
  // Surplus bytes also count as done, so tests that must rule them out compare received() with the
  // exact total.
  bool done() const { return received_ >= total_; }
  uint64_t received() const { return received_; }
  uint64_t mismatches() const { return mismatches_; }
  // Turns later Pump calls into no-ops. Tests call it before closing a session, so the flow does
  // not write to a stream that is going away.
  void Forget() { sender_ = nullptr; }

 private:
  const uint64_t total_;
  const uint8_t seed_;
  Stream* sender_ = nullptr;
  // Bytes the stream has accepted, which is also the pattern offset of the next chunk.
  uint64_t written_ = 0;
  uint64_t received_ = 0;
  uint64_t mismatches_ = 0;
  bool broken_ = false;
};

// One side: its builder and what the builder and its session report.
class SessionEnd : public SessionBuilderVisitor {
 public:
  // The session comes by reference to its owning pointer: release() takes it over, and leaving the
  // pointer full leaves ownership with the caller. Early data is recorded before the take check,
  // so early_data counts the sessions offered and sessions the ones kept.
  void OnSessionCreated(std::unique_ptr<Session>& session, const std::string& peer_early_data) override {
    early_data.push_back(peer_early_data);
    if (!take) return;
    Session* s = session.release();
    sessions.push_back(s);
    s->SetVisitor(&recorder);
    // Destroys the builder while it is still inside its own callback. Clearing the pointer keeps
    // DestroyBuilder from destroying it a second time at teardown.
    if (destroy_builder_inside && builder != nullptr) {
      builder->Destroy();
      builder = nullptr;
    }
  }
  void OnConnectFailed(const Endpoint&, uint16_t error, uint64_t) override { failures.push_back(error); }
  // The first session taken, or null before there is one, so wait conditions can poll it from the
  // start.
  Session* session() const { return sessions.empty() ? nullptr : sessions[0]; }
  // Sessions taken in OnSessionCreated are owned here as raw pointers and given up through
  // Release. The list is cleared so that a second call does nothing.
  void ReleaseSessions() {
    for (Session* s : sessions) s->Release();
    sessions.clear();
  }
  // May be called again, or after the builder was destroyed inside the callback: the null check
  // makes it a no-op.
  void DestroyBuilder() {
    if (builder != nullptr) builder->Destroy();
    builder = nullptr;
  }

  SessionBuilder* builder = nullptr;
  // Installed as visitor of the sessions this side takes, so it must stay alive as long as they
  // do.
  SessionRecorder recorder;
  std::vector<Session*> sessions;
  std::vector<std::string> early_data;
  std::vector<uint16_t> failures;
  // When false, an offered session stays in the caller's pointer and only its early data is
  // recorded.
  bool take = true;
  bool destroy_builder_inside = false;
};

struct SimSessionOptions {
  int mode = 0;
  LinkConfig link;
  NytConfig server_config;
  NytConfig client_config;
  // When false the server's builder gets a null visitor, so server.early_data and server.sessions
  // stay empty.
  bool server_visitor = true;
  bool multipath = false;
  // Given to both builders.
  LifecycleObserver* observer = nullptr;
  // The sides' stream factories; none: the test factory.
  StreamFactory* client_factory = nullptr;
  StreamFactory* server_factory = nullptr;
};

// Times are in microseconds and hold for one direction, so 20000 each way makes the 40 ms. The
// loss of 0.02 is a fraction, two packets in a hundred on average, and the rig applies it to both
// directions.
LinkConfig SessionLossyLink() {
  LinkConfig link;
  link.delay = 20000;  // 40 ms round trip
  link.loss = 0.02;
  return link;
}

// Client c (interfaces c1, c2) and server s (s1, s2) on SimNet; the first
// path runs c1-s1.
class SimSessionRig {
 public:
  explicit SimSessionRig(const SimSessionOptions& o)
      : platform_(sim::SimPlatformOptions::HostMode(5)), net_(platform_, 5) {
    // The rig's own reference on platform_, which is a member. Make adds a further one for each
    // builder.
    platform_.AddRef();
    SimHost* ch = net_.AddHost({c1, c2});
    SimHost* sh = net_.AddHost({s1, s2});
    // Links are one-way, so both directions are set. Only the pairs c1-s1 and c2-s2 are
    // configured; there is no link setup for c1-s2 or c2-s1.
    for (const auto& [x, y] : {std::pair{c1, s1}, std::pair{c2, s2}}) {
      net_.SetLink(x, y, o.link);
      net_.SetLink(y, x, o.link);
    }
    // Copies, because the options are const and the loop below may fill in a crypto configuration.
    // One that the test supplied is kept.
    NytConfig client_config = o.client_config;
    NytConfig server_config = o.server_config;
    for (NytConfig* c : {&client_config, &server_config}) {
      if (!c->crypto_config) c->crypto_config = testing::HsCryptoConfig(kTagAESG, kTagP256).crypto_config;
    }
    client.builder = Make(ch, &client, client_config, o.mode, o.observer, o.client_factory);
    server.builder =
        Make(sh, o.server_visitor ? &server : nullptr, server_config, o.mode, o.observer, o.server_factory);
  }
  // Sessions go before the builders that made them. The 100 ms of simulated time after each step
  // lets work that was still queued run while the network, the factory and the recorders exist.
  ~SimSessionRig() {
    client.ReleaseSessions();
    server.ReleaseSessions();
    platform_.RunFor(100000);
    client.DestroyBuilder();
    server.DestroyBuilder();
    platform_.RunFor(100000);
  }
  SessionBuilder* Make(SimHost* host, SessionBuilderVisitor* visitor, const NytConfig& config, int mode,
                       LifecycleObserver* observer, StreamFactory* factory) {
    // These unique_ptrs exist only because CreateSessionBuilder takes owning pointers by
    // reference. The platform is a member of the rig and the host came from net_, so neither may
    // be deleted here.
    std::unique_ptr<Platform> platform(&platform_);
    std::unique_ptr<PacketTransport> transport(host);
    platform_.AddRef();  // the test keeps its own
    SessionBuilder* b = CreateSessionBuilder(platform, transport, factory != nullptr ? factory : &factory_, visitor, &config, observer, nullptr,
                                             nullptr, nullptr, mode);
    // A refused call leaves the pointers filled, and their destructors would then delete objects
    // this function does not own. On a pointer that is already empty, release() does nothing.
    platform.release();
    transport.release();
    return b;
  }
  bool Connect(const ConnectOptions& options = {}) { return client.builder->Connect(s1, options); }
  bool Run(const std::function<bool()>& done, int64_t limit) {
    // Turns a limit relative to now into the absolute deadline RunUntil expects, in microseconds:
    // 5000000 is five simulated seconds.
    return platform_.RunUntil(done, platform_.now() + limit);
  }
  // Looks at the server's early_data, not its session, because that is recorded even when the
  // session is not taken. Tests that need the server's session wait for it separately.
  bool RunUntilEstablished() {
    return Run([this] { return client.session() != nullptr && !server.early_data.empty(); }, 5000000);
  }
  // Cuts both directions, as they are separate links. Neither session is told; they have to notice
  // the silence themselves.
  void Kill(const Endpoint& x, const Endpoint& y) {
    net_.Link(x, y).dark = true;
    net_.Link(y, x).dark = true;
  }

  // Members are built in this order and destroyed in reverse: net_ is constructed from platform_,
  // and the two ends go first. The endpoints come after net_ but are used only in the
  // constructor's body, when they are already set.
  SimPlatform platform_;
  SimNet net_;
  SessionTestFactory factory_;
  Endpoint c1 = Endpoint::FromName(31), c2 = Endpoint::FromName(32);
  Endpoint s1 = Endpoint::FromName(41), s2 = Endpoint::FromName(42);
  SessionEnd client, server;
};

// Opens `flows` between the two sessions: a unidirectional reliable stream
// each way and one bidirectional reliable pair carrying data both ways.
struct SessionTransfer {
  // The byte count is per flow, so 2500 KiB over four flows gives about ten megabytes in total.
  // The callbacks are installed before the streams are opened, so the first arrival finds its
  // receiver. They capture this, so the object must stay where it was built.
  SessionTransfer(Session* client, Session* server, SessionRecorder& server_rec, SessionRecorder& client_rec,
                  uint64_t bytes)
      : up(bytes, 1), down(bytes, 2), bidi_up(bytes, 3), bidi_down(bytes, 4) {
    server_rec.on_incoming = [this](StreamBase* s) { up.SetReceiver(s); };
    client_rec.on_incoming = [this](StreamBase* s) { down.SetReceiver(s); };
    // The server's half of the pair does two jobs: it receives bidi_up and starts sending
    // bidi_down. Until this runs, pumping bidi_down does nothing.
    server_rec.on_bidi = [this](BidirectionalStream* pair) {
      bidi_up.SetReceiver(pair);
      bidi_down.SetSender(pair);
    };
    up.SetSender(client->CreateOutgoingStream(2, {}));
    down.SetSender(server->CreateOutgoingStream(2, {}));
    BidirectionalStream* pair = client->CreateBidirectionalStream(2, {});
    bidi_up.SetSender(pair);
    // The client side needs no callback for the pair, since it created the pair and can attach the
    // receiver at once.
    bidi_down.SetReceiver(pair);
  }
  void Pump() {
    for (SessionFlow* f : {&up, &down, &bidi_up, &bidi_down}) f->Pump();
  }
  bool done() const { return up.done() && down.done() && bidi_up.done() && bidi_down.done(); }
  void Forget() {
    for (SessionFlow* f : {&up, &down, &bidi_up, &bidi_down}) f->Forget();
  }
  SessionFlow up, down, bidi_up, bidi_down;
};

class NytSessionEndToEnd : public ::testing::TestWithParam<int> {};

// Checks the whole life of a session pair over a lossy link: early data with the handshake, four
// transfers compared byte by byte, then a close that the peer sees as free of error.
TEST_P(NytSessionEndToEnd, SessionsCarryTenMegabytesBothWaysAndCloseGracefully) {
  SimSessionOptions o;
  o.mode = GetParam();
  o.link = SessionLossyLink();
  SimSessionRig rig(o);
  ConnectOptions options;
  options.handshake_data = "login request";
  ASSERT_TRUE(rig.Connect(options));
  ASSERT_TRUE(rig.RunUntilEstablished());
  ASSERT_TRUE(rig.Run([&] { return rig.server.session() != nullptr; }, 1000000));
  EXPECT_EQ((std::vector<std::string>{"login request"}), rig.server.early_data);
  // The client's callback ran once as well; the server has no handshake data of its own to pass
  // along.
  EXPECT_EQ((std::vector<std::string>{""}), rig.client.early_data);
  Session* client = rig.client.session();
  Session* server = rig.server.session();
  EXPECT_TRUE(client->IsHandshakeComplete());

  SessionTransfer t(client, server, rig.server.recorder, rig.client.recorder, 2500 * 1024);
  // The wait condition is also the driver: each time it is polled, Pump writes whatever the
  // streams have room for. The limit is simulated time, ten minutes.
  EXPECT_TRUE(rig.Run([&] {
    t.Pump();
    return t.done();
  }, 600000000));
  for (SessionFlow* f : {&t.up, &t.down, &t.bidi_up, &t.bidi_down}) {
    // Exact equality, because done() would also accept too many bytes.
    EXPECT_EQ(2500u * 1024, f->received());
    EXPECT_EQ(0u, f->mismatches());
  }
  t.Forget();
  client->Close(kNoError, "bye", -1);
  EXPECT_TRUE(rig.Run([&] { return !rig.server.recorder.closes.empty(); }, 30000000));
  ASSERT_FALSE(rig.server.recorder.closes.empty());
  // The server did not close anything itself, so its record must name the peer as the source and
  // carry the client's error code.
  EXPECT_EQ(kSourcePeer, rig.server.recorder.closes[0].source);
  EXPECT_EQ(kNoError, rig.server.recorder.closes[0].error);
  // The client opened one unidirectional stream, up. Its bidirectional pair is recorded in
  // bidi_closed and does not count here.
  EXPECT_EQ(1u, rig.client.recorder.outgoing_closed.size());
}

TEST_P(NytSessionEndToEnd, InstantCloseResetsEveryStream) {
  SimSessionOptions o;
  o.mode = GetParam();
  o.link = SessionLossyLink();
  SimSessionRig rig(o);
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.RunUntilEstablished());
  ASSERT_TRUE(rig.Run([&] { return rig.server.session() != nullptr; }, 1000000));
  SessionTransfer t(rig.client.session(), rig.server.session(), rig.server.recorder, rig.client.recorder,
                    1024 * 1024);
  // Stops a little past 100000 of 1048576 bytes in each one-way flow, so the close hits streams
  // that are still busy. The result is not checked here.
  rig.Run([&] {
    t.Pump();
    return t.up.received() > 100000 && t.down.received() > 100000;
  }, 60000000);
  t.Forget();
  rig.server.session()->Close(kReset, "now", 0);
  // No simulated time passes between Close and these checks, so the server's streams must be
  // reported closed from within the call. The two are its incoming up and its outgoing down; the
  // pair is counted apart.
  EXPECT_EQ(2u, rig.server.recorder.incoming_closed.size() + rig.server.recorder.outgoing_closed.size());
  EXPECT_EQ(1u, rig.server.recorder.bidi_closed.size());
  // The client learns of the close from the network, so it needs running time, and the notice has
  // to get through a link that loses packets.
  EXPECT_TRUE(rig.Run([&] { return !rig.client.recorder.closes.empty(); }, 30000000));
  ASSERT_EQ(1u, rig.client.recorder.closes.size());
  EXPECT_EQ(kReset, rig.client.recorder.closes[0].error);
  // Two different codes meet here: the session's own close carries the kReset the server passed,
  // while its streams are told kSessionClosed.
  EXPECT_EQ((std::vector<uint16_t>{kSessionClosed}), rig.client.recorder.outgoing_closed);
  EXPECT_EQ((std::vector<uint16_t>{kSessionClosed}), rig.client.recorder.incoming_closed);
  EXPECT_EQ(1u, rig.client.recorder.bidi_closed.size());
  EXPECT_EQ(0u, rig.client.session()->outgoing_count());
}

// Each 16 KiB write is cut into many frames whose headers share one block;
// across loss, reordering and duplication both ways every byte arrives once,
// in order, at its offset.
TEST_P(NytSessionEndToEnd, LargeWritesArriveWholeAcrossLossReorderingAndDuplication) {
  SimSessionOptions o;
  o.mode = GetParam();
  o.link.delay = 10000;
  o.link.loss = 0.03;
  o.link.reorder = 0.1;
  o.link.reorder_delay = 8000;
  o.link.duplicate = 0.05;
  SimSessionRig rig(o);
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.RunUntilEstablished());
  ASSERT_TRUE(rig.Run([&] { return rig.server.session() != nullptr; }, 1000000));
  // 512 KiB is exactly 32 writes of 16384 bytes per flow.
  SessionTransfer t(rig.client.session(), rig.server.session(), rig.server.recorder, rig.client.recorder,
                    512 * 1024);
  EXPECT_TRUE(rig.Run([&] {
    t.Pump();
    return t.done();
  }, 300000000));
  for (SessionFlow* f : {&t.up, &t.down, &t.bidi_up, &t.bidi_down}) {
    EXPECT_EQ(512u * 1024, f->received());
    EXPECT_EQ(0u, f->mismatches());
  }
  // Guards against an empty pass: if the link had not duplicated and lost packets in this run, the
  // checks above would say nothing about those cases.
  EXPECT_GT(rig.net_.Counters(rig.c1, rig.s1).duplicated, 0u);
  EXPECT_GT(rig.net_.Counters(rig.c1, rig.s1).lost, 0u);
  t.Forget();
}

// The parameter becomes SimSessionOptions::mode, so the parameterised tests run once per builder
// mode and are named Mode0 and Mode1.
INSTANTIATE_TEST_SUITE_P(Modes, NytSessionEndToEnd, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return "Mode" + std::to_string(info.param); });

// A refusal must not consume its arguments, or the caller could not free or reuse them. The two
// calls are refused with mode 2 and with no stream factory.
TEST(NytSessionEndToEnd, CreateSessionBuilderRefusalsLeaveTheOwningPointers) {
  SimPlatform platform;
  SimNet net(platform, 1);
  SimHost* host = net.AddHost({Endpoint::FromName(1)});
  SessionTestFactory factory;
  std::unique_ptr<Platform> p(&platform);
  std::unique_ptr<PacketTransport> t(host);
  EXPECT_EQ(nullptr, CreateSessionBuilder(p, t, &factory, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 2));
  EXPECT_EQ(nullptr, CreateSessionBuilder(p, t, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(&platform, p.get());
  EXPECT_EQ(host, t.get());
  // The platform is on the stack and the host came from net, so the pointers must let go before
  // their destructors run. The checks above are EXPECTs, so a failure still reaches these lines.
  p.release();
  t.release();
}

TEST(NytSessionEndToEnd, BuilderDropsShortDatagrams) {
  testing::NytLogCapture log;
  SimSessionOptions o;
  SimSessionRig rig(o);
  // Reaches the packet entry point behind the SessionBuilder interface, so the test can hand over
  // raw datagrams of a chosen length without sending them through the simulated network.
  auto* builder = dynamic_cast<PacketVisitor*>(rig.server.builder);
  ASSERT_NE(nullptr, builder);
  const uint8_t four[4] = {0x01, 0, 0, 0};
  uint8_t twelve[12] = {0x02};
  builder->OnPacketReceived(nullptr, rig.s1, rig.c1, BufferChain(BufferSlice(BufferBlock::CreateFrom(four, 4))));
  builder->OnPacketReceived(nullptr, rig.s1, rig.c1, BufferChain(BufferSlice(BufferBlock::CreateFrom(twelve, 12))));
  int drops = 0;
  for (const auto& line : log.lines()) {
    // Both datagrams arrive before there is a connection. Each is expected to leave one entry at
    // level 2 that ends in its length, which makes two drops.
    if (line.first != 2) continue;
    if (line.second.find("buffer size not enough: 4") != std::string::npos) ++drops;
    if (line.second.find("buffer size not enough: 12") != std::string::npos) ++drops;
  }
  EXPECT_EQ(2, drops);
  // A short data packet for an established connection's key is dropped too.
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.RunUntilEstablished());
  const uint8_t six[6] = {0x01, 0, 0, 0, 0, 0};
  // Clears the lines of the earlier drops and of the handshake, so that a match can only come from
  // the packet below.
  log.Clear();
  builder->OnPacketReceived(nullptr, rig.s1, rig.c1, BufferChain(BufferSlice(BufferBlock::CreateFrom(six, 6))));
  bool dropped = false;
  for (const auto& line : log.lines()) dropped |= line.second.find("buffer size not enough: 6") != std::string::npos;
  EXPECT_TRUE(dropped);
}

TEST(NytSessionEndToEnd, SessionsWithoutAVisitorAreReleased) {
  SimSessionOptions o;
  o.server_visitor = false;
  SimSessionRig rig(o);
  ASSERT_TRUE(rig.Connect());
  // RunUntilEstablished would not end here: with no visitor on the server its early_data stays
  // empty. Only the client's session is awaited.
  ASSERT_TRUE(rig.Run([&] { return rig.client.session() != nullptr; }, 5000000));
  // The server let its session go: the client's connection ends.
  EXPECT_TRUE(rig.Run([&] { return !rig.client.recorder.closes.empty(); }, 60000000));
  EXPECT_TRUE(rig.server.sessions.empty());
}

// The server's builder is destroyed from the callback that runs while it is still handling a
// datagram. The session it just handed over must outlive it.
TEST(NytSessionEndToEnd, DestroyInsideOnSessionCreatedWaitsForTheDatagram) {
  SimSessionOptions o;
  SimSessionRig rig(o);
  rig.server.destroy_builder_inside = true;
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.RunUntilEstablished());
  EXPECT_EQ(nullptr, rig.server.builder);
  ASSERT_NE(nullptr, rig.server.session());
  // One more simulated second with the session alive and its builder destroyed, so work that
  // either had queued gets its turn.
  rig.platform_.RunFor(1000000);
}

TEST(NytSessionEndToEnd, SecondPathCarriesTrafficAndSurvivesTheFirst) {
  SimSessionOptions o;
  o.link.delay = 20000;
  ServerOptions server;
  // Multipath is asked for on both sides: the server's options enable it and the client's connect
  // options request it.
  server.enable_multipath = true;
  o.server_config.server_options = server;
  SimSessionRig rig(o);
  ConnectOptions options;
  options.request_multipath = true;
  ASSERT_TRUE(rig.Connect(options));
  ASSERT_TRUE(rig.RunUntilEstablished());
  ASSERT_TRUE(rig.Run([&] { return rig.server.session() != nullptr; }, 1000000));
  Session* client = rig.client.session();
  ASSERT_TRUE(client->IsMultipathActive());
  std::shared_ptr<PathHandle> second = client->CreatePath(rig.c2, rig.s2);
  ASSERT_NE(nullptr, second);
  // CreatePath only starts the second path. The transfer begins once the client has seen a path
  // validated.
  EXPECT_TRUE(rig.Run([&] { return rig.client.recorder.paths_validated > 0; }, 5000000));
  SessionTransfer t(client, rig.server.session(), rig.server.recorder, rig.client.recorder, 1024 * 1024);
  rig.Run([&] {
    t.Pump();
    // Leaves most of the 1 MiB per flow unsent, so that there is still work to do when the first
    // path dies.
    return t.up.received() > 200000;
  }, 60000000);
  // Read before the first path is cut, so the count shows the second path delivering packets while
  // both worked, not just after a failover.
  const uint64_t before = rig.net_.Counters(rig.c2, rig.s2).delivered;
  EXPECT_GT(before, 0u);
  rig.Kill(rig.c1, rig.s1);
  // With c1-s1 dark in both directions, the rest has to cross c2-s2, including whatever was in
  // flight on the first path when it was cut.
  EXPECT_TRUE(rig.Run([&] {
    t.Pump();
    return t.done();
  }, 300000000));
  for (SessionFlow* f : {&t.up, &t.down, &t.bidi_up, &t.bidi_down}) {
    EXPECT_EQ(1024u * 1024, f->received());
    EXPECT_EQ(0u, f->mismatches());
  }
  t.Forget();
}

// ---- loopback UDP ----

void SessionUdpTrampoline(uint64_t, void*, uintptr_t, uintptr_t* argv) {
  (*reinterpret_cast<std::function<void()>*>(argv[0]))();
}

// Passes the address of the local fn, so it relies on xpal_mpq_call returning only after fn has
// run. Callers depend on that too: they capture locals by reference and read them right
// afterwards.
void SessionOnQueue(int qid, std::function<void()> fn) {
  xpal_mpq_call(qid, 0, "nyt-session-test", &SessionUdpTrampoline, 1, reinterpret_cast<uintptr_t>(&fn));
}

// The condition runs on the queue, where the sessions live, and the virtual clock moves one step
// after each failed check. A limit of 3000 thus means 3000 checks and virtual milliseconds, not
// real waiting time.
bool SessionUdpRunUntil(int qid, const std::function<bool()>& done, int limit_ms) {
  for (int i = 0; i < limit_ms; ++i) {
    bool result = false;
    SessionOnQueue(qid, [&] { result = done(); });
    if (result) return true;
    xpal_vclock_advance(1);
  }
  return false;
}

// ---- the sender settings a session hands its connection's paths ----

Path* SessionDefaultPath(Session* session) {
  // The cast relies on the session's connection being a Connection. Before there is one the
  // function returns null.
  auto* connection = static_cast<Connection*>(session->connection());
  return connection != nullptr ? connection->default_path() : nullptr;
}

// An established pair over a clean 40 ms link; `client_config` shapes the
// client's paths.
struct SenderSettingsRig {
  // The options are built in a lambda because rig needs them in the initialiser list. The steps
  // use EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
  // constructor; tests therefore check client or path for null first.
  explicit SenderSettingsRig(const NytConfig& client_config, LifecycleObserver* observer = nullptr)
      : rig([&] {
          SimSessionOptions o;
          o.link.delay = 20000;
          o.client_config = client_config;
          o.observer = observer;
          return o;
        }()) {
    EXPECT_TRUE(rig.Connect());
    EXPECT_TRUE(rig.RunUntilEstablished());
    EXPECT_TRUE(rig.Run([&] { return rig.server.session() != nullptr; }, 1000000));
    client = rig.client.session();
    path = client != nullptr ? SessionDefaultPath(client) : nullptr;
  }
  SimSessionRig rig;
  Session* client = nullptr;
  Path* path = nullptr;
};

TEST(NytSessionSenderSettings, LimitsAndPaddingReachTheSender) {
  NytConfig config;
  config.padding_bandwidth = Bandwidth::FromBitsPerSecond(200000);
  SenderSettingsRig r(config);
  ASSERT_NE(r.path, nullptr);
  SendAlgorithm* sender = r.path->send_algorithm();
  ASSERT_NE(sender, nullptr);
  // The configured padding rate is both ends of the sender's range.
  EXPECT_EQ(200000, sender->min_padding().ToBitsPerSecond());
  EXPECT_EQ(200000, sender->max_padding().ToBitsPerSecond());

  // Source limits and padding limits are separate ranges on the same sender: this call sets the
  // first, SetPaddingLimits below the second.
  r.client->SetSendAlgorithmLimits(100000, 2000000);
  EXPECT_EQ(100000, sender->min_source().ToBitsPerSecond());
  EXPECT_EQ(2000000, sender->max_source().ToBitsPerSecond());

  r.client->SetPaddingLimits(Bandwidth::FromBitsPerSecond(300000), Bandwidth::FromBitsPerSecond(600000));
  EXPECT_EQ(300000, sender->min_padding().ToBitsPerSecond());
  EXPECT_EQ(600000, sender->max_padding().ToBitsPerSecond());
  // The path keeps the range as well as the sender, and the two must agree.
  EXPECT_EQ((std::pair<int64_t, int64_t>{300000, 600000}), r.path->padding_rate());
  // A range upside down is refused; the last sane one stays.
  r.client->SetPaddingLimits(Bandwidth::FromBitsPerSecond(900000), Bandwidth::FromBitsPerSecond(100000));
  EXPECT_EQ(300000, sender->min_padding().ToBitsPerSecond());
  EXPECT_EQ(600000, sender->max_padding().ToBitsPerSecond());
  // A configuration update takes over again.
  NytConfig update;
  update.padding_bandwidth = Bandwidth::FromBitsPerSecond(50000);
  r.client->UpdateConfig(update);
  // The update's 50000 replaces the 600000 that SetPaddingLimits had put in place.
  EXPECT_EQ(50000, sender->max_padding().ToBitsPerSecond());
}

TEST(NytSessionSenderSettings, PacingAndBandwidthAnswersFollowTheDefaultPath) {
  // 80 Mbit/s has to lie above what the sender reaches by itself on this link, or the two cases
  // would look alike. The first case checks just that with its upper bound.
  const struct {
    const char* name;
    std::optional<int64_t> min_pacing;
  } cases[] = {{"sender's own rate", std::nullopt}, {"raised to the configured minimum", 80000000}};
  for (const auto& c : cases) {
    NytConfig config;
    if (c.min_pacing) config.min_pacing_rate = Bandwidth::FromBitsPerSecond(*c.min_pacing);
    SenderSettingsRig r(config);
    ASSERT_NE(r.path, nullptr) << c.name;
    // Some data so that the sender has an estimate.
    SessionFlow up(200 * 1024, 9);
    r.rig.server.recorder.on_incoming = [&](StreamBase* s) { up.SetReceiver(s); };
    up.SetSender(r.client->CreateOutgoingStream(2, {}));
    ASSERT_TRUE(r.rig.Run([&] {
      up.Pump();
      return up.done();
    }, 20000000)) << c.name;
    up.Forget();
    const Bandwidth estimate = r.client->GetBandwidthEstimate();
    EXPECT_GT(estimate.ToBitsPerSecond(), 0) << c.name;
    // Simulated time stands still between the two reads, so the session's answer and the path's
    // own value can be compared exactly.
    EXPECT_EQ(r.path->send_algorithm()->BandwidthEstimate(), estimate) << c.name;
    const Bandwidth pacing = r.client->GetPacingRate();
    EXPECT_EQ(r.path->pacer().PacingRate(), pacing) << c.name;
    if (c.min_pacing) {
      // The sender's own rate is below the minimum, so the pacing rate is the minimum itself and
      // not merely something above it.
      EXPECT_EQ(*c.min_pacing, pacing.ToBitsPerSecond()) << c.name;
    } else {
      EXPECT_GT(pacing.ToBitsPerSecond(), 0) << c.name;
      EXPECT_LT(pacing.ToBitsPerSecond(), 80000000) << c.name;
    }
  }
}

// Counts what streams tell the observer they were handed.
class SessionStreamObserver : public LifecycleObserver {
 public:
  // One observer is given to both builders, so these counters add up the client's and the server's
  // events.
  void OnFrameWritten(uint32_t, bool, bool) override { ++written; }
  void OnFrameAcked(uint32_t, int64_t) override { ++acked; }
  void OnFrameArrived(uint32_t, bool) override { ++arrived; }
  void OnSessionCreated(const std::string&, int64_t, const NytConfig&) override { ++sessions; }
  int written = 0, acked = 0, arrived = 0, sessions = 0;
};

TEST(NytSessionSenderSettings, StreamsReportToTheLifecycleObserver) {
  SessionStreamObserver observer;
  SenderSettingsRig r(NytConfig(), &observer);
  ASSERT_NE(r.client, nullptr);
  // One report from each side's session.
  EXPECT_EQ(2, observer.sessions);
  SessionFlow up(20 * 1024, 3), bidi(20 * 1024, 4);
  r.rig.server.recorder.on_incoming = [&](StreamBase* s) { up.SetReceiver(s); };
  r.rig.server.recorder.on_bidi = [&](BidirectionalStream* pair) { bidi.SetReceiver(pair); };
  up.SetSender(r.client->CreateOutgoingStream(2, {}));
  bidi.SetSender(r.client->CreateBidirectionalStream(2, {}));
  ASSERT_TRUE(r.rig.Run([&] {
    up.Pump();
    bidi.Pump();
    return up.done() && bidi.done();
  }, 20000000));
  up.Forget();
  bidi.Forget();
  // The client's outgoing stream and pair half wrote and heard their acks;
  // the server's incoming stream and pair half reported what arrived.
  EXPECT_GE(observer.written, 2 * 20 * 1024 / 1500);
  // Acknowledgements may cover many frames, so this asks for no more than one per stream.
  EXPECT_GE(observer.acked, 2);
  EXPECT_GE(observer.arrived, 2 * 20 * 1024 / 1500);
}

TEST(NytSessionSenderSettings, FrameAggregationChangesThePacketCount) {
  uint64_t packets[2] = {0, 0};
  for (int on = 0; on < 2; ++on) {
    NytConfig config;
    config.enable_stream_frame_aggregation = on == 1;
    SenderSettingsRig r(config);
    ASSERT_NE(r.client, nullptr);
    uint64_t received = 0;
    r.rig.server.recorder.on_incoming = [&](StreamBase* s) {
      s->SetFrameCallback([&](BufferSlice& data) {
        received += data.length();
        return true;
      }, 0);
    };
    Stream* stream = r.client->CreateOutgoingStream(2, {});
    ASSERT_NE(stream, nullptr);
    // Read after the handshake, so that only packets offered from here on are compared between the
    // two runs.
    const uint64_t before = r.rig.net_.Counters(r.rig.c1, r.rig.s1).offered;
    // The same 300 small messages at once: what the path cannot send at
    // once leaves from its write callback.
    for (int i = 0; i < 300; ++i) {
      std::vector<uint8_t> bytes(100, static_cast<uint8_t>(i));
      BufferChain chain(BufferSlice(BufferBlock::CreateFrom(bytes.data(), 100)));
      // These writes are not retried as in SessionFlow::Pump, so the stream must accept all 300 at
      // once.
      ASSERT_EQ(WriteResult::kOk, WriteResultCode(stream->Write(std::move(chain), 0, 0, 0))) << i;
    }
    // 300 messages of 100 bytes make 30000. The packet count is taken as soon as the last of them
    // has arrived.
    ASSERT_TRUE(r.rig.Run([&] { return received >= 30000; }, 20000000)) << on;
    packets[on] = r.rig.net_.Counters(r.rig.c1, r.rig.s1).offered - before;
  }
  std::printf("300 messages of 100 bytes: %llu packets without aggregation, %llu with\n",
              static_cast<unsigned long long>(packets[0]), static_cast<unsigned long long>(packets[1]));
  // Aggregation must save more than half: if the plain run took 300 packets, the other may take at
  // most 149.
  EXPECT_LT(packets[1] * 2, packets[0]);
}

class NytSessionUdp : public ::testing::TestWithParam<int> {};

TEST_P(NytSessionUdp, LoopbackUdpSessionsTransferAndClose) {
  // The virtual clock is switched on before the queue exists and off after the queue is gone, so
  // the queue spends its whole life on one clock.
  xpal_vclock_enable(1000, 0);
  const int qid = xpal_mpq_create(0, 0, "nyt-session-udp", nullptr, nullptr, nullptr);
  ASSERT_GT(qid, 0);
  SessionTestFactory factory;
  SessionEnd client, server;
  Endpoint server_address;
  bool started = false;
  // Platforms, transports and builders are created and used on the queue. Results leave through
  // captured locals, since an ASSERT in the lambda would end only the lambda.
  SessionOnQueue(qid, [&] {
    const NytConfig config = testing::HsCryptoConfig(kTagAESG, kTagP256);
    for (auto [end, seed] : {std::pair{&client, 1u}, std::pair{&server, 2u}}) {
      std::unique_ptr<Platform> platform(new udp::XpalPlatform(qid, seed));
      auto* udp = new udp::UdpTransport(qid);
      // The address is read before the transport's ownership moves into the call below. Connect
      // runs after the loop, when the server's address is known and its builder exists.
      if (end == &server) server_address = udp->local();
      // Unlike in SimSessionRig::Make, these pointers really own heap objects, so no release()
      // follows: if creation is refused, they free them.
      std::unique_ptr<PacketTransport> transport(udp);
      end->builder = CreateSessionBuilder(platform, transport, &factory, end, &config, nullptr, nullptr, nullptr,
                                          nullptr, GetParam());
    }
    ConnectOptions options;
    options.handshake_data = "udp login";
    started = client.builder != nullptr && server.builder != nullptr && client.builder->Connect(server_address, options);
  });
  ASSERT_TRUE(started);
  EXPECT_TRUE(SessionUdpRunUntil(qid, [&] { return client.session() != nullptr && server.session() != nullptr; },
                                 3000));
  std::unique_ptr<SessionTransfer> t;
  SessionOnQueue(qid, [&] {
    // Returns without a transfer when a side has no session. The steps below are then skipped, but
    // the teardown on the queue still runs.
    if (client.session() == nullptr || server.session() == nullptr) return;
    EXPECT_EQ((std::vector<std::string>{"udp login"}), server.early_data);
    t = std::make_unique<SessionTransfer>(client.session(), server.session(), server.recorder, client.recorder,
                                          512 * 1024);
  });
  if (t) {
    EXPECT_TRUE(SessionUdpRunUntil(qid, [&] {
      t->Pump();
      return t->done();
    }, 60000));
    SessionOnQueue(qid, [&] {
      for (SessionFlow* f : {&t->up, &t->down, &t->bidi_up, &t->bidi_down}) EXPECT_EQ(0u, f->mismatches());
      t->Forget();
      client.session()->Close(kNoError, "bye", -1);
    });
    EXPECT_TRUE(SessionUdpRunUntil(qid, [&] { return !server.recorder.closes.empty(); }, 10000));
  }
  // Sessions and builders are taken down on the queue, and before it is destroyed, because they do
  // their work there.
  SessionOnQueue(qid, [&] {
    client.ReleaseSessions();
    server.ReleaseSessions();
    client.DestroyBuilder();
    server.DestroyBuilder();
  });
  xpal_mpq_destroy_wait(qid);
  xpal_vclock_disable();
}

INSTANTIATE_TEST_SUITE_P(Modes, NytSessionUdp, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return "Mode" + std::to_string(info.param); });

// The path's reordering tracker on a running session: reordered
// acknowledgements show in the path statistics.
class PartsOnTheRunPath : public ::testing::Test {};

TEST_F(PartsOnTheRunPath, ReorderedAcknowledgementsReachThePathStatistics) {
  // Each check compares the statistic with the expected flag, so the run without reordering must
  // show none just as firmly as the other must show some.
  const struct {
    double reorder;
    bool reordered;
  } cases[] = {{0.0, false}, {0.3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reorder);
    SimSessionOptions o;
    o.link.delay = 20000;
    o.link.reorder = c.reorder;
    // Late packets are set back by 15 ms; the last check asks for at least 10 ms, which leaves
    // room for time spent elsewhere.
    o.link.reorder_delay = 15000;
    SimSessionRig rig(o);
    ASSERT_TRUE(rig.Connect());
    ASSERT_TRUE(rig.RunUntilEstablished());
    ASSERT_TRUE(rig.Run([&] { return rig.server.session() != nullptr; }, 1000000));
    SessionTransfer t(rig.client.session(), rig.server.session(), rig.server.recorder, rig.client.recorder,
                      256 * 1024);
    EXPECT_TRUE(rig.Run([&] {
      t.Pump();
      return t.done();
    }, 60000000));
    t.Forget();
    const PathStats* stats = rig.client.session()->GetPathStats();
    ASSERT_NE(nullptr, stats);
    EXPECT_EQ(c.reordered, stats->recent_reorder_ratio > 0.0f) << stats->recent_reorder_ratio;
    EXPECT_EQ(c.reordered, stats->reorder_count > 0u) << stats->reorder_count;
    // A reordered packet's acknowledgement waits for its late copy.
    EXPECT_EQ(c.reordered, stats->max_reorder_delay.ToMicroseconds() >= 10000)
        << stats->max_reorder_delay.ToMicroseconds();
  }
}

// The path's incoming reordering tracker on a running session: with the
// adaptive controller choice on a short round trip, a second of gap-free
// arrival lets the receiver hold its acknowledgements up to 80 ms once 5 s
// have passed, which the sender measures as the peer's ack delay. Gaps that
// stay open (reordering beyond 20 ms) keep the tracker waiting, and without
// the adaptive choice it stays off.
TEST_F(PartsOnTheRunPath, InOrderArrivalLetsThePeerHoldItsAcknowledgements) {
  const struct {
    bool adaptive;
    double reorder;
    bool held;
  } cases[] = {{true, 0.0, true}, {true, 0.3, false}, {false, 0.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.adaptive) + " " + std::to_string(c.reorder));
    SimSessionOptions o;
    o.link.delay = 5000;  // 10 ms round trip
    o.link.reorder = c.reorder;
    // 40 ms is beyond the 20 ms up to which the tracker puts up with a gap, so with reordering on,
    // gaps stay open.
    o.link.reorder_delay = 40000;
    o.client_config.adaptive_choosing_congestion_control = c.adaptive;
    o.server_config.adaptive_choosing_congestion_control = c.adaptive;
    SimSessionRig rig(o);
    ASSERT_TRUE(rig.Connect());
    ASSERT_TRUE(rig.RunUntilEstablished());
    StreamBase* stream = rig.client.session()->CreateOutgoingStream(1, {});
    ASSERT_NE(nullptr, stream);
    // A small message every 100 ms for 8 s: sparse enough that only the ack
    // delay, not the packet count, decides when the server acknowledges.
    int64_t next = rig.platform_.now();
    // Eight seconds: past the 5 s mark, with about three left for held acknowledgements to arrive
    // and be measured.
    const int64_t end = next + 8000000;
    const std::string message(100, 'm');
    rig.Run([&] {
      const int64_t now = rig.platform_.now();
      if (now >= next) {
        BufferChain chain{BufferSlice(BufferBlock::CreateFrom(reinterpret_cast<const uint8_t*>(message.data()),
                                                              static_cast<uint32_t>(message.size())))};
        stream->Write(std::move(chain), 0, 0, 0);
        // Moves on by a fixed step from the planned time, not from now, so late polls do not
        // stretch the schedule.
        next += 100000;
      }
      // The 9 s limit lies beyond this end, so the run normally stops here and not at the
      // deadline.
      return now >= end;
    }, 9000000);
    const PathStats* stats = rig.client.session()->GetPathStats();
    ASSERT_NE(nullptr, stats);
    if (c.held) {
      // The two bounds leave a gap between 30 and 60 ms, so a hold of up to 80 ms cannot be
      // mistaken for an ordinary acknowledgement delay.
      EXPECT_GE(stats->peer_ack_delay_ms, 60) << stats->peer_ack_delay_ms;
    } else {
      EXPECT_LE(stats->peer_ack_delay_ms, 30) << stats->peer_ack_delay_ms;
    }
  }
}

// ---- the media factory's framing on the wire ----

// Takes every frame a stream's reader hands on as it came off the wire,
// header and all.
class WireTapStream : public PlainStream {
 public:
  // The reader kind travels in the upper 32 bits of the 64-bit options word: reader 2 becomes 2 <<
  // 32 = 8589934592.
  WireTapStream(uint16_t id, StreamOwner* owner, uint16_t type, const MetaBytes& meta, const TransportClock* clock,
                uint32_t reader)
      : PlainStream(id, owner, std::make_unique<StreamSerializer>(StreamSerializer::Kind::kPlain), type, meta,
                    clock, StreamFactory::kIncoming, uint64_t{reader} << 32, 255) {}
  // Does not call the base class, so the frame is neither parsed nor passed to a frame callback.
  // Coalesce joins a payload spread over several blocks into one slice, and the bytes are then
  // copied so that they outlast the frame.
  void OnFrameReceived(uint32_t, StreamFrame& frame) override {
    const BufferSlice whole = frame.payload.Coalesce();
    frames.emplace_back(whole.data(), whole.data() + whole.length());
  }
  std::vector<std::vector<uint8_t>> frames;
};

// A receiver that knows only what the media factory's table says about the
// sender's streams: it reads each incoming stream with the reader of the
// class the meta names and keeps the frames raw.
class WireTapFactory : public StreamFactory {
 public:
  std::unique_ptr<StreamBase> CreateStream(uint16_t id, StreamOwner* owner, uint16_t type, const MetaBytes& meta,
                                           const TransportClock* clock, uint8_t, std::optional<uint16_t> options,
                                           uint32_t) override {
    MediaStreamConfig config;
    // A meta that does not parse yields no stream.
    if (!ParseMediaStreamConfig(id, type, meta, options, &config)) return nullptr;
    // Reliable class 5 reads with the simple reader, general class 7 with
    // the Reed-Solomon block decoder.
    auto stream = std::make_unique<WireTapStream>(id, owner, type, meta, clock, config.stream_class == 7 ? 2 : 0);
    // A borrowed pointer, stored before ownership goes to the caller. A later stream of the same
    // class replaces the entry.
    taps[config.stream_class] = stream.get();
    return stream;
  }
  // Reserves as much as the media factory on the sending side does.
  uint32_t ReservedOverhead() const override { return MediaStreamFactory::kReservedOverhead; }
  std::map<uint8_t, WireTapStream*> taps;  // by stream class
};

// The frame form of serializer kind 5 with a 32-bit sequence: the length
// word, the sequence, two more header bytes, the data.
std::vector<uint8_t> OwnHeaderFrame(uint32_t sequence, const std::string& data) {
  // Eight bytes of header: two for the length, four for the sequence and two that stay zero.
  std::vector<uint8_t> f(8 + data.size());
  const auto length = static_cast<uint16_t>(f.size());
  // The length counts the header too and is little-endian, as is the sequence. For sequence 1000
  // and "data 0" the frame has 8 + 6 = 14 bytes and starts 0E 00 E8 03 00 00 00 00.
  f[0] = static_cast<uint8_t>(length);
  f[1] = static_cast<uint8_t>(length >> 8);
  for (int i = 0; i < 4; ++i) f[2 + i] = static_cast<uint8_t>(sequence >> (8 * i));
  std::copy(data.begin(), data.end(), f.begin() + 8);
  return f;
}

MetaBytes OwnHeaderStreamMeta() {
  // Serializer kind 5 in general class 7, as the data streams of a call.
  MediaStreamMeta meta = MediaStreamMeta::V2(0, 5, 7, 1001, "alice");
  meta.SetFlags(MediaStreamMetaFlags{true, 2, 2});
  MetaBytes bytes;
  EXPECT_TRUE(meta.Write(bytes));
  return bytes;
}

// Expects the stream to take the data at once; unlike SessionFlow::Pump it does not retry.
void WriteBytes(Stream* stream, const std::vector<uint8_t>& bytes) {
  BufferChain chain{BufferSlice(BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size())))};
  EXPECT_EQ(WriteResult::kOk, WriteResultCode(stream->Write(std::move(chain), 0, 0, 0)));
}

// A control stream (type 5, no meta) and a data stream (kind 5 frames in
// class 7) from a session whose factory is the media factory, over a link
// that loses, reorders and duplicates: what arrives is framed as the
// factory's table says, a 16-bit counter and the running total for the
// control stream and the frames untouched for the data stream, and a peer
// with the same factory gets every frame once, the control bytes in order.
void RunMediaFactoryFraming(bool raw_reader) {
  // Both factories are declared before the rig, so they outlive its sessions and builders, whose
  // teardown runs in the rig's destructor.
  MediaStreamFactory media;
  WireTapFactory tap;
  SimSessionOptions o;
  o.link.delay = 20000;
  o.link.loss = 0.05;
  o.link.reorder = 0.1;
  o.link.reorder_delay = 15000;
  o.link.duplicate = 0.05;
  o.client_factory = &media;
  // The cast gives both arms of the conditional a common type, as the two factory classes are
  // unrelated except through StreamFactory.
  o.server_factory = raw_reader ? static_cast<StreamFactory*>(&tap) : &media;
  SimSessionRig rig(o);
  std::vector<std::string> control_in;
  std::vector<std::string> data_in;
  rig.server.recorder.on_incoming = [&](StreamBase* s) {
    // Both streams have type 5, so the type alone cannot tell them apart; the data stream is the
    // one that carries a meta of more than 8 bytes.
    std::vector<std::string>* into = s->GetType() == 5 && s->GetMeta().size() > 8 ? &data_in : &control_in;
    s->SetFrameCallback([into](BufferSlice& d) {
      into->emplace_back(reinterpret_cast<const char*>(d.data()), d.length());
      return true;
    }, 0);
  };
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.RunUntilEstablished());
  Session* client = rig.client.session();
  StreamBase* control = client->CreateOutgoingStream(5, {});
  StreamBase* data = client->CreateOutgoingStream(5, OwnHeaderStreamMeta());
  ASSERT_NE(nullptr, control);
  ASSERT_NE(nullptr, data);
  constexpr int kCount = 60;
  std::string control_sent;
  std::vector<std::vector<uint8_t>> data_sent;
  for (int i = 0; i < kCount; ++i) {
    // Lengths vary with i, so a wrong running total cannot pass by chance. For i = 8 there are 9
    // characters and 9 dots, 18 bytes.
    const std::string m = "control " + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 9, '.');
    control_sent += m;
    WriteBytes(control, std::vector<uint8_t>(m.begin(), m.end()));
    data_sent.push_back(OwnHeaderFrame(1000u + static_cast<uint32_t>(i), "data " + std::to_string(i)));
    WriteBytes(data, data_sent.back());
    // 10 ms between rounds spreads the frames over time, so loss and duplication strike them
    // separately, and a frame set back by 15 ms can be overtaken by the next one.
    rig.platform_.RunFor(10000);
  }
  if (!raw_reader) {
    ASSERT_TRUE(rig.Run([&] { return data_in.size() >= kCount && control_in.size() >= kCount; }, 20000000));
    // One more second for late duplicates; without it the comparisons could finish before a
    // surplus copy shows up.
    rig.platform_.RunFor(1000000);
    std::string control_got;
    for (const std::string& m : control_in) control_got += m;
    EXPECT_EQ(control_sent, control_got);
    std::vector<std::string> want;
    for (const auto& f : data_sent) want.emplace_back(f.begin(), f.end());
    // Data frames may arrive out of order, so both lists are sorted first. Sorting keeps repeats,
    // so a frame delivered twice still makes the lists differ. The control text above is compared
    // in arrival order.
    std::sort(want.begin(), want.end());
    std::sort(data_in.begin(), data_in.end());
    EXPECT_EQ(want, data_in);  // each once: duplicates told apart by the frames' own sequence
    return;
  }
  // The entries appear when the server creates the incoming streams, which happens some time after
  // the client opened them.
  ASSERT_TRUE(rig.Run([&] { return tap.taps.count(5) && tap.taps.count(7); }, 5000000));
  WireTapStream* control_tap = tap.taps[5];
  WireTapStream* data_tap = tap.taps[7];
  // Kind 0 with total: u16 counter, VarInt62 bytes before this frame, data.
  std::map<uint16_t, std::pair<uint64_t, std::string>> by_counter;
  std::set<std::vector<uint8_t>> raw;
  ASSERT_TRUE(rig.Run([&] {
    // All frames are parsed again at each poll. That does no harm: a repeated counter overwrites
    // its own entry, and frames too short for the header are skipped.
    for (const auto& f : control_tap->frames) {
      DataReader r(f.data(), f.size());
      uint16_t counter = 0;
      uint64_t total = 0;
      if (!r.ReadUInt16(&counter) || !r.ReadVarInt62(&total)) continue;
      by_counter[counter] = {total, std::string(f.begin() + static_cast<ptrdiff_t>(r.position()), f.end())};
    }
    raw = std::set<std::vector<uint8_t>>(data_tap->frames.begin(), data_tap->frames.end());
    return by_counter.size() >= kCount && raw.size() >= kCount;
  }, 20000000)) << by_counter.size() << " control frames, " << raw.size() << " data frames";
  std::string joined;
  uint16_t expected = 0;
  for (const auto& [counter, entry] : by_counter) {
    EXPECT_EQ(expected++, counter);
    // The total is the number of bytes before the frame. Message 0 has 9 bytes and message 1 has
    // 18, so frames 0, 1 and 2 carry 0, 9 and 27. The map's order makes joined exactly that
    // prefix, and a gap in the counters fails the check above.
    EXPECT_EQ(joined.size(), entry.first) << "frame " << counter;
    joined += entry.second;
  }
  EXPECT_EQ(control_sent, joined);
  // Kind 5: the frames as written, with nothing in front.
  EXPECT_TRUE(std::set<std::vector<uint8_t>>(data_sent.begin(), data_sent.end()) == raw);
}

TEST_F(PartsOnTheRunPath, MediaFactoryStreamsFrameWithTheSerializerTheirMetaPicks) {
  // An ASSERT inside the helper returns from the helper only, so the second variant runs even if
  // the first fails; the trace tells which one it was.
  for (const bool raw_reader : {true, false}) {
    SCOPED_TRACE(raw_reader ? "read raw, as the table says" : "between two media factories");
    RunMediaFactoryFraming(raw_reader);
  }
}

}  // namespace
}  // namespace zorva::nyt
