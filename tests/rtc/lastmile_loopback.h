// The probe client against the fake access point and the fake probe server
// over loopback UDP. Timers run on the virtual clock; step() advances it in
// small steps and, between them, waits for the real datagrams: first for the
// server to have every frame the client sent, then, after the server's pump
// at the new time, for the client to have every frame the server sent. So
// every figure the library computes is the one the server scripted.
#ifndef ZP_TESTS_RTC_LASTMILE_LOOPBACK_H
#define ZP_TESTS_RTC_LASTMILE_LOOPBACK_H

#include <memory>
#include <string>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "fakes/fake_probe_server.h"
#include "fakes/service_log_capture.h"
#include "rtc/network_quality/lastmile_test_client.h"

namespace zorva::rtc::lastmile_testing {

// Records every observer call as a text.
class LastmileObserverLog : public ILastmileTestObserver {
 public:
  void onDetectionReady() override { calls.push_back("ready"); }
  void onDetectionResponse(uint32_t mode, uint32_t result, const LastmileValueMap* d) override {
    calls.push_back("response " + std::to_string(mode) + " " + std::to_string(result) +
                    (d != nullptr && d->count(0) ? " " + std::to_string(d->at(0)) : ""));
  }
  void onDetectionData(uint32_t seq, uint16_t length) override {
    calls.push_back("data " + std::to_string(seq) + " " + std::to_string(length));
  }
  void onDetectionStat(uint32_t seq, uint32_t a, uint32_t b, uint32_t c) override {
    calls.push_back("stat " + std::to_string(seq) + " " + std::to_string(a) + " " +
                    std::to_string(b) + " " + std::to_string(c));
  }
  void onDetectionPong(uint32_t seq, uint64_t, uint64_t, uint16_t) override {
    calls.push_back("pong " + std::to_string(seq));
  }
  std::vector<std::string> calls;
};

class LastmileLoopback : public ap::testing::ApLoopbackFixture {
 protected:
  static constexpr char kTicket[] = "probe-ticket";

  void SetUp() override {
    ApLoopbackFixture::SetUp();
    scriptProbeAnswer(probe_.port());
  }
  void releaseUsers() override { client_.reset(); }

  // The access points name the fake probe server.
  void scriptProbeAnswer(uint16_t port, std::string ip = zorva::testing::kFakeApLoopbackWanIp) {
    ap::UniLbsResponse lbs;
    lbs.ticket = kTicket;
    lbs.servers = {{std::move(ip), port}};
    ap::testing::LoopbackApAnswer answer;
    answer.serviceId = LastmileTestClient::kApServiceType;
    answer.innerUri = ap::kUniLbsResponseUri;
    answer.innerBody = ap::testing::packedText(lbs);
    ap_.script(ap::kUniLbsRequestUri, answer);
  }

  LastmileClientEnvironment clientEnvironment() {
    LastmileClientEnvironment env;
    env.createApClient = [this](ap::IAccessPointVisitor* visitor) {
      return createClient(visitor, "sid-probe");
    };
    env.createUdpTransport = [this](transport::INetworkTransportObserver* observer) {
      return facility_->CreateUdpTransport(observer, false, nullptr, 0);
    };
    env.areaName = "GLOBAL";
    env.clientId = "client-id";
    env.reportApEvent = [this](const ap::ApResponse& r) { apEvents_.push_back(r); };
    return env;
  }

  // A started client, connected to the fake probe server.
  void connectClient() {
    onMain([&] {
      client_ = std::make_unique<LastmileTestClient>(clientEnvironment());
      client_->setObserver(&log_);
      client_->start();
    });
    ASSERT_TRUE(waitOnMain([&] { return !log_.calls.empty() && log_.calls[0] == "ready"; }));
    onMain([&] { log_.calls.clear(); });
  }

  static uint64_t now() { return xpal_tick_now(); }

  // Advances the virtual clock by `ms` in steps of `stepMs`, keeping the
  // datagrams of both sides in step with it.
  void step(uint64_t ms, uint64_t stepMs = 10) {
    for (uint64_t done = 0; done < ms; done += stepMs) {
      xpal_vclock_advance(stepMs);
      syncWithServer();
    }
  }
  void syncWithServer() {
    uint64_t sent = 0;
    onMain([&] { sent = probeClient() ? probeClient()->sentForTest() : 0; });
    ASSERT_TRUE(zorva::testing::waitFor([&] { return probe_.received() >= sent; }));
    probe_.pump(now());
    const size_t expected = probe_.sent();
    ASSERT_TRUE(waitOnMain([&] {
      LastmileTestClient* c = probeClient();
      return c == nullptr || c->receivedForTest() >= expected;
    }));
  }
  // The client whose datagrams step() follows.
  virtual LastmileTestClient* probeClient() { return client_.get(); }

  zorva::testing::ServiceLogCapture serviceLogs_;
  zorva::testing::FakeProbeServer probe_;
  std::unique_ptr<LastmileTestClient> client_;
  LastmileObserverLog log_;
  std::vector<ap::ApResponse> apEvents_;
};

}  // namespace zorva::rtc::lastmile_testing

#endif  // ZP_TESTS_RTC_LASTMILE_LOOPBACK_H
