// The user account client against the fake access point over loopback UDP:
// both answer formats, every waiting caller told, and account texts that look
// like numbers taken as plain accounts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap/user_account_client.h"
#include "ap_loopback_support.h"

namespace zorva::ap {
namespace {

using testing::LoopbackApAnswer;

struct Told {
  int32_t key = 0;
  uint32_t uid = 0;
  std::string account;
  std::string appId;
  std::string ticket;
  uint32_t code = 0;
};

class UserAccountLoopbackTest : public testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    onMain([&] {
      UserAccountEnvironment env;
      env.createClient = [this](IAccessPointVisitor* visitor, const std::string& sid) {
        return createClient(visitor, sid);
      };
      env.initializeApList = [] {};
      env.installId = [] { return std::string("install-1"); };
      env.now = [] { return xpal_tick_now(); };
      client_ = std::make_unique<UserAccountClient>(std::move(env));
    });
  }
  void releaseUsers() override { client_.reset(); }

  // The access point gives `uid` (and, in the v3 form, a ticket) to every
  // account it is asked for.
  void scriptAnswer(bool v3, const std::string& account, uint32_t uid) {
    SuaResponse r(v3);
    r.appId = "app.test";
    r.userAccount = account;
    r.uid = uid;
    if (v3) r.ticket = "ticket-" + account;
    LoopbackApAnswer a;
    a.serviceId = kSuaServiceId;
    a.innerUri = v3 ? kSuaV3ResponseUri : kSuaV2ResponseUri;
    a.innerBody = testing::packedText(r);
    ap_.script(v3 ? kSuaV3RequestUri : kSuaV2RequestUri, a);
  }
  UserAccountCallbacks recorder(int32_t key) {
    UserAccountCallbacks cb;
    cb.key = key;
    cb.onResult = [this, key](uint32_t uid, const std::string& account, const std::string& appId,
                              const std::string& ticket, uint32_t code) {
      told_.push_back(Told{key, uid, account, appId, ticket, code});
    };
    return cb;
  }

  std::unique_ptr<UserAccountClient> client_;
  std::vector<Told> told_;
};

TEST_F(UserAccountLoopbackTest, AccountResolvesInBothFormatsAndEveryWaiterIsTold) {
  struct Case {
    const char* name;
    bool v3;
    std::string account;
    uint32_t uid;
  };
  // A decimal account beyond 32 bits is an account like any other: its uid
  // is the one the access point gives, never the text cut down to 32 bits.
  for (const Case& c : {Case{"v2", false, "alice", 4242u}, Case{"v3", true, "bob", 77u},
                        Case{"v2 numeric text", false, "4294967296", 9u},
                        Case{"v3 largest uid", true, "carol", 4294967295u}}) {
    SCOPED_TRACE(c.name);
    told_.clear();
    const size_t before = ap_.inner(c.v3 ? kSuaV3RequestUri : kSuaV2RequestUri).size();
    scriptAnswer(c.v3, c.account, c.uid);
    onMain([&] {
      client_->SetUseSuaV3Protocol(c.v3);
      ASSERT_EQ(0, client_->requestUid("sid-1", "app.test", c.account, recorder(1)));
      ASSERT_EQ(0, client_->requestUid("sid-2", "app.test", c.account, recorder(2)));
      EXPECT_TRUE(told_.empty());
    });
    ASSERT_TRUE(waitOnMain([&] { return told_.size() == 2; }));

    // One request for both callers, in the chosen format, naming the account.
    const auto inner = ap_.inner(c.v3 ? kSuaV3RequestUri : kSuaV2RequestUri);
    ASSERT_GT(inner.size(), before);
    SuaRequest sent(c.v3);
    ::commons::unpacker up(inner.back().body.data(), inner.back().body.size());
    uint16_t service = 0, uri = 0;
    ASSERT_TRUE(up.readHeader(service, uri));
    sent.unmarshall(up);
    ASSERT_TRUE(up.ok());
    EXPECT_EQ(c.account, sent.userAccount);
    EXPECT_EQ("app.test", ap_.requests().back().appId);

    onMain([&] {
      EXPECT_EQ(1, told_[0].key);
      EXPECT_EQ(2, told_[1].key);
      for (const Told& t : told_) {
        EXPECT_EQ(c.uid, t.uid);
        EXPECT_EQ(c.account, t.account);
        EXPECT_EQ("app.test", t.appId);
        EXPECT_EQ(c.v3 ? "ticket-" + c.account : "", t.ticket);
        EXPECT_EQ(0u, t.code);
      }
      uint32_t uid = 0;
      std::string ticket;
      EXPECT_TRUE(client_->getUid("app.test", c.account, uid, ticket));
      EXPECT_EQ(c.uid, uid);
      // Known now: a third caller is told at once, without a new request.
      told_.clear();
      EXPECT_EQ(0, client_->requestUid("sid-3", "app.test", c.account, recorder(3)));
      ASSERT_EQ(1u, told_.size());
      EXPECT_EQ(c.uid, told_[0].uid);
    });
  }
}

TEST_F(UserAccountLoopbackTest, RemovedWaiterIsNotToldWhenTheAnswerComes) {
  scriptAnswer(false, "dave", 31);
  onMain([&] {
    ASSERT_EQ(0, client_->requestUid("sid-1", "app.test", "dave", recorder(1)));
    ASSERT_EQ(0, client_->requestUid("sid-2", "app.test", "dave", recorder(2)));
    client_->removeCallbacks(1);
  });
  ASSERT_TRUE(waitOnMain([&] { return !told_.empty(); }));
  onMain([&] {
    ASSERT_EQ(1u, told_.size());
    EXPECT_EQ(2, told_[0].key);
    EXPECT_EQ(31u, told_[0].uid);
  });
}

}  // namespace
}  // namespace zorva::ap
