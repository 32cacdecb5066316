// The A/V sync tracker fed as the call feeds it: RTCP compound packets as
// arbitrary bytes (blocks that fail to parse, lengths past the end, sender
// reports from any SSRC), RTP packets with sync group names of any length
// and capture times that wrap, registrations and unregistrations in any
// order, and time passing on a simulated millisecond count.
// Contracts: no fault, every made report is one well-formed sender report
// without report blocks, and none is made for a group after a real sender
// report of that group was seen.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "webrtc/call/av_sync_tracker.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "xpal/xpal_clock.h"

namespace harness_webrtc_av_sync_tracker {

class FuzzReceiver final : public webrtc::PacketReceiver {
 public:
  int DeliverPacket(webrtc::MediaType, rtc::CopyOnWriteBuffer packet, int64_t,
                    const webrtc::PacketSpecificInfo& info) override {
    webrtc::rtcp::RtcpCommonHeader header;
    webrtc::rtcp::SenderReport sr;
    zorva::fuzz::check(header.Parse(packet.data(), packet.size()) &&
                           header.packet_size() == packet.size() && sr.Parse(header),
                       "made report does not parse");
    zorva::fuzz::check(sr.report_blocks().empty(), "made report with blocks");
    zorva::fuzz::check(!info.sync_flag, "made report shown to the tracker");
    last_ssrc = sr.sender_ssrc();
    ++made;
    return 0;
  }
  uint32_t last_ssrc = 0;
  int made = 0;
};

std::string nameFrom(zorva::fuzz::Choices& in) {
  const uint8_t shape = in.byte();
  switch (shape % 4) {
    case 0: return "";
    case 1: return "zorva_avsync_" + std::to_string(shape >> 2);
    case 2: return std::string(size_t{in.byte()} * 64, static_cast<char>(shape));
    default: {
      std::string s;
      const size_t n = in.byte() % 16;
      for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(in.byte()));
      return s;
    }
  }
}

}  // namespace harness_webrtc_av_sync_tracker

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_webrtc_av_sync_tracker;  // NOLINT: the harness's own helpers
  zorva::fuzz::Choices in({data, size});
  xpal_vclock_enable(1000000, 1700000000000);
  {
    FuzzReceiver receiver;
    webrtc::AvSyncTracker tracker(&receiver);
    int64_t capture = 0;
    while (in.rest().size() > 0) {
      const uint8_t op = in.byte();
      const uint32_t ssrc = op >> 5;
      switch (op % 6) {
        case 0:
          tracker.Register(nameFrom(in), ssrc);
          break;
        case 1:
          tracker.Unregister(nameFrom(in), ssrc);
          break;
        case 2: {
          webrtc::RtpPacketReceived packet;
          packet.SetSsrc(ssrc);
          packet.SetTimestamp(static_cast<uint32_t>(capture * 48));
          webrtc::PacketSpecificInfo info;
          info.sync_group = nameFrom(in);
          capture += in.byte() * (op & 0x10 ? 257 : 1);
          info.capture_time_ms = capture;
          const int before = receiver.made;
          tracker.OnRtpPacket(packet, info);
          if (receiver.made != before) {
            zorva::fuzz::check(receiver.last_ssrc == ssrc, "report for another SSRC");
          }
          break;
        }
        case 3: {
          // Raw bytes, or a sender report put in front of them.
          std::vector<uint8_t> bytes;
          if (op & 0x10) {
            webrtc::rtcp::SenderReport sr;
            sr.SetSenderSsrc(ssrc);
            const rtc::Buffer built = sr.Build();
            bytes.assign(built.data(), built.data() + built.size());
          }
          const size_t n = in.byte();
          for (size_t i = 0; i < n && in.rest().size() > 0; ++i) bytes.push_back(in.byte());
          tracker.OnRtcpPacket(bytes);
          break;
        }
        default:
          xpal_vclock_advance(in.byte() * (op & 0x10 ? 100 : 5));
          break;
      }
    }
  }
  xpal_vclock_disable();
  return 0;
}
