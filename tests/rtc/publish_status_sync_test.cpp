#include "rtc/network_quality/publish_status_sync.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/packet.h"
#include "fakes/service_log_capture.h"
#include "rtc/network_quality/stream_status_messages.h"
#include "rtc/signaling/vos_media_control_messages.h"

namespace zorva::rtc {
namespace {

using protocol::PublishStatusEntry;
using protocol::PublishStatusOffline;
using protocol::VosRemoteNotify173;
using protocol::VosRemoteNotify174;

constexpr uint32_t kPssSelf = 100;

PublishStatusEntry pse(uint32_t uid, std::string account, uint32_t status,
                       std::vector<std::pair<uint8_t, std::string>> streams = {}) {
  PublishStatusEntry e;
  e.uid = uid;
  e.account = std::move(account);
  e.word3 = status;
  e.word4 = 0x55;
  for (auto& [id, meta] : streams) e.attributes.push_back({id, std::move(meta)});
  return e;
}

VosRemoteNotify173 full173(uint32_t version, std::vector<PublishStatusEntry> entries) {
  VosRemoteNotify173 m;
  m.version = version;
  m.entries = std::move(entries);
  return m;
}

VosRemoteNotify174 inc174(uint32_t version, std::vector<PublishStatusEntry> updated,
                          std::vector<PublishStatusOffline> offline = {}) {
  VosRemoteNotify174 m;
  m.version = version;
  m.updated = std::move(updated);
  m.offline = std::move(offline);
  return m;
}

struct PssReport {
  std::vector<PublishStatusUpdate> updated;
  std::vector<PeerPublishStatus> offlined;
  size_t tableSize = 0;
};

class PssRecorder : public IPublishStatusObserver, public ISubscribeStatusObserver {
 public:
  void onUserDataStreamsChanged(const std::vector<PublishStatusUpdate>& updated,
                                const std::vector<PeerPublishStatus>& offlined,
                                const PublishStatusTable& table) override {
    reports.push_back({updated, offlined, table.size()});
    if (onReport) onReport();
  }
  void onSubscribeStatus(bool a, bool major, bool minor) override {
    subscribe.push_back({a, major, minor});
  }
  std::vector<PssReport> reports;
  std::vector<std::vector<bool>> subscribe;
  std::function<void()> onReport;
};

struct PssFixture {
  PssFixture() {
    sync.setLocalUid(kPssSelf);
    sync.setSender(sender());
    sync.addPublishObserver(&recorder);
    sync.addPublishObserver(&recorder);  // once only
    sync.addSubscribeObserver(&recorder);
  }
  IControlStatusSink::PacketSender sender() {
    return [this](const ::commons::packet& p) {
      if (const auto* req = dynamic_cast<const protocol::PublishStatusFullReq*>(&p)) {
        requests.push_back(req->lastVersion);
      }
      return 0;
    };
  }
  PublishStatusSync sync{"[c1]"};
  PssRecorder recorder;
  std::vector<uint32_t> requests;  // lastVersion of each table request
};

TEST(PublishStatusSync, FromVersionZeroIncrementOneAppliesAndTwoAsksForATable) {
  PssFixture f;
  f.sync.onIncremental(inc174(1, {pse(5, "eve", 0x800, {{3, "m3"}})}));
  EXPECT_EQ(1u, f.sync.lastVersion());
  ASSERT_EQ(1u, f.recorder.reports.size());
  ASSERT_EQ(1u, f.recorder.reports[0].updated.size());
  EXPECT_EQ((std::unordered_map<uint8_t, std::string>{{3, "m3"}}),
            f.recorder.reports[0].updated[0].added);
  EXPECT_TRUE(f.requests.empty());

  testing::ServiceLogCapture log;
  PssFixture g;
  g.sync.onIncremental(inc174(2, {pse(5, "eve", 0)}));
  EXPECT_EQ((std::vector<uint32_t>{0}), g.requests);
  EXPECT_TRUE(g.sync.fullPending());
  EXPECT_TRUE(g.recorder.reports.empty());
  EXPECT_EQ(1, log.count("[c1][pstatus] ignore inc version: 2, while last version: 0, request new full"));
  // While the table is outstanding every increment is ignored.
  g.sync.onIncremental(inc174(1, {pse(5, "eve", 0)}));
  EXPECT_EQ(1, log.count("ignore inc version: 1 while request new full is not responsed"));
  g.sync.onFull(full173(9, {pse(5, "eve", 0)}));
  EXPECT_FALSE(g.sync.fullPending());
  g.sync.onIncremental(inc174(10, {pse(5, "eve", 0x100, {{0, "m0"}})}));
  EXPECT_EQ(10u, g.sync.lastVersion());
  EXPECT_EQ(2u, g.recorder.reports.size());
}

TEST(PublishStatusSync, ARepeatedVersionIsIgnoredWithItsWarning) {
  testing::ServiceLogCapture log;
  PssFixture f;
  f.sync.onIncremental(inc174(1, {pse(5, "eve", 0)}));
  f.sync.onIncremental(inc174(1, {pse(5, "eve", 0x100, {{0, "m"}})}));
  EXPECT_EQ(1u, f.recorder.reports.size());
  EXPECT_EQ(1, log.count("ignore inc status since latest version 1 >= received version 1"));
  EXPECT_TRUE(f.sync.getStatus(5)->dataStreams.empty());
}

TEST(PublishStatusSync, TheFirstTableIsReportedEvenEmptyAnIdenticalLaterOneIsNot) {
  testing::ServiceLogCapture log;
  PssFixture f;
  f.sync.onFull(full173(3, {}));
  ASSERT_EQ(1u, f.recorder.reports.size());
  EXPECT_TRUE(f.recorder.reports[0].updated.empty());
  f.sync.onFull(full173(4, {pse(5, "eve", 0x100, {{0, "m0"}})}));
  ASSERT_EQ(2u, f.recorder.reports.size());
  f.sync.onFull(full173(5, {pse(5, "eve", 0x100, {{0, "m0"}})}));
  EXPECT_EQ(2u, f.recorder.reports.size());
  EXPECT_EQ(1, log.count("[c1][pstatus] no update in diff with current"));
  EXPECT_EQ(1, log.count("received full version: 5, last version: 4"));
  // A user missing from a table went offline; a changed one is diffed.
  f.sync.onFull(full173(6, {pse(6, "fay", 0)}));
  ASSERT_EQ(3u, f.recorder.reports.size());
  ASSERT_EQ(1u, f.recorder.reports[2].offlined.size());
  EXPECT_EQ(5u, f.recorder.reports[2].offlined[0].uid);
  EXPECT_EQ(1u, f.recorder.reports[2].updated.size());
  EXPECT_EQ(nullptr, f.sync.getStatusByAccount("eve"));
}

TEST(PublishStatusSync, AStreamWhoseBitIsMissingIsDroppedAndTheRestOfTheUserStays) {
  testing::ServiceLogCapture log;
  PssFixture f;
  f.sync.onFull(full173(1, {pse(5, "eve", 0x500, {{0, "a"}, {1, "b"}, {2, "c"}, {2, "dup"}})}));
  const PeerPublishStatus* eve = f.sync.getStatus(5);
  ASSERT_NE(nullptr, eve);
  EXPECT_EQ((std::unordered_map<uint8_t, std::string>{{0, "a"}, {2, "c"}}), eve->dataStreams);
  EXPECT_EQ(0x500u, eve->status);
  EXPECT_EQ(0x55u, eve->status2);
  EXPECT_EQ(1, log.count("[c1][pstatus] datastream status mismatch 5[eve] id: 1 not in status 0x00000500"));
}

// The bit of an id is 256 shifted by the id modulo 32, in 32 bits.
TEST(PublishStatusSync, IdsBeyondTheWordTestTheirBitModuloThirtyTwo) {
  struct Case {
    uint8_t id;
    uint32_t status;
    bool kept;
  };
  const Case cases[] = {
      {7, 0x8000, true},  {8, 0x10000, true},  {23, 0x80000000, true}, {24, 0xffffffff, false},
      {31, 0xffffffff, false}, {32, 0x100, true}, {40, 0x10000, true}, {255, 0xffffffff, false},
  };
  for (const Case& c : cases) {
    PssFixture f;
    f.sync.onFull(full173(1, {pse(5, "eve", c.status, {{c.id, "m"}})}));
    EXPECT_EQ(c.kept ? 1u : 0u, f.sync.getStatus(5)->dataStreams.count(c.id)) << int(c.id);
  }
}

TEST(PublishStatusSync, AnEmptyAccountIsTheDecimalUidAndOnlyThatTextTakesTheUserOffline) {
  testing::ServiceLogCapture log;
  PssFixture f;
  f.sync.onFull(full173(1, {pse(7, "", 0x800, {{3, "m"}})}));
  const PeerPublishStatus* byAccount = f.sync.getStatusByAccount("7");
  ASSERT_NE(nullptr, byAccount);
  EXPECT_EQ(7u, byAccount->uid);
  f.sync.onIncremental(inc174(2, {}, {{7, "", 1}}));
  EXPECT_NE(nullptr, f.sync.getStatus(7));
  EXPECT_EQ(1, log.count("inc status offline uid 7[] is not the same with locally uid 7[7]"));
  f.sync.onIncremental(inc174(3, {}, {{7, "7", 4}, {8, "x", 1}}));
  EXPECT_EQ(nullptr, f.sync.getStatus(7));
  EXPECT_EQ(nullptr, f.sync.getStatusByAccount("7"));
  EXPECT_EQ(1, log.count("inc status offline uid 8[x] can not be found locally"));
  ASSERT_EQ(1u, f.recorder.reports.back().offlined.size());
  EXPECT_EQ(4, f.recorder.reports.back().offlined[0].offlineReason);
  EXPECT_EQ(1, log.count("[c1][pstatus] offlined: 7[7]"));
}

TEST(PublishStatusSync, TheLocalUsersOwnEntriesAreNeverStored) {
  testing::ServiceLogCapture log;
  PssFixture f;
  f.sync.onFull(full173(1, {pse(kPssSelf, "me", 0), pse(5, "eve", 0)}));
  EXPECT_EQ(nullptr, f.sync.getStatus(kPssSelf));
  EXPECT_EQ(1u, f.sync.statusTable().size());
  f.sync.onIncremental(inc174(2, {pse(kPssSelf, "me", 0x100, {{0, "m"}})}, {{kPssSelf, "me", 0}}));
  EXPECT_EQ(nullptr, f.sync.getStatus(kPssSelf));
  EXPECT_EQ(nullptr, f.sync.getStatusByAccount("me"));
  EXPECT_EQ(1, log.count("inc status receive own offline 100[me]"));
}

TEST(PublishStatusSync, ARequestWithoutSenderIsNotPendingAndANewSenderAsksAgain) {
  testing::ServiceLogCapture log;
  PssFixture f;
  f.sync.setSender({});
  f.sync.onIncremental(inc174(3, {}));
  EXPECT_FALSE(f.sync.fullPending());
  EXPECT_EQ(1, log.count("failed to request full, since no packet sender"));
  f.sync.setSender(f.sender());
  EXPECT_TRUE(f.requests.empty());  // nothing outstanding
  f.sync.onIncremental(inc174(3, {}));
  EXPECT_EQ((std::vector<uint32_t>{0}), f.requests);
  // The answer is lost with the link; the sender of the next link asks
  // again, and the table then brings the sync back in step.
  f.sync.setSender(f.sender());
  EXPECT_EQ((std::vector<uint32_t>{0, 0}), f.requests);
  f.sync.onFull(full173(7, {}));
  f.sync.setSender(f.sender());
  EXPECT_EQ(2u, f.requests.size());
  f.sync.onIncremental(inc174(8, {pse(5, "eve", 0)}));
  EXPECT_EQ(8u, f.sync.lastVersion());
}

TEST(PublishStatusSync, VersionsAtTheTopOfTheRangeNeverWrapIntoAcceptance) {
  PssFixture f;
  f.sync.onFull(full173(0xffffffff, {}));
  for (uint32_t v : {0u, 1u, 0xfffffffeu, 0xffffffffu}) {
    f.sync.onIncremental(inc174(v, {pse(5, "eve", 0)}));
  }
  EXPECT_EQ(nullptr, f.sync.getStatus(5));
  EXPECT_EQ(0xffffffffu, f.sync.lastVersion());
  EXPECT_TRUE(f.requests.empty());
}

TEST(PublishStatusSync, RepeatedUidsHugeAccountsAndEmptyMetasAreTakenAsTheyCome) {
  PssFixture f;
  const std::string huge(64 * 1024, 'h');
  f.sync.onFull(full173(1, {pse(5, huge, 0x100, {{0, ""}}), pse(5, "second", 0),
                            pse(6, "fay", 0x100, {{0, "x"}, {0, "y"}})}));
  ASSERT_EQ(2u, f.sync.statusTable().size());
  EXPECT_EQ(huge, f.sync.getStatus(5)->account);  // the first entry of a uid wins
  EXPECT_EQ((std::unordered_map<uint8_t, std::string>{{0, ""}}), f.sync.getStatus(5)->dataStreams);
  EXPECT_EQ("x", f.sync.getStatus(6)->dataStreams.at(0));
  EXPECT_NE(nullptr, f.sync.getStatusByAccount(huge));
  // Within one increment a repeated uid is diffed against the first.
  f.sync.onIncremental(inc174(2, {pse(5, "a", 0), pse(5, "b", 0)}));
  EXPECT_EQ("b", f.sync.getStatus(5)->account);
  EXPECT_EQ(nullptr, f.sync.getStatusByAccount(huge));
  EXPECT_EQ(nullptr, f.sync.getStatusByAccount("a"));
  EXPECT_EQ(2u, f.recorder.reports.back().updated.size());
}

// The index must never lead to a record that has gone (the sanitizer would
// catch the read).
TEST(PublishStatusSync, AnAccountThatChangedLeadsNowhereOnceItsUserLeft) {
  PssFixture f;
  f.sync.onFull(full173(1, {pse(5, "old", 0)}));
  f.sync.onIncremental(inc174(2, {pse(5, "new", 0)}));
  EXPECT_EQ(nullptr, f.sync.getStatusByAccount("old"));
  ASSERT_NE(nullptr, f.sync.getStatusByAccount("new"));
  f.sync.onIncremental(inc174(3, {}, {{5, "new", 0}}));
  EXPECT_EQ(nullptr, f.sync.getStatusByAccount("old"));
  EXPECT_EQ(nullptr, f.sync.getStatusByAccount("new"));
  EXPECT_TRUE(f.sync.accountIndex().empty());
}

TEST(PublishStatusSync, IncrementsReportAddedRemovedAndUnchangedUsers) {
  testing::ServiceLogCapture log;
  PssFixture f;
  f.sync.onFull(full173(1, {pse(5, "eve", 0x300, {{0, "a"}, {1, "b"}})}));
  f.sync.onIncremental(inc174(2, {pse(5, "eve", 0x500, {{0, "a2"}, {2, "c"}}), pse(6, "fay", 0)}));
  ASSERT_EQ(2u, f.recorder.reports.size());
  const auto& updated = f.recorder.reports[1].updated;
  ASSERT_EQ(2u, updated.size());
  EXPECT_EQ((std::unordered_map<uint8_t, std::string>{{0, "a2"}, {2, "c"}}), updated[0].added);
  EXPECT_EQ((std::unordered_map<uint8_t, std::string>{{1, "b"}}), updated[0].removed);
  EXPECT_EQ(1, log.count("updated: 5[eve],0x500,0x55,+(0:a2,2:c),-(1);6[fay],0x0,0x55;"));
  f.sync.onIncremental(inc174(3, {pse(6, "fay", 0)}));
  EXPECT_EQ(1, log.count("inc status uid 6[fay] no update with locally"));
  EXPECT_EQ(1, log.count("no update in diff with current"));
}

TEST(PublishStatusSync, UpdatesAreLoggedTenToALine) {
  testing::ServiceLogCapture log;
  PssFixture f;
  std::vector<PublishStatusEntry> entries;
  for (uint32_t uid = 1; uid <= 23; ++uid) entries.push_back(pse(uid, "", 0));
  f.sync.onFull(full173(1, entries));
  EXPECT_EQ(3, log.count("[c1][pstatus] updated: "));
  ASSERT_EQ(1u, f.recorder.reports.size());
  EXPECT_EQ(23u, f.recorder.reports[0].updated.size());
}

TEST(PublishStatusSync, SubscribeStatusBitsReachTheObservers) {
  PssFixture f;
  protocol::VosRemoteNotify177 m;
  m.status = 0xffffffff;
  f.sync.onSubscribeStatus(m);
  m.status = 0x5;
  f.sync.onSubscribeStatus(m);
  EXPECT_EQ((std::vector<std::vector<bool>>{{true, true, true}, {true, true, false}}),
            f.recorder.subscribe);
}

TEST(PublishStatusSync, AnObserverMayTakeItselfOffWhileItIsTold) {
  PssFixture f;
  PssRecorder second;
  f.sync.addPublishObserver(&second);
  f.recorder.onReport = [&] {
    f.sync.removePublishObserver(&f.recorder);
    f.sync.removePublishObserver(&second);
  };
  f.sync.onFull(full173(1, {}));
  EXPECT_EQ(1u, f.recorder.reports.size());
  EXPECT_TRUE(second.reports.empty());
  f.sync.onFull(full173(2, {pse(5, "eve", 0)}));
  EXPECT_EQ(1u, f.recorder.reports.size());
}

}  // namespace
}  // namespace zorva::rtc
