// Received datagrams through a path without a cipher, so that every frame
// parser and handler sees them: datagrams are taken, cached or dropped and
// counted, never crash the path, and a closed path takes nothing more.
//
// Input: a control byte (bit 0: the peer's start number is known; bits 1-3:
// the insane-packet limit), then datagrams, each a u8 length and its bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
#include "fuzz_support.h"
#include "nyt/network/path.h"
#include "nyt/network/path_route.h"

namespace {

class FuzzPathVisitor : public zorva::nyt::PathVisitor {
 public:
  void OnPathFinished(zorva::nyt::Path*) override { ++finished; }
  int finished = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorva::nyt;
  using zorva::fuzz::check;
  zorva::fuzz::Choices choices({data, size});
  const uint8_t control = choices.byte();
  sim::SimPlatform platform;
  platform.AddRef();
  sim::SimNet net(platform, 1);
  const Endpoint a = Endpoint::FromName(1), b = Endpoint::FromName(2);
  sim::SimHost* host = net.AddHost({b});
  net.AddHost({a});
  FuzzPathVisitor visitor;
  PathParams params;
  params.self_initial_sequence = PacketNumber::FromWire(5000);
  if ((control & 1) != 0) params.peer_initial_sequence = PacketNumber::FromWire(1000);
  params.connection_id = 77;
  params.statistics = true;
  NytConfig config;
  config.congestion_control_type = 0;
  config.max_continuous_insane_packet_count = static_cast<uint16_t>(1 + ((control >> 1) & 7));
  Path* path = CreatePath(&platform, params, std::make_unique<PathRoute>(host, b, a), nullptr, &visitor,
                          std::make_shared<PathHandle>(), nullptr, &config, platform.now());
  for (int round = 0; round < 64 && choices.rest().size() > 0; ++round) {
    const size_t length = choices.byte();
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < length && choices.rest().size() > 0; ++i) bytes.push_back(choices.byte());
    const uint8_t state_before = path->state();
    const uint64_t short_before = path->drops().too_short;
    const size_t cached_before = path->cached_packet_count();
    const bool taken = bytes.empty()
                           ? path->ProcessDatagram(b, a, zorva::nyt::BufferSlice())
                           : path->ProcessDatagram(b, a, BufferSlice(BufferBlock::CreateFrom(
                                                             bytes.data(), static_cast<uint32_t>(bytes.size()))));
    if (state_before == Path::kClosed) check(!taken, "a closed path took a datagram");
    if (state_before != Path::kClosed && bytes.size() <= 3) {
      check(!taken && path->drops().too_short == short_before + 1, "a short datagram was not dropped and counted");
    }
    check(path->cached_packet_count() <= Path::kMaxCachedPackets, "more cached packets than the limit");
    check(path->cached_packet_count() >= cached_before || path->cached_packet_count() == 0, "cache shrank");
    check(path->state() <= Path::kClosed, "state out of range");
    check(path->state() >= state_before, "state went back");
    platform.RunFor(20000);
  }
  check(visitor.finished <= 1, "finished twice");
  path->Delete();
  return 0;
}
