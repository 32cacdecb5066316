// What goes on an edge link is edge frames only: the fake classic edge, as
// several clients on raw sockets see it (it relays within a channel, answers
// each login form in its own form, says nothing of presence, and counts what
// it cannot read), and a call whose voice engine makes control packets
// (sender reports) that no edge message carries, so none reaches the link.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/edge_wire.h"
#include "fakes/fake_media_edge.h"
#include "fakes/started_call.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_manager.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/signaling/vos_cipher.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

namespace wire = testing::edge_wire;

// How long a check that nothing comes waits.
constexpr std::chrono::milliseconds kQuiet{300};

// One client of the edge on a loopback UDP socket of its own.
class RawEdgeClient {
 public:
  explicit RawEdgeClient(uint16_t edgePort) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    edge_.sin_family = AF_INET;
    edge_.sin_port = htons(edgePort);
    edge_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~RawEdgeClient() { ::close(fd_); }
  RawEdgeClient(const RawEdgeClient&) = delete;
  RawEdgeClient& operator=(const RawEdgeClient&) = delete;

  void send(const std::vector<uint8_t>& bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&edge_), sizeof edge_);
  }
  // The next datagram from the edge within `wait`; none when nothing came.
  // An answer is waited for long enough for a loaded machine; a check that
  // nothing comes passes kQuiet. Datagrams from elsewhere (a port a torn
  // down test's client still sends to) are not the edge's and are skipped.
  std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) continue;
      if (from.sin_port != edge_.sin_port || from.sin_addr.s_addr != edge_.sin_addr.s_addr) continue;
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
  }
  void login(uint32_t uid, const std::string& channel, bool scrambled) {
    std::map<uint32_t, std::string> detail{{1, "2.2.2"}, {14, channel}};
    wire::Writer w;
    w.u32(0).u32(uid).u32(11).u64(1700000000000ull);
    if (scrambled) {
      wire::Writer map;
      map.detail(detail);
      wire::Writer prefix;
      prefix.length(map.body().size() + 2);
      std::string packed(prefix.body().begin(), prefix.body().end());
      packed.append(map.body().begin(), map.body().end());
      for (char& c : packed) c = static_cast<char>(static_cast<uint8_t>(c) ^ vosCipherKey());
      w.bytes(packed);
    } else {
      w.detail(detail);
    }
    w.bytes("ticket");
    send(w.frame(wire::kEdgeService, scrambled ? wire::kUriScrambledLogin : wire::kUriLogin));
  }
  void broadcast(uint32_t uid, uint16_t seq) {
    wire::Writer w;
    w.u32(77).u32(uid).u16(seq).u16(0).bytes("user state");
    send(w.frame(wire::kEdgeService, 97));
  }

 private:
  int fd_ = -1;
  sockaddr_in edge_{};
};

// The uri and body of a datagram the edge sent.
struct EdgeAnswer {
  uint16_t uri = 0;
  std::vector<uint8_t> body;
};
std::optional<EdgeAnswer> readEdgeAnswer(const std::optional<std::vector<uint8_t>>& datagram) {
  wire::Frame frame;
  if (!datagram || !wire::readFrame(datagram->data(), datagram->size(), frame)) return std::nullopt;
  return EdgeAnswer{frame.uri, std::vector<uint8_t>(frame.body, frame.body + frame.size)};
}

// Every test of the program: the fake edges read every datagram a client
// sent as an edge frame, bar those a test sent unreadable on purpose. A
// test in which an edge could not read one is named at the end, and the
// program fails.
class UndecodableDatagramGuard : public ::testing::Environment {
 public:
  void SetUp() override {
    // The listeners belong to the unit test once appended.
    ::testing::UnitTest::GetInstance()->listeners().Append(new Forwarder(*this));
  }
  void TearDown() override {
    for (const std::string& name : offenders_) {
      ADD_FAILURE() << "a fake edge could not read a datagram of " << name;
    }
  }

 private:
  class Forwarder : public ::testing::EmptyTestEventListener {
   public:
    explicit Forwarder(UndecodableDatagramGuard& guard) : guard_(guard) {}
    void OnTestStart(const ::testing::TestInfo&) override {
      guard_.seen_ = wire::undecodableTotal().load();
      guard_.expected_ = wire::undecodableExpected().load();
    }
    void OnTestEnd(const ::testing::TestInfo& info) override {
      const size_t unread = wire::undecodableTotal().load() - guard_.seen_;
      const size_t meant = wire::undecodableExpected().load() - guard_.expected_;
      if (unread > meant) {
        guard_.offenders_.push_back(std::string(info.test_suite_name()) + "." + info.name() + " (" +
                                    std::to_string(unread - meant) + ")");
      }
    }

   private:
    UndecodableDatagramGuard& guard_;
  };
  size_t seen_ = 0;
  size_t expected_ = 0;
  std::vector<std::string> offenders_;
};
[[maybe_unused]] ::testing::Environment* const kUndecodableDatagramGuard =
    ::testing::AddGlobalTestEnvironment(new UndecodableDatagramGuard);

// The raw-socket cases start no engine; the call case starts one.
class EdgeFrameDiscipline : public testing::StartedCallTest {};

TEST_F(EdgeFrameDiscipline, TheClassicEdgeRelaysWithinAChannelAndCountsWhatItCannotRead) {
  testing::FakeMediaEdge edge;
  RawEdgeClient alice(edge.port());
  RawEdgeClient bob(edge.port());
  RawEdgeClient carol(edge.port());

  // A scrambled login is answered scrambled, with the edge's details.
  alice.login(1, "room", true);
  std::optional<EdgeAnswer> answer = readEdgeAnswer(alice.receive());
  ASSERT_TRUE(answer);
  EXPECT_EQ(wire::kUriScrambledLoginRes, answer->uri);
  {
    wire::Reader r(answer->body.data(), answer->body.size());
    EXPECT_EQ(0u, r.u32());  // accepted
    r.u32();
    r.u32();
    r.u64();
    std::string packed = r.bytes();
    ASSERT_TRUE(r.done());
    for (char& c : packed) c = static_cast<char>(static_cast<uint8_t>(c) ^ vosCipherKey());
    wire::Reader inner(reinterpret_cast<const uint8_t*>(packed.data()), packed.size());
    EXPECT_EQ(packed.size(), inner.u16());
    const std::map<uint32_t, std::string> detail = inner.detail();
    EXPECT_TRUE(inner.done());
    EXPECT_EQ(testing::FakeMediaEdge::kWanAddress, detail.at(1));
  }
  // A plain one plainly; another channel's member too.
  bob.login(2, "room", false);
  answer = readEdgeAnswer(bob.receive());
  ASSERT_TRUE(answer);
  EXPECT_EQ(wire::kUriLoginRes, answer->uri);
  carol.login(3, "elsewhere", false);
  ASSERT_TRUE(readEdgeAnswer(carol.receive()));
  ASSERT_TRUE(testing::waitFor([&] { return edge.members() == 3; }));
  // Nobody was told of anybody's login: presence is the users' business.
  EXPECT_FALSE(alice.receive(kQuiet));

  // A broadcast reaches the other members of its channel only, as sent.
  alice.broadcast(1, 5);
  answer = readEdgeAnswer(bob.receive());
  ASSERT_TRUE(answer);
  EXPECT_EQ(97, answer->uri);
  wire::Reader r(answer->body.data(), answer->body.size());
  r.u32();
  EXPECT_EQ(1u, r.u32());
  EXPECT_EQ(5u, r.u16());
  EXPECT_FALSE(carol.receive(kQuiet));
  EXPECT_FALSE(alice.receive(kQuiet));
  EXPECT_EQ(0u, edge.undecodable());

  // What a client must never send: a bare control packet, a frame of a uri
  // no client sends, a broadcast cut short, another service's frame.
  wire::undecodableExpected() += 4;
  alice.send({0x80, 0xc8, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0,
              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  alice.send(wire::Writer().u32(1).frame(wire::kEdgeService, 9999));
  std::vector<uint8_t> cut = wire::Writer().u32(77).u32(1).u16(6).frame(wire::kEdgeService, 97);
  alice.send(cut);
  alice.send(wire::Writer().u32(77).u32(1).frame(2, 3));
  ASSERT_TRUE(testing::waitFor([&] { return edge.undecodable() == 4; }));
  EXPECT_FALSE(bob.receive(kQuiet)) << "nothing undecodable is relayed";

  // A member who quits is relayed nothing more.
  bob.send(wire::Writer().u32(77).u32(2).frame(wire::kEdgeService, wire::kUriQuit));
  ASSERT_TRUE(testing::waitFor([&] { return edge.members() == 2; }));
  alice.broadcast(1, 7);
  EXPECT_FALSE(bob.receive(kQuiet));
}

// A ping is answered with the ping's own send tick in time1 and the edge's
// clock in time2.
TEST_F(EdgeFrameDiscipline, APongEchoesThePingsSendTickInTimeOne) {
  testing::FakeMediaEdge edge;
  RawEdgeClient alice(edge.port());
  alice.login(1, "room", false);
  ASSERT_TRUE(readEdgeAnswer(alice.receive()));
  wire::Writer ping;
  ping.u32(77).u32(1).u16(4).u32(9).length(0).length(0).u64(123456).u32(0);
  alice.send(ping.frame(wire::kEdgeService, wire::kUriPing1));
  std::optional<EdgeAnswer> pong = readEdgeAnswer(alice.receive());
  ASSERT_TRUE(pong);
  EXPECT_EQ(wire::kUriPong1, pong->uri);
  wire::Reader r(pong->body.data(), pong->body.size());
  EXPECT_EQ(77u, r.u32());
  EXPECT_EQ(1u, r.u32());
  EXPECT_EQ(4u, r.u16());
  EXPECT_EQ(9u, r.u32());
  EXPECT_EQ(0u, r.length());
  EXPECT_EQ(0u, r.length());
  EXPECT_EQ(123456u, r.u64());
  EXPECT_GT(r.u64(), 1700000000000ull);
  EXPECT_EQ(0u, r.length());
  EXPECT_TRUE(r.done());
}

// The voice engine's sender reports go to the call, which has no edge
// message to carry them: the edge link sees framed messages only.
TEST_F(EdgeFrameDiscipline, ControlPacketsOfTheVoiceEngineNeverReachTheEdgeLink) {
  CallOptions options;
  options.multipath = false;
  options.channel = "frame-discipline";
  startEngine(options);
  ASSERT_FALSE(HasFatalFailure());
  startCall("2201", "2202");
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<double> tone = ::fakes::makeTone(440.0, 48000, 48000 * 12, 8000.0, 0.0);
  play(tone);
  auto* impl = dynamic_cast<RtcConnectionImpl*>(alice_.get());
  ASSERT_NE(nullptr, impl);
  uint64_t dropped = 0;
  testing::RtcLoopbackChannel::onMain([&] {
    auto* call = dynamic_cast<CallContext*>(impl->getCallContext());
    auto* manager = call != nullptr ? dynamic_cast<CallManager*>(call->getCallManager()) : nullptr;
    if (manager != nullptr) dropped = manager->droppedControlBroadcasts();
  });
  EXPECT_GT(dropped, 0u) << "twelve seconds of sending make sender reports";
  EXPECT_EQ(0u, channel_->edge().undecodable());
}

}  // namespace
}  // namespace zorva::rtc
