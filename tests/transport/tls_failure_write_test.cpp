// A TLS session that breaks after its handshake while the TCP connection
// below it stays up: the next write is refused by the TLS layer, and that is
// reported as error 6, from the queue, with no application bytes on the wire.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "fakes/packet_server.h"
#include "fakes/test_pki.h"
#include "fakes/tls_stream_layer.h"
#include "transport/stream_transport.h"
#include "transport/transport_facility.h"
#include "transport_test_support.h"

namespace transport {
namespace {

using testing::Bytes;
using testing::patternBytes;
using testing::RawPacket;
using testing::Recorder;
using zorva::testing::PacketServer;
using zorva::testing::StreamLayer;
using zorva::testing::testPki;
using zorva::testing::waitFor;

// What the breaking layer saw; shared between the test and the server thread.
struct TlsFailureWire {
  std::mutex mu;
  bool breakNext = false;
  bool broken = false;
  // Wire bytes from the client after the broken record went out.
  Bytes after;
};

// The test PKI's TLS server, which on request follows its next record with a
// record no key opens. Once it has done so it keeps the connection open and
// swallows what the client sends, so that nothing but the TLS layer itself
// can report the failure.
class TlsFailureBreakingLayer final : public StreamLayer {
 public:
  explicit TlsFailureBreakingLayer(std::shared_ptr<TlsFailureWire> wire)
      : inner_(zorva::testing::tlsServerLayer(testPki().leaf)()), wire_(std::move(wire)) {}

  bool onWireBytes(std::span<const uint8_t> bytes, std::vector<uint8_t>& plain,
                   std::vector<uint8_t>& wireOut) override {
    {
      std::lock_guard<std::mutex> lock(wire_->mu);
      if (wire_->broken) {
        wire_->after.insert(wire_->after.end(), bytes.begin(), bytes.end());
        return true;
      }
    }
    return inner_->onWireBytes(bytes, plain, wireOut);
  }

  bool wrap(std::span<const uint8_t> plain, std::vector<uint8_t>& wireOut) override {
    if (!inner_->wrap(plain, wireOut)) return false;
    std::lock_guard<std::mutex> lock(wire_->mu);
    if (wire_->breakNext) {
      // An application-data record of 32 bytes that fails authentication.
      const Bytes bad = {0x17, 0x03, 0x03, 0x00, 0x20};
      wireOut.insert(wireOut.end(), bad.begin(), bad.end());
      wireOut.insert(wireOut.end(), 32, 0xa5);
      wire_->breakNext = false;
      wire_->broken = true;
    }
    return true;
  }

 private:
  std::unique_ptr<StreamLayer> inner_;
  std::shared_ptr<TlsFailureWire> wire_;
};

class TlsWriteFailureTest : public testing::TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    zorva::testing::trustTestRoot();
    onMain([&] { facility_ = std::make_unique<TransportFacility>(shim_); });
  }
  void cleanup() override {
    transport_.reset();
    facility_.reset();
  }

  std::unique_ptr<TransportFacility> facility_;
  TransportPtr transport_;
  Recorder recorder_;
};

TEST_F(TlsWriteFailureTest, RefusedWriteIsErrorSixFromTheQueueAndSendsNothing) {
  auto wire = std::make_shared<TlsFailureWire>();
  PacketServer::Options o;
  o.udp = false;
  o.tcp_layer = [wire] { return std::make_unique<TlsFailureBreakingLayer>(wire); };
  PacketServer server(o);
  onMain([&] {
    TlsOptions tls(1);
    tls.verifyDomain = "server.test";
    tls.serverName = "server.test";
    transport_ = facility_->CreateTcpTransport(&recorder_, false, std::move(tls));
    ASSERT_TRUE(transport_);
    transport_->Connect(ip::parseAddress("127.0.0.1", server.tcpPort()), ip::sockaddr_t{});
  });
  ASSERT_TRUE(waitFor([&] { return !recorder_.connects().empty(); }));
  ASSERT_EQ(std::vector<bool>{true}, recorder_.connects());
  // The session works before it breaks.
  ASSERT_EQ(0, onMainGet<int>([&] { return transport_->SendPacket(RawPacket(3, 4, {1})); }));
  ASSERT_TRUE(server.waitForPackets(1));

  // A frame and the broken record leave in one write, so once the frame has
  // been delivered the client has read the broken record too.
  {
    std::lock_guard<std::mutex> lock(wire->mu);
    wire->breakNext = true;
  }
  ASSERT_TRUE(server.injectTcp(server.lastConnection(), zorva::testing::makeFrame(3, 5, Bytes{2})));
  ASSERT_TRUE(waitFor([&] { return recorder_.packetCount() == 1; }));

  const RawPacket payload(3, 6, patternBytes(1000, 7));
  onMain([&] {
    // The connection is still up; only the TLS layer refuses.
    EXPECT_TRUE(transport_->IsConnected());
    EXPECT_EQ(kSendNotConnected, transport_->SendPacket(payload));
    // Never reported from inside the call; a second refusal before the
    // report adds none.
    EXPECT_EQ(kSendNotConnected, transport_->SendPacket(payload));
    EXPECT_TRUE(recorder_.errors().empty());
  });
  ASSERT_TRUE(waitFor([&] { return !recorder_.errors().empty(); }));
  EXPECT_EQ(std::vector<int>{kErrorTlsWriteFailed}, recorder_.errors());

  // After the report a new refusal is reported again.
  EXPECT_EQ(kSendNotConnected, onMainGet<int>([&] { return transport_->SendPacket(payload); }));
  ASSERT_TRUE(waitFor([&] { return recorder_.errors().size() == 2; }));
  EXPECT_EQ((std::vector<int>{kErrorTlsWriteFailed, kErrorTlsWriteFailed}), recorder_.errors());

  // Closing the connection marks the end of what the client sent. At most
  // its alert followed the broken record: none of the three payloads of 1000
  // bytes went out.
  const int conn = server.lastConnection();
  onMain([&] { transport_.reset(); });
  ASSERT_TRUE(waitFor([&] { return !server.isOpen(conn); }));
  std::lock_guard<std::mutex> lock(wire->mu);
  EXPECT_LT(wire->after.size(), 64u);
  EXPECT_EQ(1u, server.packetCount());
  EXPECT_EQ(0u, server.malformedCount());
}

}  // namespace
}  // namespace transport
