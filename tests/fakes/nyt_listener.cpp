/*
 * Runs the library's server role for tests on a queue of its own. The host creates the queue and
 * passes start and stop to the core through blocking calls, so the core's session objects are
 * touched on that queue alone, while the counters are copied out under a mutex. A core that could
 * not start keeps port 0, which is how the host tells that it is not usable.
 */
#include "fakes/nyt_listener.h"

#include <netinet/in.h>

#include "base/xpal_wrappers.h"
#include "fakes/nyt_handshake_host.h"
#include "fakes/nyt_listener_core.h"
#include "fakes/test_pki.h"
#include "fakes/udp_test_host.h"
#include "xpal/xpal.h"
#include "xpal/xpal_socket.h"

namespace zorva::testing {

namespace znyt = ::zorva::nyt;

NytListenerCore::NytListenerCore(int qid, Setup setup) : qid_(qid), setup_(std::move(setup)) {}

NytListenerCore::~NytListenerCore() = default;

bool NytListenerCore::start() {
  config_.crypto_config = znyt::CryptoConfig();
  if (setup_.mtuDiscovery) config_.enable_mtu_discovery = true;
  if (setup_.multipath) {
    znyt::ServerOptions server;
    server.enable_multipath = true;
    config_.server_options = server;
  }
  auto* platform = new znyt::udp::XpalPlatform(qid_, setup_.seed);
  sockaddr_in bind{};
  bind.sin_family = AF_INET;
  bind.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind.sin_port = htons(setup_.port);
  auto* socket = new znyt::udp::UdpTransport(qid_, bind);
  // Until the builder exists these two own the platform and the socket, so an early return frees
  // both. After success release() gives them up without deleting them.
  std::unique_ptr<znyt::Platform> ownedPlatform(platform);
  std::unique_ptr<znyt::PacketTransport> ownedSocket(socket);
  if (!socket->ok()) return false;
  znyt::StreamFactory* factory = &hostFactory_;
  if (setup_.mediaStreams) factory = &mediaFactory_;
  builder_ = znyt::CreateSessionBuilder(ownedPlatform, ownedSocket, factory, this, &config_, nullptr, nullptr,
                                        nullptr, nullptr, 0);
  if (builder_ == nullptr) return false;
  ownedPlatform.release();
  ownedSocket.release();
  socket_ = socket;
  socket_->AddRef();  // kept until stop, beside the builder's
  znyt::sim::TestProofSourceOptions proof;
  proof.delay = 0;
  // With a proof host set, a leaf for that name is issued by the test CA, so a client that trusts
  // this CA can check the name; otherwise the shared leaf serves.
  const PemCert leaf = setup_.proofHost.empty() ? testPki().leaf : [&] {
    TestCertSpec spec;
    spec.commonName = setup_.proofHost;
    spec.dnsNames = {setup_.proofHost};
    spec.issuer = &testPki().ca;
    spec.serial = 78;
    return makeTestCert(spec);
  }();
  proof.chain = {leaf.cert, testPki().ca.cert};
  proof.key = leaf.key;
  proofSource_ = std::make_shared<znyt::sim::TestProofSource>(platform, proof);
  static_cast<znyt::SessionBuilderImpl*>(builder_)->acceptor()->helper().SetProofSourceForTest(proofSource_);
  // Set last, since a port other than 0 is what NytListenerHost::ok() takes as started.
  port_ = socket_->local().Port();
  return true;
}

// Also cleans up after a start that failed halfway, hence the null checks. The flag goes up first
// so that recordAccepted refuses sessions arriving during the teardown, and the visitor is cleared
// before Destroy so that the builder no longer reports to this object.
void NytListenerCore::stop() {
  stopping_ = true;
  dropSessions();
  if (builder_ != nullptr) {
    builder_->SetVisitor(nullptr);
    builder_->Destroy();
    builder_ = nullptr;
  }
  proofSource_.reset();
  if (socket_ != nullptr) socket_->Release();
  socket_ = nullptr;
}

// Reads stopping_ without the lock because both it and stop() run on the listener's queue; mu_ is
// only for the counters that test threads read.
bool NytListenerCore::recordAccepted(const std::string& early) {
  if (stopping_) return false;
  std::lock_guard<std::mutex> lk(mu_);
  earlyData_.push_back(early);
  ++accepted_;
  return true;
}

void NytListenerCore::setOpen(size_t open) {
  std::lock_guard<std::mutex> lk(mu_);
  open_ = open;
}

size_t NytListenerCore::accepted() const {
  std::lock_guard<std::mutex> lk(mu_);
  return accepted_;
}

size_t NytListenerCore::open() const {
  std::lock_guard<std::mutex> lk(mu_);
  return open_;
}

std::vector<std::string> NytListenerCore::earlyData() const {
  std::lock_guard<std::mutex> lk(mu_);
  return earlyData_;
}

NytListenerHost::NytListenerHost(const char* name, bool ownIo) {
  qid_ = ownIo ? xpal_mpq_create_with_io(0, name, nullptr, nullptr, nullptr)
               : xpal_mpq_create(0, 0, name, nullptr, nullptr, nullptr);
}

// The order matters: the core stops on its queue, the queue then ends, and only afterwards is the
// core freed, so no task still running there can meet a deleted core.
NytListenerHost::~NytListenerHost() {
  if (qid_ <= 0) return;
  onQueue("nyt-listener-stop", [this] { core_->stop(); });
  xpal_mpq_destroy_wait(qid_);
  core_.reset();
}

void NytListenerHost::start(std::unique_ptr<NytListenerCore> core) {
  if (qid_ <= 0) return;
  core_ = std::move(core);
  bool started = false;
  // Capturing `started` by reference works only because onQueue waits for the task to finish.
  onQueue("nyt-listener-start", [&] { started = core_->start(); });
  if (!started) {
    onQueue("nyt-listener-stop", [this] { core_->stop(); });
  }
}

void NytListenerHost::onQueue(const char* what, const std::function<void()>& fn) const {
  if (!core_) return;
  base::callOnQueue(qid_, 0, what, [&](uint64_t, void*) { fn(); });
}

// A core whose start failed is kept, so its presence alone does not mean success; its port of 0
// does the telling.
bool NytListenerHost::ok() const { return core_ && core_->port() != 0; }
uint16_t NytListenerHost::port() const { return core_ ? core_->port() : 0; }
size_t NytListenerHost::sessionCount() const { return core_ ? core_->accepted() : 0; }
size_t NytListenerHost::openSessions() const { return core_ ? core_->open() : 0; }
std::vector<std::string> NytListenerHost::earlyData() const { return core_ ? core_->earlyData() : std::vector<std::string>{}; }

}  // namespace zorva::testing
