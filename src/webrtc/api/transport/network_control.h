// The interface every network controller implements and the factory the
// send-side congestion controller creates one through. A controller is
// driven from one queue: it takes the records of network_types.h with the
// time inside them and answers what changed; it owns no clock or timer.
#ifndef ZP_WEBRTC_API_TRANSPORT_NETWORK_CONTROL_H
#define ZP_WEBRTC_API_TRANSPORT_NETWORK_CONTROL_H

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "webrtc/api/transport/network_types.h"

namespace webrtc {

// An acc feedback message from the media edge server (user id 0) or a peer.
struct AccFeedbackReport {
  Timestamp at_time = Timestamp::PlusInfinity();
  uint32_t user_id = 0;
  std::vector<uint8_t> message;
  int32_t extra = 0;  // non-zero = the message asks for acc feedback handling
};

// A rate a peer reports for the link towards it.
struct PeerRateReport {
  Timestamp at_time = Timestamp::PlusInfinity();
  int32_t rate_bps = 0;
  float loss = 0;
  int32_t rtt_ms = 0;
  int32_t value_a = 0;
  int32_t value_b = 0;
};

// A peer's downlink feedback as the universal transport delivers it.
struct NytDownlinkFeedbackReport {
  uint16_t delay_ms = 0;
  float loss = 0;  // 0..1
  uint16_t total_bwe_kbps = 0;
  uint16_t value_c = 0;
  uint16_t total_alloc_kbps = 0;
  uint16_t queueing_ms = 0;
  uint16_t stream_count = 0;
  uint16_t subscription = 0;  // bit mask
  uint16_t value_a = 0;
  uint16_t value_b = 0;
  uint8_t hold_mark = 0;
  uint8_t hold_tag = 0;
  bool create = false;
};

// The edge server's allocation for a peer.
struct RemoteVosFeedbackReport {
  uint16_t sequence = 0;
  uint16_t delay_ms = 0;
  uint16_t queueing_ms = 0;
  uint8_t loss_pct = 0;
  uint32_t allocated_bw_kbps = 0;
  std::set<uint8_t> sub_streams;  // type bytes, ordered
};

// Every operation that answers returns the changes it decided; a controller
// with nothing to do answers the default (empty) update, and the extension
// operations that return nothing may ignore their call.
class NetworkControllerInterface {
 public:
  virtual ~NetworkControllerInterface() = default;

  virtual NetworkControlUpdate OnNetworkAvailability(NetworkAvailability msg) = 0;
  virtual NetworkControlUpdate OnNetworkRouteChange(NetworkRouteChange msg) = 0;
  virtual NetworkControlUpdate OnProcessInterval(ProcessInterval msg) = 0;
  virtual NetworkControlUpdate OnRemoteBitrateReport(RemoteBitrateReport msg) = 0;
  virtual NetworkControlUpdate OnRoundTripTimeUpdate(RoundTripTimeUpdate msg) = 0;
  virtual NetworkControlUpdate OnSentPacket(SentPacket msg) = 0;
  virtual NetworkControlUpdate OnStreamsConfig(StreamsConfig msg) = 0;
  virtual NetworkControlUpdate OnTargetRateConstraints(TargetRateConstraints msg) = 0;
  virtual NetworkControlUpdate OnTransportLossReport(TransportLossReport msg) = 0;
  virtual NetworkControlUpdate OnTransportPacketsFeedback(const TransportPacketsFeedback& msg) = 0;

  // The maker's extension points. Their arguments come from the send-side
  // congestion controller; only the maker's controllers act on them.
  virtual NetworkControlUpdate OnAccFeedback(const AccFeedbackReport& msg) = 0;
  virtual NetworkControlUpdate OnPeerRateReport(const PeerRateReport& msg) = 0;
  virtual NetworkControlUpdate OnNytFeedback(Timestamp at_time, uint32_t user_id,
                                             const NytDownlinkFeedbackReport& report) = 0;
  // Whether the congestion-control proxy holds peer records.
  virtual void OnReservedNotification(bool flag) = 0;
  virtual void SetPeerRateLimits(std::optional<int32_t> first_bps,
                                 std::optional<int32_t> second_bps) = 0;
  virtual NetworkControlUpdate OnNytRemoteVosFeedback(uint32_t user_id,
                                                      const RemoteVosFeedbackReport& report,
                                                      Timestamp at_time) = 0;
  virtual void SetEnd2EndBwe(bool enabled) = 0;
};

class NetworkControllerFactoryInterface {
 public:
  virtual ~NetworkControllerFactoryInterface() = default;
  // A new controller, owned by the caller.
  virtual std::unique_ptr<NetworkControllerInterface> Create(NetworkControllerConfig config) = 0;
  // How often the owner calls OnProcessInterval.
  virtual TimeDelta GetProcessInterval() const = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_API_TRANSPORT_NETWORK_CONTROL_H
