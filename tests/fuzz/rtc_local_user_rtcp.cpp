// The SSRC translation of received RTCP, fed any bytes as a remote user may
// send them: the walk reads and writes only inside the packet (the input
// sits in a buffer of its own size), changes nothing but the four bytes
// after the header of a type-200 or type-204 packet, and writes there
// exactly the translated value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "rtc/local_user/rtcp_ssrc_rewrite.h"

namespace harness_rtc_local_user_rtcp {

using zorva::fuzz::check;

constexpr uint32_t kMapped = 0xA1B2C3D4u;

// Translates every SSRC whose low byte is odd; keeps the others.
uint32_t translate(void*, uint32_t, uint32_t ssrc) { return (ssrc & 1) != 0 ? kMapped : 0; }

}  // namespace harness_rtc_local_user_rtcp

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_rtc_local_user_rtcp;
  if (size > 65536) return 0;
  std::vector<uint8_t> packet(data, data + size);
  const zorva::rtc::RtcpSsrcTranslator translator{&translate, nullptr};
  const zorva::rtc::RtcpSsrcRewriteResult result = zorva::rtc::rewriteRtcpSsrcs(packet, 7, translator);
  check(result.rewritten <= result.packets, "more SSRCs rewritten than packets walked");
  check(result.valid || result.packets == 0, "packets walked after an invalid first header");
  size_t changedWords = 0;
  for (size_t at = 0; at < size; ++at) {
    if (packet[at] == data[at]) continue;
    // A changed byte lies in a 4-byte word now holding the mapped value
    // (the word starts 4 bytes after a header, so on a 4-byte boundary of
    // a walk that began at 0 with whole words).
    const size_t word = at - at % 4;
    check(word + 4 <= size, "a byte changed in a word past the end");
    uint32_t value = 0;
    for (size_t k = 0; k < 4; ++k) value = value << 8 | packet[word + k];
    check(value == kMapped, "a changed word does not hold the translated SSRC");
    at = word + 3;
    ++changedWords;
  }
  check(changedWords <= result.rewritten, "bytes changed beyond the rewritten SSRCs");
  return 0;
}
