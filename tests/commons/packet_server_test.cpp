// The shared loopback packet server, driven by plain blocking sockets.
#include "fakes/packet_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace zorva::testing {
namespace {

using namespace std::chrono_literals;
using PacketServerBytes = std::vector<uint8_t>;

// The span only views `body`, which lives until the call returns; the result is a vector with its
// own bytes, so passing a temporary string is fine.
PacketServerBytes frame(uint16_t service, uint16_t uri, const std::string& body = {}) {
  return makeFrame(service, uri, {reinterpret_cast<const uint8_t*>(body.data()), body.size()});
}

// Address and port go in network byte order. Port 0 asks the kernel for a free port, which the UDP
// test uses for its own socket.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A blocking TCP peer of the server.
struct Client {
  int fd = -1;
  // connect() can return before the server has accepted, so a test that needs the connection's id
  // must call waitForConnections first. The check is an EXPECT because gtest's ASSERT macros
  // return from the function, which a constructor does not allow.
  explicit Client(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  }
  // The tests declare their clients after the server, so the sockets close while the server still
  // exists.
  ~Client() { ::close(fd); }
  // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a SIGPIPE
  // that ends the whole test run. A failed ASSERT leaves only this method; the calling test goes
  // on.
  void send(const PacketServerBytes& b) const {
    ASSERT_EQ(static_cast<ssize_t>(b.size()), ::send(fd, b.data(), b.size(), MSG_NOSIGNAL));
  }
  // Exactly `n` bytes within `limit`; fewer when the time ran out or the
  // peer closed.
  PacketServerBytes read(size_t n, std::chrono::milliseconds limit = 2000ms) const {
    PacketServerBytes out;
    // One deadline covers the whole read, so bytes trickling in do not extend the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // The remaining time is checked before poll, because a negative timeout would make poll wait
      // without end. Less than a millisecond left rounds down to 0 and also stops the loop.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      uint8_t buf[4096];
      // Asking for no more than is still missing leaves later bytes in the socket for the next
      // read().
      ssize_t got = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
};

TEST(PacketServerTest, FramesOfBothLengthFormsReachTheirHandler) {
  PacketServer server;
  server.setHandler(1, 2, PacketServer::echo());
  Client c(server.tcpPort());
  const PacketServerBytes short_form = frame(1, 2, "abc");
  // An empty body would fit the short form; the last argument forces the long one, whose header
  // takes 7 bytes instead of 6.
  const PacketServerBytes long_form = makeFrame(1, 2, {}, true);
  // 40000 bytes do not fit one 4096-byte receive buffer, so the client gathers this echo over
  // several rounds.
  const PacketServerBytes big = frame(1, 2, std::string(40000, 'z'));
  PacketServerBytes all = short_form;
  all.insert(all.end(), long_form.begin(), long_form.end());
  all.insert(all.end(), big.begin(), big.end());
  c.send(all);
  EXPECT_EQ(all, c.read(all.size()));
  // There is no wait here: the check relies on a packet being recorded before its echo is sent.
  auto packets = server.packets();
  ASSERT_EQ(3u, packets.size());
  EXPECT_EQ(1, packets[0].connection);
  EXPECT_EQ(7u, packets[1].frame.size());
  EXPECT_EQ(2, packets[2].uri);
}

// A pipelined burst read at once is answered in one write per connection:
// what the handlers sent ahead (relays to another connection, and to the
// sender itself) and their replies, each connection's bytes in order.
TEST(PacketServerTest, AnswersToABurstGoOutInOneWritePerConnectionInOrder) {
  PacketServer server;
  Client watcher(server.tcpPort());
  ASSERT_TRUE(server.waitForConnections(1));
  // The id is taken before the second client connects; afterwards lastConnection() would name the
  // sender.
  const int watcherId = server.lastConnection();
  Client sender(server.tcpPort());
  ASSERT_TRUE(server.waitForConnections(2));
  const int senderId = server.lastConnection();
  server.setHandler(3, 4, [&](const PacketServer::Packet& p) {
    // The body starts after the 6 header bytes of a short frame, so this handler suits short
    // frames only.
    const std::string body(p.frame.begin() + 6, p.frame.end());
    const PacketServerBytes relay = frame(3, 5, "relay " + body);
    const PacketServerBytes ahead = frame(3, 6, "ahead " + body);
    EXPECT_TRUE(server.sendFromHandler(watcherId, relay));
    EXPECT_TRUE(server.sendFromHandler(senderId, ahead));
    return std::vector<PacketServer::Reply>{{frame(3, 7, "ack " + body)}};
  });
  PacketServerBytes burst;
  PacketServerBytes toWatcher;
  PacketServerBytes toSender;
  // Builds the expected streams along with the burst. The watcher gets relay 1 to relay 5, while
  // the sender gets ahead 1, ack 1, ahead 2, ack 2 and so on, because a frame's sent-ahead bytes
  // precede its reply.
  for (const std::string body : {"1", "2", "3", "4", "5"}) {
    const PacketServerBytes f = frame(3, 4, body);
    burst.insert(burst.end(), f.begin(), f.end());
    const PacketServerBytes relay = frame(3, 5, "relay " + body);
    toWatcher.insert(toWatcher.end(), relay.begin(), relay.end());
    for (const PacketServerBytes& r : {frame(3, 6, "ahead " + body), frame(3, 7, "ack " + body)}) {
      toSender.insert(toSender.end(), r.begin(), r.end());
    }
  }
  const size_t writesBefore = server.tcpWrites();
  // One send of a few dozen bytes reaches the server as one read.
  sender.send(burst);
  EXPECT_EQ(toSender, sender.read(toSender.size()));
  EXPECT_EQ(toWatcher, watcher.read(toWatcher.size()));
  EXPECT_EQ(5u, server.packetCount(3, 4));
  // The count follows each send's return, which may trail the bytes read.
  EXPECT_TRUE(waitFor([&] { return server.tcpWrites() - writesBefore >= 2; }));
  // Five frames produce fifteen messages, yet two writes are expected: one to the watcher and one
  // to the sender. The wait above accepts two or more, so this line is what catches extra writes.
  EXPECT_EQ(2u, server.tcpWrites() - writesBefore);
  // Sent from the handler of a lone frame: still written when it is handled.
  sender.send(frame(3, 4, "6"));
  const PacketServerBytes sixth = frame(3, 5, "relay 6");
  EXPECT_EQ(sixth, watcher.read(sixth.size()));
}

TEST(PacketServerTest, ScriptsComeFirstThenTheHandlerAndDropsAreNotAnswered) {
  PacketServer server;
  const PacketServerBytes one = frame(9, 9, "one");
  const PacketServerBytes two = frame(9, 9, "two");
  // Two script entries for the same service and uri: the first answers one packet with two
  // replies, the second answers with none.
  server.script(5, 5, {{{one}, {two}}, {}});
  server.setDefaultHandler([](const PacketServer::Packet&) {
    return std::vector<PacketServer::Reply>{{frame(0, 0, "default")}};
  });
  Client c(server.tcpPort());
  c.send(frame(5, 5));
  PacketServerBytes both = one;
  both.insert(both.end(), two.begin(), two.end());
  EXPECT_EQ(both, c.read(both.size()));
  c.send(frame(5, 5));  // second script entry: no reply
  // The second packet must have arrived before dropNext is called, or the drop could hit it
  // instead of the third.
  ASSERT_TRUE(server.waitForPackets(2));
  server.dropNext(1);
  c.send(frame(5, 5));  // dropped
  c.send(frame(5, 5));  // script used up: the default handler
  const PacketServerBytes def = frame(0, 0, "default");
  // This also shows that packets two and three got no answer, since a stray reply would arrive
  // ahead of the default one.
  EXPECT_EQ(def, c.read(def.size()));
  ASSERT_TRUE(server.waitForPackets(4));
  auto packets = server.packets();
  // An unanswered packet is not a dropped one: the empty script entry leaves the flag false.
  // Dropped packets still count, which is why the total below is 4.
  EXPECT_FALSE(packets[1].dropped);
  EXPECT_TRUE(packets[2].dropped);
  EXPECT_EQ(4u, server.packetCount(5, 5));
}

TEST(PacketServerTest, DelayedRepliesWaitAndSilenceAnswersNothing) {
  PacketServer server;
  server.setHandler(1, 1, PacketServer::echo(150ms));
  Client c(server.tcpPort());
  const PacketServerBytes f = frame(1, 1, "late");
  c.send(f);
  // 50 ms ends well before the 150 ms delay, so nothing may have arrived yet.
  EXPECT_TRUE(c.read(f.size(), 50ms).empty());
  EXPECT_EQ(f, c.read(f.size(), 2000ms));
  server.setSilent(true);
  c.send(f);
  // The wait is longer than the echo's 150 ms delay; a shorter one would pass even if silence did
  // not work.
  EXPECT_TRUE(c.read(f.size(), 250ms).empty());
  EXPECT_EQ(2u, server.packetCount());
}

TEST(PacketServerTest, InjectionsAndClosesReachTheClient) {
  PacketServer server;
  Client c(server.tcpPort());
  ASSERT_TRUE(server.waitForConnections(1));
  // No connection has the id 7 here, so the injection is refused.
  EXPECT_FALSE(server.injectTcp(7, {1}));
  ASSERT_TRUE(server.injectTcp(server.lastConnection(), {1, 2, 3}));
  EXPECT_EQ((PacketServerBytes{1, 2, 3}), c.read(3));
  server.closeConnection(server.lastConnection(), true);
  // An empty read can also mean that the time ran out, so the wait on openConnections below
  // confirms the close from the server's side.
  EXPECT_TRUE(c.read(1).empty());
  EXPECT_TRUE(waitFor([&] { return server.openConnections() == 0; }));
  // A frame shorter than its own header breaks the connection.
  Client bad(server.tcpPort());
  bad.send({0x03, 0x00, 0x00});
  EXPECT_TRUE(waitFor([&] { return server.malformedCount() == 1; }));
  EXPECT_TRUE(bad.read(1).empty());
}

TEST(PacketServerTest, UdpDatagramsAreAnsweredToTheirSender) {
  PacketServer server;
  server.setHandler(3, 4, PacketServer::echo());
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self = loopback(0);
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(self)));
  sockaddr_in to = loopback(server.udpPort());
  const PacketServerBytes f = frame(3, 4, "udp");
  ASSERT_EQ(static_cast<ssize_t>(f.size()),
            ::sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  uint8_t buf[2048];
  pollfd p{fd, POLLIN, 0};
  // recv on this socket would block without limit, so poll bounds the wait to two seconds first.
  ASSERT_EQ(1, ::poll(&p, 1, 2000));
  EXPECT_EQ(static_cast<ssize_t>(f.size()), ::recv(fd, buf, sizeof(buf), 0));
  ASSERT_EQ(1u, server.packetCount());
  const auto packet = server.packets()[0];
  EXPECT_EQ(PacketServer::Transport::kUdp, packet.transport);
  // The packet keeps its sender's address, which lets a test send a datagram later without a
  // request to answer.
  server.injectUdp(packet.peer, packet.peer_len, {9, 9});
  ASSERT_EQ(1, ::poll(&p, 1, 2000));
  EXPECT_EQ(2, ::recv(fd, buf, sizeof(buf), 0));
  // A datagram that is no whole frame is counted, not handled.
  ASSERT_EQ(3, ::sendto(fd, f.data(), 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  EXPECT_TRUE(waitFor([&] { return server.malformedCount() == 1; }));
  ::close(fd);
}

// Flips every byte: stands in for a TLS layer.
class XorLayer : public StreamLayer {
 public:
  // Appends to `plain` and leaves the third argument untouched. Flipping twice restores a byte
  // (0x73 becomes 0x8c and then 0x73 again), so wrap() can do the same work.
  bool onWireBytes(std::span<const uint8_t> wire, std::vector<uint8_t>& plain,
                   std::vector<uint8_t>&) override {
    for (uint8_t b : wire) plain.push_back(b ^ 0xff);
    return true;
  }
  bool wrap(std::span<const uint8_t> plain, std::vector<uint8_t>& wire_out) override {
    for (uint8_t b : plain) wire_out.push_back(b ^ 0xff);
    return true;
  }
};

TEST(PacketServerTest, StreamLayerSitsBetweenSocketAndFraming) {
  PacketServer::Options options;
  options.tcp_layer = [] { return std::make_unique<XorLayer>(); };
  PacketServer server(options);
  server.setHandler(1, 2, PacketServer::echo());
  Client c(server.tcpPort());
  PacketServerBytes wire = frame(1, 2, "secret");
  // The client has no layer of its own, so the test flips the bytes by hand. The echo passes
  // through wrap() and therefore equals what was sent.
  for (auto& b : wire) b ^= 0xff;
  c.send(wire);
  EXPECT_EQ(wire, c.read(wire.size()));
  ASSERT_EQ(1u, server.packetCount());
  // The recorded frame is the plain one, so recording takes place behind the layer.
  EXPECT_EQ(frame(1, 2, "secret"), server.packets()[0].frame);
}

}  // namespace
}  // namespace zorva::testing
