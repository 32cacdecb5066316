// Datagrams from peers at a client acceptor that demands a proof and at a
// server acceptor: the input is a list of (u8 target, u8 peer, u16 LE length,
// bytes). Bit 7 of the first target byte lets a second of virtual time pass
// at the end (the timers of a connection that got through, the client's
// repeated hello); otherwise 100 ms pass, enough for the handshake's own
// exchanges (four trips of 10 ms). Whatever arrives, the
// tables stay bounded, every dangling builder is in the table, and
// reassembled chain pieces come back at their announced length or not at
// all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/nyt_fixed_keys.h"
#include "nyt/crypto/crypto_utils.h"
#include "nyt/network/connection_acceptor_impl.h"
#include "nyt/network/crypto_handshake_utils.h"

// In this target's own fuzzing program only (the replay program, which
// includes every harness, defines the entry's name as a macro): an input
// makes two acceptors, a platform and a handshake's worth of buffers, and
// with the sanitizer's 256 MB quarantine holding the freed ones every input
// ran on pages never touched; faulting them in was a third of its time.
// 16 MB still holds many inputs' worth of freed memory.
#ifndef LLVMFuzzerTestOneInput
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace harness_nyt_handshake_acceptor {

using zorva::nyt::BufferBlock;
using zorva::nyt::BufferChain;
using zorva::nyt::BufferSlice;
using zorva::nyt::Connection;
using zorva::nyt::ConnectionAcceptorImpl;
using zorva::nyt::ConnectionAcceptorVisitor;
using zorva::nyt::Endpoint;

class FuzzHsVisitor : public ConnectionAcceptorVisitor {
 public:
  void OnConnectionEstablished(Connection*&, const std::string&) override {}
  void OnConnectFailed(const Endpoint&, uint16_t, uint64_t) override {}
};

void FuzzHsCheckPieces(const uint8_t* data, size_t size) {
  if (size < 3) return;
  zorva::nyt::FragmentSet set;
  set.count = data[0];
  set.length = static_cast<uint16_t>(data[1] | data[2] << 8);
  size_t at = 3;
  while (at + 2 <= size) {
    const uint8_t index = data[at];
    const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
    set.pieces[index] = std::string(reinterpret_cast<const char*>(data + at + 2), n);
    at += 2 + n;
  }
  const std::string block = zorva::nyt::ReassembleFragments(set);
  if (!block.empty() && block.size() != set.length) std::abort();
}

int FuzzOne(const uint8_t* data, size_t size) {
  using namespace zorva::nyt::sim;  // NOLINT: the sim fakes' names only
  if (size > 20000) return 0;
  FuzzHsCheckPieces(data, size);
  SimPlatformOptions po;
  po.millisecond_clock = true;
  SimPlatform platform(po);
  platform.AddRef();
  SimNet net(platform, 1);
  const Endpoint client_ep = Endpoint::FromName(1), server_ep = Endpoint::FromName(2);
  SimHost* client_host = net.AddHost({client_ep});
  SimHost* server_host = net.AddHost({server_ep});
  FuzzHsVisitor visitor;
  zorva::nyt::NytConfig config;
  config.crypto_config = zorva::nyt::CryptoConfig();
  {
    ConnectionAcceptorImpl client(&platform, client_host, &visitor, &config, nullptr, nullptr, nullptr,
                                  zorva::fuzz::NytFixedKeySource());
    ConnectionAcceptorImpl server(&platform, server_host, &visitor, &config, nullptr, nullptr, nullptr,
                                  zorva::fuzz::NytFixedKeySource());
    zorva::nyt::ConnectOptions options;
    options.proof_hostname = "server.test";
    client.Connect(server_ep, options);
    size_t at = 0;
    while (at + 4 <= size) {
      const uint8_t target = data[at];
      const uint8_t peer = data[at + 1];
      const size_t n = std::min<size_t>(static_cast<size_t>(data[at + 2] | data[at + 3] << 8), size - at - 4);
      BufferChain datagram(BufferSlice(BufferBlock::CreateFrom(data + at + 4, static_cast<uint32_t>(n))));
      at += 4 + n;
      const Endpoint from = Endpoint::FromName((peer & 3) == 0 ? ((target & 1) ? 1 : 2) : 100 + (peer & 3));
      if ((target & 1) != 0) {
        server.OnPacketReceived(server_host, server_ep, from, std::move(datagram));
      } else {
        client.OnPacketReceived(client_host, client_ep, from, std::move(datagram));
      }
      if ((target & 2) != 0) platform.RunFor(50000);
      if (server.dangling_count() > server.table_size() || client.table_size() > 1) std::abort();
      if (server.reset_budget_size() > ConnectionAcceptorImpl::kResetBudgetKeys) std::abort();
    }
    // Time after the handshake's own exchanges runs timers that cost as much
    // as the rest of an input: only inputs that ask for the second pay for
    // it.
    platform.RunFor(size > 0 && (data[0] & 0x80) != 0 ? 1000000 : 100000);
  }
  return 0;
}

}  // namespace harness_nyt_handshake_acceptor

ZP_FUZZ_PLAIN_SCHEDULE();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return harness_nyt_handshake_acceptor::FuzzOne(data, size);
}
