/*
 * SendAudio copies a frame into a pooled record behind its prefix and passes the record to the
 * serial task. There ProcessPacket numbers it, runs it through the transformer and the encoder,
 * and leaves zero or more output records. PostSendStep then moves it to the main queue, where
 * SendRecords builds a packet for each output record and Recycle returns the frame record to the
 * pool. send_lock_ guards the settings and counters these stages share, so a new mark, tag or
 * transformer can reach frames that are already queued.
 */
#include "webrtc/modules/rtp_rtcp/rtp_sender_audio.h"

#include <cstring>
#include <span>
#include <utility>

#include "commons/diag/trace_event.h"
#include "webrtc/modules/audio_coding/audio_rsfec/audio_rsfec_encoder.h"
#include "webrtc/modules/rtp_rtcp/rtp_sender.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"
#include "xpal/xpal_closure.h"

namespace webrtc {

namespace {

constexpr int kAudioSenderTraceCategory = 2;
constexpr int64_t kAudioSenderFecLogIntervalMs = 2000;
constexpr uint8_t kAudioSenderPrefixByte1 = 0x27;
constexpr uint8_t kAudioSenderPrefixByte2 = 0x10;  // one frame in the payload
constexpr uint32_t kAudioSenderFecProtectionKind = 2;
constexpr size_t kAudioSenderMaxNameLength = 31;

bool AudioSenderIsComfortNoiseName(std::string_view name) {
  return name.size() >= 2 && (name[0] == 'c' || name[0] == 'C') &&
         (name[1] == 'n' || name[1] == 'N');
}

}  // namespace

RTPSenderAudio::RTPSenderAudio(Clock* clock, RTPSender* rtp_sender)
    : clock_(clock),
      rtp_sender_(rtp_sender),
      fec_bitrate_(1000, 8000.0f),
      task_(new zorva::base::XpalTask(2, 1, xpal_mpq_main(), 1, 0)),
      step_ref_(new zorva::base::XpalRefObject()) {}

RTPSenderAudio::~RTPSenderAudio() {
  // The task first: this waits for an operation that is running (it may
  // still post its step under the step reference) and frees the waiting
  // ones; then the steps, which from then on only free their records.
  task_.reset();
  step_ref_.reset();
}

int32_t RTPSenderAudio::AddAudioPayload(std::string_view name, int8_t payload_type,
                                        uint32_t frequency, size_t channels, uint32_t rate,
                                        RtpPayloadRecord* record) {
  rtc::CritScope lock(&send_lock_);
  if (AudioSenderIsComfortNoiseName(name)) {
    switch (frequency) {
      case 8000:
        cngnb_payload_type_ = payload_type;
        break;
      case 16000:
        cngwb_payload_type_ = payload_type;
        break;
      case 32000:
        cngswb_payload_type_ = payload_type;
        break;
      case 48000:
        cngfb_payload_type_ = payload_type;
        break;
      default:
        return -1;
    }
  }
  record->name = std::string(name.substr(0, kAudioSenderMaxNameLength));
  record->audio = true;
  record->frequency = static_cast<int>(frequency);
  record->channels = channels;
  record->rate = rate;
  return 0;
}

// One frame from SendAudio to its "SendAudio" step. `source` holds the
// prefixed frame; `source_out` says whether it is also the frame's one output
// record (no encoder), else `protected_out` holds what the encoder gave.
struct RTPSenderAudio::Frame {
  int frame_type = 0;
  int8_t payload_type = 0;
  uint32_t rtp_timestamp = 0;
  AudioFrameHandleInfo handle;
  AudioRsfecRecord source;
  bool source_out = false;
  RecordList protected_out;
  bool processed = false;  // ProcessPacket ran (set and read on the task)

  // The span points into this frame, so it is valid until Recycle clears the record. It is empty
  // when the transformer dropped the frame, since neither source_out nor protected_out was filled.
  std::span<const AudioRsfecRecord> Records() const {
    if (source_out) return {&source, 1};
    return protected_out;
  }
};

bool RTPSenderAudio::SendAudio(int frame_type, int8_t payload_type, uint32_t rtp_timestamp,
                               const uint8_t* payload, size_t size,
                               const AudioFrameHandleInfo* frame_handle_info) {
  if (!payload || size == 0) return frame_type == kEmptyFrame;

  const int64_t now_ms = clock_->TimeInMilliseconds();
  uint8_t level;
  {
    rtc::CritScope lock(&send_lock_);
    if (now_ms - last_fec_log_ms_ > kAudioSenderFecLogIntervalMs) {
      RTC_LOG(Verbose, "obtain audio_fec_bitrate_kbps = ", fec_bitrate_.Rate(now_ms).value_or(0),
              ", now_ms = ", now_ms);
      last_fec_log_ms_ = now_ms;
    }
    level = audio_level_dbov_;
  }
  zorva::commons::ScopedTraceEvent trace(kAudioSenderTraceCategory,
                                         "bool webrtc::RTPSenderAudio::SendAudio()", "frame_type",
                                         static_cast<uint64_t>(frame_type));

  std::unique_ptr<Frame> frame = frame_pool_.Take();
  if (!frame) frame = std::make_unique<Frame>();
  frame->frame_type = frame_type;
  frame->payload_type = payload_type;
  frame->rtp_timestamp = rtp_timestamp;
  // Null must overwrite the field too: a recycled record still holds the handle of an earlier
  // frame.
  frame->handle = frame_handle_info ? *frame_handle_info : AudioFrameHandleInfo();
  AudioRsfecRecord& source = frame->source;
  // A recycled record's buffer already has room for a frame of the usual size.
  source.payload.resize(kPrefixSize + size);
  uint8_t* prefixed = source.payload.data();
  // SetAudioLevel keeps the level at 127 or below, so the shift loses nothing: 30 becomes 60 and
  // 127 becomes 254, with bit 0 clear.
  prefixed[0] = static_cast<uint8_t>(level << 1);
  prefixed[1] = kAudioSenderPrefixByte1;
  prefixed[2] = kAudioSenderPrefixByte2;
  std::memcpy(prefixed + kPrefixSize, payload, size);
  source.rtp_timestamp = rtp_timestamp;
  source.audio_level = level;

  // The task's arguments are plain integers and own nothing. Once the post is accepted, action 1
  // of ProcessPacketOp takes ownership back, so `queued` must not be touched here after that.
  Frame* queued = frame.release();
  if (xpal_task_exec_args(task_->refId(), "RTPSenderAudio.ProcessPacket", &ProcessPacketOp, 2,
                          reinterpret_cast<uintptr_t>(this),
                          reinterpret_cast<uintptr_t>(queued)) < 0) {
    // Refused: the record is still ours. The frame is lost either way, as a
    // frame dropped on the task would be.
    Recycle(std::unique_ptr<Frame>(queued));
  }
  return true;
}

void RTPSenderAudio::ProcessPacketOp(int action, uintptr_t /*argc*/, uintptr_t* argv) {
  auto* self = reinterpret_cast<RTPSenderAudio*>(argv[0]);
  auto* frame = reinterpret_cast<Frame*>(argv[1]);
  if (action == 0) {
    self->ProcessPacket(*frame);
    frame->processed = true;
    return;
  }
  // Action 1 follows action 0 while the task's reference is still held, so
  // the sender is alive when the operation ran.
  if (frame->processed) {
    self->PostSendStep(std::unique_ptr<Frame>(frame));
  } else {
    delete frame;
  }
}

void RTPSenderAudio::PostSendStep(std::unique_ptr<Frame> frame) {
  // The closure owns the record and fits the queued task's own storage. A
  // closure destroyed unrun (refused, or run free-only once the sender is
  // going) frees the record without touching the sender.
  xpal_mpq_run_closure(xpal_mpq_main(), step_ref_->refId(), "SendAudio",
                       [this, f = std::move(frame)](uint64_t, void* robj) mutable {
                         if (zorva::base::isFreeOnly(robj)) return;
                         SendRecords(*f);
                         Recycle(std::move(f));
                       });
}

// ProcessPacket only raises these flags. A stale source_out would make Records() hand out the
// plain source for a frame that was dropped or encoded. The source payload is left alone to keep
// its buffer.
void RTPSenderAudio::Recycle(std::unique_ptr<Frame> frame) {
  frame->source_out = false;
  frame->processed = false;
  frame->protected_out.clear();
  frame->source.fec = false;
  frame->source.is_protected = false;
  frame->source.transformed = false;
  frame_pool_.Give(std::move(frame));
}

void RTPSenderAudio::ProcessPacket(Frame& frame) {
  // Held across Transform and Encode, so neither object can be replaced in the middle of a frame;
  // SendAudio and the setters wait meanwhile.
  rtc::CritScope lock(&send_lock_);
  // Taken before the transformer runs, so a dropped frame leaves a gap: if frame 7 is dropped, the
  // next one is still 8. The output counter does not move for it. Both counters wrap from 65535 to
  // 0.
  const uint16_t frame_seq = frame_counter_++;
  AudioRsfecRecord& record = frame.source;
  record.frame_seq = frame_seq;
  if (transformer_) {
    RtpPayloadTransformer::Frame offered;
    offered.payload = std::move(record.payload);
    offered.frame_sequence_number = frame_seq;
    offered.now_ms = clock_->TimeInMilliseconds();
    const bool send = transformer_->Transform(offered);
    // Taken back either way: the buffer serves the next frame.
    record.payload = std::move(offered.payload);
    if (!send) return;
    record.transformed = true;
  }
  if (encoder_ && encoder_->enabled()) {
    RecordList& out = frame.protected_out;
    encoder_->Encode(record, out);
    for (AudioRsfecRecord& r : out) {
      // The encoder was given the frame number; the packets carry the output number instead, which
      // steps once per record, parity included.
      r.frame_seq = output_packet_counter_++;
      r.is_protected = true;
    }
    return;
  }
  ++output_packet_counter_;
  frame.source_out = true;
}

void RTPSenderAudio::SendRecords(const Frame& frame) {
  const int frame_type = frame.frame_type;
  const int8_t payload_type = frame.payload_type;
  const std::span<const AudioRsfecRecord> records = frame.Records();
  uint16_t fec_level;
  uint8_t fec_mark;
  int32_t tag;
  {
    // One snapshot gives all packets of the frame the same level, mark and tag. The lock is
    // released before the loop, where MarkerBit takes it again for each record.
    rtc::CritScope lock(&send_lock_);
    fec_level = audio_fec_level_;
    fec_mark = fec_packet_mark_;
    tag = packet_tag_;
  }
  for (const AudioRsfecRecord& record : records) {
    std::unique_ptr<RtpPacketToSend> packet = rtp_sender_->AllocatePacket();
    RTPSender::ReserveTransportExtensions(packet.get());
    packet->SetMarker(MarkerBit(frame_type, payload_type));
    packet->SetPayloadType(static_cast<uint8_t>(payload_type));
    packet->SetTimestamp(frame.rtp_timestamp);
    const int64_t now_ms = clock_->TimeInMilliseconds();
    packet->capture_time_ms = now_ms;
    packet->SetAudioLevel(frame_type == kAudioFrameSpeech, record.audio_level);
    packet->audio_level_dbov = record.audio_level;
    packet->transformed = record.transformed ? 1 : 0;
    packet->frame_sequence_number = record.frame_seq;
    packet->audio_packet_tag = tag;
    packet->audio_fec_level_word = fec_level;
    if (record.is_protected) {
      packet->protection_kind = kAudioSenderFecProtectionKind;
      packet->fec_packet_mark = fec_mark;
    }
    // The payload is allocated before a sequence number is assigned, so a record that does not fit
    // drops out without asking for one. The loop goes on with the frame's other records.
    uint8_t* out = packet->AllocatePayload(record.payload.size());
    if (!out) {
      RTC_LOG(Warning, "audio payload of ", record.payload.size(),
              " bytes does not fit the packet");
      continue;
    }
    if (!record.payload.empty()) std::memcpy(out, record.payload.data(), record.payload.size());
    if (!rtp_sender_->AssignSequenceNumber(packet.get())) continue;
    packet->frame_handle_info = frame.handle;
    packet->fec_parity = record.fec;
    const size_t payload_size = record.payload.size();
    // A refused post is not this step's to report: the packet is gone either way.
    rtp_sender_->SendToNetwork(std::move(packet), kDontRetransmit, RtpPacketSender::kHighPriority);
    if (record.fec) {
      rtc::CritScope lock(&send_lock_);
      fec_bitrate_.Update(payload_size, now_ms);
    }
  }
  {
    rtc::CritScope lock(&send_lock_);
    // Written after the loop, so MarkerBit compares every record of this frame with the previous
    // frame's payload type. A frame without records updates it as well.
    last_payload_type_ = payload_type;
  }
  rtc::CritScope lock(&first_packet_lock_);
  if (!first_packet_sent_ && !records.empty()) {
    first_packet_sent_ = true;
    RTC_LOG(Info, "First audio RTP packet sent to pacer");
  }
}

// A switch to a registered comfort-noise type gives no marker. The very first packet is marked
// unless its frame type is kAudioFrameCN; later the marker means a change of payload type or the
// end of in-band comfort noise. On a fresh sender, speech, CN, speech with one ordinary payload
// type give true, false, true. The call updates inband_vad_active_, so asking twice for one packet
// can change the answer.
bool RTPSenderAudio::MarkerBit(int frame_type, int8_t payload_type) {
  rtc::CritScope lock(&send_lock_);
  bool marker = false;
  if (payload_type != last_payload_type_) {
    // Unregistered slots hold -1, so without this test a payload type of -1 would match them as
    // comfort noise.
    if (payload_type != -1 &&
        (cngnb_payload_type_ == payload_type || cngwb_payload_type_ == payload_type ||
         cngswb_payload_type_ == payload_type || cngfb_payload_type_ == payload_type)) {
      return false;
    }
    if (last_payload_type_ == -1) {
      if (frame_type != kAudioFrameCN) return true;
      inband_vad_active_ = true;
      return false;
    }
    marker = true;
  }
  if (frame_type == kAudioFrameCN) {
    inband_vad_active_ = true;
  } else if (inband_vad_active_) {
    inband_vad_active_ = false;
    marker = true;
  }
  return marker;
}

int32_t RTPSenderAudio::SetAudioLevel(uint8_t level_dbov) {
  if (level_dbov > kMaxAudioLevel) return -1;
  rtc::CritScope lock(&send_lock_);
  audio_level_dbov_ = level_dbov;
  return 0;
}

// Going through the task keeps the change in order with the frames: those queued before it are
// encoded at the old level.
bool RTPSenderAudio::SetAudioFecLevel(uint16_t level_word) {
  task_->postTask("RTPSenderAudio.SetAudioFecLevel",
                  [this, level_word] { ApplyFecLevel(level_word); });
  return true;
}

void RTPSenderAudio::ApplyFecLevel(uint16_t level_word) {
  rtc::CritScope lock(&send_lock_);
  // For 0x0206, n is 6 and m is 2, so SetParams gets 4 and 2. With an encoder, a zero word is
  // refused as well, because m equals n.
  const int n = level_word & 0xFF;
  const int m = level_word >> 8;
  if (!encoder_) {
    audio_fec_level_ = level_word;
    return;
  }
  if (m >= n) {
    RTC_LOG(Error, "Wrong fec level n=", n, " m=", m);
    return;
  }
  // More packets than the encoder has buffers: it refuses and logs, and the
  // packets keep announcing the level in force.
  encoder_->SetParams(n - m, m);
  if (n > kAudioRsfecMaxGroupPackets) return;
  audio_fec_level_ = level_word;
}

void RTPSenderAudio::EnableRsFec(bool enable) {
  rtc::CritScope lock(&send_lock_);
  if (enable) {
    if (!encoder_) encoder_ = std::make_unique<AudioRsfecEncoder>();
    return;
  }
  encoder_.reset();
  // Without an encoder, frames are numbered from frame_counter_, which falls behind once parity
  // has been sent. If 10 frames gave 15 output records, the next plain frame gets number 15 rather
  // than repeating 10.
  frame_counter_ = output_packet_counter_;
}

void RTPSenderAudio::SetPayloadTransformer(RtpPayloadTransformer* transformer) {
  rtc::CritScope lock(&send_lock_);
  // ProcessPacket calls Transform under this same lock, so once this returns the former
  // transformer is no longer in use here and its owner may destroy it.
  transformer_ = transformer;
}

bool RTPSenderAudio::SetFecPacketMark(uint8_t mark) {
  rtc::CritScope lock(&send_lock_);
  fec_packet_mark_ = mark;
  return true;
}

void RTPSenderAudio::SetPacketTag(int32_t tag) {
  rtc::CritScope lock(&send_lock_);
  packet_tag_ = tag;
}

uint16_t RTPSenderAudio::AudioFecLevelForTest() const {
  rtc::CritScope lock(&send_lock_);
  return audio_fec_level_;
}

}  // namespace webrtc
