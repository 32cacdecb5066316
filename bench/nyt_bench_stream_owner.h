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
#include "fakes/nyt_stream_owner_stub.h"

namespace zorva::nyt::bench {

class BenchClock : public TransportClock {
 public:
  int64_t Now() const override { return now; }
  int64_t GetGranularity() const override { return 1000; }
  int64_t now = 1000000;
};

class BenchStreamOwner : public nyt::testing::StreamOwnerStub {
 public:
  int SendStreamFrame(const StreamFrame& frame) override {
    wire.push_back(frame);
    return 0;
  }
  int SendStreamFrames(std::vector<StreamFrame>& frames) override {
    for (const StreamFrame& f : frames) wire.push_back(f);
    return 0;
  }
  void SendWindowUpdate(uint16_t, uint64_t offset) override {
    if (peer != nullptr) peer->HandleWindowUpdate(offset);
  }
  void MarkReady(uint16_t, uint64_t, bool) override { ready = true; }
  int64_t GetSmoothedRtt() override { return 20000; }
  std::string GetName() override { return "bench"; }

  std::vector<StreamFrame> wire;
  bool ready = false;
  StreamBase* peer = nullptr;
};

}  // namespace zorva::nyt::bench

#endif  // ZP_BENCH_NYT_BENCH_STREAM_OWNER_H
