// Host-side pieces for the transport's handshakes in tests: the zero-RTT
// helper that answers from the default crypto context, the persisted
// certificate cache, and a proof source that signs with the test PKI.
#ifndef ZP_TESTS_FAKES_NYT_HANDSHAKE_HOST_H
#define ZP_TESTS_FAKES_NYT_HANDSHAKE_HOST_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nyt/crypto/cert_holder.h"
#include "nyt/crypto/proof.h"
#include "nyt/network/dangling_client_connection.h"
#include "nyt/network/host_interfaces.h"

namespace zorva::nyt::sim {

// The host's zero-RTT helper: the server configs of the default crypto
// context, perspective 0 towards everyone.
class HostZeroRttHelper : public ZeroRttHandshakeHelper {
 public:
  std::optional<CryptoHandshakeMessage> GetServerConfig(const Endpoint& remote, uint32_t key_exchange,
                                                        uint32_t aead) override;
  void OnServerConfig(int64_t, const Endpoint&, const CryptoHandshakeMessage&) override {}
  uint8_t GetPerspective(const Endpoint&) override { return 0; }
};

// Installs the persist callback on the process-wide certificate cache and
// reloads what an earlier run persisted; `persisted` is the host's storage.
class HostCertCache {
 public:
  explicit HostCertCache(std::string* persisted);
  ~HostCertCache();
  CertHolder* holder() const { return &CertHolder::GetInstance(); }

 private:
  std::string* persisted_;
};

struct TestProofSourceOptions {
  int64_t delay = 5000;  // µs of virtual time before the answer
  bool fail = false;
  // PEM certificates, leaf first; empty: the test PKI's leaf for
  // "server.test".
  std::vector<std::string> chain;
  std::string key;  // PEM key of the leaf; empty: the test PKI's
};

// Signs the proof text with the test PKI's leaf, answering later on the
// platform's virtual clock. Pending answers die with the source.
class TestProofSource : public ProofSource {
 public:
  TestProofSource(Platform* platform, const TestProofSourceOptions& options = {});
  ~TestProofSource() override;
  void GetProof(const Endpoint& local, const std::string& hostname, const std::string& server_config,
                const std::string& client_hello, Callback callback) override;
  int requests() const { return requests_; }
  const Chain& chain() const { return chain_; }

 private:
  HostRef<Platform> platform_;
  TestProofSourceOptions options_;
  Chain chain_;
  std::vector<std::unique_ptr<Alarm>> pending_;
  int requests_ = 0;
};

// The signature of `text` with the PEM key (SHA-256).
std::string TestPkiSign(const std::string& key_pem, const std::string& text);

}  // namespace zorva::nyt::sim

#endif  // ZP_TESTS_FAKES_NYT_HANDSHAKE_HOST_H
