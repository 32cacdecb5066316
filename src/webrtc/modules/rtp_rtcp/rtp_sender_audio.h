// Turns encoded audio frames into RTP packets for the RTPSender that owns
// it. Each frame gets a three-byte prefix, may be replaced or dropped by a
// payload transformer, may be protected in groups with Reed-Solomon parity,
// and leaves as one packet per resulting record through the sender's
// SendToNetwork.
//
// Payload prefix, in front of every frame before anything else sees it:
//
//   byte 0  audio level (-dBov, 0..127) << 1
//   byte 1  0x27
//   byte 2  0x10: the high nibble is the number of frames in the payload (1)
//
// Threading: SendAudio runs on the encoder's thread and only copies and
// queues. "RTPSenderAudio.ProcessPacket" and "RTPSenderAudio.SetAudioFecLevel"
// run in posting order on the sender's serial task (on the xpal main queue)
// under the send lock; each frame's "SendAudio" step is posted to the main
// queue under the sender's reference when its ProcessPacket has run, so it
// always finds the frame's output records filled in.
//
// Each frame travels in one frame record that holds its prefixed payload and
// its output records; records and their payload buffers are recycled, and
// the queued steps carry only pointers, so a steady stream without FEC or a
// transformer allocates nothing per frame.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTP_SENDER_AUDIO_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTP_SENDER_AUDIO_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/xpal_wrappers.h"
#include "webrtc/api/audio_frame_handle_info.h"
#include "webrtc/modules/audio_coding/audio_rsfec/audio_rsfec_record.h"
#include "webrtc/modules/rtp_rtcp/recycling_pool.h"
#include "webrtc/rtc_base/critical_section.h"
#include "webrtc/rtc_base/rate_statistics.h"

namespace webrtc {

class AudioRsfecEncoder;
class Clock;
class RTPSender;
class RtpPayloadTransformer;
struct RtpPayloadRecord;

class RTPSenderAudio {
 public:
  static constexpr size_t kPrefixSize = 3;
  static constexpr uint8_t kMaxAudioLevel = 127;

  // `clock` and `rtp_sender` outlive this object; the xpal main loop must be
  // running (the serial task lives on the main queue).
  RTPSenderAudio(Clock* clock, RTPSender* rtp_sender);
  // Drops the encoder and the pending steps: queued frames are not sent.
  ~RTPSenderAudio();
  RTPSenderAudio(const RTPSenderAudio&) = delete;
  RTPSenderAudio& operator=(const RTPSenderAudio&) = delete;

  // 0 with the payload record in `record`; -1 for a comfort-noise name ("cn"
  // in any case) at a rate other than 8000, 16000, 32000 or 48000 Hz.
  int32_t AddAudioPayload(std::string_view name, int8_t payload_type, uint32_t frequency,
                          size_t channels, uint32_t rate, RtpPayloadRecord* record);

  // Queues the frame. An absent or empty payload queues nothing and answers
  // whether the frame type is the empty frame (0); otherwise true.
  // `frame_handle_info` may be null (zeros).
  bool SendAudio(int frame_type, int8_t payload_type, uint32_t rtp_timestamp,
                 const uint8_t* payload, size_t size,
                 const AudioFrameHandleInfo* frame_handle_info);

  // -1 (unchanged) above 127.
  int32_t SetAudioLevel(uint8_t level_dbov);
  // Low byte n (packets per group), high byte m (parities). Applied on the
  // task: with an encoder, m >= n is refused ("Wrong fec level") and n above
  // 48 is refused by the encoder; both keep the old word. Always true.
  bool SetAudioFecLevel(uint16_t level_word);
  // On: makes the encoder unless there is one. Off: drops it and brings the
  // frame counter to the output packet counter.
  void EnableRsFec(bool enable);
  // Null removes it; the transformer outlives its installation.
  void SetPayloadTransformer(RtpPayloadTransformer* transformer);
  bool SetFecPacketMark(uint8_t mark);
  void SetPacketTag(int32_t tag);

  // Whether the next packet of this frame type and payload type carries the
  // marker; remembers comfort noise (in-band VAD).
  bool MarkerBit(int frame_type, int8_t payload_type);

  uint16_t AudioFecLevelForTest() const;
  // Frame records kept for reuse.
  size_t SpareFrameRecordsForTest() const { return frame_pool_.SpareCount(); }

  // Spare frame records kept: frames the main queue may lag behind by
  // before the encoder's thread allocates again.
  static constexpr size_t kFramePoolSize = 16;

 private:
  using RecordList = std::vector<AudioRsfecRecord>;
  struct Frame;

  // The serial task's operation for one frame: `argv` holds this sender and
  // the frame record. Action 0 packetises; action 1 hands the record on to
  // the "SendAudio" step (or frees it when the operation was dropped unrun,
  // without touching the sender, which may be gone).
  static void ProcessPacketOp(int action, uintptr_t argc, uintptr_t* argv);
  void ProcessPacket(Frame& frame);
  void PostSendStep(std::unique_ptr<Frame> frame);
  void ApplyFecLevel(uint16_t level_word);
  void SendRecords(const Frame& frame);
  void Recycle(std::unique_ptr<Frame> frame);

  // Fixed after construction.
  Clock* const clock_;
  RTPSender* const rtp_sender_;

  mutable rtc::CriticalSection send_lock_;
  // Guarded by send_lock_.
  bool inband_vad_active_ = false;
  int8_t cngnb_payload_type_ = -1;
  int8_t cngwb_payload_type_ = -1;
  int8_t cngswb_payload_type_ = -1;
  int8_t cngfb_payload_type_ = -1;
  int8_t last_payload_type_ = -1;
  uint8_t audio_level_dbov_ = 0;
  uint16_t audio_fec_level_ = 0;
  uint8_t fec_packet_mark_ = 1;
  std::unique_ptr<AudioRsfecEncoder> encoder_;
  RtpPayloadTransformer* transformer_ = nullptr;
  uint16_t output_packet_counter_ = 0;
  uint16_t frame_counter_ = 0;
  int32_t packet_tag_ = 0;
  int64_t last_fec_log_ms_ = 0;
  RateStatistics fec_bitrate_;

  rtc::CriticalSection first_packet_lock_;
  bool first_packet_sent_ = false;  // guarded by first_packet_lock_

  // Frame records between frames; its own lock. Outlives the steps below.
  RecyclingPool<Frame> frame_pool_{kFramePoolSize};

  // Declared last so that they die first: no step runs once they are gone.
  zorva::base::XpalRefPtr<zorva::base::XpalTask> task_;
  zorva::base::XpalRefPtr<zorva::base::XpalRefObject> step_ref_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTP_SENDER_AUDIO_H
