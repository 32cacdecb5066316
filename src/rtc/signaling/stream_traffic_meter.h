// The per-packet counters of one counted universal-transport stream (or of
// every incoming stream of one remote user). A stream calls the meter for
// every packet it sends or receives; the owner reads the counters and
// compares them with snapshots taken earlier. It is the universal-transport
// stream observer of every stream it is set on: a frame written counts as a
// packet sent (flag: its first send), a lost frame as a packet lost, an
// acknowledgement is the notice the meter ignores, and an arriving frame as a
// packet received (flag: the stream accepted it).
//
// Main queue only; no locks.
#ifndef ZP_RTC_SIGNALING_STREAM_TRAFFIC_METER_H
#define ZP_RTC_SIGNALING_STREAM_TRAFFIC_METER_H

#include <cstdint>
#include <functional>

#include "nyt/stream/stream_types.h"

namespace zorva::rtc {

// Plain counters, copyable so that a snapshot is a copy.
struct StreamTrafficCounters {
  uint64_t sentBytes = 0;
  uint64_t sentPackets = 0;
  uint64_t lostPackets = 0;
  uint64_t resentBytes = 0;
  uint64_t flaggedSentBytes = 0;
  uint64_t receivedBytes = 0;
  uint64_t flaggedReceivedBytes = 0;
  uint64_t receivedPackets = 0;
};

class StreamTrafficMeter : public StreamTrafficCounters, public nyt::StreamObserver {
 public:
  // Called after counting, with (bytes, flag).
  using PacketCallback = std::function<void(uint64_t bytes, bool flag)>;

  StreamTrafficMeter() = default;
  virtual ~StreamTrafficMeter() = default;
  StreamTrafficMeter(const StreamTrafficMeter&) = default;
  StreamTrafficMeter& operator=(const StreamTrafficMeter&) = default;

  virtual void onPacketSent(uint64_t bytes, bool flag, bool resent) {
    sentBytes += bytes;
    sentPackets += 1;
    if (resent) resentBytes += bytes;
    if (flag) flaggedSentBytes += bytes;
    if (onSent) onSent(bytes, flag);
  }
  virtual void onPacketLost() { lostPackets += 1; }
  virtual void onOtherNotice() {}
  virtual void onPacketReceived(uint64_t bytes, bool flag) {
    receivedBytes += bytes;
    receivedPackets += 1;
    if (flag) flaggedReceivedBytes += bytes;
    if (onReceived) onReceived(bytes, flag);
  }

  // ---- nyt::StreamObserver
  void OnFrameWritten(uint32_t length, bool firstSend, bool retransmission) override {
    onPacketSent(length, firstSend, retransmission);
  }
  void OnFrameLost(uint32_t) override { onPacketLost(); }
  void OnFrameAcked(uint32_t, int64_t) override { onOtherNotice(); }
  void OnFrameArrived(uint32_t length, bool accepted) override { onPacketReceived(length, accepted); }

  // Counters back to zero; the callbacks stay.
  void resetCounters() { static_cast<StreamTrafficCounters&>(*this) = StreamTrafficCounters{}; }
  // The counters alone, for a snapshot.
  const StreamTrafficCounters& counters() const { return *this; }

  PacketCallback onSent;
  PacketCallback onReceived;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_STREAM_TRAFFIC_METER_H
