#include "transport/upload/http_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/network_monitor.h"
#include "fakes/http_server.h"
#include "fakes/scratch_dir.h"
#include "fakes/test_pki.h"
#include "fakes/tls_stream_layer.h"
#include "transport/transport_facility.h"
#include "transport_test_support.h"

namespace transport {
namespace {

using zorva::testing::HttpServer;
using zorva::testing::waitFor;

// Results a request delivered. Written on the main queue, read anywhere.
std::string header(const HttpServer::Request& req, const std::string& name) {
  auto it = req.headers.find(name);
  return it == req.headers.end() ? std::string() : it->second;
}

class ResultLog {
 public:
  HttpResultCallback callback() {
    return [this](std::shared_ptr<HttpResult> r) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        results_.push_back(*r);
      }
      if (onResult) onResult(*r);
    };
  }
  std::vector<HttpResult> results() const {
    std::lock_guard<std::mutex> lk(mu_);
    return results_;
  }
  size_t count() const { return results().size(); }
  std::function<void(const HttpResult&)> onResult;

 private:
  mutable std::mutex mu_;
  std::vector<HttpResult> results_;
};

class UploadRequestTest : public testing::TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    onMain([&] {
      facility_ = std::make_unique<TransportFacility>(shim_);
      monitor_ = zorva::base::NetworkMonitor::create();
    });
  }
  void cleanup() override {
    request_.reset();
    factory_.reset();
    facility_.reset();
    monitor_.reset();
  }

  // Makes the request on the main queue.
  void make(const std::string& host, uint16_t port, uint8_t tls = 0) {
    onMain([&] {
      HttpRequestEnvironment env;
      env.facility = facility_.get();
      env.monitor = monitor_;
      factory_ = std::make_unique<HttpRequestFactory>(host, port, tls, "", env);
      request_ = factory_->createRequest(log_.callback(), main_);
    });
  }
  bool send(const std::string& path, const std::string& method, uint32_t timeoutMs = 60000) {
    return onMainGet<bool>([&] { return request_->send(path, method, "", timeoutMs); });
  }
  HttpResult lastResult() { return log_.results().back(); }

  std::unique_ptr<TransportFacility> facility_;
  std::shared_ptr<zorva::base::NetworkMonitor> monitor_;
  std::unique_ptr<HttpRequestFactory> factory_;
  std::shared_ptr<HttpRequestImpl> request_;
  ResultLog log_;
};

TEST_F(UploadRequestTest, MultipartPostReachesTheServerIntact) {
  HttpServer server;
  server.setHandler([](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 201;
    r.reason = "Created";
    r.body = "stored";
    return r;
  });
  make("127.0.0.1", server.port());
  // Bytes a text-minded encoder would damage: NUL, CR LF and the boundary's
  // own hyphens.
  std::string archive("PK\x03\x04\0\r\n--\xff\x00tail", 15);
  onMain([&] {
    request_->setHeader("token", "secret-token");
    request_->setFormField("requestId", "r-1");
    request_->setFormField("installId", "i-9");
    request_->addFile("log", "zorva_dump.zip", archive);
  });
  ASSERT_TRUE(send("/upload/api/upload_offline", "POST"));
  ASSERT_TRUE(waitFor([&] { return log_.count() == 1; }));

  const HttpResult r = lastResult();
  EXPECT_EQ(201, r.status);
  EXPECT_EQ(1, r.final);
  EXPECT_EQ(kHttpRequestComplete, r.code);
  EXPECT_EQ("stored", r.body);

  ASSERT_EQ(1u, server.requests().size());
  const HttpServer::Request req = server.requests()[0];
  EXPECT_EQ("POST", req.method);
  EXPECT_EQ("/upload/api/upload_offline", req.target);
  EXPECT_EQ("127.0.0.1", req.headers.at("host"));
  EXPECT_EQ("secret-token", req.headers.at("token"));
  EXPECT_EQ("multipart/form-data; boundary=----------------ZorvaLab",
            req.headers.at("content-type"));
  EXPECT_EQ(std::to_string(req.body.size()), req.headers.at("content-length"));
  ASSERT_EQ(3u, req.parts.size());
  EXPECT_EQ("installId", req.parts[0].name);
  EXPECT_EQ("i-9", req.parts[0].body);
  EXPECT_EQ("requestId", req.parts[1].name);
  EXPECT_EQ("r-1", req.parts[1].body);
  EXPECT_EQ("log", req.parts[2].name);
  EXPECT_EQ("zorva_dump.zip", req.parts[2].filename);
  EXPECT_EQ("application/octet-stream", req.parts[2].headers.at("content-type"));
  EXPECT_EQ(archive, req.parts[2].body);
}

struct MethodCase {
  const char* method;
  bool hasBody;
};
void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.method; }

class UploadRequestMethodTest : public UploadRequestTest,
                                public ::testing::WithParamInterface<MethodCase> {};

TEST_P(UploadRequestMethodTest, OnlyPostCarriesTheForm) {
  const MethodCase c = GetParam();
  HttpServer server;
  make("127.0.0.1", server.port());
  onMain([&] { request_->setFormField("a", "1"); });
  ASSERT_TRUE(send("/x?y=1", c.method));
  ASSERT_TRUE(waitFor([&] { return log_.count() == 1; }));
  ASSERT_EQ(1u, server.requests().size());
  const HttpServer::Request req = server.requests()[0];
  EXPECT_EQ(c.method, req.method);
  EXPECT_EQ("/x?y=1", req.target);
  // (The fake records absent headers it looked up as empty ones.)
  EXPECT_EQ(c.hasBody, !header(req, "content-length").empty());
  EXPECT_EQ(c.hasBody, !req.body.empty());
  // The Content-Type is sent either way.
  EXPECT_FALSE(header(req, "content-type").empty());
  EXPECT_EQ(200, lastResult().status);
}

INSTANTIATE_TEST_SUITE_P(Methods, UploadRequestMethodTest,
                         ::testing::Values(MethodCase{"POST", true}, MethodCase{"PUT", false},
                                           MethodCase{"GET", false}),
                         [](const ::testing::TestParamInfo<MethodCase>& info) {
                           return std::string(info.param.method);
                         });

TEST_F(UploadRequestTest, PostWithoutFormSendsTheRawBody) {
  HttpServer server;
  make("127.0.0.1", server.port());
  onMain([&] { request_->setRawBody("{\"k\":1}"); });
  ASSERT_TRUE(send("/raw", "POST"));
  ASSERT_TRUE(waitFor([&] { return log_.count() == 1; }));
  const HttpServer::Request req = server.requests()[0];
  EXPECT_EQ("{\"k\":1}", req.body);
  EXPECT_EQ("7", req.headers.at("content-length"));
  EXPECT_EQ("", header(req, "content-type"));
}

TEST_F(UploadRequestTest, ErrorStatusesEndTheRequestWithTheirStatus) {
  for (int status : {400, 403, 404, 500, 503}) {
    SCOPED_TRACE(status);
    HttpServer server;
    server.setHandler([status](const HttpServer::Request&) {
      HttpServer::Response r;
      r.status = status;
      r.reason = "Nope";
      return r;
    });
    const size_t before = log_.count();
    make("127.0.0.1", server.port());
    ASSERT_TRUE(send("/e", "POST"));
    ASSERT_TRUE(waitFor([&] { return log_.count() == before + 1; }));
    EXPECT_EQ(status, lastResult().status);
    EXPECT_EQ(1, lastResult().final);
    EXPECT_EQ(kHttpRequestComplete, lastResult().code);
  }
}

TEST_F(UploadRequestTest, SilentServerTimesOutAtTheDeadline) {
  HttpServer server;
  server.setHandler([](const HttpServer::Request&) {
    HttpServer::Response r;
    r.silent = true;
    return r;
  });
  make("127.0.0.1", server.port());
  ASSERT_TRUE(send("/slow", "POST", 5000));
  ASSERT_TRUE(server.waitForRequests(1));
  advance(4999);
  EXPECT_EQ(0u, log_.count());
  advance(1);
  ASSERT_TRUE(waitFor([&] { return log_.count() == 1; }));
  EXPECT_EQ(404, lastResult().status);
  EXPECT_EQ(1, lastResult().final);
  EXPECT_EQ(kHttpRequestTimedOut, lastResult().code);
  // Nothing follows the failure.
  advance(60000);
  EXPECT_EQ(1u, log_.count());
}

TEST_F(UploadRequestTest, NetworkChangeEndsARequestInFlight) {
  HttpServer server;
  server.setHandler([](const HttpServer::Request&) {
    HttpServer::Response r;
    r.silent = true;
    return r;
  });
  make("127.0.0.1", server.port());
  ASSERT_TRUE(send("/wait", "POST"));
  ASSERT_TRUE(server.waitForRequests(1));
  // The same type is no change.
  onMain([&] { monitor_->networkTypeChanged.emit(false, 2, 2); });
  EXPECT_EQ(0u, log_.count());
  onMain([&] { monitor_->networkTypeChanged.emit(false, 2, 1); });
  ASSERT_EQ(1u, log_.count());
  EXPECT_EQ(404, lastResult().status);
  EXPECT_EQ(kHttpRequestLinkFailed, lastResult().code);
  // A second change after the result is ignored.
  onMain([&] { monitor_->networkTypeChanged.emit(false, 1, 2); });
  EXPECT_EQ(1u, log_.count());
}

TEST_F(UploadRequestTest, DnsAndConnectFailuresCarryTheirCodes) {
  make("unknown.invalid", 80);
  send("/x", "POST");
  ASSERT_TRUE(waitFor([&] { return log_.count() == 1; }));
  EXPECT_EQ(kHttpRequestDnsFailed, lastResult().code);
  EXPECT_EQ(404, lastResult().status);

  // A port nobody listens on: bind one, then close it.
  uint16_t closed = 0;
  {
    HttpServer gone;
    closed = gone.port();
  }
  make("127.0.0.1", closed);
  send("/x", "POST");
  ASSERT_TRUE(waitFor([&] { return log_.count() == 2; }));
  EXPECT_EQ(kHttpRequestLinkFailed, lastResult().code);
  EXPECT_EQ(1, lastResult().final);
}

TEST_F(UploadRequestTest, UnsafePathIsRefusedBeforeAnythingIsSent) {
  HttpServer server;
  make("127.0.0.1", server.port());
  EXPECT_FALSE(send("/a HTTP/1.1\r\nX-Injected: 1\r\n", "POST"));
  ASSERT_EQ(1u, log_.count());
  EXPECT_EQ(kHttpRequestLinkFailed, lastResult().code);
  EXPECT_EQ(0, server.connectionsAccepted());
}

TEST_F(UploadRequestTest, HeadCompletesAtTheEndOfTheHeaders) {
  HttpServer server;
  server.setHandler([](const HttpServer::Request&) {
    HttpServer::Response r;
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Size: 5\r\n\r\n";
    return r;
  });
  make("127.0.0.1", server.port());
  ASSERT_TRUE(send("/h", "HEAD"));
  ASSERT_TRUE(waitFor([&] { return log_.count() == 1; }));
  EXPECT_EQ(kHttpRequestComplete, lastResult().code);
  EXPECT_EQ("5", lastResult().headers.at("x-size"));
}

TEST_F(UploadRequestTest, SecondSendReusesTheResolvedAddress) {
  HttpServer server;
  shim_->setResolution("upload.test", {"127.0.0.1"});
  make("upload.test", server.port());
  ASSERT_TRUE(send("/1", "POST"));
  ASSERT_TRUE(waitFor([&] { return log_.count() == 1; }));
  EXPECT_EQ("127.0.0.1", request_->resolvedIpForTest());
  ASSERT_TRUE(send("/2", "POST"));
  ASSERT_TRUE(waitFor([&] { return log_.count() == 2; }));
  EXPECT_EQ(1, shim_->resolveCount());
  EXPECT_EQ("upload.test", server.requests().back().headers.at("host"));
}

TEST_F(UploadRequestTest, TlsUploadVerifiesTheServerName) {
  zorva::testing::trustTestRoot();
  shim_->setResolution("server.test", {"127.0.0.1"});
  HttpServer::Options good;
  good.layer = zorva::testing::tlsServerLayer(zorva::testing::testPki().leaf);
  HttpServer server(good);
  make("server.test", server.port(), 1);
  onMain([&] { request_->addFile("log", "a.zip", "zipbytes"); });
  ASSERT_TRUE(send("/secure", "POST"));
  ASSERT_TRUE(waitFor([&] { return log_.count() == 1; }));
  EXPECT_EQ(200, lastResult().status);
  ASSERT_EQ(1u, server.requests().size());
  EXPECT_EQ("zipbytes", server.requests()[0].parts.at(0).body);

  HttpServer::Options bad;
  bad.layer = zorva::testing::tlsServerLayer(zorva::testing::testPki().wrongHostLeaf);
  HttpServer wrong(bad);
  make("server.test", wrong.port(), 1);
  send("/secure", "POST");
  ASSERT_TRUE(waitFor([&] { return log_.count() == 2; }));
  EXPECT_EQ(kHttpRequestLinkFailed, lastResult().code);
  EXPECT_TRUE(wrong.requests().empty());
}

TEST_F(UploadRequestTest, OwnerMayDropTheRequestInsideItsCallback) {
  HttpServer server;
  log_.onResult = [&](const HttpResult&) { request_.reset(); };
  make("127.0.0.1", server.port());
  ASSERT_TRUE(send("/x", "POST"));
  ASSERT_TRUE(waitFor([&] { return log_.count() == 1; }));
  EXPECT_TRUE(onMainGet<bool>([&] { return request_ == nullptr; }));
}

// ---- body building without a connection ------------------------------------------------

class UploadRequestBodyTest : public UploadRequestTest {};

TEST_F(UploadRequestBodyTest, FileWithoutContentIsReadFromDisk) {
  zorva::testing::ScratchDir dir;
  const std::string path = dir.path() + "/three.bin";
  std::ofstream(path, std::ios::binary) << "abc";
  make("127.0.0.1", 1);
  const std::string body = onMainGet<std::string>([&] {
    request_->addFile("f", path, "");
    return request_->buildBody();
  });
  const std::string expected =
      "------------------ZorvaLab\r\n"
      "Content-Disposition: form-data; name=\"f\"; filename=\"" +
      path +
      "\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "abc\r\n"
      "------------------ZorvaLab--\r\n";
  EXPECT_EQ(expected, body);
}

TEST_F(UploadRequestBodyTest, RefusedInputsChangeNothing) {
  make("127.0.0.1", 1);
  onMain([&] {
    request_->addFile("f", "", "content");
    request_->setHeader("X-Empty", "");
    request_->setHeader("X-Split", "a\r\nInjected: 1");
    request_->setFormField("bad\"name", "v");
    request_->addFile("f", "evil\"\r\nX: y", "c");
  });
  using Headers = std::map<std::string, std::string>;
  EXPECT_TRUE(onMainGet<Headers>([&] { return request_->headersForTest(); }).empty());
  EXPECT_EQ("", onMainGet<std::string>([&] { return request_->buildBody(); }));
}

}  // namespace
}  // namespace transport
