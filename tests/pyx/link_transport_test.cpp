/*
 * Checks how PyxLinkTransport picks and configures a transport, when it sends the login and how it
 * cuts received bytes into frames, with fakes in place of the network. make() builds a link, the
 * link asks FakeFacility for a transport, and the tests then play the network by calling
 * OnConnect(), OnData() and OnError() on the link, which reports to the Recorder. The Recorder
 * also owns the link, so a callback can destroy it while it is still running. Making a new link
 * destroys the previous one, and facility_->last then points to the newest TCP transport.
 */
#include "pyx/link/link_transport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/packer.h"
#include "base/packet.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "fakes/packet_server.h"
#include "pyx/core/config_keys.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::pyx {
namespace {

using Bytes = std::vector<uint8_t>;
using zorva::testing::makeFrame;

// A transport that records what the link transport asks of it.
class FakeTransport : public ::transport::INetworkTransport {
 public:
  // The release counter belongs to the facility, since this object deletes itself and could not be
  // asked afterwards.
  explicit FakeTransport(::transport::INetworkTransportObserver* o, int* releases)
      : observer(o), releases_(releases) {}

  bool Connect(const ip::sockaddr_t& r, const ip::sockaddr_t&) override {
    remote = r;
    ++connects;
    return connectResult;
  }
  int ConnectWithEarlyData(const ip::sockaddr_t& r, std::span<const uint8_t> d) override {
    remote = r;
    earlyData.assign(d.begin(), d.end());
    // Differs from the 1 that a plain connect yields, so a test expecting 1 would notice if the
    // link passed this result on.
    return 7;
  }
  void FlagTrafficStats() override {}
  int SendPacket(const ::commons::packet& p) override {
    ::commons::packer pk;
    p.pack(pk);
    sent.emplace_back(pk.message(), pk.message() + pk.length());
    return 0;
  }
  int SendPacketOnStream(const ::commons::packet&) override { return 0; }
  int Send(const void* d, size_t n) override {
    const auto* b = static_cast<const uint8_t*>(d);
    sent.emplace_back(b, b + n);
    return 0;
  }
  bool HasEarlyData() const override { return false; }
  void SetIdleTimeout(int s) override { idleTimeout = s; }
  bool IsConnected() const override { return isConnected; }
  const ip::sockaddr_t* GetRemoteAddress() const override { return &remote; }
  const ip::sockaddr_t* GetLocalAddress() const override { return &local; }
  int GetLinkType() const override { return ::transport::kLinkTcp; }
  int GetNativeHandle() const override { return -1; }
  void Release() override {
    // Counted before the delete, because releases_ is a member and is gone after it.
    ++*releases_;
    delete this;
  }
  void SetObserver(::transport::INetworkTransportObserver* o) override { observer = o; }
  void SetTosPriority(bool) override {}
  std::string GetProxyInfo() const override { return {}; }
  int GetCertVerifyResult() const override { return 0; }
  bool IsWritable() const override { return true; }
  void SetObfuscator(const ::transport::ObfuscatorSettings&) override {}
  void SetFeatureIds(const std::vector<uint32_t>&) override {}

  ::transport::INetworkTransportObserver* observer;
  ip::sockaddr_t remote{};
  ip::sockaddr_t local{};
  bool connectResult = true;
  bool isConnected = false;
  int connects = 0;
  int idleTimeout = -1;
  Bytes earlyData;
  std::vector<Bytes> sent;

 private:
  int* releases_;
};

// Hands out fake TCP transports and records the TLS options asked for; no
// universal transport, as in this build.
class FakeFacility : public ::transport::TransportFacility {
 public:
  FakeFacility() : TransportFacility(nullptr) {}
  ::transport::TransportPtr CreateTcpTransport(::transport::INetworkTransportObserver* o, bool,
                                               ::transport::TlsOptions&& options) override {
    lastOptions = options;
    ++tcpCreated;
    // The returned pointer owns the transport; last merely watches it and is stale once the link
    // is gone.
    last = new FakeTransport(o, &releases);
    return ::transport::TransportPtr(last);
  }
  ::transport::TransportPtr CreateNytTransport(::transport::INetworkTransportObserver*, bool,
                                               uint8_t, ::transport::TlsOptions&&,
                                               const ::transport::NytTransportConfig*) override {
    ++nytAsked;
    return nullptr;
  }
  ::transport::TlsOptions lastOptions;
  FakeTransport* last = nullptr;
  int tcpCreated = 0;
  int nytAsked = 0;
  int releases = 0;
};

struct Recorder : IPyxLinkObserver {
  struct PacketCall {
    uint16_t service;
    uint16_t uri;
    Bytes frameAfterLength;
  };
  void OnLinkReady(bool ready, const ip::sockaddr_t& a) override {
    readies.push_back(ready);
    address = a;
    // The reset comes last in each callback: it destroys the link, and the arguments may live
    // inside it, so they are copied first.
    if (deleteOnCallback) owner.reset();
  }
  bool onPacket(::commons::unpacker& up, uint16_t service, uint16_t uri,
                const ip::sockaddr_t&) override {
    // The unpacker sits after the length field: service and uri come again.
    const uint16_t s = up.popUint16();
    const uint16_t u = up.popUint16();
    EXPECT_EQ(service, s);
    EXPECT_EQ(uri, u);
    Bytes rest(up.remaining());
    for (auto& b : rest) b = up.popUint8();
    packets.push_back({service, uri, rest});
    if (deleteOnCallback) owner.reset();
    return true;
  }
  void onData(const uint8_t* d, size_t n, const ip::sockaddr_t&) override {
    data.emplace_back(d, d + n);
    if (deleteOnCallback) owner.reset();
  }
  void OnLinkError(int type, const ip::sockaddr_t&) override {
    errors.push_back(type);
    if (deleteOnCallback) owner.reset();
  }
  std::vector<bool> readies;
  ip::sockaddr_t address{};
  std::vector<PacketCall> packets;
  std::vector<Bytes> data;
  std::vector<int> errors;
  bool deleteOnCallback = false;
  std::unique_ptr<PyxLinkTransport> owner;
};

struct TestContext : IPyxLinkTransportContext {
  ::transport::TransportFacility* linkTransportFacility() override { return facility; }
  uint32_t linkHeartbeatInterval() override { return heartbeat; }
  int64_t linkParameterHandle() override { return handle; }
  ::transport::TransportFacility* facility = nullptr;
  uint32_t heartbeat = 30;
  int64_t handle = 0;
};

struct RawPacket : ::commons::packet {
  RawPacket(uint16_t s, uint16_t u, Bytes b) : packet(s, u), body(std::move(b)) {}
  void marshall(::commons::packer& pk) const override {
    packet::marshall(pk);
    // An empty vector may have a null data pointer, so a header-only packet skips the push.
    if (!body.empty()) pk.pushRaw(body.data(), body.size());
  }
  Bytes body;
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class PyxLinkTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    xpal_kobj_rm(0, "/uw/pyx");
    handle_ = xpal_kobj_open(0, "/uw/pyx/config/PyxContext-link-transport", XPAL_KOBJ_CREATE);
    ASSERT_GT(handle_, 0);
    config::registerMessagingDefaults(handle_, "");
    facility_ = std::make_unique<FakeFacility>();
    context_.facility = facility_.get();
    context_.handle = handle_;
  }
  void TearDown() override {
    // Dropping the link releases its transport, which writes to the counter in the facility, so
    // the facility must still exist here.
    recorder_.owner.reset();
    facility_.reset();
    xpal_vclock_run_until_idle();
    xpal_kobj_close(handle_);
    xpal_kobj_rm(0, "/uw/pyx");
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  PyxLinkTransport& make(uint8_t protocol = 1, bool encryption = false,
                         const std::string& host = "") {
    // The new link is built before the assignment destroys the old one, so for a moment both
    // exist; releases goes up by one for a replaced link that had a transport.
    recorder_.owner =
        std::make_unique<PyxLinkTransport>(&recorder_, context_, protocol, encryption, host);
    return *recorder_.owner;
  }
  // Offers `bytes` as a stream transport does: again after every consumed
  // frame, keeping the rest. Returns what was left unconsumed.
  Bytes feed(Bytes bytes) {
    // A callback may have destroyed the link, so the owner is checked before each round, not just
    // once.
    while (recorder_.owner && !bytes.empty()) {
      const int used = recorder_.owner->OnData(facility_->last, bytes.data(), bytes.size());
      // 0 means that the frame is still incomplete; offering the same bytes again would loop
      // forever.
      if (used <= 0) break;
      bytes.erase(bytes.begin(), bytes.begin() + used);
    }
    return bytes;
  }

  int64_t handle_ = 0;
  std::unique_ptr<FakeFacility> facility_;
  TestContext context_;
  Recorder recorder_;
};

TEST_F(PyxLinkTransportTest, TcpSendsTheLoginOnlyAfterItConnected) {
  PyxLinkTransport& link = make(1);
  const ip::sockaddr_t server = ip::parseAddress("127.0.0.1", 9130);
  const Bytes login = {1, 2, 3, 4};
  EXPECT_EQ(1, link.connect(server, login));
  FakeTransport& t = *facility_->last;
  EXPECT_EQ(1, t.connects);
  // The TCP path uses Connect(), so the login waits in the link until OnConnect().
  EXPECT_TRUE(t.sent.empty());
  // Heartbeat 30 s + the default keep-alive 10000 ms.
  EXPECT_EQ(40, t.idleTimeout);
  // The link's send methods ask the transport whether it is connected, so the flag is raised
  // before the callback reports success.
  t.isConnected = true;
  link.OnConnect(&t, true);
  ASSERT_EQ(1u, t.sent.size());
  EXPECT_EQ(login, t.sent[0]);
  EXPECT_EQ(std::vector<bool>{true}, recorder_.readies);
  EXPECT_TRUE(ip::isSameSocketAddress(server, recorder_.address));
  EXPECT_TRUE(link.connected());
}

TEST_F(PyxLinkTransportTest, FailedConnectSendsNothingAndReportsNotReady) {
  PyxLinkTransport& link = make(2);
  link.connect(ip::parseAddress("127.0.0.1", 9136), Bytes{9});
  link.OnConnect(facility_->last, false);
  EXPECT_TRUE(facility_->last->sent.empty());
  EXPECT_EQ(std::vector<bool>{false}, recorder_.readies);
  EXPECT_FALSE(link.connected());
}

TEST_F(PyxLinkTransportTest, SendsNeedAConnectedTransport) {
  PyxLinkTransport& link = make(1);
  const RawPacket p(410, 5, Bytes{1});
  const uint8_t raw[] = {1, 2};
  EXPECT_EQ(PyxLinkTransport::kErrorNotConnected, link.sendPacket(p));
  EXPECT_EQ(PyxLinkTransport::kErrorNotConnected, link.sendData(raw, sizeof raw));
  EXPECT_TRUE(facility_->last->sent.empty());
  // OnConnect() is never called here: sending goes by the transport's own IsConnected(), not by
  // the link's connected().
  facility_->last->isConnected = true;
  EXPECT_EQ(0, link.sendPacket(p));
  EXPECT_EQ(0, link.sendData(raw, sizeof raw));
  ASSERT_EQ(2u, facility_->last->sent.size());
  EXPECT_EQ(makeFrame(410, 5, Bytes{1}), facility_->last->sent[0]);
}

TEST_F(PyxLinkTransportTest, ErrorIsPassedUpAndClearsConnected) {
  PyxLinkTransport& link = make(1);
  // The reverse of the send check: connected() follows OnConnect() and OnError(), while the
  // transport's flag stays false throughout.
  link.OnConnect(facility_->last, true);
  link.OnError(facility_->last, ::transport::kErrorTlsWriteFailed);
  EXPECT_FALSE(link.connected());
  EXPECT_EQ(std::vector<int>{::transport::kErrorTlsWriteFailed}, recorder_.errors);
}

TEST_F(PyxLinkTransportTest, UniversalTransportFailsCleanly) {
  // Protocol 0 asks for the universal transport and gets null. The link object still exists, and
  // connect and send answer with an error code instead of using a transport that is not there.
  PyxLinkTransport& link = make(0, true);
  EXPECT_EQ(1, facility_->nytAsked);
  EXPECT_FALSE(link.hasTransport());
  EXPECT_EQ(PyxLinkTransport::kErrorNotConnected,
            link.connect(ip::parseAddress("127.0.0.1", 9120), Bytes{1}));
  EXPECT_EQ(PyxLinkTransport::kErrorNotConnected, link.sendPacket(RawPacket(410, 1, {})));
}

TEST_F(PyxLinkTransportTest, NoFacilityMeansNoTransport) {
  context_.facility = nullptr;
  PyxLinkTransport& link = make(1);
  EXPECT_EQ(PyxLinkTransport::kErrorNotConnected,
            link.connect(ip::parseAddress("127.0.0.1", 9130), Bytes{1}));
}

TEST_F(PyxLinkTransportTest, TlsOptionsFollowEncryptionHostAndDomain) {
  // Protocol 2 without encryption still gives mode 0, and further down protocol 1 with encryption
  // gives mode 1, so the flag decides and not the protocol.
  make(2, false, "edge.test");
  EXPECT_EQ(0, facility_->lastOptions.mode);

  make(2, true, "edge.test");
  EXPECT_EQ(1, facility_->lastOptions.mode);
  EXPECT_EQ("edge.test", facility_->lastOptions.verifyDomain);
  EXPECT_EQ("edge.test", facility_->lastOptions.serverName);
  // With a host, that host is verified and the name built from "pyxreg." plus the domain is passed
  // as an extra; without one, the built name becomes the main domain and no extra is left.
  EXPECT_EQ(std::vector<std::string>{"pyxreg.edges.invalid"},
            facility_->lastOptions.extraVerifyHosts);

  ASSERT_TRUE(config::kRegDomain.write(handle_, "reg.test"));
  make(2, true, "");
  EXPECT_EQ("pyxreg.reg.test", facility_->lastOptions.verifyDomain);
  EXPECT_TRUE(facility_->lastOptions.extraVerifyHosts.empty());

  // A non-text domain counts as empty.
  ASSERT_TRUE(commons::setParamInt(config::kRegDomain.key(), handle_, 5));
  make(1, true, "");
  EXPECT_EQ(1, facility_->lastOptions.mode);
  EXPECT_EQ("pyxreg.edges.invalid", facility_->lastOptions.verifyDomain);
  // Every replaced link released its transport.
  EXPECT_EQ(3, facility_->releases);
}

TEST_F(PyxLinkTransportTest, ConnectTimeoutIsClamped) {
  struct Case {
    uint32_t heartbeat;
    int keepAliveMs;
    int32_t expected;
  };
  // The result is in seconds: heartbeat plus keep-alive in whole seconds, kept within 1 to 3600.
  // So 30 with 10000 ms is 40, 30 with 999 ms stays 30, and 0 with 0 rises to 1. A negative
  // keep-alive counts as 0 and does not shorten the heartbeat: 5 with -90000 is 5, not 1. The
  // heartbeat of 4000000000 does not fit a signed 32-bit value, so the limit must apply before the
  // sum is narrowed.
  for (const Case c : {Case{30, 10000, 40}, Case{30, 999, 30}, Case{0, 0, 1}, Case{5, -90000, 5},
                       Case{4000000000u, 10000, 3600}}) {
    context_.heartbeat = c.heartbeat;
    ASSERT_TRUE(config::kLinkKeepAliveTimeout.write(handle_, c.keepAliveMs));
    EXPECT_EQ(c.expected, make(1).connectTimeout()) << c.heartbeat << " " << c.keepAliveMs;
  }
}

TEST_F(PyxLinkTransportTest, FramesAreCutFromFragmentedAndCoalescedBytes) {
  make(1);
  const Bytes a = makeFrame(410, 3, Bytes{1, 2, 3, 4, 5});
  // 40000 body bytes exceed the 32767 that two length bytes can describe, so this frame has a
  // three-byte length field.
  const Bytes b = makeFrame(410, 4, Bytes(40000, 7));
  const Bytes c = makeFrame(410, 5, Bytes{9, 9, 9}, true);
  const Bytes all = concat({a, b, c});
  // Byte by byte: a partial frame consumes nothing.
  Bytes buffer;
  size_t offset = 0;
  // Frame a has 11 bytes, so this offers its first 1 to 10 bytes, growing by one; each call must
  // consume 0.
  for (; offset < a.size() - 1; ++offset) {
    buffer.push_back(all[offset]);
    EXPECT_EQ(0, recorder_.owner->OnData(facility_->last, buffer.data(), buffer.size()));
  }
  // Starts over with the whole stream. Exactly three packets follow, which shows that the link
  // kept nothing of the partial offers above.
  buffer.assign(all.begin(), all.end());
  EXPECT_TRUE(feed(buffer).empty());
  ASSERT_EQ(3u, recorder_.packets.size());
  EXPECT_EQ(4, recorder_.packets[1].uri);
  EXPECT_EQ(Bytes(40000, 7), recorder_.packets[1].frameAfterLength);
  EXPECT_EQ(Bytes({9, 9, 9}), recorder_.packets[2].frameAfterLength);
}

TEST_F(PyxLinkTransportTest, ShortFramesAreParsedAsSoonAsTheyAreWhole) {
  // A header-only frame (6 bytes) and frames of 7 and 8 bytes that arrive
  // last must not wait for bytes that may never come.
  for (const Bytes& body : {Bytes{}, Bytes{1}, Bytes{1, 2}}) {
    recorder_.packets.clear();
    make(1);
    const Bytes frame = makeFrame(410, 9, body);
    ASSERT_EQ(6u + body.size(), frame.size());
    EXPECT_EQ(0, recorder_.owner->OnData(facility_->last, frame.data(), frame.size() - 1));
    EXPECT_EQ(static_cast<int>(frame.size()),
              recorder_.owner->OnData(facility_->last, frame.data(), frame.size()));
    ASSERT_EQ(1u, recorder_.packets.size()) << frame.size();
    EXPECT_EQ(9, recorder_.packets[0].uri);
  }
}

TEST_F(PyxLinkTransportTest, LengthFormIsThePackersAcrossTheThirdByte) {
  // 0x3fffff still fits seven bits in the third byte; 0x400000 needs its top
  // bit, which is a length bit (not a continuation) in the form the packer
  // writes.
  for (const uint32_t length : {0x3fffffu, 0x400000u}) {
    recorder_.packets.clear();
    recorder_.errors.clear();
    make(1);
    ::commons::packer pk;
    pk.pushUint16(410);
    pk.pushUint16(12);
    // 7 is the frame's overhead here: 3 length bytes, 2 for the service and 2 for the uri. For
    // 0x400000 the body is 4194297 bytes.
    const Bytes body(length - 7, 0x33);
    pk.pushRaw(body.data(), body.size());
    ASSERT_TRUE(pk.pack());
    ASSERT_EQ(length, pk.length());
    // The third byte holds the length from bit 15 up: 0x7f for 0x3fffff and 0x80 for 0x400000.
    // Taking that 0x80 for a continuation mark would misread the length.
    EXPECT_EQ(static_cast<int>(length),
              recorder_.owner->OnData(facility_->last, pk.message(), pk.length()));
    EXPECT_TRUE(recorder_.errors.empty()) << length;
    ASSERT_EQ(1u, recorder_.packets.size()) << length;
    EXPECT_EQ(12, recorder_.packets[0].uri);
    EXPECT_EQ(body, recorder_.packets[0].frameAfterLength);
  }
}

TEST_F(PyxLinkTransportTest, SyncFramesGoToOnDataOnly) {
  make(1);
  const Bytes frame = makeFrame(PyxLinkTransport::kSyncService, 2, Bytes{1, 2, 3, 4});
  EXPECT_TRUE(feed(frame).empty());
  EXPECT_TRUE(recorder_.packets.empty());
  ASSERT_EQ(1u, recorder_.data.size());
  EXPECT_EQ(Bytes(frame.begin() + 2, frame.end()), recorder_.data[0]);
}

TEST_F(PyxLinkTransportTest, LargeFramesGoToOnDataWhateverTheirService) {
  make(1);
  // The longest frame the length form describes: 0x7fffff.
  const uint32_t length = 0x7fffff;
  // Built by hand: three length bytes with all bits set, then 0x019a, which is 410, and uri 1,
  // both low byte first. Service 410 normally goes to onPacket(), and a frame of 0x400000 bytes
  // still does, so size alone is what sends this one to onData().
  Bytes frame = {0xff, 0xff, 0xff, 0x9a, 0x01, 0x01, 0x00};
  frame.resize(length, 0x5a);
  EXPECT_EQ(0, recorder_.owner->OnData(facility_->last, frame.data(), frame.size() - 1));
  EXPECT_TRUE(feed(frame).empty());
  EXPECT_TRUE(recorder_.packets.empty());
  ASSERT_EQ(1u, recorder_.data.size());
  EXPECT_EQ(length - 3, recorder_.data[0].size());
  EXPECT_EQ(0x9a, recorder_.data[0][0]);
}

TEST_F(PyxLinkTransportTest, BrokenLengthFieldsCloseTheLink) {
  struct Case {
    const char* what;
    Bytes head;
  };
  // The first head says 3 bytes in all, less than the 6 of a short header. The second has the
  // long-form bit set and says 6, but that header alone takes 7.
  const std::vector<Case> cases = {
      {"shorter than its header", {3, 0}},
      {"long form shorter than its header", {0x06, 0x80, 0x00}},
  };
  for (const Case& c : cases) {
    recorder_.errors.clear();
    recorder_.packets.clear();
    make(1);
    Bytes bytes = c.head;
    bytes.resize(16, 0);
    // All 16 bytes are consumed: once a length is wrong, the start of the next frame is unknown,
    // so nothing behind it can be used.
    EXPECT_EQ(16, recorder_.owner->OnData(facility_->last, bytes.data(), bytes.size())) << c.what;
    EXPECT_EQ(std::vector<int>{::transport::kErrorSocket}, recorder_.errors) << c.what;
    EXPECT_TRUE(recorder_.packets.empty()) << c.what;
    EXPECT_FALSE(recorder_.owner->connected());
  }
}

TEST_F(PyxLinkTransportTest, ObserverMayDeleteTheLinkInsideEveryCallback) {
  recorder_.deleteOnCallback = true;
  make(1);
  const Bytes two = concat({makeFrame(410, 1, Bytes{1, 2, 3}), makeFrame(410, 2, Bytes{4, 5, 6})});
  // The first frame destroys the link, so OnData() must return its size without touching the
  // object again, and the second frame stays in the rest.
  EXPECT_FALSE(feed(two).empty());
  EXPECT_EQ(1u, recorder_.packets.size());
  EXPECT_FALSE(recorder_.owner);

  make(1);
  EXPECT_TRUE(feed(makeFrame(PyxLinkTransport::kSyncService, 1, Bytes{1, 2, 3})).empty());
  EXPECT_FALSE(recorder_.owner);

  make(1);
  recorder_.owner->connect(ip::parseAddress("127.0.0.1", 1), Bytes{1});
  recorder_.owner->OnConnect(facility_->last, true);
  EXPECT_FALSE(recorder_.owner);

  make(1);
  recorder_.owner->OnError(facility_->last, ::transport::kErrorSocket);
  EXPECT_FALSE(recorder_.owner);

  make(1);
  Bytes bad = {2, 0};
  bad.resize(12, 0);
  feed(bad);
  EXPECT_FALSE(recorder_.owner);
  // Five links were made and each was destroyed by its own callback, so each transport was
  // released once.
  EXPECT_EQ(5, facility_->releases);
}

TEST_F(PyxLinkTransportTest, SeededRandomBytesNeverOverrun) {
  // The fixed seed makes each run use the same bytes, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; ++round) {
    make(1);
    Bytes bytes(rng() % 64);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    const int used = recorder_.owner->OnData(facility_->last, bytes.data(), bytes.size());
    EXPECT_GE(used, 0);
    EXPECT_LE(static_cast<size_t>(used), bytes.size());
  }
}

}  // namespace
}  // namespace zorva::pyx
