#include "fakes/fake_media_edge_nyt.h"

#include <functional>
#include <map>
#include <mutex>

#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "fakes/nyt_handshake_host.h"
#include "fakes/test_pki.h"
#include "fakes/udp_test_host.h"
#include "nyt/media/default_stream_factory.h"
#include "nyt/network/session.h"
#include "nyt/network/session_builder.h"
#include "xpal/xpal.h"

namespace zorva::testing {

namespace {

namespace znyt = ::zorva::nyt;

constexpr uint16_t kMediaEdgeControlStreamType = 5;
// Bytes held for one client stream before it is given up.
constexpr size_t kMediaEdgeStreamLimit = 1 << 20;

// The length of the frame at `data` (prefix included), 0 while it is not
// whole, or -1 for a prefix that cannot be.
long frameLength(const std::string& buf) {
  if (buf.size() < 2) return 0;
  const uint8_t b0 = static_cast<uint8_t>(buf[0]);
  const uint8_t b1 = static_cast<uint8_t>(buf[1]);
  uint32_t value = static_cast<uint32_t>(b0 | (b1 << 8));
  if (value & 0x8000) {
    if (buf.size() < 3) return 0;
    value = (value & 0x7fff) | (static_cast<uint32_t>(static_cast<uint8_t>(buf[2])) << 15);
  }
  if (value < 6) return -1;
  return buf.size() >= value ? static_cast<long>(value) : 0;
}

}  // namespace

// One accepted session; lives on the listener's queue.
class MediaEdgeLink : public znyt::SessionVisitor {
 public:
  MediaEdgeLink(const FakeMediaEdgeNyt::Handler& edge, znyt::Session* session, std::function<void()> changed)
      : edge_(edge), session_(session), changed_(std::move(changed)) {
    session_->SetVisitor(this);
    reply_ = [this](const ::commons::packet& m) { write(m); };
  }
  ~MediaEdgeLink() override {
    session_->SetVisitor(nullptr);
    if (!closed_) session_->Close(znyt::kReset, "edge gone", 0);
    session_->Release();
  }
  bool closed() const { return closed_; }
  size_t extraPaths() const { return paths_; }

  // Bytes of one client stream (or the early data) in order.
  void feed(uint16_t id, const uint8_t* data, size_t length) {
    std::string& buf = buffers_[id];
    buf.append(reinterpret_cast<const char*>(data), length);
    if (buf.size() > kMediaEdgeStreamLimit) buf.clear();
    for (;;) {
      const long n = frameLength(buf);
      if (n == 0) return;
      if (n < 0) {
        buf.clear();
        return;
      }
      PacketServer::Packet p;
      p.transport = PacketServer::Transport::kUdp;
      p.frame.assign(buf.begin(), buf.begin() + n);
      ::commons::unpacker up(p.frame.data(), p.frame.size());
      if (up.readHeader(p.service, p.uri)) edge_(p, reply_);
      if (closed_) return;
      buf.erase(0, static_cast<size_t>(n));
    }
  }
  void write(const ::commons::packet& m) {
    if (closed_) return;
    if (out_ == nullptr) out_ = session_->CreateOutgoingStream(kMediaEdgeControlStreamType, {});
    if (out_ == nullptr) return;
    ::commons::packer pk;
    m.pack(pk);
    znyt::BufferChain chain(znyt::BufferSlice(znyt::BufferBlock::CreateFrom(pk.message(), pk.length())));
    out_->Write(std::move(chain), 0, 0, 0);
  }
  void close() {
    if (closed_) return;
    closed_ = true;
    session_->Close(znyt::kReset, "edge closed", 0);
    changed_();
  }

  // ---- SessionVisitor
  void OnIncomingStream(znyt::StreamBase* stream) override {
    if (stream == nullptr) return;
    const uint16_t id = stream->GetId();
    stream->SetFrameCallback([this, id](znyt::BufferSlice& frame) {
      feed(id, frame.data(), frame.length());
      return true;
    }, 0);
  }
  void OnSessionClosed(znyt::Session*, uint32_t, uint16_t, const std::string&) override {
    closed_ = true;
    changed_();
  }
  void OnPathCreatedByRemote(znyt::PathHandle*) override { ++paths_; }

 private:
  const FakeMediaEdgeNyt::Handler& edge_;
  znyt::Session* session_;
  std::function<void()> changed_;
  std::function<void(const ::commons::packet&)> reply_;
  std::map<uint16_t, std::string> buffers_;
  znyt::StreamBase* out_ = nullptr;
  bool closed_ = false;
  size_t paths_ = 0;
};

struct FakeMediaEdgeNyt::Core : public znyt::SessionBuilderVisitor {
  Core(int qid, Handler edge, const Options& o) : qid_(qid), edge_(std::move(edge)), options_(o) {}

  bool start() {
    config_.crypto_config = znyt::CryptoConfig();
    znyt::ServerOptions server;
    server.enable_multipath = true;
    config_.server_options = server;
    auto* platform = new znyt::udp::XpalPlatform(qid_, options_.seed);
    auto* socket = new znyt::udp::UdpTransport(qid_);
    std::unique_ptr<znyt::Platform> ownedPlatform(platform);
    std::unique_ptr<znyt::PacketTransport> ownedSocket(socket);
    if (!socket->ok()) return false;
    builder_ = znyt::CreateSessionBuilder(ownedPlatform, ownedSocket, &factory_, this, &config_, nullptr, nullptr,
                                          nullptr, nullptr, 0);
    if (builder_ == nullptr) return false;
    ownedPlatform.release();
    ownedSocket.release();
    socket_ = socket;
    socket_->AddRef();
    znyt::sim::TestProofSourceOptions proof;
    proof.delay = 0;
    proof.chain = {testPki().leaf.cert, testPki().ca.cert};
    proof.key = testPki().leaf.key;
    proofSource_ = std::make_shared<znyt::sim::TestProofSource>(platform, proof);
    static_cast<znyt::SessionBuilderImpl*>(builder_)->acceptor()->helper().SetProofSourceForTest(proofSource_);
    port_ = socket_->local().Port();
    return true;
  }
  void stop() {
    stopping_ = true;
    links_.clear();
    if (builder_ != nullptr) {
      builder_->SetVisitor(nullptr);
      builder_->Destroy();
      builder_ = nullptr;
    }
    proofSource_.reset();
    if (socket_ != nullptr) socket_->Release();
    socket_ = nullptr;
  }

  void OnSessionCreated(std::unique_ptr<znyt::Session>& session, const std::string& early) override {
    if (stopping_) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      earlyData_.push_back(early);
      ++accepted_;
    }
    links_.push_back(std::make_unique<MediaEdgeLink>(edge_, session.release(), [this] { count(); }));
    if (!early.empty()) {
      links_.back()->feed(0xffff, reinterpret_cast<const uint8_t*>(early.data()), early.size());
    }
    count();
  }
  void count() {
    size_t open = 0;
    size_t paths = 0;
    for (auto& l : links_) {
      open += l->closed() ? 0 : 1;
      paths += l->extraPaths();
    }
    std::lock_guard<std::mutex> lk(mu_);
    open_ = open;
    paths_ = paths;
  }

  const int qid_;
  const Handler edge_;
  const Options options_;
  znyt::udp::UdpTransport* socket_ = nullptr;
  znyt::DefaultStreamFactory factory_{nullptr};
  znyt::NytConfig config_;
  znyt::SessionBuilder* builder_ = nullptr;
  std::shared_ptr<znyt::sim::TestProofSource> proofSource_;
  // Ended links stay until the listener stops: their end may come from
  // inside their own callbacks.
  std::vector<std::unique_ptr<MediaEdgeLink>> links_;
  bool stopping_ = false;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::vector<std::string> earlyData_;
  size_t accepted_ = 0;
  size_t open_ = 0;
  size_t paths_ = 0;
};

FakeMediaEdgeNyt::FakeMediaEdgeNyt(Handler edge, Options options) {
  qid_ = xpal_mpq_create(0, 0, "fake-media-edge-nyt", nullptr, nullptr, nullptr);
  if (qid_ <= 0) return;
  core_ = std::make_unique<Core>(qid_, std::move(edge), options);
  bool started = false;
  base::callOnQueue(qid_, 0, "media-nyt-start", [&](uint64_t, void*) { started = core_->start(); });
  if (!started) {
    base::callOnQueue(qid_, 0, "media-nyt-stop", [&](uint64_t, void*) { core_->stop(); });
    core_->port_ = 0;
  }
}

FakeMediaEdgeNyt::~FakeMediaEdgeNyt() {
  if (qid_ <= 0) return;
  base::callOnQueue(qid_, 0, "media-nyt-stop", [&](uint64_t, void*) { core_->stop(); });
  xpal_mpq_destroy_wait(qid_);
  core_.reset();
}

bool FakeMediaEdgeNyt::ok() const { return core_ && core_->port_ != 0; }
uint16_t FakeMediaEdgeNyt::port() const { return core_ ? core_->port_ : 0; }

size_t FakeMediaEdgeNyt::sessionCount() const {
  if (!core_) return 0;
  std::lock_guard<std::mutex> lk(core_->mu_);
  return core_->accepted_;
}

size_t FakeMediaEdgeNyt::openSessions() const {
  if (!core_) return 0;
  std::lock_guard<std::mutex> lk(core_->mu_);
  return core_->open_;
}

size_t FakeMediaEdgeNyt::extraPaths() const {
  if (!core_) return 0;
  base::callOnQueue(qid_, 0, "media-nyt-count", [&](uint64_t, void*) { core_->count(); });
  std::lock_guard<std::mutex> lk(core_->mu_);
  return core_->paths_;
}

std::vector<std::string> FakeMediaEdgeNyt::earlyData() const {
  if (!core_) return {};
  std::lock_guard<std::mutex> lk(core_->mu_);
  return core_->earlyData_;
}

void FakeMediaEdgeNyt::closeAll() {
  if (!core_) return;
  base::callOnQueue(qid_, 0, "media-nyt-close", [&](uint64_t, void*) {
    for (auto& l : core_->links_) l->close();
  });
}

void FakeMediaEdgeNyt::send(const ::commons::packet& message) {
  if (!core_) return;
  base::callOnQueue(qid_, 0, "media-nyt-send", [&](uint64_t, void*) {
    for (auto& l : core_->links_) l->write(message);
  });
}

}  // namespace zorva::testing
