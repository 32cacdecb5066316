// A log upload asked of a messaging context travels the whole way the
// library wires it: the context's uploader, the service binding's result
// uploader over the environment's transport facility, and TLS to an HTTP
// upload server on loopback, which receives the zipped log files.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ap/service_environment.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/crypto/root_certs.h"
#include "fakes/http_server.h"
#include "fakes/pyx_event_recorder.h"
#include "fakes/scratch_dir.h"
#include "fakes/test_pki.h"
#include "fakes/tls_stream_layer.h"
#include "fakes/zip_entries.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/pyx_service_binding.h"
#include "pyx/loopback_service_environment.h"
#include "pyx/session_test_support.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::pyx {
namespace {

using zorva::testing::HttpServer;

// The binding a running client has, but without a service to acquire: the
// result uploader is the production one.
class UploadBinding final : public testing::NullBinding {
 public:
  std::string installId() override { return "install-1"; }
  std::shared_ptr<IResultUploader> makeLogResultUploader() override {
    return production_->makeLogResultUploader();
  }

 private:
  std::unique_ptr<IPyxServiceBinding> production_ = makeDefaultPyxServiceBinding();
};

class LogUploadLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    ASSERT_EQ(0, base::acquireLogServiceRef());
    base::configureLogService(logs_.file("zorvapyxsdk.log"), 0x200000, 0x0F, false, "", 0);
    zorva::testing::trustTestRoot();
    services_.start();
    // The binding finds the environment the way a running client does.
    onMain([&] { ap::setServiceEnvironment(&services_.environment()); });
  }
  void TearDown() override {
    onMain([&] {
      context_.reset();
      ap::setServiceEnvironment(nullptr);
    });
    xpal_vclock_run_until_idle();
    services_.stop();
    commons::clearTrustedRootsForTest();
    base::releaseLogServiceRef();
    xpal_main_put();
    xpal_vclock_disable();
  }
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }

  zorva::testing::ScratchDir logs_;
  testing::LoopbackServiceEnvironment services_;
  UploadBinding binding_;
  testing::PyxEventRecorder recorder_;
  std::unique_ptr<PyxContext> context_;
};

TEST_F(LogUploadLoopbackTest, RequestedUploadReachesTheServerWithTheZippedLog) {
  static const zorva::testing::PemCert leaf = zorva::testing::makeTestCert(
      {.commonName = "127.0.0.1", .ipAddresses = {"127.0.0.1"},
       .issuer = &zorva::testing::testPki().ca, .serial = 77});
  HttpServer server(HttpServer::Options{zorva::testing::tlsServerLayer(leaf)});
  base::log(base::kLogInfo, "%s", "a line the upload must carry");
  base::flushLogWriters();

  onMain([&] {
    PyxConfig config;
    config.appId = "0123456789abcdef0123456789abcdef";
    config.userId = "alice";
    config.eventHandler = &recorder_;
    context_ = std::make_unique<PyxContext>(binding_, config);
    const std::string params = R"({"pyx.offline_upload_server_path":["127.0.0.1","/upload",)" +
                               std::to_string(server.port()) + R"(],"pyx.upload_log_request":"req-42"})";
    ASSERT_EQ(0, context_->setParameters(params));
  });
  // The uploader sends on its own once-a-second schedule after the request
  // is zipped; under load the archive can miss the first tick, so the clock
  // moves a second at a time, with real time between ticks for the request
  // to cross the loopback socket.
  bool arrived = false;
  for (int tick = 0; tick < 5 && !arrived; ++tick) {
    xpal_vclock_advance(1000);
    arrived = server.waitForRequests(1, std::chrono::seconds(3));
  }
  ASSERT_TRUE(arrived);

  const HttpServer::Request request = server.requests()[0];
  EXPECT_EQ("POST", request.method);
  EXPECT_EQ("/upload", request.target);
  EXPECT_FALSE(request.headers.at("token").empty());
  std::string meta;
  std::string archive;
  for (const HttpServer::Part& part : request.parts) {
    if (part.name == "meta") meta = part.body;
    if (!part.filename.empty()) archive = part.body;
  }
  EXPECT_NE(meta.find(R"("uuid":"req-42")"), std::string::npos) << meta;
  EXPECT_NE(meta.find(R"("username":"alice")"), std::string::npos) << meta;
  const std::map<std::string, std::string> files = zorva::testing::zipEntries(archive);
  ASSERT_EQ(1u, files.count("zorvapyxsdk.log")) << files.size() << " entries";
  EXPECT_NE(files.at("zorvapyxsdk.log").find("a line the upload must carry"), std::string::npos);
}

}  // namespace
}  // namespace zorva::pyx
