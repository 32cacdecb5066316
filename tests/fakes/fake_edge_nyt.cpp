#include "fakes/fake_edge_nyt.h"

#include <functional>
#include <memory>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/nyt_listener_core.h"
#include "fakes/packet_server.h"
#include "nyt/network/session.h"
#include "xpal/xpal.h"

namespace zorva::testing {

namespace {

namespace znyt = ::zorva::nyt;

// The type of the stream that carries the edge's bytes back: the reliable
// stream of the messaging link.
constexpr uint16_t kEdgeNytStreamType = 2;

}  // namespace

// One accepted session and its local connection to the edge's packet
// server. Lives on the listener's queue; deleted on the queue's next turn
// after it ends.
class NytEdgeBridge : public znyt::SessionVisitor {
 public:
  // `ended` runs (on the queue) each time a bridge ends.
  NytEdgeBridge(std::function<void()> ended, PacketServer& edge, int qid, znyt::Session* session)
      : ended_(std::move(ended)), edge_(edge), qid_(qid), session_(session) {}
  ~NytEdgeBridge() override {
    *alive_ = false;
    closeEdge();
    session_->SetVisitor(nullptr);
    if (!sessionClosed_) session_->Close(znyt::kReset, "edge gone", 0);
    session_->Release();
  }

  // The login the session brought as its early data is the connection's
  // first frame.
  void open(const std::string& early) {
    session_->SetVisitor(this);
    // The edge writes from its own thread or from inside a feedLocal call
    // of this queue, in the middle of its turn: the bytes go to the session
    // from a task of this queue (in the order written), and a close ends
    // the bridge there too.
    LocalConnection ends;
    ends.write = [qid = qid_, alive = alive_, self = this](std::vector<uint8_t> bytes) {
      base::runOnQueue(qid, 0, "edge-nyt-out", [alive, self, bytes = std::move(bytes)](uint64_t, void*) {
        if (*alive) self->toSession(bytes.data(), bytes.size());
      });
    };
    ends.closed = [qid = qid_, alive = alive_, self = this] {
      base::runOnQueue(qid, 0, "edge-nyt-closed", [alive, self](uint64_t, void*) {
        if (!*alive) return;
        self->edgeClosed_ = true;
        self->end();
      });
    };
    connection_ = edge_.openLocal(std::move(ends));
    toEdge(reinterpret_cast<const uint8_t*>(early.data()), early.size());
  }
  bool dead() const { return dead_; }
  void end();

  // ---- SessionVisitor ----
  void OnIncomingStream(znyt::StreamBase* stream) override {
    if (stream == nullptr) return;
    stream->SetFrameCallback([this](znyt::BufferSlice& frame) {
      toEdge(frame.data(), frame.length());
      return true;
    }, 0);
  }
  void OnSessionClosed(znyt::Session*, uint32_t, uint16_t, const std::string&) override {
    sessionClosed_ = true;
    end();
  }

 private:
  // Each stream frame goes to the edge as it comes: the frame that completes
  // a packet has it handled (and relayed) on this thread at once, as the
  // edge's own thread handles a packet that a read of a TCP client
  // completes.
  void toEdge(const uint8_t* data, size_t length) {
    if (dead_ || length == 0) return;
    edge_.feedLocal(connection_, {data, length});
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
  void closeEdge() {
    if (connection_ > 0 && !edgeClosed_) edge_.closeLocal(connection_);
    edgeClosed_ = true;
  }

  std::function<void()> ended_;
  PacketServer& edge_;
  const int qid_;
  znyt::Session* session_;  // ours until the destructor releases it
  znyt::StreamBase* out_ = nullptr;
  int connection_ = 0;
  bool dead_ = false;
  bool sessionClosed_ = false;
  bool edgeClosed_ = false;
  // False once the bridge is gone: the edge's writes and close, queued
  // before it went, find it so. Read and written on the queue only.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct NytEdgeListener::Core : public NytListenerCore {
  Core(int qid, const Options& o)
      : NytListenerCore(qid, Setup{.seed = o.seed, .port = o.port, .multipath = false, .mtuDiscovery = false, .proofHost = o.proofHost}),
        edge_(*o.edge) {}

  void OnSessionCreated(std::unique_ptr<znyt::Session>& session, const std::string& early) override {
    if (!recordAccepted(early)) return;
    auto bridge = std::make_unique<NytEdgeBridge>([this] { sweepSoon(); }, edge_, qid_, session.release());
    NytEdgeBridge* raw = bridge.get();
    bridges_.push_back(std::move(bridge));
    raw->open(early);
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
  void closeAll() {
    for (auto& b : bridges_) b->end();
  }
  void countOpen() {
    size_t open = 0;
    for (auto& b : bridges_) open += b->dead() ? 0 : 1;
    setOpen(open);
  }

  PacketServer& edge_;
  std::vector<std::unique_ptr<NytEdgeBridge>> bridges_;
  bool sweepPosted_ = false;
};

void NytEdgeBridge::end() {
  if (dead_) return;
  dead_ = true;
  closeEdge();
  session_->SetVisitor(nullptr);
  // The client hears of it at once rather than by its idle timeout.
  if (!sessionClosed_) session_->Close(znyt::kReset, "edge closed", 0);
  sessionClosed_ = true;
  ended_();
}

// The queue reads its own socket: a datagram from a client is read on the
// queue's thread as it comes, with no hand-off from the socket reactor's
// thread.
NytEdgeListener::NytEdgeListener(Options options) : NytListenerHost("fake-edge-nyt", true) {
  start(std::make_unique<Core>(qid(), options));
}

void NytEdgeListener::closeAll() {
  onQueue("edge-nyt-close", [this] { coreAs<Core>()->closeAll(); });
}

}  // namespace zorva::testing
