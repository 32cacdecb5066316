// The messaging link's frame splitter over a byte stream cut into chunks
// the input chooses. Contracts: a call consumes no more than it is given;
// packets and sync bytes are whole frames of the packer's length form (a
// frame complete in the buffer is never left waiting); the frames seen
// before a broken length field are the same however the stream is cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/packer.h"
#include "fuzz/fuzz_support.h"
#include "pyx/link/link_transport.h"
#include "transport/network_transport.h"

namespace {

using zorva::fuzz::check;
using zorva::pyx::PyxLinkTransport;

struct Seen {
  int kind;  // 0 packet, 1 data
  uint16_t service;
  uint16_t uri;
  size_t size;
  bool operator==(const Seen&) const = default;
};

class LinkContext : public zorva::pyx::IPyxLinkTransportContext {
 public:
  ::transport::TransportFacility* linkTransportFacility() override { return nullptr; }
  uint32_t linkHeartbeatInterval() override { return 10; }
  int64_t linkParameterHandle() override { return 0; }
};

class Observer : public zorva::pyx::IPyxLinkObserver {
 public:
  void OnLinkReady(bool, const ip::sockaddr_t&) override {}
  bool onPacket(::commons::unpacker& up, uint16_t service, uint16_t uri,
                const ip::sockaddr_t&) override {
    check(up.ok(), "packet with a failed unpacker");
    check(up.position() == 2 || up.position() == 3, "unpacker not after the length field");
    check(service != PyxLinkTransport::kSyncService, "sync frame handed over as a packet");
    seen.push_back({0, service, uri, up.size()});
    return true;
  }
  void onData(const uint8_t*, size_t length, const ip::sockaddr_t&) override {
    seen.push_back({1, 0, 0, length});
  }
  void OnLinkError(int, const ip::sockaddr_t&) override { broken = true; }

  std::vector<Seen> seen;
  bool broken = false;
};

struct Run {
  explicit Run() : link(&observer, context, 1, false, "") {}

  // False once the link gave the stream up.
  bool feed(std::span<const uint8_t> chunk) {
    held.insert(held.end(), chunk.begin(), chunk.end());
    while (!held.empty() && !observer.broken) {
      const int used = link.OnData(nullptr, held.data(), held.size());
      check(used >= 0 && static_cast<size_t>(used) <= held.size(), "consumed more than given");
      if (used == 0) {
        // Whatever waits must be an incomplete frame.
        const transport::FrameHead head = transport::readFrameHead(held);
        check(head.status == transport::FrameHead::kIncomplete, "a whole frame left waiting");
        return true;
      }
      held.erase(held.begin(), held.begin() + used);
    }
    return !observer.broken;
  }

  LinkContext context;
  Observer observer;
  PyxLinkTransport link;
  std::vector<uint8_t> held;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorva::fuzz::Choices choices({data, size});
  const size_t cuts = choices.byte() % 8;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < cuts; ++i) sizes.push_back(choices.size(64));
  const std::span<const uint8_t> stream = choices.rest();

  Run whole;
  whole.feed(stream);
  Run cut;
  size_t at = 0;
  for (size_t i = 0; at < stream.size(); ++i) {
    const size_t n = i < sizes.size() ? std::min(sizes[i], stream.size() - at) : stream.size() - at;
    if (!cut.feed(stream.subspan(at, n))) break;
    at += n;
  }
  check(whole.observer.seen == cut.observer.seen, "frames depend on how the stream is cut");
  check(whole.observer.broken == cut.observer.broken, "a cut changes whether the link breaks");
  return 0;
}
