// An in-memory media edge for the audio side of the multipath client: each
// client's session opens outgoing streams on it, and the edge relays every
// stream to the other clients of the channel as an incoming stream with the
// same type and description, forwarding each frame in order and the close.
// Delivery is synchronous, on the caller's (main) queue.
//
// It records per stream: type, description, frames written, options set,
// retransmission limit and whether (and how) it was closed, and can refuse
// the next stream a client asks for.
#ifndef ZP_TESTS_FAKES_FAKE_AUDIO_STREAM_EDGE_H
#define ZP_TESTS_FAKES_FAKE_AUDIO_STREAM_EDGE_H

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "rtc/media_transport/vos_audio_transport.h"

namespace zorva::testing {

class FakeAudioStreamEdge {
 public:
  struct Stream {
    uint32_t owner = 0;  // the sending client's uid
    uint16_t type = 0;
    std::vector<uint8_t> meta;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int> writeOptions;
    std::map<uint8_t, std::vector<uint8_t>> options;
    int retryLimit = -1;
    bool closed = false;
    // Incoming copies: receiver uid -> that receiver's stream id.
    std::map<uint32_t, uint64_t> relayed;
  };

  class Session : public rtc::AudioStreamSession {
   public:
    Session(FakeAudioStreamEdge& edge, uint32_t uid) : edge_(edge), uid_(uid) {}
    void attach(rtc::VosAudioTransport* transport) { transport_ = transport; }
    rtc::VosAudioTransport* transport() const { return transport_; }
    uint32_t uid() const { return uid_; }

    uint64_t createOutgoingStream(uint16_t type, const std::vector<uint8_t>& meta) override {
      return edge_.open(uid_, type, meta);
    }
    int writeStream(uint64_t id, std::span<const uint8_t> bytes, int option) override {
      return edge_.write(uid_, id, std::vector<uint8_t>(bytes.begin(), bytes.end()), option);
    }
    void closeOutgoingStream(uint64_t id) override {
      closeCalls.push_back(id);
      edge_.closeOutgoing(uid_, id);
    }
    void closeIncomingStream(uint64_t id) override {
      closedIncoming.push_back(id);
      if (transport_ != nullptr) transport_->onStreamClosed(id);
    }
    void setRetransmissionLimit(uint64_t id, int limit) override {
      if (Stream* s = edge_.find(id)) s->retryLimit = limit;
      incomingLimits[id] = limit;
    }
    int setLocalOption(uint64_t id, uint8_t index, std::span<const uint8_t> value) override {
      Stream* s = edge_.find(id);
      if (s == nullptr) return -1;
      s->options[index].assign(value.begin(), value.end());
      return 0;
    }
    bool getLocalOption(uint64_t id, uint8_t index, std::vector<uint8_t>& value) override {
      Stream* s = edge_.find(id);
      if (s == nullptr) return false;
      auto it = s->options.find(index);
      if (it == s->options.end()) return false;
      value = it->second;
      return true;
    }

    std::vector<uint64_t> closeCalls;
    std::vector<uint64_t> closedIncoming;
    std::map<uint64_t, int> incomingLimits;
    // Incoming streams announced to this client: id -> (type, meta).
    std::map<uint64_t, std::pair<uint16_t, std::vector<uint8_t>>> incoming;
    bool refuseNext = false;

   private:
    friend class FakeAudioStreamEdge;
    FakeAudioStreamEdge& edge_;
    uint32_t uid_;
    rtc::VosAudioTransport* transport_ = nullptr;
  };

  Session& addClient(uint32_t uid) {
    auto s = std::make_unique<Session>(*this, uid);
    Session& ref = *s;
    clients_[uid] = std::move(s);
    return ref;
  }
  Session& client(uint32_t uid) { return *clients_.at(uid); }
  Stream* find(uint64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }
  // Outgoing streams of `uid` in opening order.
  std::vector<uint64_t> streamsOf(uint32_t uid) const {
    std::vector<uint64_t> out;
    for (const auto& [id, s] : streams_) {
      if (s.owner == uid) out.push_back(id);
    }
    return out;
  }
  // Writes `bytes` on `id` as if its sender had (frames a test crafts).
  void inject(uint64_t id, std::vector<uint8_t> bytes) { relayFrame(id, bytes); }

 private:
  uint64_t open(uint32_t uid, uint16_t type, const std::vector<uint8_t>& meta) {
    Session& from = *clients_.at(uid);
    if (from.refuseNext) {
      from.refuseNext = false;
      return 0;
    }
    const uint64_t id = nextId_++;
    Stream& s = streams_[id];
    s.owner = uid;
    s.type = type;
    s.meta = meta;
    for (auto& [peerUid, peer] : clients_) {
      if (peerUid == uid) continue;
      const uint64_t in = nextId_++;
      s.relayed[peerUid] = in;
      peer->incoming[in] = {type, meta};
      if (peer->transport_ != nullptr) peer->transport_->onIncomingStream(in, type, meta);
    }
    return id;
  }
  int write(uint32_t uid, uint64_t id, std::vector<uint8_t>&& bytes, int option) {
    Stream* s = find(id);
    if (s == nullptr || s->owner != uid || s->closed) return 4;
    s->frames.push_back(bytes);
    s->writeOptions.push_back(option);
    relayFrame(id, bytes);
    return 0;
  }
  void relayFrame(uint64_t id, const std::vector<uint8_t>& bytes) {
    Stream* s = find(id);
    if (s == nullptr) return;
    // Copied: a receiver may close streams while it reads.
    const std::map<uint32_t, uint64_t> relayed = s->relayed;
    for (const auto& [peerUid, in] : relayed) {
      Session& peer = *clients_.at(peerUid);
      if (peer.transport_ != nullptr) peer.transport_->onStreamFrame(in, bytes);
    }
  }
  void closeOutgoing(uint32_t uid, uint64_t id) {
    Stream* s = find(id);
    if (s == nullptr || s->owner != uid || s->closed) return;
    s->closed = true;
    for (const auto& [peerUid, in] : s->relayed) {
      Session& peer = *clients_.at(peerUid);
      if (peer.transport_ != nullptr) peer.transport_->onStreamClosed(in);
    }
  }

  std::map<uint32_t, std::unique_ptr<Session>> clients_;
  std::map<uint64_t, Stream> streams_;
  uint64_t nextId_ = 1;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_AUDIO_STREAM_EDGE_H
