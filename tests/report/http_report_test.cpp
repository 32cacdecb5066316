#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/http_server.h"
#include "report/http_report.h"
#include "report/report_item_cache.h"
#include "report_loopback_support.h"

namespace zorva::report {
namespace {

using testing::ReportLoopbackFixture;
using zorva::testing::HttpServer;

// The HTTP report manager over a resend cache, posting to the loopback HTTP
// server whose answers each case scripts.
class HttpReporter : public ReportLoopbackFixture {
 protected:
  void SetUp() override {
    ReportLoopbackFixture::SetUp();
    server_.setHandler([this](const HttpServer::Request&) {
      std::lock_guard<std::mutex> lock(mu_);
      arrivals_.push_back(sinceStart());
      HttpServer::Response r;
      const size_t n = arrivals_.size() - 1;
      r.status = n < statuses_.size() ? statuses_[n] : 200;
      r.silent = r.status == 0;
      if (n < raws_.size()) r.raw = raws_[n];
      r.close = true;
      return r;
    });
  }
  void cleanup() override { manager_.reset(); }

  void makeManager() {
    onMain([&] {
      HttpReportConfig config;
      config.facility = facility_.get();
      config.urlGenerator = makeHttpReportUrlGenerator(
          "http://127.0.0.1:" + std::to_string(server_.port()) + "/report?", clock_);
      manager_ = std::make_unique<HttpReportManager>(cache_, config, clock_, log_);
      manager_->setResultCallback([this](uint64_t seq) { posted_.push_back(seq); });
    });
  }
  void cacheItem(uint64_t seq, uint32_t reportId, std::string payload) {
    ReportItem item = ReportItem::make(std::move(payload), 1700000000, 0, kReportKindEvent);
    item.reportId = reportId;
    onMain([&] { cache_.insert(seq, item); });
  }
  std::vector<uint64_t> arrivals() {
    std::lock_guard<std::mutex> lock(mu_);
    return arrivals_;
  }
  // Moves the clock in 2 s steps (the resend timer's) up to `ms`, then waits
  // for the server to have seen `requests` requests.
  bool stepTo(uint64_t ms, size_t requests,
              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    while (sinceStart() + 2000 <= ms) {
      advanceTo(sinceStart() + 2000);
      waitOnMain([] { return true; });
    }
    advanceTo(ms);
    return server_.waitForRequests(requests, limit);
  }

  // Waits until the reporter has taken `n` answers that were not 200.
  bool refused(size_t n) {
    if (!zorva::testing::waitFor([&] { 
          return log_.count("will start resend") + log_.count("http error with reason:") >= n;
        })) return false;
    return waitOnMain([] { return true; });
  }

  HttpServer server_;
  std::mutex mu_;
  std::vector<uint64_t> arrivals_;
  std::vector<int> statuses_;
  std::vector<std::string> raws_;
  ReportItemCache cache_{1000};
  std::unique_ptr<HttpReportManager> manager_;
  std::vector<uint64_t> posted_;
};

TEST_F(HttpReporter, TheCheckerPostsTheLowestProtectedItemAnd200RemovesIt) {
  cacheItem(4, 0, "normal");
  cacheItem(7, kReportIdProtectedDefault, "second");
  cacheItem(5, kReportIdProtectedDefault, std::string("first\0bytes", 11));
  makeManager();
  onMain([&] { manager_->activate(); });
  onMain([&] { manager_->activate(); });  // no restart
  EXPECT_TRUE(log_.has("[RS-HTTP] http checker start with interval 20000"));
  advanceTo(19999);
  EXPECT_FALSE(server_.waitForRequests(1, std::chrono::milliseconds(50)));
  advanceTo(20000);
  ASSERT_TRUE(server_.waitForRequests(2));  // 5, then 7 at once after its 200
  ASSERT_TRUE(waitOnMain([&] { return posted_.size() == 2; }));
  EXPECT_EQ((std::vector<uint64_t>{5, 7}), posted_);
  EXPECT_EQ(2u, manager_->postedCount());
  EXPECT_TRUE(cache_.contains(4));
  EXPECT_EQ(1u, onMainGet<uint64_t>([&] { return cache_.size(); }));

  const auto requests = server_.requests();
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("/report?sentTs=1700000020&id=3", requests[0].target);
  EXPECT_EQ(std::string("first\0bytes", 11), requests[0].body);
  EXPECT_EQ("11", requests[0].headers.at("content-length"));
  EXPECT_EQ("close", requests[0].headers.at("connection"));
  EXPECT_EQ("second", requests[1].body);
}

TEST_F(HttpReporter, AnythingBut200IsRetried2_4_8_12And12SecondsAfterEachStart) {
  statuses_ = {204, 500, 204, 500, 204};
  raws_ = {"", "", "", "", "", "HTTP/1.1 \r\n\r\n"};  // the sixth answer has no status
  cacheItem(0, kReportIdProtectedDefault, "item");
  makeManager();
  onMain([&] { manager_->activate(); });
  ASSERT_TRUE(stepTo(20000, 1));
  ASSERT_TRUE(refused(1));
  EXPECT_TRUE(log_.has("[RS-HTTP] http response code: 204will start resend, remote ip: 127.0.0.1:"));
  ASSERT_TRUE(stepTo(22000, 2));
  ASSERT_TRUE(refused(2));
  EXPECT_TRUE(manager_->reporterForTest().isBusy());
  EXPECT_FALSE(stepTo(25999, 3, std::chrono::milliseconds(100)));
  ASSERT_TRUE(stepTo(26000, 3));
  ASSERT_TRUE(refused(3));
  ASSERT_TRUE(stepTo(34000, 4));
  ASSERT_TRUE(refused(4));
  ASSERT_TRUE(stepTo(46000, 5));
  ASSERT_TRUE(refused(5));
  ASSERT_TRUE(stepTo(58000, 6));
  ASSERT_TRUE(refused(6));
  ASSERT_TRUE(waitOnMain([&] { return manager_->reporterForTest().retryCountForTest() == 5; }));
  EXPECT_EQ((std::vector<uint64_t>{20000, 22000, 26000, 34000, 46000, 58000}), arrivals());
  // No answer gave 200: the item is still cached and still in flight.
  EXPECT_TRUE(onMainGet<bool>([&] { return cache_.contains(0); }));
  EXPECT_TRUE(posted_.empty());
  ASSERT_TRUE(stepTo(70000, 7));
  ASSERT_TRUE(waitOnMain([&] { return !cache_.contains(0); }));
  EXPECT_EQ(70000u, arrivals().back());
}

TEST_F(HttpReporter, AnEmptyProtectedQueueOrALinkAckCancels) {
  statuses_ = std::vector<int>(8, 500);
  cacheItem(0, kReportIdProtectedDefault, "item");
  makeManager();
  onMain([&] { manager_->activate(); });
  ASSERT_TRUE(stepTo(20000, 1));
  ASSERT_TRUE(refused(1));
  onMain([&] { manager_->onLinkAck(); });
  EXPECT_FALSE(manager_->reporterForTest().isBusy());
  EXPECT_EQ(HttpReportRecord::kNoSeq, manager_->reporterForTest().recordForTest().seq);
  // No retry follows; the next checker tick posts the item again.
  EXPECT_FALSE(stepTo(39999, 2, std::chrono::milliseconds(100)));
  ASSERT_TRUE(stepTo(40000, 2));
  ASSERT_TRUE(refused(2));
  // The item leaves the cache: the reporter keeps retrying what it holds
  // until the checker's next tick finds the protected queue empty.
  onMain([&] { cache_.remove(0); });
  size_t n = 2;
  for (uint64_t at : {42000, 46000, 54000}) {
    ASSERT_TRUE(stepTo(at, ++n)) << at;
    ASSERT_TRUE(refused(n)) << at;
  }
  advanceTo(59999);
  EXPECT_EQ(0u, onMainGet<uint32_t>([&] { return manager_->reporterForTest().recordForTest().seq; }));
  advanceTo(60000);
  EXPECT_EQ(HttpReportRecord::kNoSeq,
            onMainGet<uint32_t>([&] { return manager_->reporterForTest().recordForTest().seq; }));
  EXPECT_FALSE(stepTo(90000, 6, std::chrono::milliseconds(100)));
  EXPECT_EQ((std::vector<uint64_t>{20000, 40000, 42000, 46000, 54000}), arrivals());
  EXPECT_EQ(0u, manager_->postedCount());

  onMain([&] { manager_->deactivate(); });
  EXPECT_FALSE(manager_->checkerForTest().isRunning());
}

TEST_F(HttpReporter, WithoutAGeneratorNothingIsPosted) {
  onMain([&] {
    HttpReportConfig none;
    manager_ = std::make_unique<HttpReportManager>(cache_, none, clock_, log_);
    EXPECT_FALSE(manager_->setHttpReportConfig(none));
    manager_->activate();
  });
  EXPECT_TRUE(log_.has("[RS-HTTP] SetHttpReportConfig fail, null url_generator or null helper"));
  EXPECT_TRUE(log_.has("[RS-HTTP] cant Activate with null url generator or null helper"));
  EXPECT_TRUE(log_.has("[RS-HTTP] http reporter need transport helper to init"));
  EXPECT_FALSE(manager_->isActive());
  EXPECT_STREQ("kRequestTimeout", httpReportErrorName(7));
  EXPECT_STREQ("kUnknow", httpReportErrorName(8));
}

TEST_F(HttpReporter, TheCheckerKeepsItsTimerForAnUnchangedInterval) {
  struct Sink : IHttpCheckerSink {
    void onCheckerWork() override { ++work; }
    void onCheckerNoWork() override { ++idle; }
    int work = 0;
    int idle = 0;
  } sink;
  bool work = true;
  std::unique_ptr<HttpChecker> checker;
  onMain([&] {
    checker = std::make_unique<HttpChecker>(&sink, clock_, 20000, log_);
    checker->start([&] { return work; });
  });
  advanceTo(10000);
  onMain([&] { checker->setInterval(20000); });  // unchanged: still due at 20000
  advanceTo(20000);
  EXPECT_EQ(1, sink.work);
  work = false;
  onMain([&] { checker->setInterval(5000); });  // restarts at the new interval
  advanceTo(25000);
  EXPECT_EQ(1, sink.idle);
  onMain([&] { checker->stop(); });
  EXPECT_FALSE(checker->isRunning());
  advanceTo(60000);
  EXPECT_EQ(1, sink.idle);
  onMain([&] { checker->start([] { return true; }); });
  EXPECT_TRUE(checker->isRunning());
  advanceTo(65000);
  EXPECT_EQ(2, sink.work);
  onMain([&] { checker.reset(); });
}

}  // namespace
}  // namespace zorva::report
