// Datagrams that pile up while their queue is busy: one delivery hands out
// what was queued, in arrival order, and a flooded socket leaves room for the
// other sockets of its queue.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/packet_server.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "xpal/xpal_socket.h"

namespace dgram_batch_test {

using zorva::testing::waitFor;

// Holds its queue inside one task until opened, so datagrams queue up in the
// kernel meanwhile.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  static void hold(uint64_t, void*, uintptr_t, uintptr_t* argv) {
    auto* g = reinterpret_cast<Gate*>(argv[0]);
    std::unique_lock<std::mutex> lk(g->mu);
    g->entered = true;
    g->cv.notify_all();
    g->cv.wait(lk, [&] { return g->open; });
  }
  bool awaitEntered() {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
};

// Everything the queue's functions saw, in the order they ran: "<tag>:<payload>"
// for a datagram, "marker" for the task the first datagram posts.
struct Journal {
  std::mutex mu;
  std::vector<std::string> entries;
  int qid = 0;
  bool marker_posted = false;

  void add(std::string e) {
    std::lock_guard<std::mutex> lk(mu);
    entries.push_back(std::move(e));
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu);
    return entries.size();
  }
};

struct Tagged {
  Journal* journal;
  std::string tag;
};

void onMarker(uint64_t, void*, uintptr_t, uintptr_t* argv) {
  reinterpret_cast<Journal*>(argv[0])->add("marker");
}

void onBatchDatagram(const void* data, uint32_t len, const sockaddr*, socklen_t, uintptr_t,
                     uintptr_t* argv) {
  auto* t = reinterpret_cast<Tagged*>(argv[0]);
  Journal& j = *t->journal;
  j.add(t->tag + ":" + std::string(static_cast<const char*>(data), len));
  if (!j.marker_posted) {
    // Runs after every delivery already on the queue: datagrams logged
    // before it were handed out by the delivery that is running now.
    j.marker_posted = true;
    xpal_mpq_run(j.qid, 0, 0, "marker", onMarker, 1, reinterpret_cast<uintptr_t>(&j));
  }
}

void onBatchEvent(int, int, uintptr_t, uintptr_t*) {}

sockaddr_in loopbackAt(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Run on the main queue, which waits on its own sockets and reads them on its
// thread (true), and on a plain queue whose sockets the reactor thread hands
// over (false).
class XpalDgramBatchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      ASSERT_GT(xpal_main_get(), 0);
      qid_ = xpal_mpq_main();
    } else {
      qid_ = xpal_mpq_create(0, 0, "dgram_batch", nullptr, nullptr, nullptr);
    }
    ASSERT_GT(qid_, 0);
    handoffs_before_ = xpal_sock_reactor_handoffs_for_test();
    journal_.qid = qid_;
    sender_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender_, 0);
  }
  void TearDown() override {
    gate_.release();
    for (int fd : fds_) xpal_close(fd);
    if (sender_ >= 0) ::close(sender_);
    if (qid_ <= 0) return;
    if (GetParam()) {
      // The path under test: no readiness went through the reactor thread.
      EXPECT_EQ(handoffs_before_, xpal_sock_reactor_handoffs_for_test());
      xpal_main_put();
    } else {
      EXPECT_LT(handoffs_before_, xpal_sock_reactor_handoffs_for_test());
      EXPECT_EQ(0, xpal_mpq_destroy_wait(qid_));
    }
  }

  // A loopback datagram socket read on the test's queue; its port in *port.
  int receiver(Tagged& tag, uint32_t max_size, uint16_t* port) {
    const int fd = xpal_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    // Room for the whole flood (the kernel caps this at its limit).
    const int room = 1 << 20;
    EXPECT_EQ(0, xpal_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room)));
    sockaddr_in a = loopbackAt(0);
    EXPECT_EQ(0, xpal_bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    socklen_t len = sizeof(a);
    EXPECT_EQ(0, xpal_getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
    *port = ntohs(a.sin_port);
    EXPECT_EQ(0, xpal_mpq_add_dgram_socket(qid_, fd, max_size, onBatchDatagram, onBatchEvent, 1,
                                           reinterpret_cast<uintptr_t>(&tag)));
    return fd;
  }

  void send(uint16_t port, const std::string& payload) {
    sockaddr_in to = loopbackAt(port);
    ASSERT_EQ(static_cast<ssize_t>(payload.size()),
              ::sendto(sender_, payload.data(), payload.size(), 0,
                       reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  }

  void blockQueue() {
    ASSERT_EQ(0, xpal_mpq_run(qid_, 0, 0, "gate", Gate::hold, 1,
                              reinterpret_cast<uintptr_t>(&gate_)));
    ASSERT_TRUE(gate_.awaitEntered());
  }

  int qid_ = 0;
  uint64_t handoffs_before_ = 0;
  int sender_ = -1;
  Gate gate_;
  Journal journal_;
  std::vector<int> fds_;
};

TEST_P(XpalDgramBatchTest, DatagramsQueuedBeforeOneWakeUpAreAllDeliveredInOrder) {
  struct Case {
    uint32_t max_size;  // small: several datagrams per read; largest: one per read
    int count;
  };
  for (const Case c : {Case{1500, 1}, Case{1500, 3}, Case{1500, 40}, Case{60000, 3},
                       Case{60000, 40}, Case{200, 60}}) {
    SCOPED_TRACE(::testing::Message() << "max " << c.max_size << ", " << c.count << " datagrams");
    journal_.entries.clear();
    journal_.marker_posted = false;
    Tagged tag{&journal_, "a"};
    uint16_t port = 0;
    const int fd = receiver(tag, c.max_size, &port);
    blockQueue();
    std::vector<std::string> expected;
    for (int i = 0; i < c.count; ++i) {
      const std::string payload = "d" + std::to_string(i);
      send(port, payload);
      expected.push_back("a:" + payload);
      // A datagram larger than the socket takes, in the middle of the batch:
      // dropped, its neighbours kept.
      if (i == c.count / 2) send(port, std::string(c.max_size + 1, 'x'));
    }
    send(port, std::string(c.max_size, 'm'));
    expected.push_back("a:" + std::string(c.max_size, 'm'));
    expected.push_back("marker");
    gate_.release();
    ASSERT_TRUE(waitFor([&] { return journal_.size() == expected.size(); }));
    {
      std::lock_guard<std::mutex> lk(journal_.mu);
      EXPECT_EQ(expected, journal_.entries);
    }
    // Later datagrams still arrive: nothing was left behind by the batch.
    send(port, "late");
    ASSERT_TRUE(waitFor([&] { return journal_.size() == expected.size() + 1; }));
    {
      std::lock_guard<std::mutex> lk(journal_.mu);
      EXPECT_EQ("a:late", journal_.entries.back());
    }
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    ASSERT_EQ(0, xpal_close(fd));
    gate_.entered = false;
    gate_.open = false;
  }
}

TEST_P(XpalDgramBatchTest, FloodedSocketDoesNotStarveItsNeighbour) {
  constexpr int kFlood = 150;
  Tagged flood_tag{&journal_, "flood"};
  Tagged quiet_tag{&journal_, "quiet"};
  uint16_t flood_port = 0;
  uint16_t quiet_port = 0;
  receiver(flood_tag, 1500, &flood_port);
  receiver(quiet_tag, 1500, &quiet_port);
  journal_.marker_posted = true;  // no marker here
  blockQueue();
  for (int i = 0; i < kFlood; ++i) send(flood_port, std::to_string(i));
  send(quiet_port, "hello");
  if (!GetParam()) {
    // The reactor thread hands each socket's readiness over on its own time:
    // open the gate only once both deliveries wait in the queue, or the
    // flood's second turn may be queued before the quiet socket's first.
    ASSERT_TRUE(waitFor([&] { return xpal_mpq_pending_count(qid_) == 2; }));
  }
  gate_.release();
  ASSERT_TRUE(waitFor([&] { return journal_.size() == kFlood + 1; }));
  std::lock_guard<std::mutex> lk(journal_.mu);
  std::vector<std::string> flood;
  size_t quiet_at = 0;
  for (size_t i = 0; i < journal_.entries.size(); ++i) {
    if (journal_.entries[i] == "quiet:hello") {
      quiet_at = i;
    } else {
      flood.push_back(journal_.entries[i]);
    }
  }
  // The quiet socket's datagram comes while the flood is still being read.
  EXPECT_LT(quiet_at, static_cast<size_t>(kFlood) * 2 / 3);
  ASSERT_EQ(static_cast<size_t>(kFlood), flood.size());
  for (int i = 0; i < kFlood; ++i) EXPECT_EQ("flood:" + std::to_string(i), flood[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Queues, XpalDgramBatchTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OwnSockets" : "ThroughReactor";
                         });

}  // namespace dgram_batch_test

// ---- batched sends and coalesced reads --------------------------------------------------

namespace dgram_send_test {

// A plain loopback socket that receives what the code under test sends.
struct SendSink {
  int fd = -1;
  sockaddr_in at{};
  SendSink() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int room = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    at = dgram_batch_test::loopbackAt(0);
    socklen_t len = sizeof(at);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  }
  ~SendSink() { ::close(fd); }
  // The next datagram; empty after five seconds without one.
  std::string next() {
    std::string bytes(65536, '\0');
    const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
  }
  bool empty() {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
  }
};

// Distinct contents per datagram, so that order and boundaries show.
std::string sendPayload(size_t index, size_t size) {
  std::string p(size, static_cast<char>('a' + index % 26));
  const std::string tag = std::to_string(index) + "/";
  p.replace(0, std::min(tag.size(), size), tag.substr(0, size));
  return p;
}

xpal_dgram_batch_stats sendStats() {
  xpal_dgram_batch_stats s{};
  xpal_dgram_get_batch_stats(&s);
  return s;
}

// One task on a queue of its own: sends `sizes` through the batched call
// to each sink in turn, and notes what stayed kept until it ended.
struct SendTurn {
  int fd = -1;
  std::vector<size_t> sizes;
  std::vector<SendSink*> sinks;
  bool kept_until_end = true;
  bool all_taken = true;

  static void run(uint64_t, void*, uintptr_t, uintptr_t* argv) {
    auto* t = reinterpret_cast<SendTurn*>(argv[0]);
    for (size_t i = 0; i < t->sizes.size(); ++i) {
      SendSink* sink = t->sinks[i % t->sinks.size()];
      const std::string p = sendPayload(i, t->sizes[i]);
      const ssize_t n = xpal_sendto_batched(t->fd, p.data(), p.size(), reinterpret_cast<sockaddr*>(&sink->at),
                                            sizeof(sink->at));
      t->all_taken &= n == static_cast<ssize_t>(p.size());
    }
    for (SendSink* sink : t->sinks) t->kept_until_end &= sink->empty();
  }
};

class XpalDgramSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    offload_before_ = xpal_dgram_set_offload(XPAL_DGRAM_OFFLOAD_GSO | XPAL_DGRAM_OFFLOAD_GRO);
    qid_ = xpal_mpq_create(0, 0, "dgram_send", nullptr, nullptr, nullptr);
    ASSERT_GT(qid_, 0);
    fd_ = xpal_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) xpal_close(fd_);
    if (qid_ > 0) {
      EXPECT_EQ(0, xpal_mpq_destroy_wait(qid_));
    }
    xpal_dgram_set_offload(offload_before_);
  }
  // Runs `turn` on the queue and returns once its turn has ended: the call
  // returns when the task does, the flush follows it, and a second call runs
  // only after that.
  void runTurn(xpal_mpq_fn fn, void* turn) {
    ASSERT_EQ(0, xpal_mpq_call(qid_, 0, "send", fn, 1, reinterpret_cast<uintptr_t>(turn)));
    ASSERT_EQ(0, xpal_mpq_call(qid_, 0, "settle", [](uint64_t, void*, uintptr_t, uintptr_t*) {}, 0));
  }
  // Runs one turn and checks that every datagram arrived whole and in order.
  void sendTurn(SendTurn& turn) {
    turn.fd = fd_;
    runTurn(SendTurn::run, &turn);
    EXPECT_TRUE(turn.all_taken);
    EXPECT_TRUE(turn.kept_until_end);
    for (size_t i = 0; i < turn.sizes.size(); ++i) {
      EXPECT_EQ(sendPayload(i, turn.sizes[i]), turn.sinks[i % turn.sinks.size()]->next()) << "datagram " << i;
    }
    for (SendSink* sink : turn.sinks) {
      EXPECT_TRUE(sink->empty());
    }
  }

  int offload_before_ = 0;
  int qid_ = 0;
  int fd_ = -1;
};

TEST_F(XpalDgramSendTest, OneTurnLeavesInOneCallWholeAndInOrder) {
  struct Case {
    const char* name;
    int offload;
    std::vector<size_t> sizes;
    int sinks;
    bool segments;  // at least one GSO send expected
  };
  const std::vector<size_t> run = {1400, 1400, 1400, 1400, 1400, 1400, 900};
  const std::vector<size_t> mixed = {1200, 300, 1200, 1200, 1300, 1300, 1300, 40, 5000, 5000};
  const Case cases[] = {
      {"equal sizes, gso", XPAL_DGRAM_OFFLOAD_GSO, run, 1, true},
      {"equal sizes, gso off", 0, run, 1, false},
      {"mixed sizes, gso", XPAL_DGRAM_OFFLOAD_GSO, mixed, 1, true},
      {"two addresses alternating, gso", XPAL_DGRAM_OFFLOAD_GSO, run, 2, false},
      {"one datagram", XPAL_DGRAM_OFFLOAD_GSO, {1}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xpal_dgram_set_offload(c.offload);
    SendSink a;
    SendSink b;
    SendTurn turn;
    turn.sizes = c.sizes;
    turn.sinks = {&a};
    if (c.sinks == 2) turn.sinks.push_back(&b);
    const xpal_dgram_batch_stats before = sendStats();
    sendTurn(turn);
    const xpal_dgram_batch_stats after = sendStats();
    EXPECT_EQ(c.sizes.size(), after.datagrams - before.datagrams);
    EXPECT_EQ(1u, after.send_calls - before.send_calls);
    EXPECT_EQ(c.segments, after.gso_sends > before.gso_sends);
    EXPECT_EQ(0u, after.dropped - before.dropped);
  }
}

TEST_F(XpalDgramSendTest, BeyondOneBatchTheRestFollowsInOrder) {
  SendSink sink;
  SendTurn turn;
  turn.sizes.assign(100, 300);
  turn.sizes.push_back(30000);
  turn.sizes.push_back(30000);
  turn.sinks = {&sink};
  const xpal_dgram_batch_stats before = sendStats();
  turn.fd = fd_;
  runTurn(SendTurn::run, &turn);
  // More than one batch holds: the first ones left during the turn.
  EXPECT_FALSE(turn.kept_until_end);
  for (size_t i = 0; i < turn.sizes.size(); ++i) {
    EXPECT_EQ(sendPayload(i, turn.sizes[i]), sink.next()) << i;
  }
  const xpal_dgram_batch_stats after = sendStats();
  EXPECT_EQ(turn.sizes.size(), after.datagrams - before.datagrams);
  EXPECT_LE(2u, after.send_calls - before.send_calls);
}

TEST_F(XpalDgramSendTest, OffAQueueThreadTheDatagramLeavesAtOnce) {
  SendSink sink;
  const std::string p = sendPayload(7, 500);
  const xpal_dgram_batch_stats before = sendStats();
  ASSERT_EQ(500, xpal_sendto_batched(fd_, p.data(), p.size(), reinterpret_cast<sockaddr*>(&sink.at), sizeof(sink.at)));
  EXPECT_EQ(p, sink.next());
  EXPECT_EQ(before.datagrams, sendStats().datagrams);
}

// An explicit flush inside the turn sends what was kept, so a task may wait
// for an answer to it.
TEST_F(XpalDgramSendTest, FlushInsideTheTurnSendsWhatWasKept) {
  struct FlushTurn {
    int fd;
    SendSink* sink;
    bool kept = false;
    std::string received;
    static void run(uint64_t, void*, uintptr_t, uintptr_t* argv) {
      auto* t = reinterpret_cast<FlushTurn*>(argv[0]);
      const std::string p = sendPayload(1, 100);
      xpal_sendto_batched(t->fd, p.data(), p.size(), reinterpret_cast<sockaddr*>(&t->sink->at), sizeof(t->sink->at));
      t->kept = t->sink->empty();
      xpal_dgram_flush();
      t->received = t->sink->next();
    }
  };
  SendSink sink;
  FlushTurn turn{fd_, &sink, false, {}};
  runTurn(FlushTurn::run, &turn);
  EXPECT_TRUE(turn.kept);
  EXPECT_EQ(sendPayload(1, 100), turn.received);
}

// Another thread closes the socket while datagrams for it are kept, and the
// descriptor number comes back as a new socket before the turn ends: the
// kept datagrams are dropped, never sent through the newcomer.
TEST_F(XpalDgramSendTest, DatagramsKeptForASocketClosedMeanwhileAreDropped) {
  struct CloseTurn {
    int fd;
    SendSink* sink;
    int newcomer = -1;
    static void run(uint64_t, void*, uintptr_t, uintptr_t* argv) {
      auto* t = reinterpret_cast<CloseTurn*>(argv[0]);
      const std::string p = sendPayload(3, 200);
      xpal_sendto_batched(t->fd, p.data(), p.size(), reinterpret_cast<sockaddr*>(&t->sink->at), sizeof(t->sink->at));
      std::thread([t] {
        xpal_close(t->fd);
        t->newcomer = xpal_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
      }).join();
    }
  };
  SendSink sink;
  CloseTurn turn{fd_, &sink};
  fd_ = -1;  // closed by the turn
  const xpal_dgram_batch_stats before = sendStats();
  runTurn(CloseTurn::run, &turn);
  ASSERT_GE(turn.newcomer, 0);
  EXPECT_EQ(turn.fd, turn.newcomer);  // the number came back
  EXPECT_TRUE(sink.empty());
  EXPECT_EQ(1u, sendStats().dropped - before.dropped);
  xpal_close(turn.newcomer);
}

// The sending thread knows the socket behind a number from an earlier turn;
// the number is closed and comes back as a new socket between turns. A
// datagram kept for the newcomer while some other descriptor closes is the
// newcomer's: it is sent, not dropped as if meant for the socket that left.
TEST_F(XpalDgramSendTest, ANumberThatCameBackBetweenTurnsSendsToItsNewSocket) {
  struct KeepTurn {
    int fd;
    SendSink* sink;
    size_t index;
    int close_meanwhile = -1;
    static void run(uint64_t, void*, uintptr_t, uintptr_t* argv) {
      auto* t = reinterpret_cast<KeepTurn*>(argv[0]);
      const std::string p = sendPayload(t->index, 120);
      xpal_sendto_batched(t->fd, p.data(), p.size(), reinterpret_cast<sockaddr*>(&t->sink->at), sizeof(t->sink->at));
      if (t->close_meanwhile >= 0) {
        std::thread([t] { xpal_close(t->close_meanwhile); }).join();
      }
    }
  };
  SendSink sink;
  KeepTurn first{fd_, &sink, 1};
  runTurn(KeepTurn::run, &first);
  EXPECT_EQ(sendPayload(1, 120), sink.next());

  const int old_number = fd_;
  ASSERT_EQ(0, xpal_close(fd_));
  fd_ = xpal_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_EQ(old_number, fd_);  // the number came back
  const int other = xpal_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_GE(other, 0);

  const xpal_dgram_batch_stats before = sendStats();
  KeepTurn second{fd_, &sink, 2, other};
  runTurn(KeepTurn::run, &second);
  EXPECT_EQ(sendPayload(2, 120), sink.next());
  EXPECT_EQ(0u, sendStats().dropped - before.dropped);
}

// A socket without checksums cannot segment: the kernel refuses the GSO send
// (EINVAL), and the socket falls back to one datagram per message for good.
TEST_F(XpalDgramSendTest, RefusedSegmentationFallsBackAndStaysBack) {
  const int on = 1;
  ASSERT_EQ(0, xpal_setsockopt(fd_, SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)));
  SendSink sink;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    SendTurn turn;
    turn.sizes = {1000, 1000, 1000, 1000, 600};
    turn.sinks = {&sink};
    const xpal_dgram_batch_stats before = sendStats();
    sendTurn(turn);
    const xpal_dgram_batch_stats after = sendStats();
    EXPECT_EQ(round == 0 ? 1u : 0u, after.gso_fallbacks - before.gso_fallbacks);
    EXPECT_EQ(0u, after.gso_sends - before.gso_sends);
    EXPECT_EQ(5u, after.datagrams - before.datagrams);
  }
}

// Coalesced reads: segments sent as one GSO message reach the function one
// by one, as sent, with GRO on and with it refused.
TEST_F(XpalDgramSendTest, CoalescedReadsAreHandedOutAsSent) {
  for (const bool gro : {true, false}) {
    SCOPED_TRACE(gro ? "gro" : "gro refused");
    xpal_dgram_set_offload(XPAL_DGRAM_OFFLOAD_GSO | (gro ? XPAL_DGRAM_OFFLOAD_GRO : 0));
    dgram_batch_test::Journal journal;
    journal.marker_posted = true;
    dgram_batch_test::Tagged tag{&journal, "r"};
    const int fd = xpal_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_GE(fd, 0);
    sockaddr_in at = dgram_batch_test::loopbackAt(0);
    socklen_t len = sizeof(at);
    ASSERT_EQ(0, xpal_bind(fd, reinterpret_cast<sockaddr*>(&at), len));
    ASSERT_EQ(0, xpal_getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len));
    const int enabled = xpal_dgram_enable_gro(fd);
    if (!gro) {
      EXPECT_EQ(-EOPNOTSUPP, enabled);
    }
    // Datagrams above the registered size are dropped, also as pieces.
    ASSERT_EQ(0, xpal_mpq_add_dgram_socket(qid_, fd, 1400, dgram_batch_test::onBatchDatagram,
                                           dgram_batch_test::onBatchEvent, 1, reinterpret_cast<uintptr_t>(&tag)));
    SendTurn turn;
    turn.sizes.assign(30, 1200);
    turn.sizes.push_back(77);
    SendSink target;
    ::close(target.fd);
    target.fd = -1;
    target.at = at;
    turn.sinks = {&target};
    turn.fd = fd_;
    const xpal_dgram_batch_stats before = sendStats();
    runTurn(SendTurn::run, &turn);
    const std::string big(5000, 'z');
    ASSERT_EQ(5000, xpal_sendto(fd_, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof(at)));
    const std::string last = sendPayload(99, 10);
    ASSERT_EQ(10, xpal_sendto(fd_, last.data(), last.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof(at)));
    ASSERT_TRUE(dgram_batch_test::waitFor([&] { return journal.size() == turn.sizes.size() + 1; }));
    std::vector<std::string> expected;
    for (size_t i = 0; i < turn.sizes.size(); ++i) expected.push_back("r:" + sendPayload(i, turn.sizes[i]));
    expected.push_back("r:" + last);
    {
      std::lock_guard<std::mutex> lk(journal.mu);
      EXPECT_EQ(expected, journal.entries);
    }
    const xpal_dgram_batch_stats after = sendStats();
    if (enabled == 0) {
      EXPECT_LT(before.gro_splits, after.gro_splits);
    } else {
      EXPECT_EQ(before.gro_splits, after.gro_splits);
    }
    EXPECT_EQ(0, xpal_close(fd));
  }
}

}  // namespace dgram_send_test
