// Two fake session sides joined by a scriptable wire on the virtual clock,
// for stream tests: each side is the StreamOwner of the streams attached to
// it and drives them as the session does (write turns, acknowledgements,
// losses, options, window updates). The wire drops, duplicates, reorders and
// delays frames at random (seeded) or as a script decides per frame, can hold
// frames for the test to deliver, acknowledge or lose, can refuse sends and
// change the largest payload.
#ifndef ZP_TESTS_FAKES_LOOPBACK_STREAM_LINK_H
#define ZP_TESTS_FAKES_LOOPBACK_STREAM_LINK_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fakes/sim_platform.h"
#include "nyt/network/path_stats.h"
#include "nyt/stream/stream_base.h"

namespace zorva::nyt::testing {

class LoopbackStreamLink;

struct LoopbackWireOptions {
  double loss = 0;        // chance a frame is lost (reported lost to its sender)
  double duplicate = 0;   // chance a delivered frame arrives twice
  double reorder = 0;     // chance a frame takes `reorder_extra` longer
  int64_t delay = 10000;  // one way, µs
  int64_t reorder_extra = 15000;
  uint32_t seed = 1;
};

// What the wire does with one frame.
enum class WireFate { kDeliver, kLose, kDuplicate, kHold, kDropSilently };

struct ClosedRecord {
  uint16_t id;
  bool send_close;
  uint16_t error;
  std::string detail;
};

class LoopbackStreamSide : public StreamOwner {
 public:
  LoopbackStreamSide(LoopbackStreamLink& link, int index) : link_(link), index_(index) {}

  // The side drives the stream from now on; not owned.
  void Attach(StreamBase* stream) { streams_[stream->GetId()] = stream; }
  void Forget(uint16_t id) { streams_.erase(id); }
  StreamBase* Find(uint16_t id) const;

  // Session-side events, as the session raises them.
  void DeliverFrame(StreamFrame frame);
  void AckFrame(const StreamFrame& frame);
  void LoseFrame(StreamFrame frame);
  // Lifts a refusal and gives every ready stream its turn.
  void SetRefuseSends(bool refuse);
  void RunWriteTurns();

  // StreamOwner
  int SendStreamFrame(const StreamFrame& frame) override;
  int SendStreamFrames(std::vector<StreamFrame>& frames) override;
  void SendBlocked(uint16_t id, uint64_t offset) override { blocked_sent.push_back({id, offset}); }
  void SendWindowUpdate(uint16_t id, uint64_t offset) override;
  void SendFinish(uint16_t id, uint64_t offset) override { finish_sent.push_back({id, offset}); }
  void SendOptions(uint16_t id, const OptionsMap& options) override;
  std::unique_ptr<RepeatingTimer> CreateTimer() override;
  // The platform's alarm when `offer_alarms` is set, else none (as an owner
  // without alarms).
  std::unique_ptr<Alarm> CreateAlarm() override;
  void OnStreamClosed(uint16_t id, bool send_close, uint16_t error, const std::string& detail) override {
    closed.push_back({id, send_close, error, detail});
  }
  void OnUnrecoverableError(uint16_t error, const std::string& detail) override {
    (void)error;
    errors.push_back(detail);
  }
  void AddPendingStreamBytes(int64_t delta) override {
    pending_bytes = std::max<int64_t>(0, pending_bytes + delta);
  }
  void OnCachedFrameDiscarded(uint16_t id, uint64_t bytes, bool expired) override {
    (void)id;
    discarded.push_back({bytes, expired});
  }
  void OnOutgoingHandshakeFinished(uint16_t id, int64_t network_delay, int64_t write_delay) override {
    (void)id;
    handshake_finished.push_back({network_delay, write_delay});
  }
  void UpdatePriority(uint16_t id, uint8_t priority) override { priorities[id] = priority; }
  void MarkReady(uint16_t id, uint64_t bytes, bool add_to_front) override;
  uint32_t GetMaxStreamPayload() override { return max_payload; }
  int64_t GetSmoothedRtt() override { return rtt; }
  const PathStats* GetPathStats() override { return &path_stats; }
  std::string GetName() override { return index_ == 0 ? "a" : "b"; }

  // Settings.
  uint32_t max_payload = 1400;
  bool offer_alarms = false;
  int64_t rtt = 20000;
  PathStats path_stats;

  // Records.
  std::vector<StreamFrame> sent;  // every frame the side took, in order
  std::vector<size_t> sends;      // frames per send the side took
  uint64_t refusals = 0;
  std::vector<std::pair<uint16_t, uint64_t>> window_updates_sent, blocked_sent, finish_sent;
  std::vector<std::pair<uint16_t, OptionsMap>> options_sent;
  std::vector<ClosedRecord> closed;
  std::vector<std::string> errors;
  int64_t pending_bytes = 0;
  std::vector<std::pair<uint64_t, bool>> discarded;
  std::vector<std::pair<int64_t, int64_t>> handshake_finished;
  std::map<uint16_t, uint8_t> priorities;
  uint64_t frames_for_unknown_streams = 0;

 private:
  LoopbackStreamLink& link_;
  int index_;
  std::map<uint16_t, StreamBase*> streams_;
  std::set<uint16_t> ready_;
  bool refuse_ = false;
  bool write_blocked_ = false;
  bool turn_scheduled_ = false;
};

class LoopbackStreamLink {
 public:
  LoopbackStreamLink(sim::SimPlatform& platform, const LoopbackWireOptions& options = {});

  LoopbackStreamSide& a() { return a_; }
  LoopbackStreamSide& b() { return b_; }
  LoopbackStreamSide& peer_of(const LoopbackStreamSide& side) { return &side == &a_ ? b_ : a_; }
  sim::SimPlatform& platform() { return platform_; }
  const TransportClock* clock() { return platform_.GetClock(); }

  // Decides each frame's fate instead of the random wire; `index` counts the
  // frames the wire carried, from 0.
  void SetScript(std::function<WireFate(const StreamFrame&, uint64_t index)> script) { script_ = std::move(script); }
  void set_options(const LoopbackWireOptions& options) { options_ = options; }

  // Frames held by WireFate::kHold, with their sender.
  struct Held {
    LoopbackStreamSide* from;
    StreamFrame frame;
  };
  std::vector<Held>& held() { return held_; }
  // Delivers the held frame now and acknowledges it to its sender.
  void DeliverHeld(size_t i, bool ack = true);
  void AckHeld(size_t i);
  void LoseHeld(size_t i);

  // The wire's part of a send.
  void Carry(LoopbackStreamSide& from, const StreamFrame& frame);
  uint64_t carried() const { return carried_; }
  uint64_t lost() const { return lost_; }

 private:
  double Draw() { return std::uniform_real_distribution<double>(0, 1)(random_); }

  sim::SimPlatform& platform_;
  LoopbackWireOptions options_;
  std::mt19937_64 random_;
  LoopbackStreamSide a_;
  LoopbackStreamSide b_;
  std::function<WireFate(const StreamFrame&, uint64_t)> script_;
  std::vector<Held> held_;
  uint64_t carried_ = 0;
  uint64_t lost_ = 0;
};

}  // namespace zorva::nyt::testing

#endif  // ZP_TESTS_FAKES_LOOPBACK_STREAM_LINK_H
