#include "fakes/fake_edge_nyt.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <functional>
#include <mutex>

#include "base/xpal_wrappers.h"
#include "fakes/nyt_listener_core.h"
#include "nyt/network/session.h"
#include "xpal/xpal.h"
#include "xpal/xpal_socket.h"

namespace zorva::testing {

namespace {

namespace znyt = ::zorva::nyt;

// The type of the stream that carries the edge's bytes back: the reliable
// stream of the messaging link.
constexpr uint16_t kEdgeNytStreamType = 2;
constexpr uint32_t kEdgeNytTcpBuffer = 65536;
constexpr uint32_t kEdgeNytConnectMs = 5000;

}  // namespace

// One accepted session and its TCP connection to the edge. Lives on the
// listener's queue; deleted on the queue's next turn after it ends.
class NytEdgeBridge : public znyt::SessionVisitor {
 public:
  // `ended` runs (on the queue) each time a bridge ends; `written` when the
  // bridge first holds bytes for the edge since its last flushTcp.
  NytEdgeBridge(std::function<void()> ended, std::function<void()> written, znyt::Session* session)
      : ended_(std::move(ended)), written_(std::move(written)), session_(session) {}
  ~NytEdgeBridge() override {
    closeTcp();
    session_->SetVisitor(nullptr);
    if (!sessionClosed_) session_->Close(znyt::kReset, "edge gone", 0);
    session_->Release();
  }

  bool open(uint16_t edgePort, int qid, const std::string& early) {
    session_->SetVisitor(this);
    pending_ = early;
    const int fd = xpal_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) return false;
    // Each turn's bytes are written at once: with Nagle's algorithm a write
    // that follows one still unacknowledged would wait for the edge's
    // delayed acknowledgement (40 ms on loopback), which no real link to
    // the edge adds.
    int one = 1;
    xpal_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (xpal_mpq_add_stream_socket(qid, fd, 0, kEdgeNytTcpBuffer, nullptr, &NytEdgeBridge::onTcpData,
                                   &NytEdgeBridge::onTcpEvent, 1, reinterpret_cast<uintptr_t>(this)) != 0) {
      xpal_close(fd);
      return false;
    }
    fd_ = fd;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(edgePort);
    return xpal_mpq_connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof(to), kEdgeNytConnectMs) == 0;
  }
  bool dead() const { return dead_; }
  // Writes what the session delivered since the last call, in one write.
  void flushTcp() {
    if (dead_ || tcpOut_.empty()) return;
    std::string out;
    out.swap(tcpOut_);
    if (xpal_send(fd_, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) end();
  }
  bool noDelay() const {
    int on = 0;
    socklen_t len = sizeof(on);
    return fd_ >= 0 && ::getsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
  }
  void end();

  // ---- SessionVisitor ----
  void OnIncomingStream(znyt::StreamBase* stream) override {
    if (stream == nullptr) return;
    stream->SetFrameCallback([this](znyt::BufferSlice& frame) {
      toTcp(frame.data(), frame.length());
      return true;
    }, 0);
  }
  void OnSessionClosed(znyt::Session*, uint32_t, uint16_t, const std::string&) override {
    sessionClosed_ = true;
    end();
  }

 private:
  static void onTcpData(const void* data, uint32_t len, uintptr_t, uintptr_t* argv) {
    auto* self = reinterpret_cast<NytEdgeBridge*>(argv[0]);
    if (len == 0) {
      self->end();
      return;
    }
    self->toSession(static_cast<const uint8_t*>(data), len);
  }
  static void onTcpEvent(int, int event, uintptr_t, uintptr_t* argv) {
    auto* self = reinterpret_cast<NytEdgeBridge*>(argv[0]);
    if (event == XPAL_SOCK_EV_READY) {
      if (!self->tcpReady_) {
        self->tcpReady_ = true;
        std::string held;
        held.swap(self->pending_);
        self->toTcp(reinterpret_cast<const uint8_t*>(held.data()), held.size());
      }
      return;
    }
    self->end();
  }

  // The frames of one turn of the queue (every frame the datagrams of one
  // read completed) go to the edge in one write after the turn: a message
  // of many frames is one write, as a server reading a whole message from
  // its client would see it, not one write and one wake-up of the edge per
  // frame.
  void toTcp(const uint8_t* data, size_t length) {
    if (dead_ || length == 0) return;
    if (!tcpReady_) {
      pending_.append(reinterpret_cast<const char*>(data), length);
      return;
    }
    const bool first = tcpOut_.empty();
    tcpOut_.append(reinterpret_cast<const char*>(data), length);
    if (first) written_();
  }
  void toSession(const uint8_t* data, size_t length) {
    if (dead_) return;
    if (out_ == nullptr) out_ = session_->CreateOutgoingStream(kEdgeNytStreamType, {});
    if (out_ == nullptr) {
      end();
      return;
    }
    znyt::BufferChain chain(znyt::BufferSlice(znyt::BufferBlock::CreateFrom(data, static_cast<uint32_t>(length))));
    out_->Write(std::move(chain), 0, 0, 0);
  }
  void closeTcp() {
    if (fd_ >= 0) xpal_close(fd_);
    fd_ = -1;
  }

  std::function<void()> ended_;
  std::function<void()> written_;
  znyt::Session* session_;  // ours until the destructor releases it
  znyt::StreamBase* out_ = nullptr;
  int fd_ = -1;
  bool tcpReady_ = false;
  bool dead_ = false;
  bool sessionClosed_ = false;
  std::string pending_;  // bytes for the edge before its connection is up
  std::string tcpOut_;   // bytes for the edge waiting for the end of the turn
};

struct NytEdgeListener::Core : public NytListenerCore {
  Core(int qid, const Options& o)
      : NytListenerCore(qid, Setup{.seed = o.seed, .port = o.port, .multipath = false, .mtuDiscovery = false, .proofHost = o.proofHost}),
        edgePort_(o.edgePort) {}

  void OnSessionCreated(std::unique_ptr<znyt::Session>& session, const std::string& early) override {
    if (!recordAccepted(early)) return;
    auto bridge =
        std::make_unique<NytEdgeBridge>([this] { sweepSoon(); }, [this] { flushSoon(); }, session.release());
    NytEdgeBridge* raw = bridge.get();
    bridges_.push_back(std::move(bridge));
    if (!raw->open(edgePort_, qid_, early)) raw->end();
    countOpen();
  }
  void dropSessions() override { bridges_.clear(); }

  // Bridges that ended go on the queue's next turn: their end may come from
  // inside a session's or a socket's own callback.
  void sweepSoon() {
    if (sweepPosted_ || stopping()) return;
    sweepPosted_ = true;
    base::runOnQueue(qid_, 0, "edge-nyt-sweep", [this](uint64_t, void*) {
      sweepPosted_ = false;
      std::erase_if(bridges_, [](const std::unique_ptr<NytEdgeBridge>& b) { return b->dead(); });
      countOpen();
    });
  }
  // Every bridge's bytes of this turn go out on the queue's next turn, one
  // write per bridge.
  void flushSoon() {
    if (flushPosted_ || stopping()) return;
    flushPosted_ = true;
    base::runOnQueue(qid_, 0, "edge-nyt-flush", [this](uint64_t, void*) {
      flushPosted_ = false;
      for (auto& b : bridges_) b->flushTcp();
    });
  }
  void closeAll() {
    for (auto& b : bridges_) b->end();
  }
  void countOpen() {
    size_t open = 0;
    for (auto& b : bridges_) open += b->dead() ? 0 : 1;
    setOpen(open);
  }

  const uint16_t edgePort_;
  std::vector<std::unique_ptr<NytEdgeBridge>> bridges_;
  bool sweepPosted_ = false;
  bool flushPosted_ = false;
};

void NytEdgeBridge::end() {
  if (dead_) return;
  dead_ = true;
  closeTcp();
  session_->SetVisitor(nullptr);
  // The client hears of it at once rather than by its idle timeout.
  if (!sessionClosed_) session_->Close(znyt::kReset, "edge closed", 0);
  sessionClosed_ = true;
  ended_();
}

// The queue reads its own sockets: a datagram from a client, and the edge's
// answer on a bridge's connection, are read on the queue's thread as they
// come, with no hand-off from the socket reactor's thread.
NytEdgeListener::NytEdgeListener(Options options) : NytListenerHost("fake-edge-nyt", true) {
  start(std::make_unique<Core>(qid(), options));
}

void NytEdgeListener::closeAll() {
  onQueue("edge-nyt-close", [this] { coreAs<Core>()->closeAll(); });
}

size_t NytEdgeListener::noDelayConnectionsForTest() const {
  size_t n = 0;
  onQueue("edge-nyt-nodelay", [this, &n] {
    for (auto& b : coreAs<Core>()->bridges_) n += !b->dead() && b->noDelay() ? 1 : 0;
  });
  return n;
}

}  // namespace zorva::testing
