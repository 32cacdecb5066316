// The media edge's relay of data streams, on the server end of multipath
// sessions: every incoming stream whose description marks a data stream is
// reopened, with the same type and description, on every other client
// session, and each of its frames is forwarded there unchanged. The copies
// close when the publisher closes its stream or its session goes. A script
// can drop or delay (and so reorder) single frames of the relayed streams.
//
// Runs on the sessions' thread; it owns nothing of the sessions.
#ifndef ZP_TESTS_FAKES_FAKE_DATA_STREAM_RELAY_H
#define ZP_TESTS_FAKES_FAKE_DATA_STREAM_RELAY_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/sim_platform.h"
#include "nyt/media/media_stream_meta.h"
#include "nyt/network/session.h"
#include "nyt/network/session_builder.h"
#include "nyt/stream/stream_base.h"

namespace zorva::testing {

class FakeDataStreamRelay : public nyt::SessionBuilderVisitor {
 public:
  // What happens to frame `index` (0 = first) of a relayed stream: < 0
  // dropped, 0 forwarded at once, > 0 forwarded after that many µs.
  using Script = std::function<int64_t(uint32_t index)>;

  explicit FakeDataStreamRelay(nyt::sim::SimPlatform& platform) : platform_(platform) {}
  ~FakeDataStreamRelay() override {
    for (auto& end : ends_) {
      if (end->session != nullptr) end->session->SetVisitor(nullptr);
    }
  }

  void setScript(Script script) { script_ = std::move(script); }
  // Sessions the relay serves, in the order they came.
  std::vector<nyt::Session*> sessions() const {
    std::vector<nyt::Session*> out;
    for (const auto& end : ends_) {
      if (end->session != nullptr && !end->gone) out.push_back(end->session);
    }
    return out;
  }
  size_t relayedStreams() const { return relays_.size(); }
  uint64_t forwardedFrames() const { return forwarded_; }
  uint64_t droppedFrames() const { return dropped_; }

  // True for a description of a data stream.
  static bool isDataStream(const nyt::MediaStreamMeta& meta) {
    const nyt::MediaStreamMetaFlags flags = meta.flags();
    const auto field6 = meta.GetField(nyt::MediaStreamMeta::kField6);
    return meta.version() >= 2 && flags.flag && flags.value == 2 && field6.first && field6.second == 0;
  }

  // SessionBuilderVisitor
  void OnSessionCreated(std::unique_ptr<nyt::Session>& session, const std::string&) override {
    auto end = std::make_unique<End>(this, session.release());
    end->session->SetVisitor(end.get());
    End* raw = end.get();
    ends_.push_back(std::move(end));
    // A client that comes later still gets every stream being relayed.
    for (auto& [in, relay] : relays_) openCopy(*relay, raw);
  }
  void OnConnectFailed(const nyt::Endpoint&, uint16_t, uint64_t) override {}

  // Releases every session (the test's teardown).
  void releaseAll() {
    for (auto& end : ends_) {
      if (end->session == nullptr) continue;
      end->session->SetVisitor(nullptr);
      end->session->Release();
      end->session = nullptr;
    }
    relays_.clear();
  }

 private:
  struct End;
  struct Relay {
    End* publisher = nullptr;
    nyt::StreamBase* in = nullptr;
    std::map<End*, nyt::StreamBase*> copies;
    uint32_t frames = 0;
    std::shared_ptr<int> token = std::make_shared<int>(0);
  };

  struct End : nyt::SessionVisitor {
    End(FakeDataStreamRelay* relay, nyt::Session* s) : owner(relay), session(s) {}
    void OnIncomingStream(nyt::StreamBase* stream) override { owner->onIncoming(this, stream); }
    void OnIncomingStreamClosed(nyt::StreamBase* stream, uint16_t, const std::string&) override {
      owner->closeRelay(stream);
    }
    void OnOutgoingStreamClosed(nyt::StreamBase* stream, uint16_t, const std::string&) override {
      for (auto& [in, relay] : owner->relays_) {
        for (auto it = relay->copies.begin(); it != relay->copies.end();) {
          it = it->second == stream ? relay->copies.erase(it) : std::next(it);
        }
      }
    }
    void OnSessionClosed(nyt::Session*, uint32_t, uint16_t, const std::string&) override { owner->onGone(this); }

    FakeDataStreamRelay* owner;
    nyt::Session* session;
    bool gone = false;  // the session closed; it still awaits its release
  };

  void onIncoming(End* from, nyt::StreamBase* stream) {
    nyt::MediaStreamMeta meta;
    if (!meta.Parse(stream->GetMeta()) || !isDataStream(meta)) return;
    auto relay = std::make_unique<Relay>();
    relay->publisher = from;
    relay->in = stream;
    Relay* raw = relay.get();
    relays_[stream] = std::move(relay);
    for (auto& end : ends_) {
      if (end.get() != from) openCopy(*raw, end.get());
    }
    std::weak_ptr<int> alive = raw->token;
    stream->SetFrameCallback(
        [this, raw, alive](nyt::BufferSlice& frame) {
          if (alive.expired()) return true;
          onFrame(*raw, frame);
          return true;
        },
        0);
  }

  void openCopy(Relay& relay, End* to) {
    if (to == relay.publisher || to->gone) return;
    nyt::StreamBase* copy = to->session->CreateOutgoingStream(relay.in->GetType(), relay.in->GetMeta());
    if (copy != nullptr) relay.copies[to] = copy;
  }

  void onFrame(Relay& relay, const nyt::BufferSlice& frame) {
    const int64_t action = script_ ? script_(relay.frames) : 0;
    ++relay.frames;
    if (action < 0) {
      ++dropped_;
      return;
    }
    if (action == 0) {
      forward(relay, frame);
      return;
    }
    std::weak_ptr<int> alive = relay.token;
    Relay* raw = &relay;
    platform_.Schedule(platform_.now() + action, [this, raw, alive, frame] {
      if (!alive.expired()) forward(*raw, frame);
    });
  }

  void forward(Relay& relay, const nyt::BufferSlice& frame) {
    for (auto& [end, copy] : relay.copies) {
      nyt::StreamBase::WriteSlice(*copy, frame, 0, 4, 0);
      ++forwarded_;
    }
  }

  void closeRelay(nyt::StreamBase* in) {
    auto it = relays_.find(in);
    if (it == relays_.end()) return;
    std::unique_ptr<Relay> relay = std::move(it->second);
    relays_.erase(it);
    for (auto& [end, copy] : relay->copies) {
      if (!end->gone) end->session->CloseOutgoingStream(copy->GetId(), 0, std::string(), 257);
    }
  }

  void onGone(End* end) {
    std::vector<nyt::StreamBase*> published;
    for (auto& [in, relay] : relays_) {
      if (relay->publisher == end) published.push_back(in);
      relay->copies.erase(end);
    }
    end->gone = true;
    for (nyt::StreamBase* in : published) closeRelay(in);
  }

  nyt::sim::SimPlatform& platform_;
  std::vector<std::unique_ptr<End>> ends_;
  std::map<nyt::StreamBase*, std::unique_ptr<Relay>> relays_;
  Script script_;
  uint64_t forwarded_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_DATA_STREAM_RELAY_H
