#include "transport/http_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commons/helpers.h"
#include "fakes/http_server.h"
#include "fakes/test_pki.h"
#include "fakes/tls_stream_layer.h"
#include "transport/transport_facility.h"
#include "transport_test_support.h"
#include "xpal/xpal_clock.h"

namespace transport {
namespace {

using zorva::testing::HttpServer;
using zorva::testing::waitFor;

// What a client reported, in order ("connected:1", "response:200",
// "error:7"). Written on the main queue, read anywhere.
class ClientRecorder : public IHttpClientObserver {
 public:
  void OnConnected(IHttpClient* c, bool ok) override {
    add("connected:" + std::to_string(ok ? 1 : 0));
    if (onConnected) onConnected(c, ok);
  }
  void OnResponse(IHttpClient* c, const HttpResponseMessage& r) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      responses_.push_back(r);
    }
    add("response:" + std::to_string(r.statusCode));
    if (onResponse) onResponse(c, r);
  }
  void OnError(IHttpClient*, int error) override { add("error:" + std::to_string(error)); }

  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  std::vector<HttpResponseMessage> responses() const {
    std::lock_guard<std::mutex> lk(mu_);
    return responses_;
  }
  size_t count() const { return events().size(); }

  std::function<void(IHttpClient*, const HttpResponseMessage&)> onResponse;
  std::function<void(IHttpClient*, bool)> onConnected;

 private:
  void add(std::string e) {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<HttpResponseMessage> responses_;
};

class HttpClientTest : public testing::TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    onMain([&] {
      facility_ = std::make_unique<TransportFacility>(shim_);
      client_ = facility_->CreateHttpClient(&recorder_);
    });
  }
  void cleanup() override {
    client_.reset();
    facility_.reset();
  }
  std::string url(const HttpServer& server, const std::string& path,
                  const std::string& host = "127.0.0.1", const std::string& scheme = "http") {
    return scheme + "://" + host + ":" + std::to_string(server.port()) + path;
  }
  bool request(const HttpRequestMessage& r) {
    return onMainGet<bool>([&] { return client_->Request(r); });
  }

  std::unique_ptr<TransportFacility> facility_;
  ClientRecorder recorder_;
  std::unique_ptr<IHttpClient, HttpClientReleaser> client_;
};

TEST_F(HttpClientTest, KeepAliveGetsReuseTheConnection) {
  HttpServer server;
  server.setHandler([](const HttpServer::Request& r) {
    HttpServer::Response out;
    out.body = "hello " + r.target;
    out.headers.push_back({"X-Test", "1"});
    return out;
  });
  onMain([&] {
    client_->SetKeepAlive(true);
    client_->SetResolveOption(3);
  });
  ASSERT_TRUE(request(HttpRequestMessage(kHttpGet, url(server, "/a?x=1"), {}, {})));
  ASSERT_TRUE(waitFor([&] { return recorder_.count() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"connected:1", "response:200"}), recorder_.events());
  EXPECT_EQ("hello /a?x=1", recorder_.responses()[0].body);
  EXPECT_EQ("1", recorder_.responses()[0].headers.at("x-test"));
  EXPECT_TRUE(onMainGet<bool>([&] { return client_->IsConnected(); }));
  EXPECT_FALSE(onMainGet<bool>([&] { return client_->IsBusy(); }));
  // The second request goes out on the same connection.
  ASSERT_TRUE(onMainGet<bool>([&] {
    return client_->SendRequest(HttpRequestMessage(kHttpGet, url(server, "/b"), {}, {}), false);
  }));
  ASSERT_TRUE(waitFor([&] { return recorder_.count() == 3; }));
  EXPECT_EQ("hello /b?", recorder_.responses()[1].body);
  EXPECT_EQ(1, server.connectionsAccepted());
  const auto requests = server.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("keep-alive", requests[0].headers.at("connection"));
  EXPECT_EQ("127.0.0.1", requests[0].headers.at("host"));
  EXPECT_EQ(3, shim_->lastResolveOption());
}

TEST_F(HttpClientTest, PostCarriesAMultipartBody) {
  HttpServer server;
  const std::string boundary = "zpboundary42";
  const std::string body =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n{\"k\":1}\r\n"
      "--" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"log.txt\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
      std::string("\x00\x01line\r\n", 8) + "\r\n--" + boundary + "--\r\n";
  HttpHeaders headers{{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  ASSERT_TRUE(request(HttpRequestMessage(kHttpPost, url(server, "/upload"), headers, body)));
  ASSERT_TRUE(waitFor([&] { return recorder_.count() == 3; }));
  // Without keep-alive the connection closes after the response.
  EXPECT_EQ((std::vector<std::string>{"connected:1", "response:200", "connected:0"}),
            recorder_.events());
  EXPECT_FALSE(onMainGet<bool>([&] { return client_->IsConnected(); }));
  const auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("/upload?", requests[0].target);
  EXPECT_EQ(std::to_string(body.size()), requests[0].headers.at("content-length"));
  ASSERT_EQ(2u, requests[0].parts.size());
  EXPECT_EQ("meta", requests[0].parts[0].name);
  EXPECT_EQ("{\"k\":1}", requests[0].parts[0].body);
  EXPECT_EQ("log.txt", requests[0].parts[1].filename);
  EXPECT_EQ(std::string("\x00\x01line\r\n", 8), requests[0].parts[1].body);
}

TEST_F(HttpClientTest, ConnectionCloseFromTheServerEndsTheKeptConnection) {
  HttpServer server;
  server.setHandler([](const HttpServer::Request&) {
    HttpServer::Response out;
    out.headers.push_back({"Connection", "close"});
    out.close = true;
    return out;
  });
  onMain([&] { client_->SetKeepAlive(true); });
  ASSERT_TRUE(request(HttpRequestMessage(kHttpGet, url(server, "/"), {}, {})));
  ASSERT_TRUE(waitFor([&] { return recorder_.count() == 3; }));
  EXPECT_EQ((std::vector<std::string>{"connected:1", "response:200", "connected:0"}),
            recorder_.events());
}

TEST_F(HttpClientTest, SilentServerTimesOutAtTheDeadline) {
  HttpServer server;
  server.setHandler([](const HttpServer::Request&) {
    HttpServer::Response out;
    out.silent = true;
    return out;
  });
  ASSERT_TRUE(request(HttpRequestMessage(kHttpGet, url(server, "/slow"), {}, {})));
  ASSERT_TRUE(server.waitForRequests(1));
  ASSERT_TRUE(waitFor([&] { return recorder_.count() == 1; }));
  advance(HttpClient::kDefaultTimeoutMs - 1);
  EXPECT_EQ(1u, recorder_.count());
  advance(1);
  ASSERT_TRUE(waitFor([&] { return recorder_.count() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"connected:1", "error:7"}), recorder_.events());
  EXPECT_FALSE(onMainGet<bool>([&] { return client_->IsConnected(); }));
  EXPECT_FALSE(onMainGet<bool>([&] { return client_->IsBusy(); }));
}

TEST_F(HttpClientTest, GarbageResponseIsAContentError) {
  HttpServer server;
  server.setHandler([](const HttpServer::Request&) {
    HttpServer::Response out;
    out.raw = "HTTX/9 nonsense\r\n\r\n";
    return out;
  });
  ASSERT_TRUE(request(HttpRequestMessage(kHttpGet, url(server, "/"), {}, {})));
  ASSERT_TRUE(waitFor([&] { return recorder_.count() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"connected:1", "error:6"}), recorder_.events());
}

TEST_F(HttpClientTest, ResolutionFailuresAndEmptyHosts) {
  ASSERT_TRUE(request(HttpRequestMessage(kHttpGet, "http://unknown.test/", {}, {})));
  ASSERT_TRUE(waitFor([&] { return recorder_.count() == 1; }));
  EXPECT_EQ(std::vector<std::string>{"error:1"}, recorder_.events());
  // Nothing to resolve: refused at once, no observer call.
  EXPECT_FALSE(request(HttpRequestMessage(kHttpGet, "not a url", {}, {})));
  // No connection and no fallback: refused at once.
  EXPECT_FALSE(onMainGet<bool>([&] {
    return client_->SendRequest(HttpRequestMessage(kHttpGet, "http://a.test/", {}, {}), false);
  }));
  // A header that would smuggle a line: refused at once.
  HttpRequestMessage evil(kHttpGet, "http://127.0.0.1:9/", {}, {});
  evil.headers["X-Evil"] = "a\r\nInjected: 1";
  EXPECT_FALSE(request(evil));
  // Every request goes through the resolver before it connects: none of the
  // refused ones started one, and the queues hold nothing more to report.
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1, onMainGet<int>([&] { return shim_->resolveCount(); }));
  EXPECT_EQ(1u, recorder_.count());
}

TEST_F(HttpClientTest, AddressIsPickedAtRandomAmongTheResolved) {
  shim_->setResolution("multi.test", {"127.0.0.1", "127.0.0.2", "127.0.0.3"});
  zorva::commons::seedRandomEngineForTest(7);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(request(HttpRequestMessage(kHttpGet, "http://multi.test:9/", {}, {})));
    ASSERT_TRUE(waitFor([&] { return recorder_.count() == static_cast<size_t>(i + 1); }));
  }
  // Each request logs the address it chose.
  std::set<std::string> hosts;
  for (const auto& [level, text] : shim_->logger().lines()) {
    const size_t at = text.find("select ip: ");
    if (at != std::string::npos)
      hosts.insert(text.substr(at + 11, text.find(' ', at + 11) - at - 11));
  }
  EXPECT_EQ((std::set<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}), hosts);
}

TEST_F(HttpClientTest, ReleaseInsideOnResponseWaitsForTheCallback) {
  HttpServer server;
  recorder_.onResponse = [&](IHttpClient*, const HttpResponseMessage&) { client_.reset(); };
  ASSERT_TRUE(request(HttpRequestMessage(kHttpGet, url(server, "/"), {}, {})));
  ASSERT_TRUE(waitFor([&] { return recorder_.count() >= 2; }));
  // No close notice follows the release: once the client is gone and the
  // main queue ran what was posted before, nothing is left to send one.
  ASSERT_TRUE(waitFor([&] { return shim_->logger().contains("[http] delete http client: "); }));
  onMain([] {});
  EXPECT_EQ((std::vector<std::string>{"connected:1", "response:200"}), recorder_.events());
}

TEST_F(HttpClientTest, HttpsRequestVerifiesTheServer) {
  zorva::testing::trustTestRoot();
  HttpServer::Options o;
  o.layer = zorva::testing::tlsServerLayer(zorva::testing::testPki().leaf);
  HttpServer server(o);
  shim_->setResolution("server.test", {"127.0.0.1"});
  ASSERT_TRUE(request(
      HttpRequestMessage(kHttpGet, url(server, "/secure", "server.test", "https"), {}, {})));
  ASSERT_TRUE(waitFor([&] { return recorder_.count() == 3; }));
  EXPECT_EQ("response:200", recorder_.events()[1]);
  EXPECT_EQ("server.test", server.requests()[0].headers.at("host"));

  // A server whose certificate names another host is refused.
  HttpServer::Options bad;
  bad.layer = zorva::testing::tlsServerLayer(zorva::testing::testPki().wrongHostLeaf);
  HttpServer wrong(bad);
  ASSERT_TRUE(
      request(HttpRequestMessage(kHttpGet, url(wrong, "/secure", "server.test", "https"), {}, {})));
  ASSERT_TRUE(waitFor([&] { return recorder_.count() == 4; }));
  EXPECT_EQ("error:3", recorder_.events()[3]);
  EXPECT_TRUE(wrong.requests().empty());
}

TEST_F(HttpClientTest, RequestToAGivenAddressReusesItsConnection) {
  HttpServer server;
  onMain([&] { client_->SetKeepAlive(true); });
  const ip::sockaddr_t address = ip::parseAddress("127.0.0.1", server.port());
  const HttpRequestMessage get(kHttpGet, "http://api.test/x", {}, {});
  ASSERT_TRUE(onMainGet<bool>([&] { return client_->RequestTo(address, get, false); }));
  ASSERT_TRUE(waitFor([&] { return recorder_.count() == 2; }));
  ASSERT_TRUE(onMainGet<bool>([&] { return client_->RequestTo(address, get, false); }));
  ASSERT_TRUE(waitFor([&] { return recorder_.count() == 3; }));
  EXPECT_EQ(1, server.connectionsAccepted());
  EXPECT_EQ("api.test", server.requests()[1].headers.at("host"));
  EXPECT_EQ(0, shim_->resolveCount());
}

}  // namespace
}  // namespace transport
