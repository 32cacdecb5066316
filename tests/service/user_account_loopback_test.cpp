// The service's registerLocalUserAccount in string mode against the fake
// access point over loopback UDP: the service's own user account client, on
// the real service environment, asks the access point named by "rtc.ap_list"
// and the service observers hear the uid it gives.
//
// Network I/O runs in real time, bounded by waitFor; timers run on the
// virtual clock.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "ap/user_account_client.h"
#include "commons/config/config_store.h"
#include "fakes/packet_server.h"
#include "service_factory_support.h"
#include "xpal/xpal_clock.h"

namespace zorva::service::testing {
namespace {

class UidRecorder : public IZorvaServiceObserver {
 public:
  void onUserAccountRegistered(uint32_t uid, const char* account) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::to_string(uid) + ":" + account);
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class ServiceUserAccountLoopbackTest : public ServiceFactoryFixture {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ServiceFactoryFixture::SetUp();
    // Plain links (type 0), as the fake access point speaks them.
    const std::string list =
        "{\"rtc.ap_link_type\":0,\"rtc.ap_list\":[\"127.0.0.1\"],"
        "\"rtc.ap_port\":" +
        std::to_string(ap_.server().udpPort()) + "}";
    commons::setGlobalParameters(list.c_str(), commons::kLocalParameterPriority);
    service_->registerZorvaServiceObserver(&observer_);
    initialize(true);
    service_->setUseStringUid(true);
  }
  void TearDown() override {
    ServiceFactoryFixture::TearDown();
    commons::setGlobalParameters("{\"rtc.ap_link_type\":3,\"rtc.ap_list\":[],\"rtc.ap_port\":0}",
                                 commons::kLocalParameterPriority);
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  // The access point gives `uid` to `account` in the version-2 form.
  void scriptAnswer(const std::string& account, uint32_t uid) {
    ap::SuaResponse r(false);
    r.appId = "app.test";
    r.userAccount = account;
    r.uid = uid;
    ap::testing::LoopbackApAnswer a;
    a.serviceId = ap::kSuaServiceId;
    a.innerUri = ap::kSuaV2ResponseUri;
    a.innerBody = ap::testing::packedText(r);
    ap_.script(ap::kSuaV2RequestUri, a);
  }
  // The accounts named by the version-2 requests the access point received.
  std::vector<std::string> askedAccounts() {
    std::vector<std::string> out;
    for (const ap::ApInnerMessage& m : ap_.inner(ap::kSuaV2RequestUri)) {
      ap::SuaRequest sent(false);
      ::commons::unpacker up(m.body.data(), m.body.size());
      uint16_t service = 0, uri = 0;
      if (!up.readHeader(service, uri)) continue;
      sent.unmarshall(up);
      if (up.ok()) out.push_back(sent.userAccount);
    }
    return out;
  }

  ap::testing::LoopbackAccessPoint ap_;
  UidRecorder observer_;
};

TEST_F(ServiceUserAccountLoopbackTest, StringAccountsResolveThroughTheAccessPoint) {
  struct Case {
    const char* account;
    uint32_t uid;
  };
  // A decimal text beyond 32 bits is an account like any other in string
  // mode: its uid is the access point's, never the text cut to 32 bits.
  for (const Case& c : {Case{"alice", 4242u}, Case{"4294967296", 9u}}) {
    SCOPED_TRACE(c.account);
    scriptAnswer(c.account, c.uid);
    const std::string expected = std::to_string(c.uid) + ":" + c.account;
    const size_t before = observer_.calls().size();
    ASSERT_EQ(service_->registerLocalUserAccount("app.test", c.account), 0);
    ASSERT_TRUE(zorva::testing::waitFor([&] { return observer_.calls().size() > before; }));
    EXPECT_EQ(observer_.calls().back(), expected);
    EXPECT_EQ(askedAccounts().back(), c.account);
    EXPECT_EQ(service_->getUidByUserAccount("app.test", c.account), c.uid);

    // Known now: the observers hear it before the call returns, and the
    // access point is not asked again.
    const size_t asked = askedAccounts().size();
    ASSERT_EQ(service_->registerLocalUserAccount("app.test", c.account), 0);
    EXPECT_EQ(observer_.calls().size(), before + 2);
    EXPECT_EQ(observer_.calls().back(), expected);
    EXPECT_EQ(askedAccounts().size(), asked);
  }
}

TEST_F(ServiceUserAccountLoopbackTest, NumberAboveThirtyTwoBitsIsRefusedWhenTakenAsUid) {
  service_->setTreatStringUidAsIntUid(true);
  scriptAnswer("4294967296", 9u);
  EXPECT_EQ(service_->registerLocalUserAccount("app.test", "4294967296"), -134);
  // The largest uid still goes through, straight from the text.
  EXPECT_EQ(service_->registerLocalUserAccount("app.test", "4294967295"), 0);
  EXPECT_EQ(observer_.calls(), std::vector<std::string>{"4294967295:4294967295"});
  // A round trip to the access point settles what may have been sent.
  service_->setTreatStringUidAsIntUid(false);
  scriptAnswer("bob", 5u);
  ASSERT_EQ(service_->registerLocalUserAccount("app.test", "bob"), 0);
  ASSERT_TRUE(zorva::testing::waitFor([&] { return observer_.calls().size() == 2; }));
  EXPECT_EQ(askedAccounts(), std::vector<std::string>{"bob"})
      << "neither number reached the access point";
  EXPECT_EQ(observer_.calls().back(), "5:bob");
}

}  // namespace
}  // namespace zorva::service::testing
