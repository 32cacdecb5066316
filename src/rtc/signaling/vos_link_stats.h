// Statistics of one media-server link: packet meters per direction and kind,
// link quality levels, the round-trip window, and `QosTrafficStats`, which
// the classic edge client feeds from its pongs. Also the messages the
// controller sends on behalf of the call (join info, peer statistics).
//
// Main queue only; no locks.
#ifndef ZP_RTC_SIGNALING_VOS_LINK_STATS_H
#define ZP_RTC_SIGNALING_VOS_LINK_STATS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "rtc/call/call_signals.h"
#include "rtc/signaling/vos_media_control_messages.h"
#include "rtc/signaling/vos_message.h"

namespace zorva::rtc {

class VosClientInterface;
namespace protocol {
class VosPong1;
}  // namespace protocol

// Name of a quality level for log lines: 1 "excellent" .. 6 "down", else
// "unknown".
const char* qosLevelName(int32_t level);
// The loss percentage of `sent` packets of which `received` arrived, rounded
// up and held to 0..100 (0 when sent <= 0), and the level of a loss
// percentage.
int32_t qosLossPercent(int64_t sent, int64_t received);
int32_t qosLevelOfLoss(int32_t loss);

// Sent and received packet counts of one direction and kind of a link. The
// owner keeps tx and rx; a sample turns the change since the last accepted
// sample into a loss and a level.
class TrafficMeter {
 public:
  TrafficMeter(int32_t channel, std::string name) : name_(std::move(name)), channel_(channel) {}

  // Counts and baselines back to 0.
  void reset();
  // Fills `out` from the change of (tx, rx) since the last accepted sample.
  // True when the sample had more than 30 sent packets: its counts become
  // the new baseline. False (and nothing written) without `out`.
  bool logQos(uint32_t tx, uint32_t rx, QosSample* out);
  bool logQos(QosSample* out) { return logQos(tx, rx, out); }
  bool logQos(uint32_t sent, QosSample* out) { return logQos(sent, rx, out); }

  const std::string& name() const { return name_; }

  uint32_t tx = 0;
  uint32_t rx = 0;

 private:
  std::string name_;
  int32_t channel_;
  uint32_t lastTx_ = 0;
  uint32_t lastRx_ = 0;
};

// A quality level from sent and received counts, with the number of
// samples in a row at that level ("bad" and "very bad" count as one).
class QosLevel {
 public:
  // Samples of 90 sent packets or fewer are ignored. The counts are sums of
  // peer-reported changes, hence 64 bits; the fields keep them held to the
  // 32-bit range.
  void update(int64_t sentCount, int64_t receivedCount);
  // True when this has no level yet, a better (lower) level, or the same
  // level held for more samples.
  bool isBetter(const QosLevel& other) const;

  int32_t sent = 0;
  int32_t received = 0;
  int32_t count = 0;
  int32_t level = 0;
};

// The link-quality record the controller reads through the client interface.
struct VosLinkQuality : QosLevel {};

// The newest round-trip samples of a link and the integer mean of the
// smallest few of them.
class RttWindow {
 public:
  // `averaged` is lowered to `capacity` when larger.
  RttWindow(int32_t channel, size_t capacity, size_t averaged);

  // Takes now - `sentTick` (monotonic ms) as a sample; false for a value of
  // 0 or below (nothing changes).
  bool logRtt(uint64_t sentTick);
  // The newest sample, 0 when empty.
  uint16_t lastSample() const { return samples_.empty() ? 0 : samples_.back(); }
  // The mean of the `averaged` smallest samples, 0 when empty.
  uint16_t rtt() const { return rtt_; }
  bool empty() const { return samples_.empty(); }
  void reset();

 private:
  int32_t channel_;
  size_t capacity_;
  size_t averaged_;
  uint16_t rtt_ = 0;
  std::deque<uint16_t> samples_;  // oldest first
};

// What the link statistics need of their call. Every service has a neutral
// default.
class VosLinkStatsPort {
 public:
  virtual ~VosLinkStatsPort() = default;
  // The call's signal bank; null: nothing is emitted.
  virtual CallSignals* callSignals() { return nullptr; }
  // A new round-trip sample: the call manager recomputes the call's RTT.
  virtual void recomputeCallRtt() {}
  // The peer manager's per-peer values from a pong, and the link's newest
  // round-trip sample.
  virtual void updatePeerValue(uint32_t /*uid*/, uint16_t /*value*/) {}
  virtual void updateLinkRtt(uint16_t /*rttMs*/) {}
  // A user statistics list for the call manager.
  virtual void onUserStatsList(const protocol::VosUserStatsList& /*list*/) {}
};

// The traffic statistics of one classic client's link.
class QosTrafficStats {
 public:
  static constexpr size_t kRttCapacity = 8;
  static constexpr size_t kRttAveraged = 4;

  // `link` (may be null: no updates) and `port` are borrowed and must
  // outlive this object.
  QosTrafficStats(VosClientInterface* link, VosLinkStatsPort& port);

  // One pong: a round-trip sample, the per-peer values and, when it carries
  // both counter maps, the link statistics on `onVosLinkStats`.
  // The round trip is now minus the pong's time1, the client's own send
  // time that the edge echoes (time2 is the edge's, returned in ping2). A
  // pong is timed only when time1 is one of the last pings' send ticks, so
  // an edge that fills time1 with its own clock gives no sample at all.
  void onPong(const protocol::VosPong1& pong);
  // The send tick of a ping about to go out.
  void notePingSent(uint64_t tick);
  // One received audio packet.
  void onAudioReceived() { audioDown_.rx += 1; }
  // Counters for the client's ping.
  uint32_t audioDownReceived() const { return audioDown_.rx; }
  uint32_t audioDownSent() const { return audioDown_.tx; }
  uint32_t videoUpSent() const { return videoUp_.tx; }
  // The filtered round trip in ms; 0 before the first sample and after reset.
  uint16_t getRtt() const { return rtt_.rtt(); }
  // The worse of the two directions' quality.
  const VosLinkQuality* getQualityRecord() const { return pickQualityRecord(uplink_, downlink_); }
  // The downlink record when the uplink one has no level, a lower level, or
  // the same level held longer; else the uplink record.
  static const VosLinkQuality* pickQualityRecord(const VosLinkQuality& uplink,
                                                 const VosLinkQuality& downlink);
  // Meters and round-trip window back to empty.
  void reset();

  // Forwarders of the server's reports to the call's signal bank.
  void onQualityReport(const protocol::VosQualityReport& report);
  void onUserStats(const protocol::VosUserStatsList& list);
  void onPeerStatsList(const protocol::VosPeerStatsList& list);

  const QosLevel& uplinkQuality() const { return uplink_; }
  const QosLevel& downlinkQuality() const { return downlink_; }

 private:
  uint32_t channel() const;

  VosClientInterface* link_;
  VosLinkStatsPort& port_;
  RttWindow rtt_;
  TrafficMeter audioUp_;
  TrafficMeter audioDown_;
  TrafficMeter videoUp_;
  TrafficMeter videoDown_;
  VosLinkQuality uplink_;
  VosLinkQuality downlink_;
  // Send ticks of the last pings, oldest overwritten first; 0 is free.
  static constexpr size_t kPingsRemembered = 8;
  uint64_t pingTicks_[kPingsRemembered] = {};
  size_t nextPing_ = 0;
};

namespace protocol {

//   uri  message              dir  fields
//   86   VosJoinInfoReq       C    u32 cid, u32 uid, u32 peerUid, u8 flag, u32 peerValue,
//                                  u64 reserved
//   22   VosPeerNetworkStats  C    u32 cid, u32 uid, u32 peerUid, list<VosServerEntry>,
//                                  VosQualityStats
//   70   VosPeerNetworkStats2 C    the same layout
//
// VosServerEntry: u32 IPv4 address as stored (network order), u16 port as
// stored (network order); 6 bytes.
struct VosServerEntry {
  ZP_VOS_RECORD(VosServerEntry, 6)
  uint32_t address = 0;
  uint16_t port = 0;
};

class VosJoinInfoReq : public ::commons::packet {
  ZP_VOS_MESSAGE(VosJoinInfoReq, 86)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t peerUid = 0;
  uint8_t flag = 0;
  uint32_t peerValue = 0;
  uint64_t reserved = 0;
};

class VosPeerNetworkStats : public ::commons::packet {
 public:
  static constexpr uint16_t kUri = 22;
  VosPeerNetworkStats() : VosPeerNetworkStats(kUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;

  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t peerUid = 0;
  std::vector<VosServerEntry> servers;
  VosQualityStats stats;

 protected:
  explicit VosPeerNetworkStats(uint16_t uri) : ::commons::packet(kVosService, uri) {}
};

class VosPeerNetworkStats2 : public VosPeerNetworkStats {
 public:
  static constexpr uint16_t kUri = 70;
  VosPeerNetworkStats2() : VosPeerNetworkStats(kUri) {}
};

}  // namespace protocol

// The server entry of a client's destination: the IPv4 address and port as
// stored; an IPv6 destination (or none) is written as address 0, port 0.
protocol::VosServerEntry vosServerEntry(const ip::sockaddr_t* destination);

// The controller's relays, over its active clients in list order.
//
// Peer statistics (`video` picks uri 70 over 22) carrying one server entry
// per client, sent with sendRelayPacket on each; returns the number of
// sends, 0 (nothing built) without clients.
size_t relayPeerNetworkStats(const std::vector<VosClientInterface*>& clients, bool video,
                             uint32_t cid, uint32_t uid, uint32_t peerUid,
                             const protocol::VosQualityStats& stats);
// One join-info request per peer of `info`, in order, each sent with
// sendControlPacket on every client; `peerValue` updates the peer manager's
// entry of a uid and gives its value. Returns the number of sends.
size_t relayJoinInfo(const std::vector<VosClientInterface*>& clients, uint32_t cid, uint32_t uid,
                     const JoinInfo& info, const std::function<uint32_t(uint32_t)>& peerValue);

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_LINK_STATS_H
