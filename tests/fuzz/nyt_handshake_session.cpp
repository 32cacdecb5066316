// A client and a server acceptor completing a handshake over a link the
// input drives, then exchanging stream frames. Each end's datagrams wait in
// the link until a step delivers, alters, drops, copies or reorders them;
// time passes only when a step says so.
//
// Input: 1 byte of options (bit 0: sealed packets; the client asks for no
// proof, so no certificate is made or checked), then steps of one byte:
// bit 0 the direction (0 client to server), bits 1-3 the action:
//   | 0 | deliver the first waiting datagram                              |
//   | 1 | deliver it with one byte changed (2 bytes: position, xor mask)   |
//   | 2 | drop it                                                          |
//   | 3 | deliver a copy and keep it waiting                               |
//   | 4 | move it behind the others                                        |
//   | 5 | let (1 byte) x 4 ms pass                                         |
//   | 6 | the sender sends a stream frame (1 byte: its length), when it    |
//   |   | holds a connection; a refused write is dropped                   |
//   | 7 | deliver every waiting datagram                                   |
// Contracts: the acceptors' tables stay bounded; with sealed packets a
// connection receives only frames its peer sent, whole; an input whose
// datagrams were never changed ends, once the link delivers everything,
// with the client connected (or told that it failed, or either end closed)
// and, when both ends are connected, a frame each way arrives (a write the
// connection refuses goes once it can write again).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fakes/sim_platform.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/nyt_fixed_keys.h"
#include "nyt/network/connection.h"
#include "nyt/network/connection_acceptor_impl.h"
#include "nyt/network/crypto_handshake_utils.h"
#include "nyt/protocol/stream_frame.h"

// In this target's own fuzzing program only (the replay program, which
// includes every harness, defines the entry's name as a macro): an input
// builds two connections, and with the sanitizer's 256 MB quarantine
// holding the freed ones every input ran on pages never touched. 16 MB
// still holds many inputs' worth of freed memory.
#ifndef LLVMFuzzerTestOneInput
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace zorva::nyt::harness_nyt_handshake_session {

using fuzz::check;
using sim::SimPlatform;
using sim::SimPlatformOptions;

constexpr int64_t kMs = 1000;
constexpr int kMaxSteps = 256;
constexpr size_t kMaxWaiting = 64;

// The connection numbers the frames it sends.
StreamFrame Frame(const std::string& text) {
  StreamFrame f;
  f.stream_id = 3;
  f.payload.PushBack(
      BufferSlice(BufferBlock::CreateFrom(text.data(), static_cast<uint32_t>(text.size()))));
  return f;
}

// One end's acceptor handing over its connection and what the connection
// receives.
class End : public ConnectionAcceptorVisitor, public ConnectionVisitor {
 public:
  void OnConnectionEstablished(Connection*& c, const std::string&) override {
    if (connection != nullptr) return;  // a second hand-over stays with the acceptor
    connection = c;
    c->SetVisitor(this);
    c = nullptr;
  }
  void OnConnectFailed(const Endpoint&, uint16_t, uint64_t) override { failed = true; }
  void OnStreamFrameReceived(const StreamFrame& frame) override {
    const std::vector<uint8_t> bytes = frame.payload.Flatten();
    received.emplace_back(bytes.begin(), bytes.end());
  }
  void OnConnectionClosed(int, uint16_t, const std::string&) override { closed = true; }
  // A refused write waits until the connection can write again, as a
  // session's does.
  void OnCanWrite(uint32_t*) override {
    if (!waiting.empty() && connection != nullptr && connection->SendStreamFrame(Frame(waiting)))
      waiting.clear();
  }
  bool HasStreamDataToWrite() override { return !waiting.empty(); }
  void Send(const std::string& text) {
    if (!connection->SendStreamFrame(Frame(text))) waiting = text;
  }

  Connection* connection = nullptr;
  std::string waiting;
  bool failed = false;
  bool closed = false;
  std::vector<std::string> received;
};

// The link one end sends into: datagrams wait for the input to move them,
// or, once `prompt` is set, arrive after 10 ms.
class Link : public PacketTransport {
 public:
  Link(SimPlatform* platform, Endpoint self, Endpoint peer)
      : platform_(platform), self_(self), peer_(peer) {}
  void SetVisitor(PacketVisitor* visitor) override { visitor_ = visitor; }
  bool SendPacket(const Endpoint&, const Endpoint&, BufferChain packet) override {
    return Queue(std::move(packet));
  }
  bool SendPacketDefault(const Endpoint&, BufferChain packet) override {
    return Queue(std::move(packet));
  }

  // The receiving end's link.
  Link* other = nullptr;
  std::deque<std::vector<uint8_t>> waiting;
  bool prompt = false;

  void Receive(const std::vector<uint8_t>& bytes) {
    if (visitor_ == nullptr) return;
    BufferChain packet(
        BufferSlice(BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size()))));
    visitor_->OnPacketReceived(this, self_, peer_, std::move(packet));
  }

 private:
  bool Queue(BufferChain packet) {
    std::vector<uint8_t> bytes = packet.Flatten();
    if (prompt) {
      Link* to = other;
      platform_->Schedule(platform_->now() + 10 * kMs, [to, bytes] { to->Receive(bytes); });
      return true;
    }
    if (waiting.size() >= kMaxWaiting) waiting.pop_front();  // the link's queue overflows
    waiting.push_back(std::move(bytes));
    return true;
  }

  SimPlatform* platform_;
  Endpoint self_;
  Endpoint peer_;
  PacketVisitor* visitor_ = nullptr;
};

// Every frame an end received is one its peer sent.
void CheckReceived(const End& end, const std::set<std::string>& sent) {
  for (const std::string& text : end.received)
    check(sent.count(text) != 0, "a sealed frame arrives as it was sent");
}

int FuzzOne(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  fuzz::Choices in(std::span<const uint8_t>(data, size));
  const uint8_t options = in.byte();
  const bool sealed = (options & 1) != 0;

  SimPlatform platform(SimPlatformOptions::HostMode(5));
  platform.AddRef();
  const Endpoint client_ep = Endpoint::FromName(1);
  const Endpoint server_ep = Endpoint::FromName(2);
  auto* client_link = new Link(&platform, client_ep, server_ep);
  auto* server_link = new Link(&platform, server_ep, client_ep);
  client_link->AddRef();
  server_link->AddRef();
  client_link->other = server_link;
  server_link->other = client_link;
  Link* links[2] = {client_link, server_link};

  NytConfig client_config;
  NytConfig server_config;
  server_config.crypto_config = CryptoConfig();
  if (sealed) client_config.crypto_config = CryptoConfig();
  End ends[2];
  std::set<std::string> sent[2];
  bool changed = false;
  {
    ConnectionAcceptorImpl client(&platform, client_link, &ends[0], &client_config, nullptr,
                                  nullptr, nullptr, fuzz::NytFixedKeySource());
    ConnectionAcceptorImpl server(&platform, server_link, &ends[1], &server_config, nullptr,
                                  nullptr, nullptr, fuzz::NytFixedKeySource());
    client.Connect(server_ep, ConnectOptions());
    int frames_sent = 0;
    for (int step = 0; step < kMaxSteps && !in.rest().empty(); ++step) {
      const uint8_t op = in.byte();
      const int from = op & 1;
      Link& link = *links[from];
      switch ((op >> 1) & 7) {
        case 0:
        case 3:
          if (link.waiting.empty()) break;
          link.other->Receive(link.waiting.front());
          if (((op >> 1) & 7) == 0 && !link.waiting.empty()) link.waiting.pop_front();
          break;
        case 1: {
          const uint8_t at = in.byte();
          const uint8_t mask = in.byte();
          if (link.waiting.empty()) break;
          std::vector<uint8_t> bytes = std::move(link.waiting.front());
          link.waiting.pop_front();
          if (!bytes.empty()) bytes[at % bytes.size()] ^= static_cast<uint8_t>(mask | 1);
          changed = true;
          link.other->Receive(bytes);
          break;
        }
        case 2:
          if (!link.waiting.empty()) link.waiting.pop_front();
          break;
        case 4:
          if (link.waiting.size() > 1) {
            link.waiting.push_back(std::move(link.waiting.front()));
            link.waiting.pop_front();
          }
          break;
        case 5:
          platform.RunFor(static_cast<int64_t>(in.byte()) * 4 * kMs);
          break;
        case 6:
          if (ends[from].connection != nullptr && !ends[from].closed) {
            const std::string text = std::string(from == 0 ? "from client " : "from server ") +
                                     std::to_string(frames_sent++) +
                                     std::string(in.byte() % 200, 'x');
            sent[from].insert(text);
            // A refused write is dropped: the contract is on what arrives.
            ends[from].connection->SendStreamFrame(Frame(text));
          }
          break;
        default:
          while (!link.waiting.empty()) {
            const std::vector<uint8_t> bytes = std::move(link.waiting.front());
            link.waiting.pop_front();
            link.other->Receive(bytes);
          }
          break;
      }
      check(client.table_size() <= 1, "a client holds one handshake");
      check(server.dangling_count() <= server.table_size(),
            "every dangling builder is in the table");
      check(server.reset_budget_size() <= ConnectionAcceptorImpl::kResetBudgetKeys,
            "the reset budget is bounded");
    }
    if (sealed) {
      CheckReceived(ends[0], sent[1]);
      CheckReceived(ends[1], sent[0]);
    }
    if (!changed) {
      // What waits arrives, and from now on everything does.
      for (Link* link : links) {
        link->prompt = true;
        while (!link->waiting.empty()) {
          const std::vector<uint8_t> bytes = std::move(link->waiting.front());
          link->waiting.pop_front();
          link->other->Receive(bytes);
        }
      }
      platform.RunUntil(
          [&] {
            return ends[0].failed || ends[0].closed || ends[1].closed ||
                   (ends[0].connection != nullptr && ends[1].connection != nullptr);
          },
          platform.now() + 20000 * kMs);
      check(ends[0].failed || ends[0].closed || ends[1].closed || ends[0].connection != nullptr,
            "a handshake on a link that loses but never changes ends");
      if (ends[0].connection != nullptr && ends[1].connection != nullptr && !ends[0].closed &&
          !ends[1].closed) {
        const size_t had[2] = {ends[0].received.size(), ends[1].received.size()};
        ends[0].Send("last from client");
        ends[1].Send("last from server");
        const bool both = platform.RunUntil(
            [&] {
              return ends[0].closed || ends[1].closed ||
                     (ends[0].received.size() > had[0] && ends[1].received.size() > had[1]);
            },
            platform.now() + 3000 * kMs);
        check(both || ends[0].closed || ends[1].closed, "connected ends exchange frames");
      }
    }
    for (End& end : ends) {
      if (end.connection != nullptr) end.connection->Release();
      end.connection = nullptr;
    }
  }
  client_link->Release();
  server_link->Release();
  return 0;
}

}  // namespace zorva::nyt::harness_nyt_handshake_session

ZP_FUZZ_PLAIN_SCHEDULE();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zorva::nyt::harness_nyt_handshake_session::FuzzOne(data, size);
}
