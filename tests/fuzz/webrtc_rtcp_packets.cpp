// A compound RTCP packet on arbitrary bytes: the header walk, then the
// parser of each packet's type. Contracts: nothing reads past the input;
// every accepted packet writes out at its block length and parses again to
// the same bytes; the TMMBR bounding set of any parsed request list is a
// subset of it.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/tmmbr.h"
#include "webrtc/modules/rtp_rtcp/tmmbr_help.h"
#include "webrtc/rtcp_any_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  // A copy of exactly the input's size, so the sanitizer sees any read
  // past the end.
  const std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* at = bytes.data();
  const uint8_t* const end = bytes.data() + bytes.size();
  while (at < end) {
    webrtc::rtcp::RtcpCommonHeader header;
    if (!header.Parse(at, static_cast<size_t>(end - at))) break;
    check(header.NextPacket() <= end && header.NextPacket() > at, "the walk left the buffer or stood still");
    bool parsed = false;
    const char* fault = rtcp_any::RtcpAnyPacketFault(header, &parsed);
    check(fault == nullptr, fault == nullptr ? "" : fault);
    if (header.type() == webrtc::rtcp::Tmmbr::kPacketType && header.fmt() == webrtc::rtcp::Tmmbr::kFeedbackMessageType) {
      webrtc::rtcp::Tmmbr tmmbr;
      tmmbr.Parse(header);
      const std::vector<webrtc::rtcp::TmmbItem> bounding = webrtc::BoundingSetOf(tmmbr.requests());
      check(bounding.size() <= tmmbr.requests().size(), "the bounding set grew");
      for (const webrtc::rtcp::TmmbItem& item : bounding) {
        check(webrtc::ContainsSsrc(tmmbr.requests(), item.ssrc()), "the bounding set made up an ssrc");
      }
    }
    at = header.NextPacket();
  }
  return 0;
}
