// The session side the stream benchmarks drive streams through: a clock
// moved by hand and an owner that keeps every frame its streams send, with
// no timer; window updates go straight to `peer` when one is set.
#ifndef ZP_BENCH_NYT_BENCH_STREAM_OWNER_H
#define ZP_BENCH_NYT_BENCH_STREAM_OWNER_H

#include <memory>
#include <string>
#include <vector>

#include "nyt/network/host_interfaces.h"
#include "nyt/stream/stream_base.h"

namespace zorva::nyt::bench {

class BenchClock : public TransportClock {
 public:
  int64_t Now() const override { return now; }
  int64_t GetGranularity() const override { return 1000; }
  int64_t now = 1000000;
};

class BenchStreamOwner : public StreamOwner {
 public:
  int SendStreamFrame(const StreamFrame& frame) override {
    wire.push_back(frame);
    return 0;
  }
  int SendStreamFrames(std::vector<StreamFrame>& frames) override {
    for (const StreamFrame& f : frames) wire.push_back(f);
    return 0;
  }
  void SendBlocked(uint16_t, uint64_t) override {}
  void SendWindowUpdate(uint16_t, uint64_t offset) override {
    if (peer != nullptr) peer->HandleWindowUpdate(offset);
  }
  void SendFinish(uint16_t, uint64_t) override {}
  void SendOptions(uint16_t, const OptionsMap&) override {}
  std::unique_ptr<RepeatingTimer> CreateTimer() override { return nullptr; }
  void OnStreamClosed(uint16_t, bool, uint16_t, const std::string&) override {}
  void OnUnrecoverableError(uint16_t, const std::string&) override {}
  void AddPendingStreamBytes(int64_t) override {}
  void OnCachedFrameDiscarded(uint16_t, uint64_t, bool) override {}
  void OnOutgoingHandshakeFinished(uint16_t, int64_t, int64_t) override {}
  void UpdatePriority(uint16_t, uint8_t) override {}
  void MarkReady(uint16_t, uint64_t, bool) override { ready = true; }
  uint32_t GetMaxStreamPayload() override { return 1400; }
  int64_t GetSmoothedRtt() override { return 20000; }
  const PathStats* GetPathStats() override { return nullptr; }
  std::string GetName() override { return "bench"; }

  std::vector<StreamFrame> wire;
  bool ready = false;
  StreamBase* peer = nullptr;
};

}  // namespace zorva::nyt::bench

#endif  // ZP_BENCH_NYT_BENCH_STREAM_OWNER_H
