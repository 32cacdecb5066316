// The report service end to end: an event, a compressed payload and a
// counter list go through the service and a real link to the fake report
// server, whose packets an independent decoder (protoc) reads back.
#include <gtest/gtest.h>
#include <zstd.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_report_server.h"
#include "fakes/proto_peer.h"
#include "report/generic_report_service.h"
#include "report/report_envelope.h"
#include "report/report_loopback_support.h"
#include "report/report_service.h"

namespace zorva::report {
namespace {

using zorva::testing::FakeReportServer;

// Three doubles supply an event, a payload and a counter packer, and the fixture builds a report
// service over a generic service with udp links. The test points the service at the fake server
// through setDebugServer, hands over all input on the main queue and waits for three sequence
// numbers. Vendor ids 31, 32 and 33 then tell the packets apart, so their order of arrival does
// not matter. The protoc checks come last and open the event packet in two layers, envelope and
// inner message.
class PeerDiagEvent final : public rtc::IEvent {
 public:
  int32_t eventId() const override { return 10118; }
  const char* eventName() const override { return "AudioDiagState"; }
  void visitFields(rtc::IEventFieldVisitor& v) const override {
    v.onUint("vid", 31);
    v.onInt("cid", 4242);
    v.onText("sid", "peer-sid");
    v.onInt("diagType", 3);
    v.onText("description", "echo found");
  }
};

class PeerPayloadEvent final : public IPayloadEvent {
 public:
  int32_t eventId() const override { return 10029; }
  uint32_t vendorId() const override { return 32; }
  // 604 bytes: the run of equal bytes compresses well, and the tail shows a cut at the end when
  // the text is compared.
  std::string pack() const override { return std::string(600, 'q') + "tail"; }
};

class PeerCounterBuilder : public ICounterReportBuilder {
 public:
  std::string buildReport(std::span<const CounterItem> counters) override {
    return "counters:" + std::to_string(counters.size());
  }
};

class ReportServicePeerCheck : public testing::ReportLoopbackFixture {
 protected:
  void SetUp() override {
    ReportLoopbackFixture::SetUp();
    server_ = std::make_unique<FakeReportServer>();
    onMain([&] {
      generic_ = std::make_unique<report::GenericReportService>(*helper_, clock_, nullptr, log_);
      // Set before any server is known, so the links are made as udp and fit the udpPort handed to
      // setDebugServer.
      generic_->config().linkType = kReportLinkUdp;
      service_ = std::make_unique<report::ReportService>(*generic_, clock_, log_, counters_);
    });
  }
  void cleanup() override {
    // The service was built on a reference to the generic service, so it goes first.
    service_.reset();
    generic_.reset();
  }
  // The packets the server kept under `vendorId`.
  std::vector<FakeReportServer::Received> packetsWithVendor(uint32_t vendorId) const {
    std::vector<FakeReportServer::Received> out;
    for (const auto& p : server_->packets()) {
      if (p.header.vendorId == vendorId) out.push_back(p);
    }
    return out;
  }

  PeerCounterBuilder counters_;
  std::unique_ptr<FakeReportServer> server_;
  std::unique_ptr<report::GenericReportService> generic_;
  std::unique_ptr<report::ReportService> service_;
};

TEST_F(ReportServicePeerCheck, EverythingGoesToTheDebugServer) {
  onMain([&] {
    EXPECT_FALSE(service_->setDebugServer("", 9000));
    // 70000 is above the highest port, 65535, and is refused.
    EXPECT_FALSE(service_->setDebugServer("127.0.0.1", 70000));
    EXPECT_TRUE(service_->setDebugServer("127.0.0.1", server_->udpPort()));
  });
  PeerDiagEvent event;
  PeerPayloadEvent payload;
  // Three counters stay far below the 55 that fit in one report, so the list gives a single
  // packet.
  std::vector<CounterItem> list(3);
  for (auto& c : list) c.vendorId = 33;
  onMain([&] {
    service_->reportEvent(&event);  // activates the link; sent from the cache
    service_->reportEventWithPayload(&payload);
    service_->reportCounters(&list);
  });
  ASSERT_TRUE(zorva::testing::waitFor([&] { return server_->seqs().size() == 3; }));
  EXPECT_EQ(server_->malformed(), 0u);

  // The event: the envelope names it, and its own message carries the
  // fields the event set.
  const auto events = packetsWithVendor(31);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].header.channelId, 4242u);
  const auto payloads = packetsWithVendor(32);
  ASSERT_EQ(payloads.size(), 1u);
  // Room for more than the 604 packed bytes; the string is cut to the real length once n is known
  // to be no error code.
  std::string restored(700, '\0');
  const size_t n = ZSTD_decompress(restored.data(), restored.size(), payloads[0].payload.data(),
                                   payloads[0].payload.size());
  ASSERT_EQ(ZSTD_isError(n), 0u);
  restored.resize(n);
  EXPECT_EQ(restored, PeerPayloadEvent().pack());
  const auto counters = packetsWithVendor(33);
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0].payload, "counters:3");

  // Without protoc the test ends here as skipped, after the checks above have run.
  if (!fakes::ProtoPeer::available()) GTEST_SKIP() << "protoc not installed";
  fakes::ProtoPeer peer;
  const std::optional<std::string> envelope =
      peer.decode("zorva.pb.message.Message", "message.proto", events[0].payload);
  ASSERT_TRUE(envelope) << peer.lastError();
  EXPECT_NE(envelope->find("id: 10118"), std::string::npos) << *envelope;
  // The peer needs the bare inner message, so the envelope is opened with unpackEnvelope and its
  // msg is decoded under the event's own name.
  const std::optional<ReportEnvelope> opened = unpackEnvelope(events[0].payload);
  ASSERT_TRUE(opened);
  const std::optional<std::string> inner =
      peer.decode("zorva.pb.vosdk.AudioDiagState", "vosdk.proto", opened->msg);
  ASSERT_TRUE(inner) << peer.lastError();
  EXPECT_NE(inner->find("sid: \"peer-sid\""), std::string::npos) << *inner;
  EXPECT_NE(inner->find("diagType: 3"), std::string::npos) << *inner;
  EXPECT_NE(inner->find("description: \"echo found\""), std::string::npos) << *inner;
  EXPECT_NE(inner->find("cid: 4242"), std::string::npos) << *inner;
}

}  // namespace
}  // namespace zorva::report
