// The voice engine's call: the hub of one channel connection. It creates
// and destroys the audio streams, routes every received packet to them,
// folds the per-media network state into one signal for the transport
// controller, passes target rates to the bitrate allocator and answers
// statistics queries. The audio engine adapter reaches received packets
// into it through Receiver(), holding the call by weak reference only.
#ifndef ZP_WEBRTC_CALL_CALL_H
#define ZP_WEBRTC_CALL_CALL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/call/audio_receive_stream.h"
#include "webrtc/call/audio_send_stream.h"
#include "webrtc/call/bitrate_allocator.h"
#include "webrtc/modules/congestion_controller/rtp/send_side_congestion_controller.h"
#include "webrtc/rtc_base/copy_on_write_buffer.h"

namespace webrtc {

class CallAudioState;
class RtcEventLog;
class RtpTransportControllerSend;

enum class MediaType : int32_t { kAny = 0, kAudio = 1, kVideo = 2, kData = 3 };
// NetworkState (0 up, 1 down) is the congestion controller's.

// What the adapter knew about a packet beyond its RTP bytes, handed to the
// call with every received packet.
struct PacketSpecificInfo {
  // The part the call copies into the parsed audio packet for the receiving
  // channel, which reads it uninterpreted.
  struct AudioPart {
    bool flag_a = false;  // bit 1 of the packet's flags
    bool flag_b = false;  // bit 0 of the packet's flags
    uint64_t time = 0;
    std::string text;
  };

  // Every field cleared except the sync flag, which is set.
  PacketSpecificInfo() = default;

  // Set: the packet is also shown to the A/V sync tracker. Cleared on the
  // sender reports the tracker makes itself.
  bool sync_flag = true;
  // "zorva_avsync_" and the remote stream's decimal id; empty: no group.
  std::string sync_group;
  // ms; the A/V sync tracker reads its low 16 bits.
  int64_t capture_time_ms = 0;
  AudioPart audio;
};

class PacketReceiver {
 public:
  enum DeliveryStatus : int { kDeliveryOk = 0, kDeliveryUnknownSsrc = 1, kDeliveryPacketError = 2 };

  // One received datagram, RTP or RTCP. `packet_time_us` is its arrival
  // time in µs, -1 for "now". Returns a DeliveryStatus. Any thread.
  virtual int DeliverPacket(MediaType media_type, rtc::CopyOnWriteBuffer packet, int64_t packet_time_us,
                            const PacketSpecificInfo& info) = 0;

 protected:
  ~PacketReceiver() = default;
};

// Told the send-side totals whenever the bitrate allocator changes them.
class AllocationLimitsHook {
 public:
  virtual void OnAllocationLimits(int total_bitrate_bps, int min_bitrate_bps) = 0;

 protected:
  ~AllocationLimitsHook() = default;
};

class Call {
 public:
  struct Config {
    explicit Config(RtcEventLog* event_log = nullptr) : event_log(event_log) {}

    int min_bitrate_bps = 0;
    int start_bitrate_bps = 300000;
    int max_bitrate_bps = -1;
    std::shared_ptr<CallAudioState> audio_state;
    RtcEventLog* event_log = nullptr;             // borrowed; null: no event log
    AllocationLimitsHook* allocation_limits = nullptr;  // borrowed; may be null
    int64_t stats_tag = -1;
    bool sync_enabled = true;
  };

  struct Stats {
    int send_bandwidth_bps = 0;
    int max_padding_bitrate_bps = 0;
    int recv_bandwidth_bps = 0;
    int64_t pacer_delay_ms = 0;
    int64_t rtt_ms = -1;
    // The congestion controller's extended record, in its order.
    int64_t extended_value_a = 0;
    bool extended_flag_a = false;
    int32_t extended_value_b = 0;
    bool extended_flag_b = false;
    bool extended_flag_c = false;
    int32_t extended_value_c = 0;
    int64_t pacer_avg_frame_delay_ms = 0;
    int32_t pacer_send_bitrate_kbps = 0;
    int32_t pacer_target_rate_kbps = 0;
    int64_t stats_tag = -1;
    std::vector<uint32_t> receive_ssrcs;  // ascending
    std::vector<uint32_t> send_ssrcs;     // ascending
  };

  // A new call that owns `transport_controller` (required).
  static std::unique_ptr<Call> Create(const Config& config,
                                      std::unique_ptr<RtpTransportControllerSend> transport_controller);

  // Every stream must have been destroyed through the call before.
  virtual ~Call() = default;

  // The streams are owned by the call and live until destroyed through it.
  virtual AudioSendStream* CreateAudioSendStream(const AudioSendStream::Config& config) = 0;
  virtual void DestroyAudioSendStream(AudioSendStream* stream) = 0;
  // The next stream created with `ssrc` carries on the sequence numbers and
  // timestamps of the destroyed stream `predecessor_ssrc`: its first packet
  // follows the predecessor's last one by `timestamp_step`. A listener that
  // tells a sender's streams apart by nothing but their timeline then sees
  // one stream. Nothing happens when the predecessor never sent media.
  virtual void ContinueAudioSendStream(uint32_t predecessor_ssrc, uint32_t ssrc, uint32_t timestamp_step) = 0;
  virtual AudioReceiveStream* CreateAudioReceiveStream(const AudioReceiveStream::Config& config) = 0;
  virtual void DestroyAudioReceiveStream(AudioReceiveStream* stream) = 0;
  // The one audio receive stream of `sync_group`, or null.
  virtual AudioReceiveStream* FindSyncedReceiveStream(const std::string& sync_group) = 0;

  // Lives as long as the call.
  virtual PacketReceiver* Receiver() = 0;
  virtual RtpTransportControllerSend* GetTransportControllerSend() = 0;
  virtual Stats GetStats() const = 0;

  virtual void SetBitrateAllocationStrategy(std::unique_ptr<BitrateAllocationStrategy> strategy) = 0;
  virtual void SetHighLowVideoRatio(bool enabled, double ratio) = 0;
  virtual void SetEnd2EndBwe(bool enabled) = 0;
  virtual void SignalChannelNetworkState(MediaType media, NetworkState state) = 0;
  virtual void OnTransportOverheadChanged(MediaType media, int overhead_bytes_per_packet) = 0;
  virtual void OnSentPacket(const SocketSentPacket& sent_packet) = 0;
  virtual void OnNytFeedback(uint32_t user_id, const NytDownlinkFeedbackReport& feedback) = 0;
  virtual void OnAccFeedback(uint32_t user_id, const std::vector<uint8_t>& message) = 0;
  // Asks the jitter buffer of every receive stream of `remote_ssrc` to
  // switch; counted in the stream's statistics.
  virtual void RequestReceiveStreamAction(uint32_t remote_ssrc) = 0;
  virtual void SetStreamOptionValue(int value) = 0;
  // Looks up the sync group of remote stream `id`; 0 does nothing.
  virtual void ConfigureSyncById(uint32_t id) = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_CALL_CALL_H
