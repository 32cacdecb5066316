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
