// An audio stream packet on arbitrary bytes, as a receiver of a stream with
// a kind-1 header reads it: it is delivered or reported bad, never both; a
// delivered packet states the input's length and its payload never exceeds
// the input by more than the five prefix bytes and T.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/media_transport/audio_stream_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorva::nyt::MediaStreamMeta meta = zorva::nyt::MediaStreamMeta::V1(7, "fuzz");
  meta.SetFlags(zorva::nyt::MediaStreamMetaFlags{true, 1, 0});
  meta.SetThirdId(3);
  int delivered = 0;
  int bad = 0;
  zorva::rtc::AudioStreamEndpoint endpoint(false);
  endpoint.setReceiver(
      meta,
      [&](zorva::rtc::SAudioPacket& p, uint16_t id) {
        ++delivered;
        if (id != 5 || p.frames.size() != 1 || p.packedSize != size) std::abort();
        if (p.frames[0]->payload.size() > size + 6) std::abort();
        if (p.frames[0]->uid != 7 || p.codec != 3) std::abort();
      },
      [&](uint16_t id) {
        ++bad;
        if (id != 5) std::abort();
      });
  endpoint.onStreamData(std::span<const uint8_t>(data, size), 5);
  if (delivered + bad != 1) std::abort();
  return 0;
}
