/*
 * Checks the access-point decision rules with fixed inputs: default ports, attempt counts, code
 * splitting, rate limiting, address conversion and the filling of result events. Most are free
 * functions that return a value or write through pointers, and several tests pass null to show
 * that the call is then refused or does nothing. Only the rate limiter keeps state between calls;
 * time is passed in, so no test waits.
 */
#include "ap/ap_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ap/ap_records.h"
#include "base/address.h"

namespace zorva::ap {
namespace {

TEST(ApRulesTest, DefaultPortsByKind) {
  struct Case {
    int kind;
    bool longConnection;
    uint16_t port;
  };
  // Of the kinds tried with both flags, only kApServerNyt changes its port with the connection
  // type. Kinds without a rule, 7 and -1 here, get 8000.
  const Case cases[] = {{kApServerNyt, true, 6443},
                        {kApServerNyt, false, 8443},
                        {kApServerTls, false, 8443},
                        {kApServerTls, true, 8443},
                        {kApServerObfuscatedUdp, false, 9001},
                        {kApServerObfuscatedNyt, false, 8073},
                        {kApServerDefault, false, 8000},
                        {kApServerDefault, true, 8000},
                        {7, false, 8000},
                        {-1, true, 8000}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.port, defaultApPort(c.kind, c.longConnection)) << c.kind << " " << c.longConnection;
  }
}

// The counts of every attempt until the table says stop (at most `limit`).
std::vector<ApAttemptCounts> attemptsOf(int mode, int limit) {
  // The limit is needed because some modes do not end by themselves. The ending entry is not
  // stored, so the result size is the number of attempts made.
  std::vector<ApAttemptCounts> out;
  for (int tries = 0; tries < limit; ++tries) {
    const ApAttemptCounts c = apAttemptCounts(mode, tries);
    if (c.ends()) break;
    out.push_back(c);
  }
  return out;
}

TEST(ApRulesTest, AttemptTable) {
  const ApAttemptCounts full{3, 1};
  const ApAttemptCounts single{1, 1};

  // Mode 4: three full attempts, then the request stops.
  EXPECT_EQ((std::vector<ApAttemptCounts>{full, full, full}), attemptsOf(4, 50));
  // Mode 0: one full attempt, then single ones until the client stops.
  const auto mode0 = attemptsOf(0, 50);
  // Reaching the limit of 50 shows that the table itself did not stop.
  ASSERT_EQ(50u, mode0.size());
  EXPECT_EQ(full, mode0[0]);
  for (size_t i = 1; i < mode0.size(); ++i) EXPECT_EQ(single, mode0[i]) << i;
  // Mode 1: full while tries <= 10 (eleven attempts), then stop.
  const auto mode1 = attemptsOf(1, 50);
  EXPECT_EQ(11u, mode1.size());
  for (const auto& c : mode1) EXPECT_EQ(full, c);
  // Mode 2: full while tries <= 10, then single forever.
  EXPECT_EQ(full, apAttemptCounts(2, 10));
  // tries counts from 0, so 10 is the eleventh attempt and 11 is the first to get the single
  // counts.
  EXPECT_EQ(single, apAttemptCounts(2, 11));
  EXPECT_EQ(single, apAttemptCounts(2, 1000));
  // Mode 3: always single.
  EXPECT_EQ(single, apAttemptCounts(3, 0));
  EXPECT_EQ(single, apAttemptCounts(3, 99));
  // Custom (5) is the client's business; unknown modes stop at once.
  for (int mode : {5, 6, -1, 255}) EXPECT_TRUE(apAttemptCounts(mode, 0).ends()) << mode;
}

TEST(ApRulesTest, ResponseCodeSplitNeedsBothOutputs) {
  // Starts at 7 so that the zeros expected for code 0 prove the outputs were written.
  uint32_t cls = 7;
  uint32_t detail = 7;
  // 1010105 / 10000 is 101 and the remainder is 105.
  EXPECT_TRUE(splitApResponseCode(1010105, &cls, &detail));
  EXPECT_EQ(101u, cls);
  EXPECT_EQ(105u, detail);
  EXPECT_TRUE(isApRetryLater(cls, detail));
  EXPECT_TRUE(splitApResponseCode(0, &cls, &detail));
  EXPECT_EQ(0u, cls);
  EXPECT_EQ(0u, detail);
  cls = detail = 7;
  // With one pointer missing the other output is left alone too, so callers do not see half a
  // result.
  EXPECT_FALSE(splitApResponseCode(1020000, &cls, nullptr));
  EXPECT_FALSE(splitApResponseCode(1020000, nullptr, &detail));
  EXPECT_EQ(7u, cls);
  EXPECT_EQ(7u, detail);
}

TEST(ApRulesTest, RateLimiterWindow) {
  ApRequestRateLimiter limiter;
  // Key 3 may send twice within 1000 time units. allow only asks; a send counts once record is
  // called with the same time and key.
  limiter.setLimit(3, 1000, 2);
  EXPECT_TRUE(limiter.allow(0, 3));
  limiter.record(0, 3);
  EXPECT_TRUE(limiter.allow(500, 3));
  limiter.record(500, 3);
  EXPECT_FALSE(limiter.allow(900, 3));
  // The send at 0 leaves the window only once 0 + 1000 is before now.
  EXPECT_FALSE(limiter.allow(1000, 3));
  EXPECT_TRUE(limiter.allow(1001, 3));
  // The query at 1001 dropped the send at 0 from the history, leaving only the one at 500.
  EXPECT_EQ(1u, limiter.historySizeForTest(3));
  limiter.record(1001, 3);
  EXPECT_FALSE(limiter.allow(1500, 3));
  EXPECT_TRUE(limiter.allow(1501, 3));
}

TEST(ApRulesTest, RateLimiterRefusesKeysWithoutLimit) {
  ApRequestRateLimiter limiter;
  // A key without a limit is refused, so setLimit has to come before the first allow.
  EXPECT_FALSE(limiter.allow(0, 0));
  limiter.setLimit(0, 60000, UINT32_MAX);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(limiter.allow(static_cast<uint64_t>(i), 0));
    limiter.record(static_cast<uint64_t>(i), 0);
  }
  EXPECT_FALSE(limiter.allow(5, 1));
  // Replacing a limit keeps the history it applies to.
  limiter.setLimit(0, 60000, 100);
  // The 100 sends at times 0 to 99 are all inside the 60000 window and fill the new limit exactly.
  EXPECT_FALSE(limiter.allow(100, 0));
  // A zero limit never allows.
  limiter.setLimit(2, 1000, 0);
  EXPECT_FALSE(limiter.allow(0, 2));
}

TEST(ApRulesTest, AddressBytesToText) {
  EXPECT_EQ("127.0.0.1", addressBytesToText(std::string("\x7f\x00\x00\x01", 4)));
  EXPECT_EQ("::1", addressBytesToText(std::string(15, '\0') + "\x01"));
  EXPECT_EQ("2001:db8::5", addressBytesToText(std::string("\x20\x01\x0d\xb8", 4) +
                                              std::string(11, '\0') + "\x05"));
  // Only 4 and 16 bytes form an address; other lengths give an empty text instead of a partial
  // one.
  for (size_t n : {0u, 1u, 3u, 5u, 15u, 17u}) {
    EXPECT_EQ("", addressBytesToText(std::string(n, '\x01'))) << n;
  }
}

TEST(ApRulesTest, Nat64PrefixOfResponse) {
  const ip::sockaddr_t v6 = ip::parseAddress("64:ff9b::7f00:1", 8443);
  const std::string prefix = nat64PrefixOfResponse(v6, "192.0.2.10");
  ASSERT_EQ(12u, prefix.size());
  EXPECT_EQ(std::string("\x00\x64\xff\x9b", 4) + std::string(8, '\0'), prefix);
  // No prefix comes back if wanIp is itself IPv6 or, as in the next check, if the remote address
  // is IPv4.
  EXPECT_EQ("", nat64PrefixOfResponse(v6, "2001:db8::1"));
  EXPECT_EQ("", nat64PrefixOfResponse(ip::parseAddress("127.0.0.1", 80), "192.0.2.10"));
  // A wanIp that is no address at all still reveals the prefix.
  EXPECT_EQ(12u, nat64PrefixOfResponse(v6, "").size());
}

TEST(ApRulesTest, ConvertEdgeServiceAddressesSkipsOddLengths) {
  const std::vector<EdgeServiceAddress> servers = {{std::string("\x7f\x00\x00\x01", 4), 4000},
                                                   {std::string("\x01\x02\x03\x04\x05", 5), 1},
                                                   {std::string(15, '\0') + "\x01", 4001},
                                                   {"", 2}};
  // The existing record shows that results are appended in input order rather than replacing the
  // list.
  std::vector<ApServerRecord> out = {{"kept", 1, ""}};
  convertEdgeServiceAddresses(&out, servers, "ticket-text");
  const std::vector<ApServerRecord> expected = {
      {"kept", 1, ""}, {"127.0.0.1", 4000, "ticket-text"}, {"::1", 4001, "ticket-text"}};
  EXPECT_EQ(expected, out);
  convertEdgeServiceAddresses(nullptr, servers, "x");  // nothing happens
}

TEST(ApRulesTest, EventCodeOfDetail) {
  // The index is the detail value. Details past the table give 105, the same as several entries
  // inside it.
  const int32_t expected[] = {0, 105, 105, 105, 105, 101, 105, 102, 105, 110, 109, 101, 110, 109};
  for (uint32_t d = 0; d < 14; ++d) EXPECT_EQ(expected[d], apEventCodeOfDetail(d)) << d;
  EXPECT_EQ(105, apEventCodeOfDetail(14));
  EXPECT_EQ(105, apEventCodeOfDetail(UINT32_MAX));
}

TEST(ApRulesTest, StreamLinkTypes) {
  for (int t = -1; t < 10; ++t) EXPECT_EQ(t == 1 || t == 4, isStreamLinkType(t)) << t;
}

TEST(ApRulesTest, FillEventFromAnswer) {
  UniLbsResponse lbs;
  lbs.lbsValue = 31;
  lbs.uid = 42;
  AccessPointGenericResponse response;
  response.serviceId = 5;
  response.errorServiceType = 101;
  response.errorCode = 7;
  response.apDomain = "ap.test";
  response.elapsedMs = 250;
  response.isKnownApDomain = true;
  response.isLongConnection = true;
  ApTransportInfo transport;
  transport.remote = ip::parseAddress("127.0.0.1", 8443);
  transport.linkType = 4;

  ApResponse event;
  fillApResponseEvent(&event, lbs, response, &transport);
  EXPECT_EQ(31u, event.lbsValue);
  EXPECT_EQ(42u, event.uid);
  ASSERT_TRUE(event.server.has_value());
  EXPECT_TRUE(ip::isSameSocketAddress(transport.remote, *event.server));
  // Class and detail are joined again: 101 * 10000 + 7 = 1010007.
  EXPECT_EQ(1010007u, event.errorCode);
  EXPECT_EQ(5u, event.serviceId);
  EXPECT_EQ("ap.test", event.apDomain);
  EXPECT_EQ(250u, event.elapsedMs);
  EXPECT_EQ(1u, event.successMark);
  EXPECT_EQ(1u, event.domainKind);
  EXPECT_EQ(1, event.longConnection);
  // Detail 7 maps to 102 in the event code table.
  EXPECT_EQ(102, event.eventCode);
  // Link type 4 is a stream type and gives class 2; type 5, used below, is not and gives 1.
  EXPECT_EQ(2u, event.linkClass);

  response.isKnownApDomain = false;
  response.errorServiceType = 0;
  response.errorCode = 0;
  transport.linkType = 5;
  // A new event, so values from the first call cannot satisfy the checks.
  ApResponse second;
  fillApResponseEvent(&second, lbs, response, &transport);
  EXPECT_EQ(2u, second.domainKind);
  EXPECT_EQ(0u, second.errorCode);
  EXPECT_EQ(0, second.eventCode);
  EXPECT_EQ(1u, second.linkClass);

  // Without a transport (or an event) nothing is touched.
  ApResponse untouched;
  fillApResponseEvent(&untouched, lbs, response, nullptr);
  // lbs.uid is 42, so 0 shows that the call returned before copying anything.
  EXPECT_EQ(0u, untouched.uid);
  EXPECT_EQ(0u, untouched.successMark);
  fillApResponseEvent(nullptr, lbs, response, &transport);
}

TEST(ApRulesTest, WaitingTimeoutEvent) {
  ApResponse event;
  // An empty list is no timeout, so the event keeps its defaults.
  setApWaitingTimeoutEvent(&event, {});
  EXPECT_EQ(0, event.eventCode);
  EXPECT_EQ(0u, event.attemptCount);
  const std::vector<ip::sockaddr_t> waiting = {ip::parseAddress("127.0.0.1", 1),
                                               ip::parseAddress("::1", 2)};
  setApWaitingTimeoutEvent(&event, waiting);
  EXPECT_EQ(104, event.eventCode);
  // Two servers are waiting but the count is 1: it does not follow the size of the list.
  EXPECT_EQ(1u, event.attemptCount);
  ASSERT_EQ(2u, event.waitingServers.size());
  EXPECT_TRUE(ip::isSameSocketAddress(waiting[1], event.waitingServers[1]));
  setApWaitingTimeoutEvent(nullptr, waiting);
}

}  // namespace
}  // namespace zorva::ap
