// A client and a server acceptor in one process over loopback UDP through
// the test host, on the virtual xpal clock: handshake ("AESG"/"P256"),
// stream frames both ways, close.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "fakes/udp_test_host.h"
#include "handshake_rig.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::nyt {
namespace {

// The test thread touches the endpoints only through closures run on one xpal queue, and waits for
// each closure to finish before it reads what the closure wrote. Waiting for an event alternates a
// check on that queue with a one-millisecond step of the virtual clock, so the limits count
// simulated time. Setup, sending, checking, closing and teardown each run as such a closure, and
// the queue is destroyed last.
void UdpHsTrampoline(uint64_t, void*, uintptr_t, uintptr_t* argv) {
  (*reinterpret_cast<std::function<void()>*>(argv[0]))();
}

// Runs `fn` on queue `qid` and returns after it ran.
void UdpHsOnQueue(int qid, std::function<void()> fn) {
  // Only the address of the by-value parameter is passed, which works because the call blocks
  // until the trampoline has run. An asynchronous call would leave the queue with a dangling
  // pointer.
  xpal_mpq_call(qid, 0, "nyt-udp-test", &UdpHsTrampoline, 1, reinterpret_cast<uintptr_t>(&fn));
}

// Advances the virtual clock a millisecond at a time until `done` holds on
// the queue, at most `limit_ms` steps.
bool UdpHsRunUntil(int qid, const std::function<bool()>& done, int limit_ms) {
  // The condition is tested before each step, so one that already holds costs no virtual time.
  // With a limit of 3000 the checks fall after 0 to 2999 ms of advance.
  for (int i = 0; i < limit_ms; ++i) {
    bool result = false;
    UdpHsOnQueue(qid, [&] { result = done(); });
    if (result) return true;
    xpal_vclock_advance(1);
  }
  return false;
}

TEST(NytHandshake, LoopbackUdpHandshakeStreamFramesAndClose) {
  xpal_vclock_enable(1000, 0);
  const int qid = xpal_mpq_create(0, 0, "nyt-udp", nullptr, nullptr, nullptr);
  ASSERT_GT(qid, 0);
  struct Ends {
    udp::XpalPlatform* client_platform = nullptr;
    udp::XpalPlatform* server_platform = nullptr;
    udp::UdpTransport* client_udp = nullptr;
    udp::UdpTransport* server_udp = nullptr;
    testing::HsEnd client_end, server_end;
    std::unique_ptr<ConnectionAcceptorImpl> client, server;
  } e;
  bool started = false;
  UdpHsOnQueue(qid, [&] {
    e.client_platform = new udp::XpalPlatform(qid, 1);
    e.server_platform = new udp::XpalPlatform(qid, 2);
    e.client_platform->AddRef();
    e.server_platform->AddRef();
    e.client_udp = new udp::UdpTransport(qid);
    e.server_udp = new udp::UdpTransport(qid);
    e.client_udp->AddRef();
    e.server_udp->AddRef();
    // Returning here leaves `started` false, which the assertion after this closure turns into a
    // failure.
    if (!e.client_udp->ok() || !e.server_udp->ok()) return;
    const NytConfig config = testing::HsCryptoConfig(kTagAESG, kTagP256);
    e.client = std::make_unique<ConnectionAcceptorImpl>(e.client_platform, e.client_udp, &e.client_end, &config,
                                                        nullptr, nullptr, nullptr, nullptr);
    e.server = std::make_unique<ConnectionAcceptorImpl>(e.server_platform, e.server_udp, &e.server_end, &config,
                                                        nullptr, nullptr, nullptr, nullptr);
    started = e.client->Connect(e.server_udp->local(), ConnectOptions());
  });
  ASSERT_TRUE(started);
  EXPECT_TRUE(UdpHsRunUntil(
      qid, [&] { return !e.client_end.connections.empty() && !e.server_end.connections.empty(); }, 3000));
  bool sent = false;
  UdpHsOnQueue(qid, [&] {
    // The wait above uses EXPECT, so the test goes on after a timeout; this guard keeps the [0]
    // lookups off empty vectors and leaves `sent` false.
    if (e.client_end.connections.empty() || e.server_end.connections.empty()) return;
    sent = e.client_end.connections[0]->SendStreamFrame(testing::HsRig::Frame("over udp")) &&
           e.server_end.connections[0]->SendStreamFrame(testing::HsRig::Frame("and back"));
  });
  EXPECT_TRUE(sent);
  EXPECT_TRUE(UdpHsRunUntil(
      qid, [&] { return !e.client_end.received.empty() && !e.server_end.received.empty(); }, 3000));
  UdpHsOnQueue(qid, [&] {
    if (!e.server_end.received.empty()) {
      EXPECT_EQ("over udp", e.server_end.received[0]);
    }
    if (!e.client_end.received.empty()) {
      EXPECT_EQ("and back", e.client_end.received[0]);
    }
    if (!e.client_end.connections.empty()) e.client_end.connections[0]->Close(0, "done");
  });
  EXPECT_TRUE(UdpHsRunUntil(qid, [&] { return !e.server_end.closes.empty(); }, 3000)) << "the peer hears the close";
  UdpHsOnQueue(qid, [&] {
    // Connections go first, then the acceptors, and only then the references on the transports and
    // platforms, whose raw pointers the acceptors were given.
    e.client_end.ReleaseAll();
    e.server_end.ReleaseAll();
    e.client.reset();
    e.server.reset();
    e.client_udp->Release();
    e.server_udp->Release();
    e.client_platform->Release();
    e.server_platform->Release();
  });
  xpal_mpq_destroy_wait(qid);
  xpal_vclock_disable();
}

}  // namespace
}  // namespace zorva::nyt
