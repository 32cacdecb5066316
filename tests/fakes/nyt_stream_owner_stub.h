// A stream owner that takes every call and does nothing, for tests and
// benchmarks that drive one stream on its own: a double overrides only what
// it records or answers differently.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nyt/stream/stream_types.h"

namespace zorva::nyt::testing {

class StreamOwnerStub : public StreamOwner {
 public:
  int SendStreamFrame(const StreamFrame&) override { return 0; }
  int SendStreamFrames(std::vector<StreamFrame>&) override { return 0; }
  void SendBlocked(uint16_t, uint64_t) override {}
  void SendWindowUpdate(uint16_t, uint64_t) override {}
  void SendFinish(uint16_t, uint64_t) override {}
  void SendOptions(uint16_t, const OptionsMap&) override {}
  std::unique_ptr<RepeatingTimer> CreateTimer() override { return nullptr; }
  void OnStreamClosed(uint16_t, bool, uint16_t, const std::string&) override {}
  void OnUnrecoverableError(uint16_t, const std::string&) override {}
  void AddPendingStreamBytes(int64_t) override {}
  void OnCachedFrameDiscarded(uint16_t, uint64_t, bool) override {}
  void OnOutgoingHandshakeFinished(uint16_t, int64_t, int64_t) override {}
  void UpdatePriority(uint16_t, uint8_t) override {}
  void MarkReady(uint16_t, uint64_t, bool) override {}
  uint32_t GetMaxStreamPayload() override { return 1400; }
  int64_t GetSmoothedRtt() override { return 40000; }
  const PathStats* GetPathStats() override { return nullptr; }
  std::string GetName() override { return "stub"; }
};

}  // namespace zorva::nyt::testing
