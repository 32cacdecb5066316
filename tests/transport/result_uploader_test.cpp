#include "transport/upload/result_uploader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "commons/kv_store.h"
#include "fakes/http_server.h"
#include "fakes/scratch_dir.h"
#include "fakes/zip_entries.h"
#include "transport/transport_facility.h"
#include "transport_test_support.h"

namespace diag {
namespace {

using zorva::testing::HttpServer;
using zorva::testing::waitFor;

void writeWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

// A scripted answer per request, in order; 200 once the script is used up.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<int> statuses) : statuses_(std::move(statuses)) {
    server.setHandler([this](const HttpServer::Request&) {
      std::lock_guard<std::mutex> lk(mu_);
      HttpServer::Response r;
      const int status = next_ < statuses_.size() ? statuses_[next_] : 200;
      ++next_;
      if (status == 0) {
        r.silent = true;
      } else {
        r.status = status;
        r.reason = "X";
      }
      return r;
    });
  }

 private:
  std::mutex mu_;
  std::vector<int> statuses_;
  size_t next_ = 0;

 public:
  // Declared last so that it is destroyed first: its thread stops serving
  // before the script its handler reads goes away.
  HttpServer server;
};

class ResultUploaderTest : public transport::testing::TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    logDir_ = dir_.path() + "/log";
    dataDir_ = dir_.path() + "/data";
    std::filesystem::create_directories(logDir_);
    std::filesystem::create_directories(dataDir_);
    ASSERT_EQ(0, zorva::base::acquireLogServiceRef());
    zorva::base::configureLogService(logDir_ + "/zorvapyxsdk.log", 0x200000, 0x0F, false, "", 0);
    store_ = std::make_shared<zorva::commons::KeyValueStore>();
    ASSERT_TRUE(store_->open(dir_.path() + "/kv.db"));
    onMain([&] { facility_ = std::make_unique<transport::TransportFacility>(shim_); });
  }
  void TearDown() override {
    TransportFixture::TearDown();
    zorva::base::releaseLogServiceRef();
  }
  void cleanup() override {
    uploader_.reset();
    facility_.reset();
  }

  void makeUploader(uint16_t port) {
    onMain([&] {
      transport::HttpRequestEnvironment env;
      env.facility = facility_.get();
      env.portForTest = port;
      uploader_ = std::make_unique<ResultUploader>(store_, env);
    });
  }

  transport::HttpRequest request() {
    transport::HttpRequest r;
    r.host = "127.0.0.1";
    r.path = "/upload";
    r.port = 443;
    r.method = "POST";
    r.fileFieldName = "log";
    r.fileName = "zorva.zip";
    r.formFields["requestId"] = "req";
    r.headers["token"] = "t0k3n";
    r.resultCallback = [this](int status) {
      std::lock_guard<std::mutex> lk(mu_);
      statuses_.push_back(status);
    };
    return r;
  }
  void upload(const std::string& uuid, const transport::HttpRequest& r,
              const std::set<std::string>& files) {
    onMain([&] { uploader_->UploadFiles(uuid, r, files); });
  }
  std::vector<int> statuses() {
    std::lock_guard<std::mutex> lk(mu_);
    return statuses_;
  }
  size_t queued() {
    return onMainGet<size_t>([&] { return uploader_->queuedTasksForTest(); });
  }
  // The failure count of `uuid`; -1 when it has none. Read on the main
  // queue, where results are handled: the result callback runs before its
  // handler clears the count, so a read from the test's thread could fall
  // between the two.
  int failures(const std::string& uuid) {
    return onMainGet<int>([&] {
      int32_t n = -1;
      if (!zorva::commons::readInt32(*store_, kFailedUploadTable, uuid, n)) return -1;
      return static_cast<int>(n);
    });
  }
  std::string path(const std::string& name) { return dataDir_ + "/" + name; }

  zorva::testing::ScratchDir dir_;
  std::string logDir_;
  std::string dataDir_;
  std::shared_ptr<zorva::commons::KeyValueStore> store_;
  std::unique_ptr<transport::TransportFacility> facility_;
  std::unique_ptr<ResultUploader> uploader_;
  std::mutex mu_;
  std::vector<int> statuses_;
};

TEST_F(ResultUploaderTest, ZippedFilesArePostedAndASuccessClearsTheCount) {
  ScriptedServer s({200});
  makeUploader(s.server.port());
  writeWholeFile(path("a.log"), "alpha");
  writeWholeFile(path("b.log"), "encrypted");
  writeWholeFile(path("b.log.tmp"), "decoded beta");
  upload("u-1", request(), {path("a.log"), path("b.log.tmp"), path("missing.log")});
  advance(0);
  EXPECT_EQ(1u, queued());
  // The archive was read back and removed; the decoded copy is gone, the
  // sources stay.
  EXPECT_FALSE(fileExists(archivePathFor("u-1")));
  EXPECT_FALSE(fileExists(path("b.log.tmp")));
  EXPECT_TRUE(fileExists(path("b.log")));
  EXPECT_TRUE(fileExists(path("a.log")));

  advance(999);
  EXPECT_EQ(0, s.server.connectionsAccepted());
  advance(1);
  ASSERT_TRUE(s.server.waitForRequests(1));
  ASSERT_TRUE(waitFor([&] { return statuses().size() == 1; }));
  EXPECT_EQ(std::vector<int>{200}, statuses());
  EXPECT_EQ(-1, failures("u-1"));
  EXPECT_FALSE(uploader_->uploadingForTest());

  const HttpServer::Request req = s.server.requests()[0];
  EXPECT_EQ("/upload", req.target);
  EXPECT_EQ("t0k3n", req.headers.at("token"));
  ASSERT_EQ(2u, req.parts.size());
  EXPECT_EQ("requestId", req.parts[0].name);
  EXPECT_EQ("log", req.parts[1].name);
  EXPECT_EQ("zorva.zip", req.parts[1].filename);
  const std::map<std::string, std::string> expected = {{"a.log", "alpha"},
                                                       {"b.log", "decoded beta"}};
  EXPECT_EQ(expected, zorva::testing::zipEntries(req.parts[1].body));
}

TEST_F(ResultUploaderTest, DeleteSourcesRemovesTheCopyAndItsOrigin) {
  ScriptedServer s({200});
  makeUploader(s.server.port());
  writeWholeFile(path("a.log"), "alpha");
  writeWholeFile(path("b.log"), "encrypted");
  writeWholeFile(path("b.log.tmp"), "decoded");
  transport::HttpRequest r = request();
  r.deleteSources = 1;
  upload("u-1", r, {path("a.log"), path("b.log.tmp")});
  advance(0);
  EXPECT_FALSE(fileExists(path("a.log")));
  EXPECT_FALSE(fileExists(path("b.log")));
  EXPECT_FALSE(fileExists(path("b.log.tmp")));
  EXPECT_EQ(1u, queued());
}

TEST_F(ResultUploaderTest, NothingToSendQueuesNothing) {
  makeUploader(1);
  writeWholeFile(path("a.log"), "alpha");
  struct Case {
    const char* name;
    std::string uuid;
    std::set<std::string> files;
    bool completeRequest;
  };
  const std::vector<Case> cases = {
      {"empty set", "u-1", {}, true},
      {"only missing files", "u-2", {path("x.log"), path("y.log")}, true},
      {"id that would leave the log directory", "../../u-3", {path("a.log")}, true},
      {"id with a separator", "a/b", {path("a.log")}, true},
      {"incomplete request", "u-4", {path("a.log")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport::HttpRequest r = request();
    if (!c.completeRequest) r.fileName.clear();
    upload(c.uuid, r, c.files);
    advance(0);
    EXPECT_EQ(0u, queued());
  }
  EXPECT_TRUE(fileExists(path("a.log")));
  EXPECT_FALSE(fileExists(dir_.path() + "/u-3.zip"));
}

TEST_F(ResultUploaderTest, OversizedOrLinkedFilesAreNotPacked) {
  ScriptedServer s({200});
  makeUploader(s.server.port());
  writeWholeFile(path("small.log"), "small");
  {
    std::ofstream big(path("big.log"), std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kMaxArchiveBytes));
    big.put('x');
  }
  writeWholeFile(dir_.path() + "/outside.txt", "private");
  std::filesystem::create_symlink(dir_.path() + "/outside.txt", path("link.log"));
  upload("u-1", request(), {path("small.log"), path("big.log"), path("link.log")});
  advance(0);
  advance(1000);
  ASSERT_TRUE(s.server.waitForRequests(1));
  const std::map<std::string, std::string> expected = {{"small.log", "small"}};
  EXPECT_EQ(expected, zorva::testing::zipEntries(s.server.requests()[0].parts.at(1).body));
}

TEST_F(ResultUploaderTest, UploadsGoOneAtATimeAndFailuresKeepTheirCount) {
  // The first request is never answered and times out.
  ScriptedServer s({0, 200, 404, 200});
  makeUploader(s.server.port());
  writeWholeFile(path("a.log"), "alpha");
  upload("u-1", request(), {path("a.log")});
  upload("u-2", request(), {path("a.log")});
  advance(0);
  ASSERT_EQ(2u, queued());

  advance(1000);
  ASSERT_TRUE(s.server.waitForRequests(1));
  EXPECT_TRUE(uploader_->uploadingForTest());
  EXPECT_EQ(1, failures("u-1"));
  // The second waits while the first is in flight.
  advance(5000);
  EXPECT_EQ(1u, s.server.requests().size());
  EXPECT_EQ(1u, queued());

  advance(60000 - 5000);
  ASSERT_TRUE(waitFor([&] { return statuses().size() == 1; }));
  EXPECT_EQ(404, statuses()[0]);
  EXPECT_EQ(1, failures("u-1"));

  advance(1000);
  ASSERT_TRUE(s.server.waitForRequests(2));
  ASSERT_TRUE(waitFor([&] { return statuses().size() == 2; }));
  EXPECT_EQ(200, statuses()[1]);
  EXPECT_EQ(-1, failures("u-2"));

  // The same id queued again later is sent again: a 404 adds to its count,
  // a 200 clears it.
  for (int expectedStatus : {404, 200}) {
    upload("u-1", request(), {path("a.log")});
    advance(0);
    advance(1000);
    ASSERT_TRUE(waitFor([&] { return statuses().back() == expectedStatus; }));
  }
  EXPECT_EQ(4u, s.server.requests().size());
  EXPECT_EQ(-1, failures("u-1"));
}

TEST_F(ResultUploaderTest, FailureCountAccumulatesAcrossAttempts) {
  ScriptedServer s({500, 503});
  makeUploader(s.server.port());
  writeWholeFile(path("a.log"), "alpha");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    upload("u-1", request(), {path("a.log")});
    advance(0);
    advance(1000);
    ASSERT_TRUE(waitFor([&] { return statuses().size() == static_cast<size_t>(attempt); }));
    EXPECT_EQ(attempt, failures("u-1"));
  }
  EXPECT_EQ((std::vector<int>{500, 503}), statuses());
}

}  // namespace
}  // namespace diag
