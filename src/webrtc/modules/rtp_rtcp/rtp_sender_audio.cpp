#include "webrtc/modules/rtp_rtcp/rtp_sender_audio.h"

#include <cstring>
#include <utility>

#include "commons/diag/trace_event.h"
#include "webrtc/modules/audio_coding/audio_rsfec/audio_rsfec_encoder.h"
#include "webrtc/modules/rtp_rtcp/rtp_sender.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"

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
  step_ref_.reset();
  task_.reset();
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

  std::vector<uint8_t> prefixed(kPrefixSize + size);
  prefixed[0] = static_cast<uint8_t>(level << 1);
  prefixed[1] = kAudioSenderPrefixByte1;
  prefixed[2] = kAudioSenderPrefixByte2;
  std::memcpy(prefixed.data() + kPrefixSize, payload, size);
  auto records = std::make_shared<RecordList>();
  const AudioFrameHandleInfo handle =
      frame_handle_info ? *frame_handle_info : AudioFrameHandleInfo();

  // The task's operations run before anything posted to the main queue after
  // them, so each frame's step finds its records filled in.
  task_->postTask("RTPSenderAudio.ProcessPacket",
                  [this, payload = std::move(prefixed), level, rtp_timestamp, records]() mutable {
                    ProcessPacket(std::move(payload), level, rtp_timestamp, records.get());
                  });
  zorva::base::runOnQueue(
      xpal_mpq_main(), step_ref_->refId(), "SendAudio",
      [this, frame_type, payload_type, rtp_timestamp, records, handle](uint64_t, void* robj) {
        if (zorva::base::isFreeOnly(robj)) return;
        SendRecords(frame_type, payload_type, rtp_timestamp, *records, handle);
      });
  return true;
}

void RTPSenderAudio::ProcessPacket(std::vector<uint8_t> payload, uint8_t audio_level,
                                   uint32_t rtp_timestamp, RecordList* out) {
  rtc::CritScope lock(&send_lock_);
  const uint16_t frame_seq = frame_counter_++;
  bool transformed = false;
  if (transformer_) {
    RtpPayloadTransformer::Frame frame;
    frame.payload = std::move(payload);
    frame.frame_sequence_number = frame_seq;
    frame.now_ms = clock_->TimeInMilliseconds();
    if (!transformer_->Transform(frame)) return;
    payload = std::move(frame.payload);
    transformed = true;
  }
  AudioRsfecRecord record;
  record.payload = std::move(payload);
  record.frame_seq = frame_seq;
  record.rtp_timestamp = rtp_timestamp;
  record.audio_level = audio_level;
  record.transformed = transformed;
  if (encoder_ && encoder_->enabled()) {
    encoder_->Encode(record, *out);
    for (AudioRsfecRecord& r : *out) {
      r.frame_seq = output_packet_counter_++;
      r.is_protected = true;
    }
    return;
  }
  ++output_packet_counter_;
  out->push_back(std::move(record));
}

void RTPSenderAudio::SendRecords(int frame_type, int8_t payload_type, uint32_t rtp_timestamp,
                                 const RecordList& records,
                                 const AudioFrameHandleInfo& frame_handle_info) {
  uint16_t fec_level;
  uint8_t fec_mark;
  int32_t tag;
  {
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
    packet->SetTimestamp(rtp_timestamp);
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
    uint8_t* out = packet->AllocatePayload(record.payload.size());
    if (!out) {
      RTC_LOG(Warning, "audio payload of ", record.payload.size(),
              " bytes does not fit the packet");
      continue;
    }
    if (!record.payload.empty()) std::memcpy(out, record.payload.data(), record.payload.size());
    if (!rtp_sender_->AssignSequenceNumber(packet.get())) continue;
    packet->frame_handle_info = frame_handle_info;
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
    last_payload_type_ = payload_type;
  }
  rtc::CritScope lock(&first_packet_lock_);
  if (!first_packet_sent_ && !records.empty()) {
    first_packet_sent_ = true;
    RTC_LOG(Info, "First audio RTP packet sent to pacer");
  }
}

bool RTPSenderAudio::MarkerBit(int frame_type, int8_t payload_type) {
  rtc::CritScope lock(&send_lock_);
  bool marker = false;
  if (payload_type != last_payload_type_) {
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

bool RTPSenderAudio::SetAudioFecLevel(uint16_t level_word) {
  task_->postTask("RTPSenderAudio.SetAudioFecLevel",
                  [this, level_word] { ApplyFecLevel(level_word); });
  return true;
}

void RTPSenderAudio::ApplyFecLevel(uint16_t level_word) {
  rtc::CritScope lock(&send_lock_);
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
  frame_counter_ = output_packet_counter_;
}

void RTPSenderAudio::SetPayloadTransformer(RtpPayloadTransformer* transformer) {
  rtc::CritScope lock(&send_lock_);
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
