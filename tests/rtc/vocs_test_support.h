// A lookup client over a plain call record, a recording access-point client
// double and a parameter store: the fixture of the lookup client's unit
// tests. Events are copied as they are emitted (borrowed addresses as text).
#ifndef ZP_TESTS_RTC_VOCS_TEST_SUPPORT_H
#define ZP_TESTS_RTC_VOCS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "ap/ap_client_interfaces.h"
#include "ap/ap_protocol.h"
#include "call_param_store.h"
#include "vocs_call_record.h"
#include "rtc/call/call_signals.h"
#include "rtc/params/call_param_keys.h"
#include "rtc/signaling/vocs_client.h"

namespace zorva::rtc::vocs_test {

// What one access-point client double was asked to do.
struct VocsApClientLog {
  struct Single {
    uint16_t uri = 0;
    uint32_t serviceId = 0;
    std::string body;
  };
  std::vector<std::vector<ap::AccessPointGenericRequest>> listSends;
  std::vector<Single> singleSends;
  int stops = 0;
  int32_t timeoutMs = -2;
  std::vector<std::string> servers;
  uint16_t port = 0;
  int32_t linkType = -2;
  bool tcpOnly = false;
  std::string sni;
  std::string verifyDomain;
  int policy = -1;
  bool released = false;
};

class VocsApClientDouble : public ap::IAccessPointClient {
 public:
  explicit VocsApClientDouble(std::shared_ptr<VocsApClientLog> log) : log_(std::move(log)) {}
  void Release() override {
    log_->released = true;
    delete this;
  }
  void SendRequest(uint16_t uri, uint32_t serviceId, const std::string& body, const std::string&,
                   const std::string&, int32_t) override {
    log_->singleSends.push_back({uri, serviceId, body});
  }
  void SendRequest(const std::vector<ap::AccessPointGenericRequest>& requests, const std::string&,
                   const std::string&, int32_t) override {
    log_->listSends.push_back(requests);
  }
  void StopRequest() override { ++log_->stops; }
  bool IsLongConnection() const override { return false; }
  void SetRequestTimeout(int32_t timeoutMs) override { log_->timeoutMs = timeoutMs; }
  void SetDnsAddresses(const std::vector<std::string>& addresses, uint16_t port) override {
    log_->servers = addresses;
    log_->port = port;
  }
  void SetTcpOnly(bool tcpOnly) override { log_->tcpOnly = tcpOnly; }
  void SetBypassProxy(bool) override {}
  void SetNetworkId(int32_t) override {}
  void SetRequestPolicy(uint8_t mode) override { log_->policy = mode; }
  void SetCustomRequestPolicy(int32_t, int32_t, int32_t, int32_t, int32_t) override {}
  void SetManager(ap::AccessPointManager*) override {}
  void SetVisitor(ap::IAccessPointVisitor*) override {}
  void SetSniDomain(const std::string& domain) override { log_->sni = domain; }
  void SetVerifyDomain(const std::string& domain) override { log_->verifyDomain = domain; }
  void OnSetDnsResult(int) override {}
  void SetTlsOption(uint8_t) override {}
  void SetLinkType(int32_t linkType) override { log_->linkType = linkType; }

 private:
  std::shared_ptr<VocsApClientLog> log_;
};

// One emitted event with its borrowed addresses as text.
struct VocsSeenEvent {
  signal::VocsEventData data;
  std::string server;
  size_t serverListSize = 0;
};

struct VocsFixtureOptions {
  bool withSignals = true;
  std::string appId = "app-1";
  bool proxy = false;
  bool clientKind = false;
  bool localApCrypto = false;
  std::vector<std::string> localAddresses;
};

class VocsFixture : public ::testing::Test {
 protected:
  void TearDown() override { client_.reset(); }

  // Builds the client; the first created access-point client is `main()`,
  // the second `localAp()`.
  void make(VocsFixtureOptions options = {}) {
    options_ = std::move(options);
    VocsEnvironment env;
    env.createClient = [this](ap::IAccessPointVisitor*, const std::string&) {
      logs_.push_back(std::make_shared<VocsApClientLog>());
      return ap::ApClientPtr(new VocsApClientDouble(logs_.back()));
    };
    env.initializeApList = [this](bool force) { apListInits_.push_back(force); };
    env.appId = [this] { return options_.appId; };
    env.areaName = [] { return std::string("GLOBAL"); };
    env.systemText = [] { return std::string("Linux/6.1"); };
    env.deviceText = [] { return std::string("x86_64"); };
    env.versionText = [] { return std::string("2.2.2"); };
    env.clientInfoDetail = [] {
      return std::unordered_map<std::string, std::string>{{"device", "x86_64"}};
    };
    env.localApCrypto = [this] { return options_.localApCrypto; };
    env.proxyEnabled = [this] { return options_.proxy; };
    env.setVid = [this](uint32_t vid) { vidsSet_.push_back(vid); };
    env.updateAdvancedAreaName = [this](const std::string& n) { areaNames_.push_back(n); };
    env.onTdsResponse = [this](::transport::INetworkTransport*,
                               const ap::AccessPointGenericResponse&, bool*,
                               int) { ++tdsForwarded_; };
    env.applyParameters = [this](const std::string& doc, int) { applied_.push_back(doc); };
    env.localAddresses = [this] { return options_.localAddresses; };
    env.clientKindSwitch = [this] { return options_.clientKind; };
    env.transportChanged = &transportChanged_;
    env.proxyChanged = &proxyChanged_;
    VocsClient::Context context;
    if (options_.withSignals) {
      context.joinChannel = &call_.bank.joinChannel;
      context.refreshVosList = &call_.bank.refreshVosList;
      context.vocsEvent = &vocsEvent_;
      context.findVos = &call_.bank.findVos;
      context.networkInformationChanged = &call_.bank.networkInformationChanged;
    }
    vocsEvent_.connect(nullptr, [this](const signal::VocsEventData& e) {
      VocsSeenEvent seen{e, e.serverAddress != nullptr ? ip::addressToString(*e.serverAddress) : "",
                         e.serverList != nullptr ? e.serverList->size() : 0};
      seen.data.serverAddress = nullptr;
      seen.data.serverList = nullptr;
      events_.push_back(std::move(seen));
    });
    call_.bank.heavyReconnection.connect(
        nullptr, [this](HeavyReconnectionReason r) { heavy_.push_back(static_cast<int>(r)); });
    call_.bank.multipathStateChanged.connect(
        nullptr, [this](int code, const std::string&) { multipathCodes_.push_back(code); });
    call_.bank.renewTokenResponse.connect(
        nullptr, [this](uint32_t code, const std::string& ticket, int service) {
          renewals_.push_back({code, ticket, service});
        });
    client_ = std::make_unique<VocsClient>(
        call_, context, [this] { ++activityTests_; return false; }, std::move(env));
  }

  VocsApClientLog& main() { return *logs_.at(0); }
  VocsApClientLog& localAp() { return *logs_.at(1); }

  template <typename T, typename V>
  void set(const T& key, const V& value) {
    key.write(store_.handle(), value);
  }

  struct Renewal {
    uint32_t code;
    std::string ticket;
    int service;
  };

  zorva::testing::CallParamStore store_;
  VocsCallRecord call_{store_.handle()};
  VocsFixtureOptions options_;
  VocsEventSignal vocsEvent_;
  base::Signal<int> transportChanged_;
  base::Signal<uint32_t, uint32_t, std::string, uint32_t, std::string> proxyChanged_;
  std::vector<std::shared_ptr<VocsApClientLog>> logs_;
  std::vector<bool> apListInits_;
  std::vector<uint32_t> vidsSet_;
  std::vector<std::string> areaNames_;
  std::vector<std::string> applied_;
  int tdsForwarded_ = 0;
  int activityTests_ = 0;
  std::vector<VocsSeenEvent> events_;
  std::vector<int> heavy_;
  std::vector<int> multipathCodes_;
  std::vector<Renewal> renewals_;
  std::unique_ptr<VocsClient> client_;
};

// A packed lookup answer.
inline std::string vocsLbsBody(const ap::UniLbsResponse& lbs) { return ap::packApMessage(lbs); }

// An answer as the access-point client hands it on.
inline ap::AccessPointGenericResponse vocsAnswer(uint32_t serviceId, uint16_t uri,
                                                 std::string body, uint32_t code = 0) {
  ap::AccessPointGenericResponse r;
  r.serviceId = serviceId;
  r.uri = uri;
  r.body = std::move(body);
  r.errorServiceType = code / 10000;
  r.errorCode = code % 10000;
  r.serverTs = 1700000000123;
  r.elapsedMs = 42;
  return r;
}

inline ap::EdgeServiceAddress vocsV4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  ap::EdgeServiceAddress e;
  e.ip = std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                     static_cast<char>(d)};
  e.port = port;
  return e;
}

// A lookup answer with `servers` edge servers at 10.0.0.1.. on port 4000.
inline ap::UniLbsResponse vocsLookup(size_t servers, ap::ApDetailMap detail = {}) {
  ap::UniLbsResponse lbs;
  lbs.lbsValue = 77;
  lbs.uid = 1234;
  lbs.ticket = "ticket-1";
  for (size_t i = 0; i < servers; ++i) {
    lbs.servers.push_back(vocsV4(10, 0, 0, static_cast<uint8_t>(i + 1), 4000));
  }
  lbs.detail = std::move(detail);
  return lbs;
}

}  // namespace zorva::rtc::vocs_test

#endif  // ZP_TESTS_RTC_VOCS_TEST_SUPPORT_H
