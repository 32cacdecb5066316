// The crash-dump upload path end to end: a pending crash record is reported,
// its files are zipped and posted over TLS to the loopback server, and a 201
// removes the record and the files.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/log/log_upload.h"
#include "commons/dump/xdump_handler.h"
#include "commons/kv_store.h"
#include "fakes/http_server.h"
#include "fakes/scratch_dir.h"
#include "fakes/test_pki.h"
#include "fakes/tls_stream_layer.h"
#include "transport/transport_facility.h"
#include "transport/upload/dump_uploader.h"
#include "transport/upload/result_uploader.h"
#include "transport_test_support.h"

namespace diag {
namespace {

using zorva::base::CrashContextRecord;
using zorva::commons::IKeyValueStore;
using zorva::testing::HttpServer;
using zorva::testing::waitFor;

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
bool exists(const std::string& path) { return std::filesystem::exists(path); }

class Environment : public zorva::commons::IXdumpEnvironment {
 public:
  std::string cacheDirectory() const override { return cacheDir; }
  std::string perProcessId() const override { return "process-1"; }
  std::string logUploadHost() const override { return "server.test"; }
  std::string installId() const override { return "install-1"; }
  std::shared_ptr<IKeyValueStore> cacheStorage() const override { return store; }
  int applicationType() const override { return 0; }
  zorva::commons::IDiagSvr* diagSvr() const override { return nullptr; }

  std::string cacheDir;
  std::shared_ptr<IKeyValueStore> store;
};

class Reporter : public zorva::commons::ICrashEventReporter {
 public:
  bool hasReportLink() override { return true; }
  void reportCrashEvent(const zorva::commons::CrashEventReport&) override { ++reports; }
  int reports = 0;
};

// Passes uploads on and records the status each result carried.
class StatusTap : public zorva::commons::IDumpUploader {
 public:
  StatusTap(std::unique_ptr<zorva::commons::IDumpUploader> inner, std::atomic<int>* status)
      : inner_(std::move(inner)), status_(status) {}
  void UploadFiles(const std::string& uuid, const zorva::commons::DumpUploadRequest& request,
                   const std::set<std::string>& files) override {
    zorva::commons::DumpUploadRequest tapped = request;
    tapped.on_result = [next = request.on_result, status = status_](int s) {
      if (next) next(s);
      status->store(s);
    };
    inner_->UploadFiles(uuid, tapped, files);
  }

 private:
  std::unique_ptr<zorva::commons::IDumpUploader> inner_;
  std::atomic<int>* status_;
};

class DumpUploadTest : public transport::testing::TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    logDir_ = dir_.path() + "/log";
    env_.cacheDir = dir_.path() + "/cache";
    std::filesystem::create_directories(logDir_);
    std::filesystem::create_directories(env_.cacheDir);
    ASSERT_EQ(0, zorva::base::acquireLogServiceRef());
    zorva::base::configureLogService(logDir_ + "/zorvapyxsdk.log", 0x200000, 0x0F, false, "", 0);
    auto store = std::make_shared<zorva::commons::KeyValueStore>();
    ASSERT_TRUE(store->open(dir_.path() + "/kv.db"));
    env_.store = store;
    zorva::commons::XdumpHandler::resetProcessStateForTest();
    zorva::testing::trustTestRoot();
    shim_->setResolution("server.test", {"127.0.0.1"});
    onMain([&] { facility_ = std::make_unique<transport::TransportFacility>(shim_); });
  }
  void TearDown() override {
    TransportFixture::TearDown();
    zorva::base::releaseLogServiceRef();
  }
  void cleanup() override {
    handler_.reset();
    facility_.reset();
  }

  zorva::testing::ScratchDir dir_;
  std::string logDir_;
  Environment env_;
  Reporter reporter_;
  std::unique_ptr<transport::TransportFacility> facility_;
  zorva::base::XpalRefPtr<zorva::commons::XdumpHandler> handler_;
};

TEST_F(DumpUploadTest, CrashRecordIsUploadedAndRemovedOnCreated) {
  HttpServer::Options o;
  o.layer = zorva::testing::tlsServerLayer(zorva::testing::testPki().leaf);
  HttpServer server(o);
  server.setHandler([](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 201;
    r.reason = "Created";
    return r;
  });

  CrashContextRecord record;
  record.crash_id = "0000000000000000000000000000ABCD";
  record.dump_file_path = logDir_ + "/" + record.crash_id + ".dmp";
  record.log_file_path = logDir_ + "/" + record.crash_id + ".log";
  record.dump_type = 1;
  writeFile(record.dump_file_path, std::string("MDMP\0\x01\x02", 7));
  writeFile(record.log_file_path, "last log lines");
  const std::string contextFile = env_.cacheDir + "/" + zorva::commons::kCrashContextFileName;
  ASSERT_TRUE(zorva::base::setContextValue(contextFile, zorva::commons::kCrashContextKey,
                                           zorva::base::crashContextListToJson({record})));

  transport::HttpRequestEnvironment env;
  env.facility = facility_.get();
  env.portForTest = server.port();
  onMain([&] {
    zorva::commons::XdumpDependencies deps;
    deps.environment = &env_;
    deps.reporter = &reporter_;
    deps.uploader_factory = makeDumpUploaderFactory(env);
    zorva::base::CallContextRecord call;
    handler_.reset(new zorva::commons::XdumpHandler(call, std::move(deps)));
    EXPECT_EQ(1, handler_->reportPending());
  });
  advance(0);
  advance(kUploadTimerMs);
  ASSERT_TRUE(server.waitForRequests(1));

  const HttpServer::Request req = server.requests()[0];
  EXPECT_EQ("POST", req.method);
  EXPECT_EQ(zorva::commons::kDumpUploadPath, req.target);
  EXPECT_EQ("server.test", req.headers.at("host"));
  std::map<std::string, std::string> fields;
  std::string archive;
  for (const auto& part : req.parts) {
    if (part.name == "log") {
      EXPECT_EQ("zorva_dump.zip", part.filename);
      archive = part.body;
    } else {
      fields[part.name] = part.body;
    }
  }
  EXPECT_EQ(record.crash_id, fields["requestId"]);
  EXPECT_EQ("dmp", fields["collectType"]);
  EXPECT_EQ("install-1", fields["installId"]);
  ASSERT_FALSE(archive.empty());
  EXPECT_EQ(0, archive.compare(0, 4, "PK\x03\x04"));

  // The 201 removes the record and its files, one after the other.
  ASSERT_TRUE(waitFor([&] {
    return !exists(record.dump_file_path) && !exists(record.log_file_path);
  }));
  std::string left;
  if (zorva::base::getContextValue(contextFile, zorva::commons::kCrashContextKey, &left)) {
    EXPECT_TRUE(zorva::base::parseCrashContextList(left).empty());
  }
  EXPECT_EQ(1, reporter_.reports);
}

TEST_F(DumpUploadTest, ServerErrorKeepsTheRecordForTheNextStart) {
  HttpServer::Options o;
  o.layer = zorva::testing::tlsServerLayer(zorva::testing::testPki().leaf);
  HttpServer server(o);
  server.setHandler([](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 500;
    r.reason = "Oops";
    return r;
  });
  CrashContextRecord record;
  record.crash_id = "0000000000000000000000000000BEEF";
  record.dump_file_path = logDir_ + "/" + record.crash_id + ".dmp";
  record.dump_type = 1;
  writeFile(record.dump_file_path, "dump");
  const std::string contextFile = env_.cacheDir + "/" + zorva::commons::kCrashContextFileName;
  ASSERT_TRUE(zorva::base::setContextValue(contextFile, zorva::commons::kCrashContextKey,
                                           zorva::base::crashContextListToJson({record})));
  transport::HttpRequestEnvironment env;
  env.facility = facility_.get();
  env.portForTest = server.port();
  std::atomic<int> status{0};
  onMain([&] {
    zorva::commons::XdumpDependencies deps;
    deps.environment = &env_;
    deps.reporter = &reporter_;
    // Sees the status the handler is given, after the handler acted on it.
    deps.uploader_factory = [env, &status](std::shared_ptr<IKeyValueStore> store) {
      return std::make_unique<StatusTap>(makeDumpUploaderFactory(env)(std::move(store)), &status);
    };
    handler_.reset(new zorva::commons::XdumpHandler({}, std::move(deps)));
    handler_->reportPending();
  });
  advance(0);
  advance(kUploadTimerMs);
  ASSERT_TRUE(server.waitForRequests(1));
  ASSERT_TRUE(waitFor([&] { return status.load() != 0; }));
  EXPECT_EQ(500, status.load());
  int32_t failures = 0;
  ASSERT_TRUE(
      zorva::commons::readInt32(*env_.store, kFailedUploadTable, record.crash_id, failures));
  EXPECT_EQ(1, failures);
  EXPECT_TRUE(exists(record.dump_file_path));
  std::string left;
  ASSERT_TRUE(zorva::base::getContextValue(contextFile, zorva::commons::kCrashContextKey, &left));
  EXPECT_EQ(1u, zorva::base::parseCrashContextList(left).size());
}

}  // namespace
}  // namespace diag
