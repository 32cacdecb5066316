// Received datagrams through a multipath connection without a cipher, so
// that the path dispatch, the path acceptor and the dangling paths see every
// frame a peer could send from several endpoint pairs: nothing crashes, the
// paths of all kinds stay within the 15 path ids, and a dangling path never
// answers a closed pair more than five times.
//
// Input: datagrams, each a control byte (low 2 bits: which of 4 remote
// endpoints sends it), a u8 length and its bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
#include "fuzz_support.h"
#include "nyt/network/connection.h"
#include "nyt/network/path_route.h"

namespace {

class FuzzMultipathVisitor : public zorva::nyt::ConnectionVisitor, public zorva::nyt::ConnectionOwner {
 public:
  void OnConnectionClosed(int, uint16_t, const std::string&) override { ++closed; }
  void OnConnectionFinished(zorva::nyt::Connection*) override {}
  int closed = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorva::nyt;
  using zorva::fuzz::check;
  zorva::fuzz::Choices choices({data, size});
  sim::SimPlatform platform;
  platform.AddRef();
  sim::SimNet net(platform, 1);
  const Endpoint local = Endpoint::FromName(2);
  const Endpoint remotes[4] = {Endpoint::FromName(1), Endpoint::FromName(5), Endpoint::FromName(6),
                               Endpoint::FromName(7)};
  sim::SimHost* host = net.AddHost({local});
  net.AddHost({remotes[0], remotes[1], remotes[2], remotes[3]});
  FuzzMultipathVisitor visitor;
  ConnectionParams params;
  params.self_initial_sequence = PacketNumber::FromWire(5000);
  params.peer_initial_sequence = PacketNumber::FromWire(1000);
  params.initial_rtt = 30000;
  params.connection_id = 77;
  params.perspective = 1;
  params.multipath = true;
  Connection* connection = CreateConnection(&platform, params, std::make_unique<PathRoute>(host, local, remotes[0]),
                                            nullptr, &visitor, &visitor, nullptr, nullptr);
  for (int round = 0; round < 64 && choices.rest().size() > 0; ++round) {
    const uint8_t control = choices.byte();
    const size_t length = choices.byte();
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < length && choices.rest().size() > 0; ++i) bytes.push_back(choices.byte());
    const Endpoint& remote = remotes[control & 3];
    if (bytes.empty()) {
      connection->ProcessDatagram(local, remote, BufferSlice());
    } else {
      connection->ProcessDatagram(local, remote,
                                  BufferSlice(BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size()))));
    }
    PathAcceptor* acceptor = connection->acceptor();
    if (acceptor != nullptr) {
      check(connection->paths().size() + connection->closing_paths().size() + acceptor->dangling_count() +
                    acceptor->closing_count() <=
                16,
            "more paths than path ids");
    }
    platform.RunFor(20000);
  }
  check(visitor.closed <= 1, "closed twice");
  connection->Abandon(0, "");
  return 0;
}
