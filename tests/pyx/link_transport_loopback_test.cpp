// The link transport over the real TCP and TLS transports of the service
// environment's facility, against the loopback packet server.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/packer.h"
#include "base/packet.h"
#include "base/xpal_wrappers.h"
#include "fakes/packet_server.h"
#include "fakes/test_pki.h"
#include "fakes/tls_stream_layer.h"
#include "pyx/core/config_keys.h"
#include "pyx/link/link_transport.h"
#include "pyx/loopback_service_environment.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::pyx {
namespace {

using Bytes = std::vector<uint8_t>;
using zorva::testing::makeFrame;
using zorva::testing::PacketServer;
using zorva::testing::waitFor;

// What the link reported; written on the main queue, read anywhere.
struct LoopbackRecorder : IPyxLinkObserver {
  void OnLinkReady(bool ready, const ip::sockaddr_t&) override {
    std::lock_guard<std::mutex> lock(mu);
    readies.push_back(ready);
  }
  bool onPacket(::commons::unpacker& up, uint16_t service, uint16_t uri,
                const ip::sockaddr_t&) override {
    std::lock_guard<std::mutex> lock(mu);
    packets.push_back({service, uri, up.size()});
    return true;
  }
  void onData(const uint8_t* d, size_t n, const ip::sockaddr_t&) override {
    std::lock_guard<std::mutex> lock(mu);
    data.emplace_back(d, d + n);
  }
  void OnLinkError(int type, const ip::sockaddr_t&) override {
    std::lock_guard<std::mutex> lock(mu);
    errors.push_back(type);
  }
  // Returns a copy taken under the lock, so the test thread can look at it while the main queue
  // goes on recording. Pass a member of this recorder, as the mutex guards nothing else.
  template <typename T>
  T get(const T& field) {
    std::lock_guard<std::mutex> lock(mu);
    return field;
  }
  std::mutex mu;
  std::vector<bool> readies;
  std::vector<std::vector<uint32_t>> packets;  // service, uri, frame size
  std::vector<Bytes> data;
  std::vector<int> errors;
};

// A heartbeat-like message with an empty body.
struct RawLogin : ::commons::packet {
  RawLogin() : packet(410, 9) {}
};

class LoopbackContext : public IPyxLinkTransportContext {
 public:
  ::transport::TransportFacility* linkTransportFacility() override { return facility; }
  uint32_t linkHeartbeatInterval() override { return 30; }
  int64_t linkParameterHandle() override { return handle; }
  ::transport::TransportFacility* facility = nullptr;
  int64_t handle = 0;
};

class PyxLinkTransportLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    xpal_kobj_rm(0, "/uw/pyx");
    zorva::testing::trustTestRoot();
    services_.start();
    // The facility is fetched on the main queue once the services run; the links made later draw
    // their transport from it.
    onMain([&] { context_.facility = services_.transportFacility(); });
    ASSERT_NE(nullptr, context_.facility);
    handle_ = xpal_kobj_open(0, "/uw/pyx/config/PyxContext-loopback", XPAL_KOBJ_CREATE);
    ASSERT_GT(handle_, 0);
    config::registerMessagingDefaults(handle_, "");
    context_.handle = handle_;
  }
  void TearDown() override {
    // The link's transport came from the services' facility, so the link goes first, on the main
    // queue, and its remaining tasks run before the services stop.
    onMain([&] { link_.reset(); });
    xpal_vclock_run_until_idle();
    services_.stop();
    xpal_kobj_close(handle_);
    xpal_kobj_rm(0, "/uw/pyx");
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  void open(uint8_t protocol, bool encryption, const std::string& host, uint16_t port,
            const Bytes& login) {
    onMain([&] {
      link_ = std::make_unique<PyxLinkTransport>(&recorder_, context_, protocol, encryption, host);
      // 1 means the attempt has begun, not that the link is up; that comes later through
      // OnLinkReady().
      EXPECT_EQ(1, link_->connect(ip::parseAddress("127.0.0.1", port), login));
    });
  }

  testing::LoopbackServiceEnvironment services_;
  int64_t handle_ = 0;
  LoopbackContext context_;
  LoopbackRecorder recorder_;
  std::unique_ptr<PyxLinkTransport> link_;
};

TEST_F(PyxLinkTransportLoopbackTest, LoginTravelsAsEarlyDataAndAnswersComeBackAsPackets) {
  struct Case {
    const char* what;
    uint8_t protocol;
    bool encryption;
  };
  // Both cases expect the same outcome, so the same bytes must cross plain TCP and TLS unchanged.
  for (const Case c : {Case{"tcp", 1, false}, Case{"tls", 2, true}}) {
    PacketServer::Options options;
    options.udp = false;
    if (c.encryption)
      options.tcp_layer = zorva::testing::tlsServerLayer(zorva::testing::testPki().leaf);
    PacketServer server(options);
    // One login draws two answers: service 410 must come out of onPacket() and service 6379 out of
    // onData().
    server.setHandler(410, 1, [](const PacketServer::Packet&) {
      return std::vector<PacketServer::Reply>{{makeFrame(410, 2, Bytes{7, 7}), {}},
                                              {makeFrame(6379, 3, Bytes{1, 2, 3, 4}), {}}};
    });
    // Cleared without the lock, which works because the previous link was destroyed at the end of
    // the last round and nothing writes here now.
    recorder_.readies.clear();
    recorder_.packets.clear();
    recorder_.data.clear();
    const Bytes login = makeFrame(410, 1, Bytes(20, 0x11));
    open(c.protocol, c.encryption, "server.test", server.tcpPort(), login);
    ASSERT_TRUE(server.waitForPackets(1)) << c.what;
    EXPECT_EQ(login, server.packets()[0].frame) << c.what;
    // The replies cross real sockets while the main queue runs, so the test has to wait for both
    // of them.
    ASSERT_TRUE(waitFor([&] {
      return recorder_.get(recorder_.packets).size() == 1 &&
             recorder_.get(recorder_.data).size() == 1;
    })) << c.what;
    EXPECT_EQ(std::vector<bool>{true}, recorder_.get(recorder_.readies));
    // 8 is the whole frame: 2 length bytes, 2 for the service, 2 for the uri and 2 of body.
    EXPECT_EQ((std::vector<uint32_t>{410, 2, 8}), recorder_.get(recorder_.packets)[0]);
    // The data starts after the length field: 6379 is 0x18eb, low byte first, then uri 3 and the
    // body.
    EXPECT_EQ((Bytes{0xeb, 0x18, 3, 0, 1, 2, 3, 4}), recorder_.get(recorder_.data)[0]);
    onMain([&] {
      const RawLogin ping;
      EXPECT_EQ(0, link_->sendPacket(ping));
    });
    // The count includes the login, so 2 means that the ping arrived as well.
    EXPECT_TRUE(server.waitForPackets(2)) << c.what;
    // Ends the link while its server still exists; the server is local to this round.
    onMain([&] { link_.reset(); });
  }
}

TEST_F(PyxLinkTransportLoopbackTest, TlsRefusesAServerOfAnotherName) {
  PacketServer::Options options;
  options.udp = false;
  options.tcp_layer = zorva::testing::tlsServerLayer(zorva::testing::testPki().wrongHostLeaf);
  PacketServer server(options);
  open(2, true, "server.test", server.tcpPort(), makeFrame(410, 1, Bytes{1}));
  // A refused handshake may show as a false readiness or as an error, so either one ends the wait.
  ASSERT_TRUE(waitFor([&] {
    return !recorder_.get(recorder_.readies).empty() || !recorder_.get(recorder_.errors).empty();
  }));
  EXPECT_NE(std::vector<bool>{true}, recorder_.get(recorder_.readies));
  // The login must not reach a server whose certificate names another host, not even as early
  // data.
  EXPECT_EQ(0u, server.packetCount(410, 1));
}

TEST_F(PyxLinkTransportLoopbackTest, BrokenFrameFromTheServerReportsALinkError) {
  PacketServer::Options options;
  options.udp = false;
  PacketServer server(options);
  open(1, false, "", server.tcpPort(), makeFrame(410, 1, Bytes{1}));
  // Waiting for the login makes sure the server has a connection to inject into.
  ASSERT_TRUE(server.waitForPackets(1));
  // A length of 3 is less than the 6 header bytes that even the smallest frame has, so waiting for
  // more data could never complete it; the padding to 12 bytes makes the header itself present.
  Bytes broken = {3, 0};
  broken.resize(12, 0);
  ASSERT_TRUE(server.injectTcp(server.lastConnection(), broken));
  ASSERT_TRUE(waitFor([&] { return !recorder_.get(recorder_.errors).empty(); }));
  EXPECT_EQ(::transport::kErrorSocket, recorder_.get(recorder_.errors)[0]);
  EXPECT_TRUE(recorder_.get(recorder_.packets).empty());
}

}  // namespace
}  // namespace zorva::pyx
