// The remote configuration as a running client gets it: the service is
// started through its public entry point on the real process globals, the
// environment's configuration service asks the fake access point named by
// "rtc.ap_list" over loopback, descrambles and applies the answer and
// announces it on the process's event bus.
//
// Network I/O runs in real time, bounded by waitFor; timers run on the
// virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "ap/service_environment.h"
#include "base/event_bus.h"
#include "commons/config/config_service.h"
#include "commons/config/config_store.h"
#include "fakes/packet_server.h"
#include "service_factory_support.h"
#include "xpal/xpal_clock.h"

namespace zorva::service::testing {
namespace {

constexpr char kWiringAppId[] = "0123456789abcdef0123456789abcdef";

// As the configuration servers scramble each text.
std::string wiringScramble(const std::string& text) {
  const std::string key = commons::kDefaultTdsScrambleKey;
  std::string out = text;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto mixed = static_cast<uint8_t>(static_cast<uint8_t>(out[i]) ^
                                            static_cast<uint8_t>(key[i % key.size()]));
    out[i] = static_cast<char>(static_cast<uint8_t>(mixed + 128));
  }
  return out;
}

class FetchEvents : public base::EventBusHandler<commons::FetchConfigEvent> {
 public:
  void onEvent(const commons::FetchConfigEvent& e) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
  }
  std::vector<commons::FetchConfigEvent> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<commons::FetchConfigEvent> events_;
};

class ConfigServiceWiringTest : public ServiceFactoryFixture {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ServiceFactoryFixture::SetUp();
    // Plain links (type 0) for both stacks, as the fake access point speaks
    // them.
    const std::string list =
        "{\"rtc.ap_link_type\":0,\"rtc.tds_link_type\":0,\"rtc.ap_list\":[\"127.0.0.1\"],"
        "\"rtc.ap_port\":" +
        std::to_string(ap_.server().udpPort()) + "}";
    commons::setGlobalParameters(list.c_str(), commons::kLocalParameterPriority);
    events_ = std::make_shared<FetchEvents>();
    rtc::RtcGlobals::instance().eventBus()->subscribe<commons::FetchConfigEvent>(events_, 0);
  }
  void TearDown() override {
    ServiceFactoryFixture::TearDown();
    commons::setGlobalParameters(
        "{\"rtc.ap_link_type\":3,\"rtc.tds_link_type\":3,\"rtc.ap_list\":[],\"rtc.ap_port\":0}",
        commons::kLocalParameterPriority);
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  // As the library starts it, with remote configuration on.
  void start() {
    ap::ZorvaServiceConfigEx c;
    dataDir_ = dir_.path();
    c.dataDirectory = dataDir_.c_str();
    logPath_ = dataDir_ + "/";
    c.logConfig.filePath = logPath_.c_str();
    c.appId = kWiringAppId;
    c.enableRemoteConfig = true;
    ASSERT_EQ(service_->initializeEx(c), 0);
  }
  // The access point answers the configuration request with `groups`.
  // Waits for the fetch's first event, moving the virtual clock on while
  // none comes, so that a request a loaded machine's loopback answered late
  // is sent again.
  bool untilFetched() {
    return zorva::testing::waitForTicking([&] { return !events_->events().empty(); },
                                          std::chrono::milliseconds(100), 200, 100);
  }
  void serve(const std::unordered_map<std::string, std::string>& groups) {
    commons::TdsResponse message;
    for (const auto& [tag, json] : groups) {
      message.entries[wiringScramble(tag)] = wiringScramble(json);
    }
    ap::testing::LoopbackApAnswer a;
    a.serviceId = commons::kTdsServiceType;
    a.innerUri = commons::kTdsResponseUri;
    a.innerBody = ap::testing::packedText(message);
    ap_.script(commons::kRemoteConfigRequestUri, a);
  }
  std::vector<commons::RemoteConfigRequest> requests() {
    std::vector<commons::RemoteConfigRequest> out;
    for (const ap::ApInnerMessage& m : ap_.inner(commons::kRemoteConfigRequestUri)) {
      commons::RemoteConfigRequest r;
      ::commons::unpacker up(m.body.data(), m.body.size());
      uint16_t service = 0, uri = 0;
      if (!up.readHeader(service, uri)) continue;
      r.unmarshall(up);
      if (up.ok()) out.push_back(r);
    }
    return out;
  }

  ap::testing::LoopbackAccessPoint ap_;
  std::shared_ptr<FetchEvents> events_;
};

TEST_F(ConfigServiceWiringTest, RunningServiceFetchesAppliesAndAnnouncesTheDocument) {
  serve({{"wiring", R"(["misc",{"rtc.wiring_probe":37,"rtc.wiring_flag":true}])"}});
  start();
  ASSERT_NE(ap::getServiceEnvironment(), nullptr);
  EXPECT_NE(ap::getServiceEnvironment()->configService(), nullptr);

  ASSERT_TRUE(untilFetched());
  const std::vector<commons::FetchConfigEvent> events = events_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, commons::FetchConfigEvent::kSuccess);
  EXPECT_EQ(events[0].source, commons::FetchConfigEvent::kOwnRequest);
  EXPECT_TRUE(commons::JsonValue(events[0].config).has("wiring"));
  syncMainQueue();
  EXPECT_EQ(commons::getConfigInt("rtc.wiring_probe"), std::optional<int>(37));
  EXPECT_EQ(commons::getConfigBool("rtc.wiring_flag"), std::optional<bool>(true));

  // The request described this client under its application's name.
  const std::vector<commons::RemoteConfigRequest> sent = requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].service_types, std::vector<uint32_t>{commons::kTdsServiceType});
  EXPECT_EQ(sent[0].details.at("vendor"), kWiringAppId);
  EXPECT_FALSE(sent[0].details.at("install_id").empty());
}

TEST_F(ConfigServiceWiringTest, SecurityOffKeyOfTheDocumentIsRefused) {
  serve({{"wiring", R"(["misc",{"rtc.ignore_certificate":true,"rtc.wiring_other":5}])"}});
  start();
  ASSERT_TRUE(untilFetched());
  syncMainQueue();
  EXPECT_EQ(commons::getConfigInt("rtc.wiring_other"), std::optional<int>(5));
  EXPECT_EQ(commons::getConfigBool("rtc.ignore_certificate"), std::nullopt);
  EXPECT_FALSE(ap::getServiceEnvironment()->ignoreCertificate());
}

}  // namespace
}  // namespace zorva::service::testing
