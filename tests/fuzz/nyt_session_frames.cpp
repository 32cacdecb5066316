// What a peer can send a session: stream frames with any options, control
// frames and stream closes, in any order, for any ids. The input is a list
// of (u8 kind, u16 LE id, u8 n + n option bytes, u8 m + m payload bytes).
// Whatever arrives: the cache of unopened streams stays within its bound,
// every incoming stream has the peer's parity, and nothing leaks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "nyt/session_rig.h"

namespace {

using zorva::nyt::BufferBlock;
using zorva::nyt::BufferSlice;
using zorva::nyt::ControlFrame;
using zorva::nyt::Session;
using zorva::nyt::StreamFrame;

struct FuzzSessionEnd {
  zorva::nyt::testing::SessionRecorder recorder;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 20000) return 0;
  zorva::nyt::sim::SimPlatform platform;
  platform.AddRef();
  zorva::nyt::testing::SessionTestFactory factory;
  const uint8_t perspective = data[0] & 1;
  zorva::nyt::testing::SessionTestConnection connection(&platform, perspective);
  FuzzSessionEnd end;
  Session* session =
      zorva::nyt::CreateSession(&connection, &factory, &end.recorder, &platform, zorva::nyt::NytConfig(), nullptr)
          .release();
  // A stream of our own, so that acknowledgements and control frames can
  // find one.
  session->CreateOutgoingStream(2, {});
  // Streams open only under ids that frames named (a bidirectional pair
  // takes the neighbouring id too): those are the ones to check at the end,
  // not all 65536.
  std::set<uint16_t> named;
  size_t at = 1;
  while (at + 4 <= size) {
    const uint8_t kind = data[at];
    const uint16_t id = static_cast<uint16_t>(data[at + 1] | data[at + 2] << 8);
    named.insert({static_cast<uint16_t>(id - 1), id, static_cast<uint16_t>(id + 1)});
    at += 3;
    const size_t n = std::min<size_t>(data[at], size - at - 1);
    std::vector<uint8_t> option_bytes(data + at + 1, data + at + 1 + n);
    at += 1 + n;
    size_t m = 0;
    const uint8_t* payload = data + at;
    if (at < size) {
      m = std::min<size_t>(data[at], size - at - 1);
      payload = data + at + 1;
      at += 1 + m;
    }
    switch (kind % 5) {
      case 0: {
        StreamFrame f;
        f.stream_id = id;
        if (!option_bytes.empty()) {
          f.options = std::make_shared<const std::vector<uint8_t>>(option_bytes);
          f.flags |= StreamFrame::kHasOptions;
        }
        if (m > 0) f.payload.PushBack(BufferSlice(BufferBlock::CreateFrom(payload, static_cast<uint32_t>(m))));
        session->OnStreamFrameReceived(f);
        break;
      }
      case 1: {
        uint64_t value = 0;
        for (size_t i = 0; i < std::min<size_t>(m, 8); ++i) value |= uint64_t{payload[i]} << (8 * i);
        session->OnControlFrameReceived(ControlFrame(static_cast<uint8_t>(kind >> 3), 0, id, value & ((1ull << 62) - 1)));
        break;
      }
      case 2:
        session->OnStreamClosed(id, (kind >> 3) & 1, static_cast<uint16_t>(kind >> 4), "fuzz");
        break;
      case 3:
        platform.RunFor(int64_t{kind} * 50000);
        break;
      default:
        session->OnCanWrite(nullptr);
        break;
    }
    if (session->uninitialized_cache().bytes() > Session::kUninitializedCacheLimit) std::abort();
    if (!end.recorder.closes.empty()) break;
  }
  // Streams still open: every one was opened under an id of the peer's parity.
  for (const uint16_t id : named) {
    zorva::nyt::Stream* s = session->GetStream(id);
    if (s == nullptr || s->GetDirection() != 1) continue;
    if (perspective == 1 ? id % 2 != 0 : id % 2 != 1) std::abort();
  }
  session->Release();
  platform.RunFor(10000000);
  return 0;
}
