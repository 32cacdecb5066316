/*
 * Drives the log uploader through configuration changes and checks which uploads it hands to its
 * result uploader. Requests arrive under one key, either in the context's own directory or in the
 * global parameters, and a capturing uploader records the result instead of sending it. Each test
 * runs on a virtual clock, and the setting helpers run the queues until idle, so the effects of a
 * change that stays on those queues can be checked right after it. The uploader is created and
 * destroyed on the main queue.
 */
#include "pyx/core/log_uploader.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "fakes/packet_server.h"
#include "fakes/service_log_capture.h"
#include "pyx/core/config_keys.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::pyx {
namespace {

constexpr int64_t kWallMs = 1700000000000;
constexpr char kRequestKey[] = "pyx.upload_log_request";

// Captures what would be uploaded.
class CapturingUploader : public IResultUploader {
 public:
  struct Call {
    std::string requestId;
    PyxLogUploadRequest request;
    std::set<std::string> paths;
  };
  void UploadFiles(const std::string& requestId, const PyxLogUploadRequest& request,
                   const std::set<std::string>& paths) override {
    // With the log service running, this call can come from that service's thread while the test
    // thread polls, so both sides take the lock.
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back({requestId, request, paths});
  }
  // Returns a copy, so a test can inspect the calls without holding the lock.
  std::vector<Call> taken() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<Call> calls;
};

// Stands in for the context that owns the uploader. The fields are open so that a test can change
// an id before it creates the uploader.
class FakeContext : public IPyxLogUploadHost {
 public:
  int64_t configHandle() const override { return handle; }
  std::string appId() const override { return app; }
  std::string userId() const override { return user; }
  std::string installId() const override { return install; }
  uint32_t vendorId() const override { return vid; }

  int64_t handle = 0;
  std::string app = "0123456789abcdef0123456789abcdef";
  std::string user = "alice";
  std::string install = "inst-1";
  uint32_t vid = 77;
};

class LogUploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The virtual clock is switched on before the main queue is taken and switched off after it is
    // released. Its wall time starts at kWallMs, which makes upload timestamps predictable.
    xpal_vclock_enable(1000, kWallMs);
    ASSERT_GT(xpal_main_get(), 0);
    // The test's name is part of the path, which gives each test its own configuration directory.
    path_ = std::string("/uw/pyx/config/PyxContext-test-upload-") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    context_.handle = xpal_kobj_open(0, path_.c_str(), XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
    ASSERT_GT(context_.handle, 0);
    // The defaults must be in place before an uploader exists, because it takes its server from
    // them during construction.
    config::registerMessagingDefaults(context_.handle, "logs.upload.test");
    config::registerChannelDefaults(context_.handle);
    // Global parameters are not tied to the context's directory, so a request left there would
    // trigger an upload in the next constructor. TearDown clears it for the same reason.
    setGlobalRequest("");
  }
  void TearDown() override {
    // The uploader goes first, on its own queue, while the configuration handle is still open.
    // Work already queued then runs before the handle is closed and the directory removed.
    onMain([this] { uploader_.reset(); });
    setGlobalRequest("");
    xpal_vclock_run_until_idle();
    xpal_kobj_close(context_.handle);
    xpal_kobj_rm(0, path_.c_str());
    xpal_main_put();
    xpal_vclock_disable();
  }

  static void onMain(const std::function<void()>& fn) {
    // The function is captured by reference and callers use its results at once, so this relies on
    // callOnQueue returning only after the call has run.
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  void create(std::shared_ptr<IResultUploader> target) {
    onMain([&] { uploader_ = std::make_unique<PyxLogUploader>(context_, target); });
  }
  void createCapturing() { create(capture_); }
  // As the application's setParameters writes the context's directory.
  void setLocal(const char* key, const char* json) {
    // The value is JSON text, so a string needs its own quotes: "\"req-7\"" sets the request id
    // req-7.
    ASSERT_GE(xpal_value_set_string(context_.handle, key, 0, json), 0);
    xpal_vclock_run_until_idle();
  }
  static void setGlobalRequest(const std::string& id) {
    // The id is pasted in unescaped, so it must not contain quotes or backslashes.
    const std::string json = std::string("{\"") + kRequestKey + "\":\"" + id + "\"}";
    ASSERT_EQ(0, commons::setGlobalParameters(json.c_str(), 0));
    xpal_vclock_run_until_idle();
  }

  std::string path_;
  FakeContext context_;
  std::shared_ptr<CapturingUploader> capture_ = std::make_shared<CapturingUploader>();
  // Declared last and therefore destroyed before the context it was given, even if TearDown has
  // not reset it.
  std::unique_ptr<PyxLogUploader> uploader_;
};

TEST_F(LogUploaderTest, ConstructionTakesTheServerAndUploadsNothing) {
  createCapturing();
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(capture_->taken().empty());
  EXPECT_EQ("logs.upload.test", uploader_->serverHostForTest());
  EXPECT_EQ("/api/v3/upload", uploader_->serverPathForTest());
  EXPECT_EQ(443, uploader_->serverPortForTest());
}

TEST_F(LogUploaderTest, LocalRequestSendsOneUploadDescribingTheClient) {
  createCapturing();
  // Moving the clock between construction and request shows which moment the timestamp takes: ts
  // must be kWallMs + 5000, the time of the request.
  xpal_vclock_advance(5000);
  setLocal(kRequestKey, "\"req-7\"");
  const auto calls = capture_->taken();
  ASSERT_EQ(1u, calls.size());
  const CapturingUploader::Call& call = calls[0];
  EXPECT_EQ("req-7", call.requestId);
  const PyxLogUploadRequest& r = call.request;
  EXPECT_EQ("logs.upload.test", r.host);
  EXPECT_EQ("/api/v3/upload", r.path);
  EXPECT_EQ(443, r.port);
  EXPECT_TRUE(r.secure);
  EXPECT_EQ("POST", r.method);
  EXPECT_EQ("file", r.fileFieldName);
  EXPECT_EQ("zorva_pyx_log.zip", r.fileName);
  const std::map<std::string, std::string> headers{
      {"token", kDefaultLogUploadToken}, {"biz", "pyxsdk"}, {"namespace", "pyxsdk"}, {"vid", "77"}};
  // Whole maps are compared, so an additional header fails as surely as a missing one.
  EXPECT_EQ(headers, r.headers);
  ASSERT_EQ(2u, r.formFields.size());
  EXPECT_EQ(std::to_string(kWallMs + 5000), r.formFields.at("ts"));
  // The text is compared byte for byte, including the single space after the appid's comma.
  EXPECT_EQ(
      "{\"uuid\":\"req-7\",\"appid\":\"0123456789abcdef0123456789abcdef\", "
      "\"username\":\"alice\",\"instanceid\":\"inst-1\",\"version\":\"2.2.2\",\"os\":\"6\"}",
      r.formFields.at("meta"));
  // Without a running log service there is no file to send.
  EXPECT_TRUE(call.paths.empty());

  // An empty request starts nothing; every new request starts its own upload.
  setLocal(kRequestKey, "\"\"");
  setLocal(kRequestKey, "\"req-8\"");
  ASSERT_EQ(2u, capture_->taken().size());
  EXPECT_EQ("req-8", capture_->taken()[1].requestId);
}

TEST_F(LogUploaderTest, TheAppIdIsLoggedMasked) {
  zorva::testing::ServiceLogCapture capture;
  createCapturing();
  setLocal(kRequestKey, "\"req-9\"");
  // With the log service running, the request's upload is handed over from
  // the log service's own thread, which the virtual clock does not drive.
  // What it posts to the queues runs when the queues are run.
  ASSERT_TRUE(zorva::testing::waitFor([&] {
    xpal_vclock_run_until_idle();
    return !capture_->taken().empty();
  }));
  ASSERT_EQ(1u, capture_->taken().size());
  // Finding the request id proves that log lines were captured at all; without it, zero hits for
  // the app id would prove nothing.
  EXPECT_GT(capture.count("req-9"), 0);
  EXPECT_EQ(0, capture.count(context_.app));
}

TEST_F(LogUploaderTest, GlobalRequestUploadsAtConstructionAndOnEveryChange) {
  // Set before the uploader exists, so the constructor itself has to find this request and upload
  // for it.
  setGlobalRequest("early");
  createCapturing();
  ASSERT_EQ(1u, capture_->taken().size());
  EXPECT_EQ("early", capture_->taken()[0].requestId);
  setGlobalRequest("later");
  ASSERT_EQ(2u, capture_->taken().size());
  EXPECT_EQ("later", capture_->taken()[1].requestId);
  setGlobalRequest("");
  EXPECT_EQ(2u, capture_->taken().size());
}

TEST_F(LogUploaderTest, MalformedServerSettingKeepsThePreviousServer) {
  createCapturing();
  // The port is missing from this array, so the whole setting is ignored and request a still goes
  // to the default host.
  setLocal(config::kOfflineUploadServerPath.key().c_str(), R"(["other.test","/x"])");
  setLocal(kRequestKey, "\"a\"");
  setLocal(config::kOfflineUploadServerPath.key().c_str(), R"(["new.test","/v9",8443])");
  // The server changes only with the next local request.
  setGlobalRequest("b");
  // This local request makes the uploader take up the new server. The global request b, sent after
  // the setting changed, still went to the old one.
  setLocal(kRequestKey, "\"c\"");
  const auto calls = capture_->taken();
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ("logs.upload.test", calls[0].request.host);
  EXPECT_EQ("logs.upload.test", calls[1].request.host);
  EXPECT_EQ("new.test", calls[2].request.host);
  EXPECT_EQ("/v9", calls[2].request.path);
  EXPECT_EQ(8443, calls[2].request.port);

  // Host and path must both be set.
  uploader_->setServer("", "/p", 1);
  // A refused call changes none of the three values, so the port stays 8443 and does not become 1.
  uploader_->setServer("h", "", 1);
  EXPECT_EQ("new.test", uploader_->serverHostForTest());
  EXPECT_EQ(8443, uploader_->serverPortForTest());
}

TEST_F(LogUploaderTest, MetaStaysValidJsonWhateverTheIdsHold) {
  context_.user = "ev\"il\\\n";
  context_.install = "";
  createCapturing();
  // Decoded, the id is id","x":"y. Pasted unescaped into the meta text it would close the uuid
  // string and add a seventh key, x; escaped, the object keeps its six.
  setLocal(kRequestKey, R"("id\",\"x\":\"y")");
  const auto calls = capture_->taken();
  ASSERT_EQ(1u, calls.size());
  cJSON* meta = cJSON_Parse(calls[0].request.formFields.at("meta").c_str());
  ASSERT_NE(nullptr, meta);
  EXPECT_EQ(6, cJSON_GetArraySize(meta));
  EXPECT_STREQ("id\",\"x\":\"y", cJSON_GetObjectItem(meta, "uuid")->valuestring);
  EXPECT_STREQ("ev\"il\\\n", cJSON_GetObjectItem(meta, "username")->valuestring);
  EXPECT_STREQ("", cJSON_GetObjectItem(meta, "instanceid")->valuestring);
  // The strings compared above belong to the parsed tree, so it is freed only after the last
  // check.
  cJSON_Delete(meta);
}

TEST_F(LogUploaderTest, TokenSettingReplacesTheBuiltInOne) {
  setLocal(kLogUploadTokenKey, "\"11111111-2222-3333-4444-555555555555\"");
  createCapturing();
  // Builds the request directly, without starting an upload.
  const PyxLogUploadRequest r = uploader_->buildUploadRequest("x");
  EXPECT_EQ("11111111-2222-3333-4444-555555555555", r.headers.at("token"));
}

TEST_F(LogUploaderTest, NoUploaderAndReleasedUploaderSendNothing) {
  // A null result uploader is allowed: local and global requests then pass without effect.
  create(nullptr);
  setLocal(kRequestKey, "\"a\"");
  setGlobalRequest("b");
  onMain([this] { uploader_.reset(); });

  // Both requests are cleared before the second uploader is created; otherwise its constructor
  // would find the global b and upload.
  setLocal(kRequestKey, "\"\"");
  setGlobalRequest("");
  createCapturing();
  onMain([this] { uploader_.reset(); });
  // Changes made after the uploader is gone must no longer reach it, whether local or global.
  setLocal(kRequestKey, "\"c\"");
  setGlobalRequest("d");
  EXPECT_TRUE(capture_->taken().empty());
}

TEST_F(LogUploaderTest, SendsTheLogFilesOfTheLogDirectory) {
  std::string dir = (std::filesystem::temp_directory_path() / "zppyxlogXXXXXX").string();
  // mkdtemp replaces the X characters in place, so dir holds the real directory name afterwards.
  ASSERT_NE(nullptr, ::mkdtemp(dir.data()));
  ASSERT_EQ(0, base::acquireLogServiceRef());
  base::configureLogService(dir + "/pyx.log", 0x200000, 0x000F, false, "", 0);
  base::log(base::kLogInfo, "a line for the upload");
  // Flushing puts the line on disk, so the log file exists before the uploader collects its paths.
  base::flushLogWriters();
  xpal_vclock_run_until_idle();

  createCapturing();
  onMain([this] { uploader_->uploadLogs("files"); });
  const auto calls = capture_->taken();
  // The service is released and the directory removed before any assertion on the result, since a
  // failed ASSERT returns at once and would skip the cleanup. The checks below need only the
  // copied path strings.
  base::releaseLogServiceRef();
  std::filesystem::remove_all(dir);

  ASSERT_EQ(1u, calls.size());
  ASSERT_FALSE(calls[0].paths.empty());
  bool current = false;
  for (const std::string& p : calls[0].paths) {
    EXPECT_EQ(0u, p.rfind(dir + "/", 0)) << p;
    // rfind with position 0 is a prefix test, so a log file with a suffix after pyx.log counts
    // too.
    current = current || p.rfind(dir + "/pyx.log", 0) == 0;
  }
  EXPECT_TRUE(current);
}

}  // namespace
}  // namespace zorva::pyx
