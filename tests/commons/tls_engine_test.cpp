/*
 * Drives the client engine through its C interface against an OpenSSL server held in memory, then
 * tests the certificate, host name and built-in root helpers directly. In the engine tests, the
 * send callback collects ciphertext in a record, the test hands it to the server, and the server's
 * output is fed back to the engine until both ends fall silent. The handshake and plaintext
 * callbacks write into that same record, which the assertions read. The trusted roots are a
 * setting outside the fixtures, so each fixture clears them before and after a test. A test that
 * connects more than once must reset the record and free the former client itself.
 */
#include "commons/crypto/tls_engine.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

#include "commons/crypto/certificate.h"
#include "commons/crypto/root_certs.h"
#include "fakes/test_pki.h"

namespace zorva::commons {
namespace {

using testing::PemCert;
using testing::testPki;

// An OpenSSL server over memory buffers: bytes in, bytes out.
class MemoryServer {
 public:
  // The version limits are OpenSSL protocol numbers such as TLS1_2_VERSION, not the small codes
  // (3, 4) that the client engine takes.
  MemoryServer(const PemCert& leaf, const std::vector<std::string>& chain, int minVersion,
               int maxVersion) {
    ctx_ = testing::makeTestServerContext(leaf, chain);
    SSL_CTX_set_min_proto_version(ctx_, minVersion);
    SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // Ownership of both BIOs passes to ssl_ here. The in_ and out_ pointers stay usable for raw
    // access but must not be freed separately.
    SSL_set_bio(ssl_, in_, out_);
    // SSL_do_handshake needs to know its role, so the server side is chosen before the first step.
    SSL_set_accept_state(ssl_);
  }
  ~MemoryServer() {
    // SSL_free also releases the two BIOs attached in the constructor.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  // A copy would free the same SSL and SSL_CTX a second time.
  MemoryServer(const MemoryServer&) = delete;
  MemoryServer& operator=(const MemoryServer&) = delete;

  void receive(const std::string& bytes) {
    if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
  }
  // Advances the handshake, then reads whatever plaintext is there.
  void step() {
    if (!SSL_is_init_finished(ssl_)) {
      // A result other than 1 is normal while the server waits for more client bytes. A handshake
      // that has failed returns here too, so tests tell the two apart through finished().
      if (SSL_do_handshake(ssl_) != 1) return;
    }
    char buf[4096];
    for (;;) {
      // An empty memory BIO makes SSL_read ask for a retry, so a result of zero or less ends the
      // loop without closing the session.
      const int n = SSL_read(ssl_, buf, sizeof(buf));
      if (n <= 0) break;
      plaintext.append(buf, static_cast<size_t>(n));
    }
  }
  void send(const std::string& text) {
    // A fatal assertion needs a void function and leaves only this method; the calling test runs
    // on.
    ASSERT_EQ(SSL_write(ssl_, text.data(), static_cast<int>(text.size())),
              static_cast<int>(text.size()));
  }
  // Reading removes the bytes from the BIO, so a second call returns nothing until the server
  // writes again. The pump relies on this to notice silence.
  std::string takeOutput() {
    std::string out;
    char buf[4096];
    for (;;) {
      const int n = BIO_read(out_, buf, sizeof(buf));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  bool finished() const { return SSL_is_init_finished(ssl_); }
  int version() const { return SSL_version(ssl_); }
  std::string cipherName() const { return SSL_get_cipher_name(ssl_); }

  std::string plaintext;

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// What the client engine's callbacks saw; found through the user pointer.
struct ClientRecord {
  // Ciphertext the engine has sent and nobody has delivered yet. Whoever hands it to the server
  // must clear it, or it would be sent twice.
  std::string toServer;
  std::string plaintext;
  // Counts callback calls rather than noting that one happened, so a repeated report shows up as
  // 2.
  int handshakes = 0;
  bool success = false;
  // Starts at -1, which differs from both success (0) and the OpenSSL error numbers, so a callback
  // that never ran can be recognised.
  long verifyResult = -1;
  // Set: the handshake callback frees the engine and clears *owner.
  TlsEngineHandle** owner = nullptr;
};

// Valid only after makeClient has set the user pointer; the callbacks use the result without a
// null check.
ClientRecord* recordOf(TlsEngineHandle* h) {
  return static_cast<ClientRecord*>(tls_engine_user(h));
}

void onPlaintext(TlsEngineHandle* h, const uint8_t* data, size_t n) {
  recordOf(h)->plaintext.append(reinterpret_cast<const char*>(data), n);
}
// Returning n tells the engine that the whole buffer was taken, so partial sends are not exercised
// here.
long onSend(TlsEngineHandle* h, const uint8_t* data, size_t n) {
  recordOf(h)->toServer.append(reinterpret_cast<const char*>(data), n);
  return static_cast<long>(n);
}
void onHandshake(TlsEngineHandle* h, bool success, long verifyResult) {
  ClientRecord* r = recordOf(h);
  ++r->handshakes;
  r->success = success;
  r->verifyResult = verifyResult;
  if (r->owner != nullptr) {
    // The record was fetched from h beforehand, so after the free only r is used. Clearing the
    // owner's pointer then keeps the pump and TearDown from touching the freed engine.
    tls_engine_free(h);
    *r->owner = nullptr;
  }
}

// The defaults describe a client that accepts the normal test leaf over TLS 1.2 or 1.3. Tests
// override single fields with designated initializers, which must follow the declaration order
// below.
struct ClientSpec {
  int minVersion = kTlsVersionTls12;
  int maxVersion = kTlsVersionTls13;
  std::string verifyHost = "server.test";
  std::vector<std::string> extraHosts = {};
  std::string serverName = "server.test";
  std::vector<std::string> cipherSuites = {};
  std::vector<std::string> extraRoots = {};
  bool acceptAny = false;
};

// Holds one client and one record at a time. The record is a member, so it outlives the engine
// that points to it, which TearDown frees first.
class TlsEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearTrustedRootsForTest();
    testing::trustTestRoot();
  }
  void TearDown() override {
    // client_ may be null here, either because no client was made or because the handshake
    // callback already freed it.
    tls_engine_free(client_);
    clearTrustedRootsForTest();
  }

  // Returns null when the engine refuses the options. The pointers placed in the options refer to
  // local vectors and to strings inside spec, so they must not be read through those arrays once
  // this method has returned.
  TlsEngineHandle* makeClient(const ClientSpec& spec) {
    std::vector<const char*> suites, roots, hosts;
    for (const auto& s : spec.cipherSuites) suites.push_back(s.c_str());
    for (const auto& s : spec.extraRoots) roots.push_back(s.c_str());
    for (const auto& s : spec.extraHosts) hosts.push_back(s.c_str());
    TlsEngineOptions o{};
    o.client = 1;
    o.minVersion = spec.minVersion;
    o.maxVersion = spec.maxVersion;
    o.cipherSuites = suites.data();
    o.cipherSuiteCount = static_cast<int32_t>(suites.size());
    o.extraRootPems = roots.data();
    o.extraRootCount = static_cast<int32_t>(roots.size());
    // An empty string in the spec stands for an absent name and reaches the engine as null; the
    // server name below works the same way.
    o.verifyHost = spec.verifyHost.empty() ? nullptr : spec.verifyHost.c_str();
    o.extraHostCount = static_cast<int32_t>(hosts.size());
    o.extraHosts = hosts.data();
    o.serverName = spec.serverName.empty() ? nullptr : spec.serverName.c_str();
    o.acceptAnyCertificate = spec.acceptAny ? 1 : 0;
    o.onPlaintext = onPlaintext;
    o.onSend = onSend;
    o.onHandshake = onHandshake;
    TlsEngineHandle* h = tls_engine_create(&o);
    // This has to happen before the engine is started or fed, since each callback reaches its
    // record through the user pointer.
    if (h != nullptr) tls_engine_set_user(h, &record_);
    return h;
  }

  // Moves bytes both ways until neither side has anything left to say.
  void pump(MemoryServer& server) {
    // The limit turns an endless exchange into a test failure instead of a hang. A round carries
    // client bytes over, lets the server act and brings its answer back; anything the client sends
    // in reply waits for the next round. A round that moves nothing ends the loop.
    for (int round = 0; round < 50; ++round) {
      bool moved = false;
      if (!record_.toServer.empty()) {
        server.receive(record_.toServer);
        // Cleared before the feed below, because feeding can make the engine append new bytes to
        // the same string.
        record_.toServer.clear();
        moved = true;
      }
      // Runs even when the client sent nothing, so output queued earlier by server.send is still
      // collected in this round.
      server.step();
      const std::string back = server.takeOutput();
      // The client can vanish in the middle of the exchange when its callback frees it. Server
      // output is then dropped without counting as movement, which lets the loop end.
      if (!back.empty() && client_ != nullptr) {
        tls_engine_feed(client_, reinterpret_cast<const uint8_t*>(back.data()), back.size());
        moved = true;
      }
      if (!moved) return;
    }
    FAIL() << "the two ends never went quiet";
  }

  // Runs a full handshake of a new client against `leaf`.
  void connect(const ClientSpec& spec, MemoryServer& server) {
    // Overwrites client_ without freeing it, so a test that connects again must free the old
    // engine first.
    client_ = makeClient(spec);
    ASSERT_NE(client_, nullptr);
    // Only the start is asserted. Whether the handshake succeeds is left to the caller, because
    // the failure tests use this helper as well.
    ASSERT_TRUE(tls_engine_start(client_));
    pump(server);
  }

  ClientRecord record_;
  TlsEngineHandle* client_ = nullptr;
};

// ---- handshakes ----

TEST_F(TlsEngineTest, HandshakeAndDataForEachVersion) {
  struct Row {
    int minCode;
    int maxCode;
    int serverMax;
    int expected;
  };
  // The columns are the client's lowest and highest code, the server's highest version and the
  // version agreed on. In the last row the client offers up to 1.3, but the server stops at 1.2,
  // so 1.2 must result.
  const Row rows[] = {{3, 3, TLS1_3_VERSION, TLS1_2_VERSION},
                      {4, 4, TLS1_3_VERSION, TLS1_3_VERSION},
                      {3, 4, TLS1_3_VERSION, TLS1_3_VERSION},
                      {3, 4, TLS1_2_VERSION, TLS1_2_VERSION}};
  for (const auto& r : rows) {
    // Puts both codes into one number for the failure message: 3 and 4 give 34.
    SCOPED_TRACE(r.minCode * 10 + r.maxCode);
    // Without this reset, leftover ciphertext and the handshake count of the previous row would
    // leak into the next one.
    record_ = ClientRecord{};
    tls_engine_free(client_);
    client_ = nullptr;
    MemoryServer server(testPki().leaf, {}, TLS1_2_VERSION, r.serverMax);
    connect({.minVersion = r.minCode, .maxVersion = r.maxCode}, server);
    EXPECT_EQ(record_.handshakes, 1);
    EXPECT_TRUE(record_.success);
    EXPECT_EQ(record_.verifyResult, 0);
    EXPECT_TRUE(server.finished());
    EXPECT_EQ(server.version(), r.expected);

    const std::string hello = "hello from the client";
    // The result counts plaintext bytes, not the longer encrypted records that reach onSend.
    EXPECT_EQ(
        tls_engine_write(client_, reinterpret_cast<const uint8_t*>(hello.data()), hello.size()),
        static_cast<int>(hello.size()));
    pump(server);
    EXPECT_EQ(server.plaintext, hello);
    server.send("and hello back");
    pump(server);
    EXPECT_EQ(record_.plaintext, "and hello back");
    EXPECT_EQ(record_.handshakes, 1);  // success is reported once
  }
}

TEST_F(TlsEngineTest, VersionCodesOutsideTheTableGiveNoEngine) {
  // The lower limit keeps its default here, so only the upper code is out of range. The next line
  // does the same with the lower one.
  EXPECT_EQ(makeClient({.maxVersion = 5}), nullptr);
  EXPECT_EQ(makeClient({.minVersion = -1}), nullptr);
  // Code 0 is still inside the table. This engine never goes into client_, so the test frees it
  // itself.
  TlsEngineHandle* oldest = makeClient({.minVersion = 0, .maxVersion = 4});
  EXPECT_NE(oldest, nullptr);
  tls_engine_free(oldest);
  EXPECT_EQ(tls_engine_create(nullptr), nullptr);
}

TEST_F(TlsEngineTest, ClientFinishedLeavesWithTheLastHandshakeStep) {
  // TLS 1.3: the client's Finished is produced by the step that completes the
  // client's handshake. The server must complete without any client write.
  MemoryServer server(testPki().leaf, {}, TLS1_3_VERSION, TLS1_3_VERSION);
  connect({.minVersion = 4, .maxVersion = 4}, server);
  ASSERT_TRUE(record_.success);
  EXPECT_TRUE(server.finished());
  // A server that speaks first is heard.
  server.send("greeting");
  pump(server);
  EXPECT_EQ(record_.plaintext, "greeting");
}

TEST_F(TlsEngineTest, DataBehindTheHandshakeIsDeliveredInTheSameFeed) {
  // TLS 1.2: the server's Finished and its first record arrive in one piece.
  MemoryServer server(testPki().leaf, {}, TLS1_2_VERSION, TLS1_2_VERSION);
  client_ = makeClient({.minVersion = 3, .maxVersion = 3});
  ASSERT_TRUE(tls_engine_start(client_));
  // The pump is unsuitable here, since it would deliver the server's last flight at once. This
  // loop stops as soon as the server is done and before its output is taken, so that flight stays
  // in the BIO.
  for (int round = 0; round < 10 && !server.finished(); ++round) {
    server.receive(record_.toServer);
    record_.toServer.clear();
    server.step();
    if (server.finished()) break;
    const std::string back = server.takeOutput();
    tls_engine_feed(client_, reinterpret_cast<const uint8_t*>(back.data()), back.size());
  }
  ASSERT_TRUE(server.finished());
  // Shows that the client is still waiting for the server's Finished, which is what makes the
  // combined delivery below meaningful.
  ASSERT_EQ(record_.handshakes, 0);
  server.send("first words");
  // One call returns the unsent handshake bytes followed by the application record, so the engine
  // gets both in a single feed.
  const std::string last = server.takeOutput();
  tls_engine_feed(client_, reinterpret_cast<const uint8_t*>(last.data()), last.size());
  EXPECT_TRUE(record_.success);
  EXPECT_EQ(record_.plaintext, "first words");
}

TEST_F(TlsEngineTest, LargeWritesArriveWhole) {
  MemoryServer server(testPki().leaf, {}, TLS1_2_VERSION, TLS1_3_VERSION);
  connect({}, server);
  ASSERT_TRUE(record_.success);
  // A TLS record carries at most 16384 bytes of plaintext, so this write needs at least seven
  // records (100000 / 16384 is about 6.1).
  std::string big(100000, '\0');
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  EXPECT_EQ(tls_engine_write(client_, reinterpret_cast<const uint8_t*>(big.data()), big.size()),
            static_cast<int>(big.size()));
  pump(server);
  EXPECT_EQ(server.plaintext, big);
  EXPECT_EQ(tls_engine_write(client_, reinterpret_cast<const uint8_t*>(big.data()), 0), 0);
}

// ---- verification failures ----

TEST_F(TlsEngineTest, BadPeersFailWithTheirVerifyResult) {
  const auto& pki = testPki();
  struct Row {
    const char* name;
    const PemCert* leaf;
    std::vector<std::string> chain;
    long expected;
  };
  // Sending the foreign root changes the outcome: without it the issuer cannot be found, with it
  // the chain is complete but ends in a certificate that is not trusted. The first two rows are
  // controls that must succeed.
  const Row rows[] = {
      {"good", &pki.leaf, {}, 0},
      {"intermediate sent", &pki.chainedLeaf, {pki.intermediate.cert}, 0},
      {"expired", &pki.expiredLeaf, {}, X509_V_ERR_CERT_HAS_EXPIRED},          // 10
      {"not yet valid", &pki.notYetValid, {}, X509_V_ERR_CERT_NOT_YET_VALID},  // 9
      {"wrong host", &pki.wrongHostLeaf, {}, X509_V_ERR_HOSTNAME_MISMATCH},    // 62
      {"unknown issuer", &pki.unknownCaLeaf, {}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"untrusted root sent",
       &pki.unknownCaLeaf,
       {pki.otherCa.cert},
       X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN},                                            // 19
      {"self-signed", &pki.selfSignedLeaf, {}, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},  // 18
      {"intermediate missing",
       &pki.chainedLeaf,
       {},
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},  // 20
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row runs under TLS 1.2 and TLS 1.3 alone, because the two place the certificate at
    // different points of the handshake.
    for (int version : {3, 4}) {
      record_ = ClientRecord{};
      tls_engine_free(client_);
      client_ = nullptr;
      MemoryServer server(*r.leaf, r.chain, TLS1_2_VERSION, TLS1_3_VERSION);
      connect({.minVersion = version, .maxVersion = version}, server);
      EXPECT_EQ(record_.handshakes, 1);
      EXPECT_EQ(record_.success, r.expected == 0);
      EXPECT_EQ(record_.verifyResult, r.expected);
      if (r.expected != 0) {
        // The engine stays failed: no second report, no writes.
        const uint8_t byte = 0;
        tls_engine_feed(client_, &byte, 1);
        EXPECT_EQ(record_.handshakes, 1);
        EXPECT_EQ(tls_engine_write(client_, &byte, 1), 0);
        // A failed engine cannot be started again, but it is still allocated and is freed by the
        // next pass or by TearDown.
        EXPECT_FALSE(tls_engine_start(client_));
      }
    }
  }
}

TEST_F(TlsEngineTest, RootsComeFromOptionsOrTheTestSetting) {
  const auto& pki = testPki();
  // Undoes the trust that SetUp installed, so the first connection has no test root to rely on.
  clearTrustedRootsForTest();
  {
    MemoryServer server(pki.leaf, {}, TLS1_2_VERSION, TLS1_3_VERSION);
    connect({}, server);
    EXPECT_FALSE(record_.success);
    EXPECT_EQ(record_.verifyResult, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  }
  record_ = ClientRecord{};
  tls_engine_free(client_);
  client_ = nullptr;
  {
    // An extra root that does not parse is skipped; the good one is used.
    MemoryServer server(pki.leaf, {}, TLS1_2_VERSION, TLS1_3_VERSION);
    // The trusted root setting is still empty at this point, so success can only come from the
    // second entry of this list.
    connect({.extraRoots = {"garbage", pki.ca.cert}}, server);
    EXPECT_TRUE(record_.success);
  }
}

TEST_F(TlsEngineTest, HostNamesToCheck) {
  const auto& pki = testPki();
  struct Row {
    const char* name;
    ClientSpec spec;
    bool ok;
  };
  // The leaf is issued for server.test and its chain is good, so only the name check can fail.
  // With no verify host the server name takes over: other.test fails and server.test passes. With
  // neither, no name is compared.
  const Row rows[] = {
      {"further host matches", {.verifyHost = "nope.test", .extraHosts = {"server.test"}}, true},
      {"case-insensitive", {.verifyHost = "SERVER.Test"}, true},
      {"sni name checked without a verify host",
       {.verifyHost = "", .serverName = "other.test"},
       false},
      {"sni name matches", {.verifyHost = "", .serverName = "server.test"}, true},
      {"no name at all checks the chain only", {.verifyHost = "", .serverName = ""}, true},
      {"accept any", {.verifyHost = "nope.test", .acceptAny = true}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    record_ = ClientRecord{};
    tls_engine_free(client_);
    client_ = nullptr;
    MemoryServer server(pki.leaf, {}, TLS1_2_VERSION, TLS1_3_VERSION);
    connect(r.spec, server);
    EXPECT_EQ(record_.success, r.ok);
    EXPECT_EQ(record_.verifyResult, r.ok ? 0 : X509_V_ERR_HOSTNAME_MISMATCH);
  }
}

TEST_F(TlsEngineTest, AcceptAnyCertificateTakesAnExpiredOne) {
  MemoryServer server(testPki().expiredLeaf, {}, TLS1_2_VERSION, TLS1_3_VERSION);
  connect({.acceptAny = true}, server);
  EXPECT_TRUE(record_.success);
  // The accepted certificate is reported as plain success; the expiry error does not show in the
  // result.
  EXPECT_EQ(record_.verifyResult, 0);
}

TEST_F(TlsEngineTest, CipherSuitesFromOptions) {
  MemoryServer server(testPki().leaf, {}, TLS1_2_VERSION, TLS1_3_VERSION);
  // Both limits are pinned to TLS 1.2 because suites with such names exist only there. An ECDSA
  // suite also requires the test leaf to have an elliptic curve key.
  connect({.minVersion = 3, .maxVersion = 3, .cipherSuites = {"ECDHE-ECDSA-AES128-GCM-SHA256"}},
          server);
  ASSERT_TRUE(record_.success);
  EXPECT_EQ(server.cipherName(), "ECDHE-ECDSA-AES128-GCM-SHA256");

  record_ = ClientRecord{};
  tls_engine_free(client_);
  client_ = nullptr;
  MemoryServer server13(testPki().leaf, {}, TLS1_3_VERSION, TLS1_3_VERSION);
  // TLS 1.3 has its own suite names, passed through the same option list.
  connect({.minVersion = 4, .maxVersion = 4, .cipherSuites = {"TLS_AES_256_GCM_SHA384"}}, server13);
  ASSERT_TRUE(record_.success);
  EXPECT_EQ(server13.cipherName(), "TLS_AES_256_GCM_SHA384");
}

// ---- robustness ----

TEST_F(TlsEngineTest, FreeInsideTheHandshakeCallback) {
  MemoryServer server(testPki().leaf, {}, TLS1_2_VERSION, TLS1_3_VERSION);
  // Makes the callback free the engine while the feed call that triggered it is still running, and
  // clear the fixture's own pointer.
  record_.owner = &client_;
  client_ = makeClient({});
  ASSERT_TRUE(tls_engine_start(client_));
  pump(server);
  EXPECT_EQ(record_.handshakes, 1);
  EXPECT_EQ(client_, nullptr);
}

TEST_F(TlsEngineTest, GarbageAndTamperedRecords) {
  {
    client_ = makeClient({});
    ASSERT_TRUE(tls_engine_start(client_));
    // 0x16 is the record type of a TLS handshake message, so the first byte looks plausible, but
    // the version field behind it reads 0x1616, which no TLS version uses.
    const std::string junk(64, '\x16');
    // The feed returns 1 although the handshake fails; the failure is reported through the
    // callback.
    EXPECT_EQ(tls_engine_feed(client_, reinterpret_cast<const uint8_t*>(junk.data()), junk.size()),
              1);
    EXPECT_EQ(record_.handshakes, 1);
    EXPECT_FALSE(record_.success);
    EXPECT_EQ(record_.verifyResult, 0);  // not a certificate failure
  }
  record_ = ClientRecord{};
  tls_engine_free(client_);
  client_ = nullptr;
  MemoryServer server(testPki().leaf, {}, TLS1_2_VERSION, TLS1_3_VERSION);
  connect({}, server);
  ASSERT_TRUE(record_.success);
  server.send("secret words");
  std::string record = server.takeOutput();
  // Keeps the index below valid and past the five-byte record header.
  ASSERT_GT(record.size(), 10u);
  // Both ends allow TLS 1.3, whose records end in an authentication tag. Flipping one bit there
  // must make decryption fail, so no plaintext may be delivered.
  record[record.size() - 3] ^= 1;
  tls_engine_feed(client_, reinterpret_cast<const uint8_t*>(record.data()), record.size());
  EXPECT_EQ(record_.plaintext, "");
}

TEST_F(TlsEngineTest, NullHandles) {
  EXPECT_FALSE(tls_engine_start(nullptr));
  EXPECT_EQ(tls_engine_feed(nullptr, nullptr, 0), 0);
  EXPECT_EQ(tls_engine_write(nullptr, nullptr, 0), 0);
  EXPECT_EQ(tls_engine_user(nullptr), nullptr);
  // Any non-null pointer would do; the call only has to return without using the handle.
  tls_engine_set_user(nullptr, this);
  tls_engine_free(nullptr);
}

TEST(VerifyErrorMappingTest, OpenSslNumbersBecomeTheReportedOnes) {
  struct Row {
    long openssl;
    long reported;
  };
  // The reported numbers are written as literals because OpenSSL's own value for the same error
  // can differ. An invalid CA must come out as 24, while the error OpenSSL itself numbers 24 comes
  // out as 1, so the two cannot be confused. Errors without a reported number of their own also
  // become 1.
  const Row rows[] = {
      {X509_V_OK, 0},
      {X509_V_ERR_CERT_SIGNATURE_FAILURE, 7},
      {X509_V_ERR_CERT_NOT_YET_VALID, 9},
      {X509_V_ERR_CERT_HAS_EXPIRED, 10},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 20},
      {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, 21},
      {X509_V_ERR_INVALID_CA, 24},
      {X509_V_ERR_CERT_UNTRUSTED, 27},
      {X509_V_ERR_CERT_REJECTED, 28},
      {X509_V_ERR_HOSTNAME_MISMATCH, 62},
      {X509_V_ERR_INVALID_CALL, 65},
      {X509_V_ERR_STORE_LOOKUP, 66},
      {X509_V_ERR_NO_ISSUER_PUBLIC_KEY, 1},  // shares 24 with the invalid CA
      {X509_V_ERR_DANE_NO_MATCH, 1},         // shares 65 with the invalid call
      {X509_V_ERR_EE_KEY_TOO_SMALL, 1},      // shares 66 with the store lookup
      {X509_V_ERR_PATH_LOOP, 1},
      {X509_V_ERR_CA_MD_TOO_WEAK, 1},
  };
  for (const auto& r : rows) EXPECT_EQ(toReportedVerifyError(r.openssl), r.reported) << r.openssl;
}

// ---- host names and certificates ----

TEST(MatchHostnameTest, WildcardRules) {
  struct Row {
    const char* pattern;
    const char* host;
    int expected;
  };
  // In "f*o.b.c" the '*' covers "oo" of "fooo", but "fo" leaves it nothing to cover and fails.
  // Case is ignored in plain comparisons and in the first label, so "F*.b.c" matches "foo.b.c",
  // while the part after a wildcard label must agree exactly, as the "a.B.C" row shows.
  const Row rows[] = {
      {"*.b.c", "a.b.c", 1},
      {"*.b.c", "b.c", 0},
      {"*.c", "a.c", 0},  // one dot only: plain comparison
      {"xn--*.b.c", "xn--a.b.c", 0},
      {"f*o.b.c", "fooo.b.c", 1},
      {"F*.b.c", "foo.b.c", 1},
      {"*.B.c", "a.b.c", 0},  // the suffix is searched as written
      {"f*o.b.c", "fo.b.c", 0},
      {"*.b.c", "A.b.c", 1},
      {"*.b.c", "a.B.C", 0},
      {"*.b.c", "x.y.b.c", 0},  // the '*' never spans a '.'
      {"*.b.c", "a.b.c.b.c", 0},
      {"a.*.c", "a.b.c", 0},  // '*' outside the first label
      {"Server.Test", "server.test", 1},
      {"server.test", "server.test.", 0},
      {"", "a", 0},
      {"a", "", 0},
      {nullptr, "a", 0},
      {"a", nullptr, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(matchHostname(r.pattern, r.host), r.expected)
        << (r.pattern ? r.pattern : "null") << " vs " << (r.host ? r.host : "null");
  }
}

// The caller owns the result and frees it with X509_free; text that does not parse gives null. The
// BIO only reads from pem without copying it, so it is freed before the string can go away.
X509* parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

TEST(ValidateHostnameTest, AltNamesThenCommonName) {
  using testing::makeTestCert;
  struct Row {
    const char* name;
    testing::TestCertSpec spec;
    const char* host;
    int expected;
  };
  // The rows show 0 for a match, 1 for a mismatch, 3 for a name with an embedded NUL and 4 when
  // there is nothing to compare. The common name counts only if there are no alt names at all: a
  // lone IP address already rules it out. The NUL row passes its length of 22 (11 + 1 + 10), since
  // the literal would otherwise be cut off at "server.test".
  const Row rows[] = {
      {"alt name", {.commonName = "x", .dnsNames = {"a.test", "server.test"}}, "server.test", 0},
      {"alt name missing", {.commonName = "server.test", .dnsNames = {"a.test"}}, "server.test", 1},
      {"only an IP alt name",
       {.commonName = "server.test", .ipAddresses = {"127.0.0.1"}},
       "server.test",
       1},
      {"common name without alt names", {.commonName = "server.test"}, "server.test", 0},
      {"common name mismatch", {.commonName = "other.test"}, "server.test", 1},
      {"wildcard alt name", {.dnsNames = {"*.svc.test"}}, "a.svc.test", 0},
      {"nul in alt name",
       {.dnsNames = {std::string("server.test\0.evil.test", 22)}},
       "server.test",
       3},
      {"nothing to match", {}, "server.test", 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    X509* cert = parse(makeTestCert(r.spec).cert);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(validateHostname(r.host, cert), r.expected);
    X509_free(cert);
  }
  EXPECT_EQ(validateHostname(nullptr, nullptr), 4);
}

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearTrustedRootsForTest();
    testing::trustTestRoot();
  }
  void TearDown() override { clearTrustedRootsForTest(); }

  // Takes the leaf first, then the certificates sent along with it.
  int verifyChain(const std::vector<std::string>& pems) {
    std::vector<const char*> texts;
    for (const auto& p : pems) texts.push_back(p.c_str());
    const uint8_t bytes[3] = {1, 2, 3};
    CertChainHandle* chain =
        cert_chain_create(texts.data(), static_cast<int>(texts.size()), bytes, 3);
    // The method returns a value, so a fatal assertion cannot be used. If creation fails,
    // verification of null yields -1 and the caller's comparison fails too.
    EXPECT_NE(chain, nullptr);
    const int result = cert_chain_verify(chain);
    cert_chain_free(chain);
    return result;
  }
};

TEST_F(CertificateTest, ParseNameDerAndHost) {
  const auto& pki = testPki();
  EXPECT_EQ(cert_from_pem(nullptr), nullptr);
  EXPECT_EQ(cert_from_pem(""), nullptr);
  EXPECT_EQ(cert_from_pem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
            nullptr);

  // Every strict prefix of the text is refused.
  for (size_t n = 1; n < pki.leaf.cert.size() - 1; ++n) {
    // n runs up to size() - 2, so the text that lacks just its last character is not among the
    // cases.
    ASSERT_EQ(Certificate::fromPem(pki.leaf.cert.substr(0, n)), nullptr) << n;
  }
  auto cert = Certificate::fromPem(pki.leaf.cert);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->subjectName(), "/O=Zp Test/CN=server.test");
  const std::vector<uint8_t> der = cert->der();
  ASSERT_FALSE(der.empty());
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a separate variable.
  const unsigned char* p = der.data();
  X509* back = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(X509_cmp(back, cert->native()), 0);
  X509_free(back);

  CertHandle* handle = cert_from_pem(pki.leaf.cert.c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(cert_check_host(handle, "server.test", 0, nullptr), 1);
  EXPECT_EQ(cert_check_host(handle, "other.test", 0, nullptr), 0);
  // The null entry must be skipped rather than end the search. With a count of 3 the match at
  // index 2 is found; with a count of 2 it lies outside the list.
  const char* further[] = {nullptr, "nope.test", "server.test"};
  EXPECT_EQ(cert_check_host(handle, "other.test", 3, further), 1);
  EXPECT_EQ(cert_check_host(handle, "other.test", 2, further), 0);
  // An empty main host fails the whole check, even though the further names contain a match.
  EXPECT_EQ(cert_check_host(handle, "", 3, further), 0);
  EXPECT_EQ(cert_check_host(nullptr, "server.test", 0, nullptr), 0);
  cert_free(handle);
  cert_free(nullptr);
}

TEST_F(CertificateTest, SignatureByTheCertificatesKey) {
  const auto& pki = testPki();
  BIO* bio = BIO_new_mem_buf(pki.leaf.key.data(), static_cast<int>(pki.leaf.key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  const std::string data = "server config to prove";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t sigLen = 0;
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  // With a null buffer this call only reports the largest possible signature size. The second call
  // writes the signature and its true length, which for ECDSA can be shorter, hence the resize
  // afterwards.
  ASSERT_EQ(EVP_DigestSign(ctx, nullptr, &sigLen, reinterpret_cast<const uint8_t*>(data.data()),
                           data.size()),
            1);
  std::vector<uint8_t> sig(sigLen);
  ASSERT_EQ(EVP_DigestSign(ctx, sig.data(), &sigLen, reinterpret_cast<const uint8_t*>(data.data()),
                           data.size()),
            1);
  sig.resize(sigLen);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);

  CertHandle* leaf = cert_from_pem(pki.leaf.cert.c_str());
  CertHandle* other = cert_from_pem(pki.wrongHostLeaf.cert.c_str());
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  // The first check is the control. Each later one changes a single input, such as the
  // certificate, the data length or one signature bit, and must give 0.
  EXPECT_EQ(cert_verify_signature(leaf, bytes, data.size(), sig.data(), sig.size()), 1);
  EXPECT_EQ(cert_verify_signature(other, bytes, data.size(), sig.data(), sig.size()), 0);
  EXPECT_EQ(cert_verify_signature(leaf, bytes, data.size() - 1, sig.data(), sig.size()), 0);
  std::vector<uint8_t> bad = sig;
  bad[bad.size() / 2] ^= 1;
  EXPECT_EQ(cert_verify_signature(leaf, bytes, data.size(), bad.data(), bad.size()), 0);
  EXPECT_EQ(cert_verify_signature(leaf, bytes, 0, sig.data(), sig.size()), 0);
  EXPECT_EQ(cert_verify_signature(leaf, nullptr, 4, sig.data(), sig.size()), 0);
  EXPECT_EQ(cert_verify_signature(leaf, bytes, data.size(), sig.data(), 0), 0);
  EXPECT_EQ(cert_verify_signature(nullptr, bytes, data.size(), sig.data(), sig.size()), 0);
  cert_free(leaf);
  cert_free(other);
}

TEST_F(CertificateTest, ChainVerification) {
  const auto& pki = testPki();
  EXPECT_EQ(verifyChain({pki.leaf.cert}), 0);
  EXPECT_EQ(verifyChain({pki.chainedLeaf.cert, pki.intermediate.cert}), 0);
  EXPECT_EQ(verifyChain({pki.chainedLeaf.cert}), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(verifyChain({pki.expiredLeaf.cert}), X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_EQ(verifyChain({pki.selfSignedLeaf.cert}), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  // A self-signed root sent along with the chain is not trusted for it.
  EXPECT_EQ(verifyChain({pki.unknownCaLeaf.cert, pki.otherCa.cert}),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  // With no trusted roots, even the right CA does not help when it merely arrives in the chain.
  // The result is 20 here, whereas the engine reports 19 for an untrusted root sent by the server.
  clearTrustedRootsForTest();
  EXPECT_EQ(verifyChain({pki.chainedLeaf.cert, pki.intermediate.cert, pki.ca.cert}),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(verifyChain({pki.leaf.cert}), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  // -1 sets a missing chain apart from success and from the OpenSSL error numbers.
  EXPECT_EQ(cert_chain_verify(nullptr), -1);
  // One entry that does not parse refuses the whole chain, even behind a good leaf. An empty list
  // and a null entry are refused as well.
  const char* bad[] = {pki.leaf.cert.c_str(), "not a certificate"};
  EXPECT_EQ(cert_chain_create(bad, 2, nullptr, 0), nullptr);
  EXPECT_EQ(cert_chain_create(bad, 0, nullptr, 0), nullptr);
  const char* withNull[] = {nullptr};
  EXPECT_EQ(cert_chain_create(withNull, 1, nullptr, 0), nullptr);
  cert_chain_free(nullptr);
}

TEST(BuiltInRootsTest, PublicRootsParseAndTheOnPremisesSlotIsEmpty) {
  // Slots are numbered from 1. Slots 1 and 3 must hold parsable roots, and the checks after the
  // loop cover slot 2 and the numbers just outside the range, 0 and 4.
  for (int i : {1, 3}) {
    auto cert = Certificate::fromPem(builtInRootPem(i));
    ASSERT_NE(cert, nullptr) << i;
    EXPECT_NE(cert->subjectName().find(i == 1 ? "Go Daddy" : "DigiCert"), std::string::npos);
  }
  EXPECT_EQ(builtInRootPem(2), "");
  EXPECT_EQ(builtInRootPem(0), "");
  EXPECT_EQ(builtInRootPem(4), "");
}

}  // namespace
}  // namespace zorva::commons
