/*
 * Drives a DnsInfo through started, finished, cached and abandoned resolutions and compares the
 * reports and log lines that come out. The fixture hands it three callables: an identity text, a
 * vendor number and a sink that appends to reports_. A test pairs startParse and onParsed by id
 * and then reads reports_. The clock is virtual, so durations and event times are exact numbers.
 * It has to be enabled before the object is built, and the object has to go before the log capture
 * and the queue.
 */
#include "ap/dns_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap_test_support.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::ap {
namespace {

using testing::ServiceLogCapture;

constexpr int64_t kDnsInfoWallMs = 1700000000000;

class DnsInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(5000, kDnsInfoWallMs);
    ASSERT_GT(xpal_main_get(), 0);
    logs_ = std::make_unique<ServiceLogCapture>();
    info_ = std::make_unique<DnsInfo>(
        DnsInfoEnvironment{[] { return std::string("identity-text"); }, [] { return 77u; },
                           [this](const DnsParseReport& r) { reports_.push_back(r); }});
  }
  void TearDown() override {
    // The destructor reports pending resolutions through a lambda that writes to reports_, so it
    // runs here, while the log capture and the main queue still exist.
    info_.reset();
    logs_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  std::unique_ptr<ServiceLogCapture> logs_;
  std::vector<DnsParseReport> reports_;
  std::unique_ptr<DnsInfo> info_;
};

TEST_F(DnsInfoTest, SuccessWithoutAddressesReportsThreeEmptyAddresses) {
  info_->startParse(1, "ap.test");
  xpal_vclock_advance(37);
  info_->onParsed(1, 0, {});
  ASSERT_EQ(1u, reports_.size());
  DnsParseReport expected;
  // The event time is that of the end, 1700000000000 + 37 = 1700000000037, not that of the start.
  expected.eventTimeMs = kDnsInfoWallMs + 37;
  expected.identityText = "identity-text";
  expected.vendorId = 77;
  expected.domain = "ap.test";
  expected.errorCode = 0;
  expected.timeConsumed = 37;
  expected.fromCache = false;
  expected.success = true;
  // ip1 to ip3 keep their defaults in expected, so this comparison covers the address fields too.
  EXPECT_EQ(expected, reports_[0]);
  EXPECT_EQ(129, reports_[0].eventId);
  EXPECT_EQ(0u, info_->pendingCount());
  EXPECT_EQ(1, logs_->count("[dns-info] dns parsed, domain: ap.test, is_success: true, "
                            "error_code: 0, time_consumed: 37, results: []"));
}

TEST_F(DnsInfoTest, OnlyTheFirstThreeAddressesAreReported) {
  info_->startParse(4, "edge.test");
  info_->onParsed(4, 0, {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "::1"});
  ASSERT_EQ(1u, reports_.size());
  EXPECT_EQ("127.0.0.1", reports_[0].ip1);
  EXPECT_EQ("127.0.0.2", reports_[0].ip2);
  EXPECT_EQ("127.0.0.3", reports_[0].ip3);
  // The log line lists all five addresses; the cut to three applies to the report alone.
  EXPECT_EQ(1, logs_->count("results: [127.0.0.1, 127.0.0.2, 127.0.0.3, 127.0.0.4, ::1]"));
}

TEST_F(DnsInfoTest, FailureReportsTheResolverCode) {
  info_->startParse(2, "missing.invalid");
  // A failed resolution can still carry addresses, and they are reported beside the error code.
  info_->onParsed(2, -3, {"127.0.0.9"});
  ASSERT_EQ(1u, reports_.size());
  EXPECT_FALSE(reports_[0].success);
  EXPECT_EQ(-3, reports_[0].errorCode);
  EXPECT_EQ("127.0.0.9", reports_[0].ip1);
  EXPECT_EQ("", reports_[0].ip2);
}

TEST_F(DnsInfoTest, UnknownEndAndSecondStartAreIgnored) {
  info_->onParsed(9, 0, {"127.0.0.1"});
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(1, logs_->count("[dns-info] parser id not exists"));

  info_->startParse(3, "first.test");
  xpal_vclock_advance(10);
  info_->startParse(3, "second.test");  // the first start time and domain stay
  xpal_vclock_advance(15);
  info_->onParsed(3, 0, {});
  ASSERT_EQ(1u, reports_.size());
  EXPECT_EQ("first.test", reports_[0].domain);
  // 10 + 15 = 25 ms, counted from the first start. Had the second start replaced it, this would be
  // 15.
  EXPECT_EQ(25, reports_[0].timeConsumed);
  // The id is free again.
  info_->onParsed(3, 0, {});
  EXPECT_EQ(1u, reports_.size());
}

TEST_F(DnsInfoTest, CacheAnswersAreReportedAtOnce) {
  info_->useCache("cached.test", {"127.0.0.5"});
  ASSERT_EQ(1u, reports_.size());
  EXPECT_TRUE(reports_[0].fromCache);
  EXPECT_TRUE(reports_[0].success);
  EXPECT_EQ(0, reports_[0].errorCode);
  EXPECT_EQ(0, reports_[0].timeConsumed);
  EXPECT_EQ("127.0.0.5", reports_[0].ip1);
  EXPECT_EQ(0u, info_->pendingCount());
  EXPECT_EQ(1, logs_->count("[dns-info] use cache dns results, domain: cached.test, "
                            "is_success: true, error_code: 0, time_consumed: 0, results: "
                            "[127.0.0.5]"));
}

TEST_F(DnsInfoTest, DestructionReportsPendingResolutions) {
  info_->startParse(1, "slow.test");
  info_->startParse(2, "done.test");
  info_->onParsed(2, 0, {});
  // Drops the report of id 2, so what is found below can come only from the destructor.
  reports_.clear();
  info_.reset();
  ASSERT_EQ(1u, reports_.size());
  EXPECT_EQ("slow.test", reports_[0].domain);
  // No resolver gave this code: -1 marks a resolution that was still pending at destruction.
  EXPECT_EQ(-1, reports_[0].errorCode);
  EXPECT_FALSE(reports_[0].success);
}

TEST_F(DnsInfoTest, WorksWithoutAnEnvironment) {
  // With no callables supplied, the start, end and cache paths must all work with nowhere to send
  // a report, and the id must still be released.
  DnsInfo bare(DnsInfoEnvironment{});
  bare.startParse(1, "a.test");
  bare.onParsed(1, 0, {"127.0.0.1"});
  bare.useCache("b.test", {});
  EXPECT_EQ(0u, bare.pendingCount());
}

TEST(DnsParseDescriptionTest, Format) {
  DnsParseRecord r;
  r.domain = "x.test";
  r.error_code = 5;
  // A negative duration is printed as it stands, not clamped to 0.
  r.time_consumed = -2;
  r.results = {"127.0.0.1", "::1"};
  EXPECT_EQ(
      "domain: x.test, is_success: false, error_code: 5, time_consumed: -2, results: "
      "[127.0.0.1, ::1]",
      describeDnsParse(r));
}

}  // namespace
}  // namespace zorva::ap
