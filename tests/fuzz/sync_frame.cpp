// The sync wire's length prefix, frame bodies and the session's receive path.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "crdt_client/crdt_client.h"
#include "crdt_client/proxy_client/core_proxy_client.h"
#include "crdt_client/proxy_client/var_length.h"

namespace {

void syncFrameCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorva::crdt_client;
  const std::span<const uint8_t> input(data, size);

  // The prefix: consumes at most the longest prefix, and its value
  // re-encodes to a prefix that reads back the same.
  {
    std::span<const uint8_t> cursor = input;
    uint64_t length = 0;
    if (readVarLength(cursor, length)) {
      const size_t used = size - cursor.size();
      syncFrameCheck(used >= 2 && used <= kMaxVarLengthBytes);
      syncFrameCheck(cursor.data() == data + used);
      std::string again;
      writeVarLength(again, length);
      syncFrameCheck(again.size() <= used);
      std::span<const uint8_t> again_cursor(reinterpret_cast<const uint8_t*>(again.data()), again.size());
      uint64_t again_length = 0;
      syncFrameCheck(readVarLength(again_cursor, again_length) && again_length == length &&
                     again_cursor.empty());
    } else {
      syncFrameCheck(cursor.size() == size);
    }
  }

  // The body: a view inside the input, right after its prefix.
  {
    std::span<const uint8_t> cursor = input;
    std::span<const uint8_t> body;
    if (readBody(cursor, body)) {
      syncFrameCheck(body.data() >= data && body.data() + body.size() == cursor.data());
      syncFrameCheck(cursor.data() + cursor.size() == data + size);
    } else {
      syncFrameCheck(cursor.size() == size);
    }
  }

  // Any bytes as a body make a frame whose body reads back unchanged.
  {
    const uint16_t uri = size >= 2 ? static_cast<uint16_t>(data[0] | (data[1] << 8)) : 0;
    const std::string frame = CoreProxyClient::encodeFrame(true, uri, size, 0, input);
    std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(frame.data()) + kLongHeaderBytes,
                                  frame.size() - kLongHeaderBytes);
    std::span<const uint8_t> body;
    syncFrameCheck(readBody(rest, body) && rest.empty() && body.size() == size &&
                   (size == 0 || std::equal(body.begin(), body.end(), data)));
  }

  // The input as a received frame, to a client that is connecting and has
  // requests of every kind outstanding.
  {
    CrdtClient client("fuzz-device", {"ticket"});
    client.setPermissionCallback([](std::span<const uint8_t>) {});
    client.connectDatabase("db", "opt", [](int32_t, std::string) {});
    client.queryDoc("db", "c", "", "", 1, false, false, [](int32_t, DocList, int64_t, bool) {});
    client.session().syncMessageHandler = [](MessageHolder&) { return SessionResult{0, {}}; };
    for (int i = 0; i < 3; ++i) client.session().tick();
    const SessionResult r = client.session().receive(data, size);
    if (size < kLongHeaderBytes) syncFrameCheck(r.code == kSessionNotAFrame);
    syncFrameCheck(r.code == kSessionOk || r.code == kSessionLost || r.code == kSessionNotAFrame);
    if (r.code == kSessionNotAFrame) syncFrameCheck(r.bytes.empty() && client.session().connecting());
    client.session().tick();
    client.session().reset();
  }
  return 0;
}
