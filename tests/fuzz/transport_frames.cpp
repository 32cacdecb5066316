// The transport's frame splitter (the default OnData of every transport
// observer) over a byte stream cut into chunks the input chooses, as a
// stream transport hands it over: the unconsumed rest is offered again with
// the next chunk. Contracts: a call consumes no more than it is given; every
// packet's unpacker covers its frame alone and sits just after the length
// prefix; the frames seen before the stream's first malformed prefix are the
// same however the stream is cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/packer.h"
#include "fuzz/fuzz_support.h"
#include "transport/network_transport.h"

namespace {

using zorva::fuzz::check;

struct Frame {
  uint16_t service;
  uint16_t uri;
  uint32_t size;
  bool operator==(const Frame&) const = default;
};

class Splitter : public transport::INetworkTransportObserver {
 public:
  void OnConnect(transport::INetworkTransport*, bool) override {}
  void OnError(transport::INetworkTransport*, int) override {}
  void OnPacket(transport::INetworkTransport*, commons::unpacker& up, uint16_t service,
                uint16_t uri) override {
    check(up.ok(), "packet handed over with a failed unpacker");
    check(up.position() == 2 || up.position() == 3, "unpacker not after the prefix");
    check(up.size() >= up.position() + 4, "frame shorter than its header");
    frames.push_back({service, uri, up.size()});
  }

  // Feeds `chunk` after what is held; false once the splitter discarded a
  // malformed stream.
  bool feed(std::span<const uint8_t> chunk) {
    held_.insert(held_.end(), chunk.begin(), chunk.end());
    for (;;) {
      if (held_.empty()) return true;
      const size_t framesBefore = frames.size();
      const int used = OnData(nullptr, held_.data(), held_.size());
      check(used >= 0 && static_cast<size_t>(used) <= held_.size(), "consumed more than given");
      if (used == 0) return true;
      const bool discarded = frames.size() == framesBefore;
      held_.erase(held_.begin(), held_.begin() + used);
      if (discarded) {
        malformed = true;
        return false;
      }
    }
  }

  std::vector<Frame> frames;
  bool malformed = false;

 private:
  std::vector<uint8_t> held_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorva::fuzz::Choices choices({data, size});
  const size_t cuts = choices.byte() % 8;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < cuts; ++i) sizes.push_back(choices.size(64));
  const std::span<const uint8_t> stream = choices.rest();

  Splitter whole;
  whole.feed(stream);

  Splitter cut;
  size_t at = 0;
  for (size_t i = 0; at < stream.size(); ++i) {
    const size_t n = i < sizes.size() ? std::min(sizes[i], stream.size() - at) : stream.size() - at;
    if (!cut.feed(stream.subspan(at, n))) break;
    at += n;
  }
  // Up to the first malformed prefix both saw the same frames.
  check(cut.frames.size() >= whole.frames.size() || cut.malformed, "cut stream lost frames");
  const size_t common = std::min(cut.frames.size(), whole.frames.size());
  for (size_t i = 0; i < common; ++i) check(cut.frames[i] == whole.frames[i], "frames differ");
  if (!whole.malformed && !cut.malformed) {
    check(cut.frames.size() == whole.frames.size(), "frame count differs");
  }
  return 0;
}
