// Received RTP packets: a parse either fails and leaves a cleared packet,
// or accounts for every byte (headers, payload, padding) with every
// extension element inside the header; the header record fills from it;
// the demultiplexer routes it (reading its MID and RSID texts within their
// elements) to at most one sink; and a packet without payload takes a new element (promoting the block to
// the two-byte form) and parses back with its earlier elements intact.
//
// Input: the packet bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "webrtc/call/rtp_demuxer.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"

namespace {

webrtc::RtpHeaderExtensionMap fuzzRtpMap() {
  webrtc::RtpHeaderExtensionMap map;
  // Ids below and above the one-byte range, so both forms reach readers.
  map.RegisterType(1, webrtc::kRtpExtensionTransmissionTimeOffset);
  map.RegisterType(2, webrtc::kRtpExtensionAudioLevel);
  map.RegisterType(3, webrtc::kRtpExtensionAbsoluteSendTime);
  map.RegisterType(4, webrtc::kRtpExtensionVideoRotation);
  map.RegisterType(5, webrtc::kRtpExtensionTransportSequenceNumber);
  map.RegisterType(6, webrtc::kRtpExtensionPlayoutDelay);
  map.RegisterType(8, webrtc::kRtpExtensionVideoTiming);
  map.RegisterType(9, webrtc::kRtpExtensionRtpStreamId);
  map.RegisterType(10, webrtc::kRtpExtensionRepairedRtpStreamId);
  map.RegisterType(11, webrtc::kRtpExtensionVideoContentType);
  map.RegisterType(20, webrtc::kRtpExtensionMid);
  return map;
}

void fuzzCheckInside(const webrtc::RtpPacket& packet, size_t size) {
  zorva::fuzz::check(
      packet.headers_size() + packet.payload_size() + packet.padding_size() == size,
      "headers, payload and padding cover the packet");
  for (int type = 1; type < webrtc::kRtpExtensionNumberOfExtensions; ++type) {
    auto view = packet.FindExtension(static_cast<webrtc::HeaderExtensionType>(type));
    zorva::fuzz::check(view.empty() || (view.data() >= packet.data() &&
                                        view.data() + view.size() <=
                                            packet.data() + packet.headers_size()),
                       "an element lies inside the header");
  }
}

class FuzzCountingSink : public webrtc::RtpPacketSinkInterface {
 public:
  void OnRtpPacket(const webrtc::RtpPacketReceived&) override { ++packets; }
  int packets = 0;
};

// A fresh demuxer per input, with a sink for each way of routing.
void fuzzDemux(const webrtc::RtpPacketReceived& packet) {
  webrtc::RtpDemuxer demuxer;
  FuzzCountingSink sinks[5];
  webrtc::RtpDemuxerCriteria by_mid;
  by_mid.mid = "a";
  webrtc::RtpDemuxerCriteria by_mid_rsid;
  by_mid_rsid.mid = "b";
  by_mid_rsid.rsid = "r";
  webrtc::RtpDemuxerCriteria by_rsid;
  by_rsid.rsid = "s";
  webrtc::RtpDemuxerCriteria by_payload_type;
  by_payload_type.payload_types = {packet.PayloadType()};
  demuxer.AddSink(by_mid, &sinks[0]);
  demuxer.AddSink(by_mid_rsid, &sinks[1]);
  demuxer.AddSink(by_rsid, &sinks[2]);
  demuxer.AddSink(by_payload_type, &sinks[3]);
  demuxer.AddSink(packet.Ssrc() ^ 1u, &sinks[4]);
  const bool delivered = demuxer.OnRtpPacket(packet);
  int total = 0;
  for (const FuzzCountingSink& sink : sinks) total += sink.packets;
  zorva::fuzz::check(total == (delivered ? 1 : 0), "a routed packet reaches exactly one sink");
  // A second copy follows the binding the first one made.
  zorva::fuzz::check(demuxer.OnRtpPacket(packet) == delivered, "the same packet routes the same way");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const webrtc::RtpHeaderExtensionMap map = fuzzRtpMap();
  webrtc::RtpPacketReceived packet(&map);
  // An exactly sized buffer, so that any read past it is caught.
  if (!packet.Parse(rtc::CopyOnWriteBuffer(data, size, size))) {
    zorva::fuzz::check(packet.size() == 12 && packet.payload_size() == 0,
                       "a failed parse clears the packet");
    return 0;
  }
  fuzzCheckInside(packet, size);
  webrtc::RTPHeader header;
  packet.FillHeader(&header);
  zorva::fuzz::check(header.numCSRCs <= 15, "at most 15 CSRCs");
  zorva::fuzz::check(header.headerLength == packet.headers_size(), "header length");
  fuzzDemux(packet);

  webrtc::RtpPacketReceived copy(packet);
  if (copy.payload_size() != 0 || copy.padding_size() != 0) return 0;
  const auto level = copy.GetAudioLevel();
  const auto seq = copy.GetTransportSequenceNumber();
  auto mid = copy.AllocateExtension(webrtc::kRtpExtensionMid, 17);
  if (mid.empty()) return 0;
  std::memset(mid.data(), 'm', mid.size());
  zorva::fuzz::check(packet.size() == size, "the original is untouched by the copy");
  std::vector<uint8_t> wire(copy.data(), copy.data() + copy.size());
  webrtc::RtpPacketReceived again(&map);
  zorva::fuzz::check(again.Parse(rtc::CopyOnWriteBuffer(wire.data(), wire.size(), wire.size())),
                     "a built packet parses");
  zorva::fuzz::check(again.FindExtension(webrtc::kRtpExtensionMid).size() == 17,
                     "the new element is found");
  zorva::fuzz::check(again.GetAudioLevel() == level, "the audio level survives promotion");
  zorva::fuzz::check(again.GetTransportSequenceNumber() == seq,
                     "the sequence number survives promotion");
  return 0;
}
