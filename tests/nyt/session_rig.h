// Pieces the session tests share: the host adapter's stream factory, a
// recorder of a session's events, and a pair of stand-in connections that
// hand frames straight to the other session on the virtual clock (acknowledging each frame when it arrives).
#ifndef ZP_TESTS_NYT_SESSION_RIG_H
#define ZP_TESTS_NYT_SESSION_RIG_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/sim_platform.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/session.h"
#include "nyt/network/session_builder.h"
#include "nyt/media/default_stream_factory.h"

namespace zorva::nyt::testing {

// The host adapter's own factory, counting its calls and able to refuse
// every stream.
class SessionTestFactory : public StreamFactory {
 public:
  std::unique_ptr<StreamBase> CreateStream(uint16_t id, StreamOwner* owner, uint16_t type, const MetaBytes& meta,
                                           const TransportClock* clock, uint8_t direction,
                                           std::optional<uint16_t> options, uint32_t bidi) override {
    ++created;
    if (refuse) return nullptr;
    return inner_.CreateStream(id, owner, type, meta, clock, direction, options, bidi);
  }
  uint32_t ReservedOverhead() const override { return inner_.ReservedOverhead(); }

  bool refuse = false;
  int created = 0;

 private:
  DefaultStreamFactory inner_{nullptr};
};

struct SessionClose {
  uint32_t source;
  uint16_t error;
  std::string detail;
};

class SessionRecorder : public SessionVisitor {
 public:
  void OnIncomingBidirectionalStream(BidirectionalStream* stream) override {
    bidi_opened.push_back(stream);
    if (on_bidi) on_bidi(stream);
  }
  void OnBidirectionalStreamClosed(BidirectionalStream* stream, const StreamCloseInfo& info) override {
    (void)stream;
    bidi_closed.push_back(info.error);
  }
  void OnIncomingStream(StreamBase* stream) override {
    incoming.push_back(stream);
    if (on_incoming) on_incoming(stream);
  }
  void OnIncomingStreamClosed(StreamBase*, uint16_t error, const std::string&) override {
    incoming_closed.push_back(error);
  }
  void OnOutgoingStreamClosed(StreamBase*, uint16_t error, const std::string&) override {
    outgoing_closed.push_back(error);
  }
  void OnCanWrite() override { ++can_write; }
  void OnSessionClosed(Session* session, uint32_t source, uint16_t error, const std::string& detail) override {
    closes.push_back({source, error, detail});
    if (on_closed) on_closed(session);
  }
  void OnPathValidated(PathHandle*) override { ++paths_validated; }
  void OnPathCreatedByRemote(PathHandle*) override { ++paths_by_remote; }
  void OnOneRttHandshakeFinished() override { ++one_rtt; }

  std::vector<BidirectionalStream*> bidi_opened;
  std::vector<uint16_t> bidi_closed;
  std::vector<StreamBase*> incoming;
  std::vector<uint16_t> incoming_closed;
  std::vector<uint16_t> outgoing_closed;
  std::vector<SessionClose> closes;
  int can_write = 0;
  int one_rtt = 0;
  int paths_validated = 0;
  int paths_by_remote = 0;
  std::function<void(StreamBase*)> on_incoming;
  std::function<void(BidirectionalStream*)> on_bidi;
  std::function<void(Session*)> on_closed;
};

// A stand-in connection. With a peer, stream and control frames reach the
// peer's visitor 1 ms later and are acknowledged to this side's visitor
// then; close frames close the stream on the peer and, once there,
// report this side's close as acknowledged.
class SessionTestConnection : public ConnectionInterface {
 public:
  SessionTestConnection(sim::SimPlatform* platform, uint8_t perspective)
      : platform_(platform), perspective_(perspective) {}

  ConnectionVisitor* SetVisitor(ConnectionVisitor* visitor) override {
    ConnectionVisitor* old = visitor_;
    visitor_ = visitor;
    return old;
  }
  bool SendStreamFrame(StreamFrame frame) override {
    std::vector<StreamFrame> frames;
    frames.push_back(std::move(frame));
    return SendStreamFrames(std::move(frames));
  }
  bool SendStreamFrames(std::vector<StreamFrame> frames) override {
    if (refuse_after >= 0 && static_cast<int64_t>(sent.size()) >= refuse_after) return false;
    for (StreamFrame& f : frames) {
      sent.push_back(f);
      if (peer == nullptr) continue;
      Later([this, f] {
        if (peer != nullptr && peer->visitor_ != nullptr) peer->visitor_->OnStreamFrameReceived(f);
        if (visitor_ != nullptr) {
          std::vector<StreamFrame> one{f};
          visitor_->OnStreamFramesAcked(f.stream_id, one, platform_->now());
        }
      });
    }
    return true;
  }
  void SendControlFrame(ControlFrame frame) override {
    controls.push_back(frame);
    if (peer == nullptr) return;
    Later([this, frame] {
      if (peer != nullptr && peer->visitor_ != nullptr) peer->visitor_->OnControlFrameReceived(frame);
    });
  }
  void Close(uint16_t error, const std::string& detail) override {
    closed.push_back(error);
    close_details.push_back(detail);
    if (peer == nullptr) return;
    Later([this, error, detail] {
      if (peer != nullptr && peer->visitor_ != nullptr) peer->visitor_->OnConnectionClosed(0, error, detail);
    });
  }
  void SendCloseFrame(uint16_t stream_id, uint16_t error, const std::string& detail) override {
    close_frames.push_back({stream_id, error, detail});
    if (peer == nullptr) return;
    Later([this, stream_id, error, detail] {
      if (peer != nullptr && peer->visitor_ != nullptr) peer->visitor_->OnStreamClosed(stream_id, 0, error, detail);
      if (visitor_ != nullptr) visitor_->OnStreamClosed(stream_id, 1, error, detail);
    });
  }
  std::shared_ptr<PathHandle> CreatePath(const Endpoint&, const Endpoint&) override { return nullptr; }
  void SetFromConfig(const NytConfig&) override { ++configs; }
  void SetCongestionControlType(int) override {}
  void SetLossDetectionType(int) override {}
  void SetMtuDiscoverTarget(uint32_t) override {}
  void SetSendAlgorithmLimits(int64_t, int64_t) override {}
  void SetPaddingLimits(Bandwidth, Bandwidth) override {}
  Bandwidth GetPacingRate() const override { return Bandwidth::Zero(); }
  Bandwidth GetBandwidthEstimate() const override { return Bandwidth::Zero(); }
  Endpoint GetRemoteEndpoint() const override { return Endpoint::FromName(2); }
  Endpoint GetLocalEndpoint() const override { return Endpoint::FromName(1); }
  int64_t GetSmoothedRtt() const override { return rtt; }
  const PathStats& GetPathStats() const override { return stats_; }
  uint8_t GetPerspective() const override { return perspective_; }
  std::string ToString() const override { return "[test] "; }
  const std::string& GetName() const override { return name_; }
  bool IsHandshakeComplete() const override { return handshake_complete; }
  bool IsMultipathActive() const override { return false; }
  // As a real connection: the session is forgotten.
  void Release() override {
    ++released;
    visitor_ = nullptr;
  }

  ConnectionVisitor* visitor() const { return visitor_; }

  struct Sent {
    uint16_t stream_id;
    uint16_t error;
    std::string detail;
  };
  SessionTestConnection* peer = nullptr;
  std::vector<StreamFrame> sent;
  std::vector<ControlFrame> controls;
  std::vector<Sent> close_frames;
  std::vector<uint16_t> closed;
  std::vector<std::string> close_details;
  int64_t refuse_after = -1;
  int64_t rtt = 40000;
  bool handshake_complete = true;
  int released = 0;
  int configs = 0;

 private:
  void Later(std::function<void()> action) { platform_->Schedule(platform_->now() + 1000, std::move(action)); }

  sim::SimPlatform* platform_;
  uint8_t perspective_;
  ConnectionVisitor* visitor_ = nullptr;
  PathStats stats_;
  std::string name_ = "test";
};

inline BufferChain SessionBytes(const std::string& text) {
  return BufferChain(BufferSlice(BufferBlock::CreateFrom(text.data(), static_cast<uint32_t>(text.size()))));
}

inline std::string SessionText(const BufferSlice& slice) {
  return std::string(reinterpret_cast<const char*>(slice.data()), slice.length());
}

}  // namespace zorva::nyt::testing

#endif  // ZP_TESTS_NYT_SESSION_RIG_H
