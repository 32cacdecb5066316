// The TLS engine against a real `openssl s_server` process on loopback: a TLS
// stack built apart from ours, over a real blocking TCP socket, so that
// record framing, partial reads and the host check meet bytes that no memory
// pump shaped.
//
// Each case starts its own server (-naccept 1) and ends it; every wait has a
// real-time deadline of a few seconds. The cases are skipped when the
// `openssl` command is not installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commons/crypto/root_certs.h"
#include "commons/crypto/tls_engine.h"
#include "fakes/test_pki.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::commons {
namespace {

using testing::testPki;

// Real time allowed for the server to listen, and for one exchange.
constexpr uint64_t kStartDeadlineMs = 3000;
constexpr uint64_t kExchangeDeadlineMs = 3000;

// The absolute path of `name` on PATH; empty when it is not there.
std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Milliseconds left until `deadline` (xpal_tick_now); 0 once it passed.
int remainingMs(uint64_t deadline) {
  const uint64_t now = xpal_tick_now();
  return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// A private directory under the system's temporary one, removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zp-tls-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  // Writes `text` to `name` inside the directory (owner-only); its full path,
  // empty on failure.
  std::string write(const std::string& name, const std::string& text) const {
    const std::string file = path_ + "/" + name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return whole ? file : std::string();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A port on 127.0.0.1 that was free a moment ago (0 when none was given).
uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A blocking TCP connection to 127.0.0.1:port; -1 with errno set on failure.
int connectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// One `openssl s_server` child. Its stdout comes through a pipe (it prints
// "ACCEPT" once it listens, which wakes the connect loop); its stderr goes to
// a file kept for failure messages. The destructor kills and reaps it on
// every path; the child also dies with the thread that started it.
class SServerProcess {
 public:
  // Starts `program args...`; check running().
  SServerProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::string& logFile)
      : logFile_(logFile) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    if (devNull >= 0 && log >= 0) pid_ = ::fork();
    if (pid_ == 0) {
      // Child: async-signal-safe calls only.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(devNull, STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (devNull >= 0) ::close(devNull);
    if (log >= 0) ::close(log);
    ::close(out[1]);
    if (pid_ > 0) {
      stdout_ = out[0];
      ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
    } else {
      pid_ = -1;
      ::close(out[0]);
    }
  }
  ~SServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  SServerProcess(const SServerProcess&) = delete;
  SServerProcess& operator=(const SServerProcess&) = delete;

  // False once the child has exited (it is reaped then).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

  // Connects to the server's port, retrying while nothing listens yet, until
  // `deadline` (xpal_tick_now) or the child exits; the socket, or -1.
  int connectWhenListening(uint16_t port, uint64_t deadline) {
    for (;;) {
      const int fd = connectLoopback(port);
      if (fd >= 0) return fd;
      if (errno != ECONNREFUSED || !running()) return -1;
      const int left = remainingMs(deadline);
      if (left == 0) return -1;
      pollfd p{stdout_, POLLIN, 0};
      ::poll(&p, 1, std::min(left, 50));
      drainStdout();
    }
  }

  // What the child wrote to stderr so far.
  std::string log() const {
    std::ifstream in(logFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void drainStdout() {
    char buf[1024];
    while (::read(stdout_, buf, sizeof(buf)) > 0) {
    }
  }

  std::string logFile_;
  pid_t pid_ = -1;
  int stdout_ = -1;  // read end, non-blocking
};

// The names a client checks; the rest of its configuration is the default.
struct HostNames {
  std::string verifyHost = {};
  std::string serverName = {};  // sent as SNI
};

TlsEngineConfig clientConfig(const HostNames& names) {
  TlsEngineConfig config;
  config.verifyHost = names.verifyHost;
  config.serverName = names.serverName;
  return config;
}

// Our engine over one blocking socket; what its callbacks saw.
class EngineOverSocket {
 public:
  EngineOverSocket(int fd, const TlsEngineConfig& config) : fd_(fd) {
    engine_ = TlsEngine::create(
        config,
        [this](const uint8_t* data, size_t n) {
          plaintext.append(reinterpret_cast<const char*>(data), n);
        },
        [this](const uint8_t* data, size_t n) { return sendAll(data, n); },
        [this](bool ok, long verify) {
          ++handshakes;
          success = ok;
          verifyResult = verify;
        });
  }
  ~EngineOverSocket() {
    engine_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  EngineOverSocket(const EngineOverSocket&) = delete;
  EngineOverSocket& operator=(const EngineOverSocket&) = delete;

  TlsEngine* engine() const { return engine_.get(); }

  // Reads from the socket into the engine until `done()` holds, the peer
  // closes, or `deadline` passes; whether `done()` holds at the end.
  template <typename Done>
  bool pumpUntil(Done done, uint64_t deadline) {
    uint8_t buf[4096];
    while (!done()) {
      if (peerClosed || sendFailed) return false;
      const int left = remainingMs(deadline);
      if (left == 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, left);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        peerClosed = true;
        return done();
      }
      engine_->feed(buf, static_cast<size_t>(n));
    }
    return true;
  }

  std::string plaintext;
  int handshakes = 0;
  bool success = false;
  long verifyResult = -1;
  bool peerClosed = false;
  bool sendFailed = false;

 private:
  long sendAll(const uint8_t* data, size_t n) {
    size_t sent = 0;
    while (sent < n) {
      const ssize_t k = ::send(fd_, data + sent, n - sent, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        sendFailed = true;
        return -1;
      }
      sent += static_cast<size_t>(k);
    }
    return static_cast<long>(n);
  }

  int fd_;
  std::shared_ptr<TlsEngine> engine_;
};

class TlsSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    openssl_ = findOnPath("openssl");
    if (openssl_.empty()) GTEST_SKIP() << "the openssl command is not installed";
    // Deadlines here are real time: the virtual clock must be off.
    ASSERT_EQ(xpal_vclock_enabled(), 0);
    ASSERT_TRUE(dir_.ok());
    const auto& leaf = testPki().localhostLeaf;
    cert_ = dir_.write("localhost.pem", leaf.cert);
    key_ = dir_.write("localhost.key", leaf.key);
    ca_ = dir_.write("ca.pem", testPki().ca.cert);
    ASSERT_FALSE(cert_.empty() || key_.empty() || ca_.empty());
    clearTrustedRootsForTest();
    testing::trustTestRoot();
  }
  void TearDown() override { clearTrustedRootsForTest(); }

  // Starts an s_server for one connection with `versionFlag` (-tls1_2 or
  // -tls1_3) and connects to it; the connected socket, or -1 (with a test
  // failure). A port taken by somebody else between choosing and binding
  // makes the server exit; another port is tried then.
  int startAndConnect(const std::string& versionFlag) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const uint16_t port = freeLoopbackPort();
      if (port == 0) break;
      server_.reset();
      server_ = std::make_unique<SServerProcess>(
          openssl_,
          std::vector<std::string>{"s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                   "-cert", cert_, "-key", key_, "-CAfile", ca_, "-naccept", "1",
                                   "-www", versionFlag},
          dir_.path() + "/s_server.log");
      const int fd = server_->connectWhenListening(port, xpal_tick_now() + kStartDeadlineMs);
      if (fd >= 0) return fd;
      if (server_->running()) break;  // alive yet not listening in time
    }
    ADD_FAILURE() << "s_server did not accept a connection; its log:\n"
                  << (server_ ? server_->log() : std::string());
    return -1;
  }

  std::string openssl_;
  TempDir dir_;
  std::string cert_, key_, ca_;
  std::unique_ptr<SServerProcess> server_;
};

struct VersionCase {
  const char* serverFlag;
  const char* negotiated;  // as s_server names it
};

constexpr VersionCase kVersions[] = {{"-tls1_2", "TLSv1.2"}, {"-tls1_3", "TLSv1.3"}};

TEST_F(TlsSServerTest, HandshakeAndRequestForEachVersion) {
  for (const auto& v : kVersions) {
    SCOPED_TRACE(v.negotiated);
    const int fd = startAndConnect(v.serverFlag);
    ASSERT_GE(fd, 0);
    // The client offers both versions; the server's flag decides.
    EngineOverSocket client(fd,
                            clientConfig({.verifyHost = "localhost", .serverName = "localhost"}));
    ASSERT_NE(client.engine(), nullptr);
    ASSERT_TRUE(client.engine()->start());
    const uint64_t deadline = xpal_tick_now() + kExchangeDeadlineMs;
    ASSERT_TRUE(client.pumpUntil([&] { return client.handshakes > 0; }, deadline))
        << server_->log();
    ASSERT_TRUE(client.success) << "verify result " << client.verifyResult << "\n"
                                << server_->log();
    EXPECT_EQ(client.verifyResult, 0);
    EXPECT_EQ(client.handshakes, 1);

    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(
        client.engine()->write(reinterpret_cast<const uint8_t*>(request.data()), request.size()),
        request.size());
    // The page ends with this line; the server closes after it.
    client.pumpUntil([&] { return client.plaintext.find("</HTML>") != std::string::npos; },
                     deadline);
    EXPECT_EQ(client.plaintext.rfind("HTTP/1.0 200 ok\r\n", 0), 0u) << client.plaintext;
    // The server's own account of the session it negotiated with us.
    EXPECT_NE(client.plaintext.find(std::string("New, ") + v.negotiated + ", Cipher is "),
              std::string::npos)
        << client.plaintext;
    EXPECT_NE(client.plaintext.find("</HTML>"), std::string::npos);
    EXPECT_EQ(client.handshakes, 1);
  }
}

TEST_F(TlsSServerTest, HostNameVerification) {
  struct Row {
    const char* name;
    HostNames names;
    long expected;  // 0: the handshake succeeds
  };
  const Row rows[] = {
      {"localhost", {.verifyHost = "localhost", .serverName = "localhost"}, 0},
      {"upper-case host", {.verifyHost = "LOCALHOST", .serverName = "localhost"}, 0},
      {"IP address from the SNI name", {.serverName = "127.0.0.1"}, 0},
      {"wrong host",
       {.verifyHost = "server.test", .serverName = "localhost"},
       X509_V_ERR_HOSTNAME_MISMATCH},  // 62
      {"wrong SNI name", {.serverName = "other.test"}, X509_V_ERR_HOSTNAME_MISMATCH},
      {"wrong IP address", {.serverName = "127.0.0.2"}, X509_V_ERR_IP_ADDRESS_MISMATCH},  // 64
  };
  for (const auto& v : kVersions) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.name) + " over " + v.negotiated);
      const int fd = startAndConnect(v.serverFlag);
      ASSERT_GE(fd, 0);
      EngineOverSocket client(fd, clientConfig(r.names));
      ASSERT_NE(client.engine(), nullptr);
      ASSERT_TRUE(client.engine()->start());
      ASSERT_TRUE(client.pumpUntil([&] { return client.handshakes > 0; },
                                   xpal_tick_now() + kExchangeDeadlineMs))
          << server_->log();
      EXPECT_EQ(client.handshakes, 1);
      EXPECT_EQ(client.success, r.expected == 0) << server_->log();
      EXPECT_EQ(client.verifyResult, r.expected);
      if (r.expected != 0) {
        EXPECT_EQ(client.engine()->verifyResult(), r.expected);
        const uint8_t byte = 'x';
        EXPECT_EQ(client.engine()->write(&byte, 1), 0u);  // nothing leaves a failed engine
      }
    }
  }
}

TEST_F(TlsSServerTest, BadCertificatesAreRefusedAndAConfiguredRootIsTrusted) {
  // The test root is trusted here only through the configured root file.
  clearTrustedRootsForTest();
  const auto& pki = testPki();
  struct Row {
    const char* name;
    const testing::PemCert* served;
    bool rootConfigured;
    long expected;  // 0: the handshake succeeds
  };
  const Row rows[] = {
      {"self-signed", &pki.selfSignedLeaf, true, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"wrong host", &pki.wrongHostLeaf, true, X509_V_ERR_HOSTNAME_MISMATCH},
      {"expired", &pki.expiredLeaf, true, X509_V_ERR_CERT_HAS_EXPIRED},
      // The server sends the root along; not being configured, it is no
      // trust anchor.
      {"root not configured", &pki.leaf, false, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN},
      {"configured root", &pki.leaf, true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(0, setTrustedRootCertificatesFile(r.rootConfigured ? ca_ : std::string()));
    cert_ = dir_.write("served.pem", r.served->cert);
    key_ = dir_.write("served.key", r.served->key);
    const int fd = startAndConnect("-tls1_3");
    ASSERT_GE(fd, 0);
    EngineOverSocket client(
        fd, clientConfig({.verifyHost = "server.test", .serverName = "server.test"}));
    ASSERT_NE(client.engine(), nullptr);
    ASSERT_TRUE(client.engine()->start());
    ASSERT_TRUE(client.pumpUntil([&] { return client.handshakes > 0; },
                                 xpal_tick_now() + kExchangeDeadlineMs))
        << server_->log();
    EXPECT_EQ(client.success, r.expected == 0) << server_->log();
    EXPECT_EQ(client.verifyResult, r.expected);
  }
  EXPECT_EQ(0, setTrustedRootCertificatesFile(""));
}

}  // namespace
}  // namespace zorva::commons
