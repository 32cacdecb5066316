// Sorts the sequence numbers a remote receiver reported lost (by NACK) into
// isolated single losses and bursts of consecutive losses. Fed and read by
// the RTP/RTCP module under its own lock; no lock here.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_PACKET_LOSS_STATS_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_PACKET_LOSS_STATS_H

#include <cstdint>
#include <set>

namespace webrtc {

class PacketLossStats {
 public:
  // Reporting the same number twice counts it once while it is buffered.
  void AddLostPacket(uint16_t sequence_number);

  // Losses with no lost neighbour.
  int32_t GetSingleLossCount() const;
  // Runs of two or more consecutive losses, and the packets in them.
  int32_t GetMultipleLossEventCount() const;
  int32_t GetMultipleLossPacketCount() const;

 private:
  struct Counts {
    int32_t single = 0;
    int32_t events = 0;
    int32_t packets = 0;
  };
  Counts ComputeCounts() const;
  void PruneBuffer();
  void PruneOldestRun();

  // Numbers before and after a 16-bit wrap; together at most 100 once
  // AddLostPacket returns.
  std::set<uint16_t> lost_;
  std::set<uint16_t> wrapped_;
  // What was pruned from the buffers.
  Counts historic_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_PACKET_LOSS_STATS_H
