#include "ap/access_point_server_address.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ap_test_support.h"
#include "base/address.h"

namespace zorva::ap {
namespace {

using testing::LibraryLogCapture;

ip::sockaddr_t addr(uint16_t port, const std::string& host = "127.0.0.1") {
  return ip::parseAddress(host, port);
}

std::vector<ApServerAddressEntry> entries(const std::vector<uint16_t>& ports,
                                          const std::string& host = "127.0.0.1") {
  std::vector<ApServerAddressEntry> out;
  for (uint16_t p : ports) out.push_back(makeApServerAddressEntry(host, p));
  return out;
}

// Ports of the selection order.
std::vector<uint16_t> order(const AccessPointServerAddress& list) {
  std::vector<uint16_t> out;
  for (const ApServerAddressEntry& e : list.selectionForTest())
    out.push_back(ip::addressPort(e.address));
  return out;
}

const ApServerAddressEntry* entryOf(const std::vector<ApServerAddressEntry>& sel, uint16_t port) {
  for (const ApServerAddressEntry& e : sel) {
    if (ip::addressPort(e.address) == port) return &e;
  }
  return nullptr;
}

// Picks at `now` and returns the port, 0 for no pick.
uint16_t pick(AccessPointServerAddress& list, uint64_t now, bool random = false) {
  ip::sockaddr_t out{};
  if (!list.Select(&out, now, random)) return 0;
  return ip::addressPort(out);
}

class ServerAddressTest : public ::testing::Test {
 protected:
  void TearDown() override { AccessPointServerAddress::setRandomSourceForTest({}); }
};

TEST_F(ServerAddressTest, EntriesParseIpv6FirstThenIpv4) {
  const ApServerAddressEntry v4 = makeApServerAddressEntry("127.0.0.1", 8000);
  EXPECT_EQ(AF_INET, v4.address.sa.sa_family);
  EXPECT_EQ(8000, ip::addressPort(v4.address));
  EXPECT_EQ(0xffff, v4.rttMs);
  EXPECT_EQ(0u, v4.disabledUntil);
  EXPECT_EQ(0u, v4.lastSelected);
  EXPECT_EQ(0, v4.failures);
  EXPECT_EQ(AF_INET6, makeApServerAddressEntry("::1", 1).address.sa.sa_family);
  EXPECT_NE(AF_INET, makeApServerAddressEntry("ap.invalid", 1).address.sa.sa_family);
  EXPECT_NE(AF_INET6, makeApServerAddressEntry("ap.invalid", 1).address.sa.sa_family);
}

TEST_F(ServerAddressTest, DisableTable) {
  const uint64_t expected[] = {0, 2000, 4000, 8000, 16000, 30000, 60000, 60000, 60000};
  for (uint16_t n = 0; n < 9; ++n) EXPECT_EQ(expected[n], apServerDisableMs(n)) << n;
  EXPECT_EQ(60000u, apServerDisableMs(UINT16_MAX));
}

TEST_F(ServerAddressTest, FailuresDisableAlongTheTableAndMoveToTheEnd) {
  LibraryLogCapture logs;
  AccessPointServerAddress list(entries({1, 2, 3}), false, true, false);
  const struct {
    uint64_t at;
    uint64_t until;
    uint16_t failures;
  } steps[] = {{0, 2000, 1}, {2500, 6500, 2}, {7000, 15000, 3}};
  for (const auto& s : steps) {
    list.OnFailure(addr(1), s.at);
    const auto sel = list.selectionForTest();
    const ApServerAddressEntry* e = entryOf(sel, 1);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(s.until, e->disabledUntil) << s.at;
    EXPECT_EQ(s.failures, e->failures) << s.at;
    EXPECT_EQ(1, ip::addressPort(sel.back().address));
  }
  EXPECT_EQ(1, logs.count("[ap] server address 127.0.0.1:1 failed 1 times, will be disabled for "
                          "2000 ms"));
  EXPECT_EQ(1, logs.count("failed 2 times, will be disabled for 4000 ms"));
  EXPECT_EQ(1, logs.count("failed 3 times, will be disabled for 8000 ms"));

  // While disabled, a failure changes no counter but still moves the entry.
  list.OnFailure(addr(2), 8000);
  EXPECT_EQ((std::vector<uint16_t>{3, 1, 2}), order(list));
  logs.clear();
  list.OnFailure(addr(1), 8000);
  EXPECT_EQ((std::vector<uint16_t>{3, 2, 1}), order(list));
  const auto afterRepeat = list.selectionForTest();
  const ApServerAddressEntry* e = entryOf(afterRepeat, 1);
  EXPECT_EQ(15000u, e->disabledUntil);
  EXPECT_EQ(3, e->failures);
  EXPECT_EQ(0, logs.count("failed"));
  // The failure log writes the address unmasked, info level.
  list.OnFailure(addr(3), 9000);
  ASSERT_EQ(1u, logs.lines().size());
  EXPECT_EQ(1, logs.lines()[0].first);
}

TEST_F(ServerAddressTest, SevenFailuresInARow) {
  AccessPointServerAddress list(entries({9}), false, true, false);
  const uint64_t expected[] = {2000, 4000, 8000, 16000, 30000, 60000, 60000};
  uint64_t now = 100;
  for (uint64_t d : expected) {
    list.OnFailure(addr(9), now);
    const ApServerAddressEntry e = list.selectionForTest().front();
    EXPECT_EQ(now + d, e.disabledUntil);
    now = e.disabledUntil;  // the first moment it is enabled again
  }
  EXPECT_EQ(7, list.selectionForTest().front().failures);
}

TEST_F(ServerAddressTest, NoServerTwiceWithinOneMillisecond) {
  AccessPointServerAddress list(entries({1, 2}), false, true, false);
  const uint16_t a = pick(list, 50);
  const uint16_t b = pick(list, 50);
  EXPECT_NE(0, a);
  EXPECT_NE(0, b);
  EXPECT_NE(a, b);
  EXPECT_EQ(0, pick(list, 50));
  EXPECT_NE(0, pick(list, 51));
}

TEST_F(ServerAddressTest, AllDisabledUntilTheFirstDeadline) {
  AccessPointServerAddress list(entries({1, 2}), false, true, false);
  list.OnFailure(addr(1), 1000);  // until 3000
  list.OnFailure(addr(2), 1500);  // until 3500
  EXPECT_EQ(0, pick(list, 2999));
  EXPECT_EQ(1, pick(list, 3000));
  EXPECT_EQ(0, pick(list, 3000));
  EXPECT_EQ(1, pick(list, 3499));
  EXPECT_EQ(0, pick(list, 3499));
  EXPECT_EQ(2, pick(list, 3500));
}

TEST_F(ServerAddressTest, SuccessClearsCountersAndAllowsAnImmediatePick) {
  AccessPointServerAddress list(entries({1, 2}), false, true, false);
  EXPECT_EQ(1, pick(list, 10));
  list.OnFailure(addr(1), 10);
  list.OnSuccess(addr(1), 35);
  const auto sel = list.selectionForTest();
  const ApServerAddressEntry* e = entryOf(sel, 1);
  EXPECT_EQ(0, e->failures);
  EXPECT_EQ(0u, e->disabledUntil);
  EXPECT_EQ(0u, e->lastSelected);
  EXPECT_EQ(35, e->rttMs);
  // Without RTT sorting the order stays (1 was moved to the end by the
  // failure); the next in-order pick starts at the head again.
  EXPECT_EQ((std::vector<uint16_t>{2, 1}), order(list));
  EXPECT_EQ(2, pick(list, 10));
  EXPECT_EQ(1, pick(list, 10));
  // Unknown addresses are ignored.
  list.OnSuccess(addr(77), 1);
  list.OnFailure(addr(77), 1);
  EXPECT_EQ((std::vector<uint16_t>{2, 1}), order(list));
}

TEST_F(ServerAddressTest, InOrderPicksWalkFromTheCursorAndRestartAfterReports) {
  AccessPointServerAddress list(entries({1, 2, 3, 4}), false, true, false);
  EXPECT_EQ(1, pick(list, 100));
  EXPECT_EQ(2, pick(list, 101));
  EXPECT_EQ(3, pick(list, 102));
  EXPECT_EQ(3u, list.cursorForTest());
  list.OnSuccess(addr(4), 10);
  EXPECT_EQ(0u, list.cursorForTest());
  EXPECT_EQ(1, pick(list, 103));
  EXPECT_EQ(2, pick(list, 104));
  list.OnFailure(addr(4), 105);
  EXPECT_EQ(1, pick(list, 106));
  // Walks past the end back to the head.
  AccessPointServerAddress two(entries({5, 6}), false, true, false);
  EXPECT_EQ(5, pick(two, 1));
  EXPECT_EQ(6, pick(two, 2));
  EXPECT_EQ(5, pick(two, 3));
}

TEST_F(ServerAddressTest, RandomPicksStartAtARandomOffsetAndKeepTheCursor) {
  const std::vector<uint32_t> draws = {2, 7, 0, 4};
  size_t next = 0;
  AccessPointServerAddress::setRandomSourceForTest([&] { return draws[next++]; });
  AccessPointServerAddress list(entries({1, 2, 3, 4, 5}), false, true, false);
  EXPECT_EQ(3, pick(list, 10, true));  // 0 + 2 % 5
  EXPECT_EQ(0u, list.cursorForTest());
  EXPECT_EQ(3, pick(list, 11, true));  // 0 + 7 % 5
  EXPECT_EQ(1, pick(list, 12, true));  // 0 + 0
  // Order 1 2 4 5 3 with 3 disabled: offset 4 lands on 3 and walks on to 1.
  list.OnFailure(addr(3), 20);
  EXPECT_EQ(1, pick(list, 21, true));
  EXPECT_EQ(0u, list.cursorForTest());
  EXPECT_EQ(4u, next);
}

TEST_F(ServerAddressTest, SortByRttPlacesAnsweredServersByRank) {
  AccessPointServerAddress list(entries({1, 2, 3, 4}), true, true, false);
  list.OnSuccess(addr(3), 50);
  // 1, 2 and 4 are unmeasured: the first entry with a larger RTT is 1.
  EXPECT_EQ((std::vector<uint16_t>{3, 1, 2, 4}), order(list));
  list.OnSuccess(addr(4), 20);
  EXPECT_EQ((std::vector<uint16_t>{4, 3, 1, 2}), order(list));
  list.OnSuccess(addr(2), 30);
  EXPECT_EQ((std::vector<uint16_t>{4, 2, 3, 1}), order(list));
  list.OnSuccess(addr(1), 0xffff);  // not measured: to the end
  EXPECT_EQ((std::vector<uint16_t>{4, 2, 3, 1}), order(list));
  list.OnSuccess(addr(4), 40);  // equal RTTs keep their arrival order
  EXPECT_EQ((std::vector<uint16_t>{2, 4, 3, 1}), order(list));
}

TEST_F(ServerAddressTest, SetResolvedComparesAddressesNotOrder) {
  AccessPointServerAddress list(entries({10, 11}), false, true, false);
  EXPECT_TRUE(list.SetResolved(entries({1, 2})));
  EXPECT_EQ((std::vector<uint16_t>{1, 2, 10, 11}), order(list));
  list.OnFailure(addr(10), 100);
  list.OnSuccess(addr(11), 9);
  EXPECT_FALSE(list.SetResolved(entries({2, 1})));
  const auto unchanged = list.selectionForTest();
  EXPECT_EQ(1, entryOf(unchanged, 10)->failures);
  EXPECT_EQ(9, entryOf(unchanged, 11)->rttMs);

  EXPECT_TRUE(list.SetResolved(entries({2, 1, 3})));
  EXPECT_EQ((std::vector<uint16_t>{2, 1, 3, 10, 11}), order(list));
  const auto reset = list.selectionForTest();
  EXPECT_EQ(0, entryOf(reset, 10)->failures);
  EXPECT_EQ(0u, entryOf(reset, 10)->disabledUntil);
  EXPECT_EQ(0xffff, entryOf(reset, 11)->rttMs);
  EXPECT_EQ(0u, list.cursorForTest());
}

TEST_F(ServerAddressTest, UseBaseOffWithoutResolvedEntriesPicksNothing) {
  AccessPointServerAddress base(entries({1, 2}), false, false, false);
  EXPECT_TRUE(base.empty());
  EXPECT_EQ(0, pick(base, 10));
  base.SetUseBase(true);
  EXPECT_EQ((std::vector<uint16_t>{1, 2}), order(base));
  EXPECT_EQ(1, pick(base, 10));

  AccessPointServerAddress resolved(entries({5}), false, false, true);
  EXPECT_EQ((std::vector<uint16_t>{5}), order(resolved));
  resolved.SetUseBase(true);
  EXPECT_EQ((std::vector<uint16_t>{5}), order(resolved));
}

TEST_F(ServerAddressTest, ReEnableAllClearsDisabledTimes) {
  AccessPointServerAddress list(entries({1, 2}), false, true, false);
  list.OnFailure(addr(1), 100);
  list.OnFailure(addr(2), 100);
  EXPECT_EQ(0, pick(list, 200));
  list.ReEnableAll();
  EXPECT_NE(0, pick(list, 200));
  // Failure counts stay; only the disabled times go.
  EXPECT_EQ(1, list.selectionForTest()[0].failures);
}

TEST_F(ServerAddressTest, Ipv6AddressesCompareByAddressAndPort) {
  AccessPointServerAddress list(entries({1, 2}, "::1"), false, true, false);
  list.OnFailure(addr(1, "127.0.0.1"), 10);  // other family: unknown
  EXPECT_EQ(0, list.selectionForTest()[0].failures);
  list.OnFailure(addr(1, "::1"), 10);
  EXPECT_EQ((std::vector<uint16_t>{2, 1}), order(list));
}

}  // namespace
}  // namespace zorva::ap
