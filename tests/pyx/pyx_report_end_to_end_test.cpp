// The messaging reports leaving the process: clients log in over TCP to the
// fake edge, with the engine's real report service (made by the service
// environment, pointed at the fake report server through
// "rtc.report.specific_servers"); the server's packets are opened and their
// records decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ap/service_environment.h"
#include "commons/config/config_store.h"
#include "commons/proto/counter.pb-c.h"
#include "commons/proto/pyxsdk.pb-c.h"
#include "fakes/fake_report_server.h"
#include "fakes/proto_peer.h"
#include "pyx/core/pyx_reporter.h"
#include "pyx/linked_client_fixture.h"
#include "pyx/message/message_sender.h"
#include "report/report_envelope.h"
#include "report/report_environment.h"

namespace zorva::pyx::testing {
namespace harness_pyx_report_end_to_end {

using zorva::testing::FakeReportServer;

// The engine's report entries of the default binding; the rest as the
// other loopback tests have it.
class ReportingBinding final : public NullBinding {
 public:
  bool hasReportService() override { return engine_->hasReportService(); }
  int32_t sendReportPayload(std::string body, int32_t level, int32_t kind, uint32_t vendorId,
                            uint32_t cid) override {
    return engine_->sendReportPayload(std::move(body), level, kind, vendorId, cid);
  }
  uint32_t reportVendorId() override { return engine_->reportVendorId(); }
  bool reportNetworkInfo(PyxReportNetworkInfo& out) override {
    return engine_->reportNetworkInfo(out);
  }
  std::string reportDeviceText() override { return engine_->reportDeviceText(); }

 private:
  std::unique_ptr<IPyxServiceBinding> engine_ = makeDefaultPyxServiceBinding();
};

struct Arrived {
  int32_t id = 0;
  std::string msg;
  uint32_t vendorId = 0;
  uint32_t channelId = 0;
};

class PyxReportEndToEnd : public LinkedClientTest {
 protected:
  void SetUp() override {
    reportServer_ = std::make_unique<FakeReportServer>();
    // Plain UDP report links (link type 0) to the one server.
    const std::string servers =
        R"({"rtc.report.link_type":0,"rtc.report.specific_servers":["127.0.0.1:)" +
        std::to_string(reportServer_->udpPort()) + R"("]})";
    services_.setHostTweak([servers](ap::ServiceEnvironmentHost& host) {
      commons::setGlobalParameters(servers.c_str(), 0);
      report::installReportServiceFactory(host);
    });
    LinkedClientTest::SetUp();
    onMain([&] { ap::setServiceEnvironment(&services_.environment()); });
  }
  void TearDown() override {
    LinkedClientTest::dropClients(logoutAtTearDown_);
    onMain([] { ap::setServiceEnvironment(nullptr); });
    LinkedClientTest::TearDown();
    reportServer_.reset();
  }
  IPyxServiceBinding& clientBinding() override { return reporting_; }

  // The records the report server holds, envelopes opened.
  std::vector<Arrived> arrived() const {
    std::vector<Arrived> out;
    for (const FakeReportServer::Received& p : reportServer_->packets()) {
      const std::optional<report::ReportEnvelope> e = report::unpackEnvelope(p.payload);
      if (!e) continue;
      out.push_back({e->id, e->msg, p.header.vendorId, p.header.channelId});
    }
    return out;
  }
  // Waits (real time, the clock moving in small steps) until every id of
  // `ids` has arrived with a message that `match` accepts.
  bool waitForIds(const std::vector<int32_t>& ids,
                  const std::function<bool(int32_t, const std::string&)>& match) {
    return untilTicking([&] {
      const std::vector<Arrived> all = arrived();
      return std::all_of(ids.begin(), ids.end(), [&](int32_t id) {
        return std::any_of(all.begin(), all.end(),
                           [&](const Arrived& a) { return a.id == id && match(id, a.msg); });
      });
    });
  }

  ReportingBinding reporting_;
  std::unique_ptr<FakeReportServer> reportServer_;
};

// The session id a record carries, for the kinds this test reads.
std::string sidOf(int32_t id, const std::string& msg) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(msg.data());
  const ProtobufCMessageDescriptor* d = nullptr;
  switch (id) {
    case 164: d = &zorva__pb__pyxsdk__session__descriptor; break;
    case 167: d = &zorva__pb__pyxsdk__logout__descriptor; break;
    case 166: d = &zorva__pb__pyxsdk__link__descriptor; break;
    case 189: d = &zorva__pb__pyxsdk__link_tcp_event__descriptor; break;
    case 190: d = &zorva__pb__pyxsdk__link_login_request__descriptor; break;
    case 191: d = &zorva__pb__pyxsdk__connection_state_change__descriptor; break;
    case 510: d = &zorva__pb__pyxsdk__pyx_sdk_message_count__descriptor; break;
    case 10071: d = &zorva__pb__pyxsdk__login_result__descriptor; break;
    case 10201: d = &zorva__pb__pyxsdk__link_state_change__descriptor; break;
    case 1: d = &zorva__pb__counter__counter__descriptor; break;
    default: return {};
  }
  ProtobufCMessage* m = protobuf_c_message_unpack(d, nullptr, msg.size(), bytes);
  if (!m) return {};
  // Every one of these kinds has a string field named "sid".
  const ProtobufCFieldDescriptor* f = protobuf_c_message_descriptor_get_field_by_name(d, "sid");
  std::string sid;
  if (f) {
    const char* text = *reinterpret_cast<char* const*>(reinterpret_cast<const uint8_t*>(m) +
                                                       f->offset);
    if (text) sid = text;
  }
  protobuf_c_message_free_unpacked(m, nullptr);
  return sid;
}

TEST_F(PyxReportEndToEnd, ALoginAMessageAndALogoutReachTheReportServer) {
  startEdge(zorva::testing::FakeEdge::Options{});
  LinkedClient& alice = newClient("alice");
  LinkedClient& bob = newClient("bob");
  startSession(alice);
  startSession(bob);
  ASSERT_TRUE(until([&] { return alice.session->isLinkReady() && bob.session->isLinkReady(); }));
  std::string sid;
  onMain([&] { sid = alice.session->sessionId(); });
  ASSERT_FALSE(sid.empty());
  const auto ofAlice = [&](int32_t id, const std::string& msg) { return sidOf(id, msg) == sid; };

  // The login, event by event, each with the session's id.
  EXPECT_TRUE(waitForIds({164, 190, 189, 166, 10071, 191, 10201}, ofAlice));

  // A user message the edge acknowledges shows in the next tick.
  onMain([&] {
    PyxOutgoingMessage m;
    m.channel = "bob";
    m.kind = 0;
    m.requestId = 77;
    m.text = "hello";
    ASSERT_EQ(0, alice.context->messageSender().sendMessage(m));
  });
  alice.recorder.waitFor([](const std::vector<PyxRecordedEvent>& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const PyxRecordedEvent& e) { return e.op == "onPublishResult"; });
  });
  const auto countedMessage = [&](int32_t id, const std::string& msg) {
    if (sidOf(id, msg) != sid) return false;
    if (id == 510) {
      Zorva__Pb__Pyxsdk__PyxSdkMessageCount* r = zorva__pb__pyxsdk__pyx_sdk_message_count__unpack(
          nullptr, msg.size(), reinterpret_cast<const uint8_t*>(msg.data()));
      if (!r) return false;
      const bool ok = r->messagecategory == 5 && r->sentcount == 1 && r->successcount == 1 &&
                      r->peerack10mscount + r->peerack25mscount + r->peerack50mscount +
                              r->peerack75mscount + r->peerack100mscount +
                              r->peerack150mscount + r->peerack200mscount +
                              r->peerack250mscount + r->peerack300mscount ==
                          1;
      zorva__pb__pyxsdk__pyx_sdk_message_count__free_unpacked(r, nullptr);
      return ok;
    }
    Zorva__Pb__Counter__Counter* c = zorva__pb__counter__counter__unpack(
        nullptr, msg.size(), reinterpret_cast<const uint8_t*>(msg.data()));
    if (!c) return false;
    bool sent = false;
    for (size_t i = 0; i < c->n_items; ++i) {
      if (c->items[i]->id == 5001 && c->items[i]->value == 1) sent = true;
    }
    zorva__pb__counter__counter__free_unpacked(c, nullptr);
    return sent;
  };
  EXPECT_TRUE(waitForIds({510, 1}, countedMessage));

  // The body an independent decoder reads: the session record.
  if (fakes::ProtoPeer::available()) {
    fakes::ProtoPeer peer;
    for (const Arrived& a : arrived()) {
      if (a.id != 164 || sidOf(164, a.msg) != sid) continue;
      const std::optional<std::string> text =
          peer.decode("zorva.pb.pyxsdk.Session", "pyxsdk.proto", a.msg);
      ASSERT_TRUE(text) << peer.lastError();
      EXPECT_NE(text->find("sid: \"" + sid + "\""), std::string::npos) << *text;
      EXPECT_NE(text->find("userId: \"alice\""), std::string::npos) << *text;
      EXPECT_NE(text->find("clientType: 39"), std::string::npos) << *text;
      EXPECT_NE(text->find("localIp: \"127.0.0.1\""), std::string::npos) << *text;
      break;
    }
  }

  // The logout goes out and stops the tick.
  onMain([&] { alice.session->logout(); });
  EXPECT_TRUE(waitForIds({167}, ofAlice));
  bool running = true;
  onMain([&] { running = alice.context->reporter()->counterTimerRunningForTest(); });
  EXPECT_FALSE(running);
  EXPECT_EQ(reportServer_->malformed(), 0u);
}

}  // namespace harness_pyx_report_end_to_end
}  // namespace zorva::pyx::testing
