/*
 * Carries one audio stream both ways between the device side and the RTP module. Captured frames
 * are copied into recycled steps, encoded on a serial task and sent by a second step on the main
 * queue. Received packets update timing and source records, are split into codec frames and go to
 * the jitter buffer, from which playout pulls 10 ms frames that get levels, clock estimates and
 * metadata. Sender reports map RTP time to NTP time, and the optional end-to-end mode turns that
 * mapping into a minimum jitter buffer delay. State is split over several small locks, so callers
 * on different threads seldom wait for each other; where two are nested, the order matters.
 */
#include "webrtc/audio/channel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "commons/diag/trace_event.h"
#include "webrtc/audio/audio_codec_table.h"
#include "webrtc/audio/audio_frame_operations.h"
#include "webrtc/modules/audio_coding/neteq_wrapper.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/rtc_base/time_utils.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"
#include "xpal/xpal_closure.h"

namespace webrtc::voe {

namespace {

constexpr int kRtcpRetransmissionWindowMinMs = 30;
constexpr int kRtcpRetransmissionWindowMaxMs = 1000;
constexpr size_t kMaxLengthSamples = AudioFrame::kMaxDataSizeBytes;
// Bytes in front of the codec frames of a payload; the upper four bits of the third one hold the
// number of frames.
constexpr size_t kMultiFramePrefix = 3;
// While no RTP-to-NTP mapping exists, the fallback minimum delay is set again only after more than
// this long.
constexpr int64_t kE2eUnmappedIntervalMs = 400;
// A longer pause between mapped packets discards the delay samples gathered before it.
constexpr int64_t kE2eArrivalGapMs = 1000;
constexpr size_t kE2eSamplesPerAverage = 20;
constexpr int64_t kDelayLogIntervalMs = 5000;
constexpr int kChannelTraceCategory = 2;
constexpr int kEncodeTraceCategory = 0x20;

// The fraction counts units of 2^-32 s: secs 10 with frac 0x80000000 gives 10000 + 500 = 10500 ms.
// The seconds are widened before the multiplication, which would overflow in 32 bits.
int64_t NtpToMs(uint32_t secs, uint32_t frac) {
  return int64_t{secs} * 1000 + static_cast<int64_t>(std::llround(frac / 4294967296.0 * 1000.0));
}

int64_t LocalNtpMs(Clock* clock) {
  const uint64_t ntp = clock->CurrentNtpTime();
  return NtpToMs(static_cast<uint32_t>(ntp >> 32), static_cast<uint32_t>(ntp));
}

// Newer under 32-bit wrap-around.
bool IsNewerTimestamp(uint32_t a, uint32_t b) {
  // With a = 5 and b = 0xFFFFFFFB the difference wraps to 10, so a is newer. Two values exactly
  // half the range apart are newer in neither direction.
  return a != b && static_cast<uint32_t>(a - b) < 0x80000000u;
}

// The device's recording delay clamped by the recording-delay mode; modes
// without a range leave it as it is.
int ClampRecordDelay(int delay, std::optional<int> mode) {
  // No mode counts as mode 0, so a channel without a device, whose delay reads as 0, ends up with
  // 25 ms.
  const int m = mode.value_or(0);
  switch (m) {
    case 0: return std::clamp(delay, 25, 30);
    case 1: return std::clamp(delay, 10, 26);
    case 5: return std::clamp(delay, 43, 295);
    case 6: return std::clamp(delay, 20, 60);
    default: return delay;
  }
}

}  // namespace

// ---- congestion-control forwarding: each forwards under its own lock to
// the object set later and does nothing (answers 0) while unset.

class Channel::RtcpObserverProxy final : public RtcpBandwidthObserver {
 public:
  // The channel is held by reference because the proxy reports the averaged loss back to it; the
  // channel owns the proxy and so outlives it.
  explicit RtcpObserverProxy(Channel& channel) : channel_(channel) {}
  void Set(RtcpBandwidthObserver* observer) {
    rtc::CritScope lock(&lock_);
    observer_ = observer;
  }
  RtcpBandwidthObserver* Get() {
    rtc::CritScope lock(&lock_);
    return observer_;
  }
  void OnReceivedEstimatedBitrate(uint32_t bitrate_bps) override {
    // The lock stays held during the call, so once Set() returns to another thread the previous
    // observer is no longer being called and may be destroyed.
    rtc::CritScope lock(&lock_);
    if (observer_) observer_->OnReceivedEstimatedBitrate(bitrate_bps);
  }
  void OnReceivedRtcpReceiverReport(const std::vector<RtcpReportBlockData>& blocks, int64_t rtt_ms,
                                    int64_t now_ms) override {
    {
      rtc::CritScope lock(&lock_);
      if (observer_) observer_->OnReceivedRtcpReceiverReport(blocks, rtt_ms, now_ms);
    }
    // A report without blocks says nothing about loss, so the last loss passed to the encoder
    // stays in force.
    if (blocks.empty()) return;
    int64_t sum = 0;
    int64_t weighted = 0;
    {
      rtc::CritScope lock(&lock_);
      for (const RtcpReportBlockData& block : blocks) {
        // Each block is weighted by how many packets its source advanced since the previous
        // report. A source seen for the first time has a count of 0 and only sets its baseline.
        auto it = last_highest_.find(block.source_ssrc);
        int64_t count = 0;
        // A number that went backwards (a peer's restart, or garbage) would
        // read as a huge unsigned count: take the block as a new baseline.
        if (it != last_highest_.end() &&
            block.extended_highest_sequence_number >= it->second) {
          count = block.extended_highest_sequence_number - it->second;
        }
        last_highest_[block.source_ssrc] = block.extended_highest_sequence_number;
        sum += count;
        weighted += int64_t{block.fraction_lost} * count;
      }
    }
    // Adding half the sum rounds to the nearest step. Blocks of 51 over 100 packets and 0 over 100
    // packets give (100 + 5100) / 200 = 26, and 26 / 255 is about 0.10. When no source advanced,
    // the division is skipped and the loss is 0.
    const float fraction =
        sum >= 1 ? static_cast<float>((sum / 2 + weighted) / sum) / 255.0f : 0.0f;
    // Called with lock_ released, because the channel goes on to take its own bitrate lock and to
    // enter the coding module.
    channel_.OnUplinkLoss(fraction);
  }

 private:
  Channel& channel_;
  rtc::CriticalSection lock_;
  RtcpBandwidthObserver* observer_ = nullptr;  // guarded by lock_
  std::map<uint32_t, uint32_t> last_highest_;  // guarded by lock_
};

class Channel::PacketSenderProxy final : public RtpPacketSender {
 public:
  void Set(RtpPacketSender* sender) {
    rtc::CritScope lock(&lock_);
    sender_ = sender;
  }
  void InsertPacket(Priority priority, uint32_t ssrc, uint16_t sequence_number,
                    int64_t capture_time_ms, size_t bytes, bool retransmission) override {
    rtc::CritScope lock(&lock_);
    if (sender_)
      sender_->InsertPacket(priority, ssrc, sequence_number, capture_time_ms, bytes,
                            retransmission);
  }
  void SetAccountForAudioPackets(bool account_for_audio) override {
    rtc::CritScope lock(&lock_);
    if (sender_) sender_->SetAccountForAudioPackets(account_for_audio);
  }
  // Without a pacer the RTP sender sends by itself.
  bool IsPacing() override {
    rtc::CritScope lock(&lock_);
    return sender_ && sender_->IsPacing();
  }

 private:
  rtc::CriticalSection lock_;
  RtpPacketSender* sender_ = nullptr;  // guarded by lock_
};

class Channel::SequenceAllocatorProxy final : public TransportSequenceNumberAllocator {
 public:
  void Set(TransportSequenceNumberAllocator* allocator) {
    rtc::CritScope lock(&lock_);
    allocator_ = allocator;
  }
  uint16_t AllocateSequenceNumber() override {
    rtc::CritScope lock(&lock_);
    return allocator_ ? allocator_->AllocateSequenceNumber() : 0;
  }

 private:
  rtc::CriticalSection lock_;
  TransportSequenceNumberAllocator* allocator_ = nullptr;  // guarded by lock_
};

class Channel::FeedbackProxy final : public TransportFeedbackObserver {
 public:
  void Set(TransportFeedbackObserver* observer) {
    rtc::CritScope lock(&lock_);
    observer_ = observer;
  }
  void OnTransportFeedback(const rtcp::TransportFeedback& feedback) override {
    rtc::CritScope lock(&lock_);
    if (observer_) observer_->OnTransportFeedback(feedback);
  }

 private:
  rtc::CriticalSection lock_;
  TransportFeedbackObserver* observer_ = nullptr;  // guarded by lock_
};

// ---- construction

Channel::Channel(const ChannelConfig& config)
    : clock_(config.acm.clock ? config.acm.clock : Clock::GetRealTimeClock()),
      audio_device_(config.audio_device),
      audio_processing_(config.audio_processing),
      remote_ssrc_(config.remote_ssrc),
      stream_tag_(config.stream_tag),
      payload_transformer_(config.payload_transformer),
      e2e_smoothing_(config.e2e_smoothing),
      receive_statistics_(ReceiveStatistics::Create(clock_)),
      rtcp_observer_proxy_(std::make_unique<RtcpObserverProxy>(*this)),
      packet_sender_proxy_(std::make_unique<PacketSenderProxy>()),
      sequence_allocator_proxy_(std::make_unique<SequenceAllocatorProxy>()),
      feedback_proxy_(config.has_transport_feedback ? std::make_unique<FeedbackProxy>() : nullptr),
      retransmission_rate_limiter_(clock_, 1000),
      acm_(std::make_unique<AudioCodingModuleImpl>(config.acm)),
      rtp_to_ntp_(std::make_unique<RtpToNtpEstimator>()),
      remote_ntp_(clock_),
      remote_pts_(clock_),
      metadata_callback_(config.metadata_callback) {
  // The module gets the proxies rather than the real observers, since those are set, replaced or
  // cleared later while the module keeps its pointers for life.
  ModuleRtpRtcpImpl::Configuration rtp_config;
  rtp_config.audio = true;
  rtp_config.clock = clock_;
  // Finished packets come back to this channel's SendRtp() and SendRtcp(), which pass them to the
  // transport set at that time.
  rtp_config.outgoing_transport = this;
  rtp_config.receive_statistics = receive_statistics_.get();
  rtp_config.bandwidth_callback = rtcp_observer_proxy_.get();
  // Null when the configuration asks for no transport feedback; SetTransportFeedbackObserver()
  // then has no effect.
  rtp_config.transport_feedback_callback = feedback_proxy_.get();
  rtp_config.paced_sender = packet_sender_proxy_.get();
  rtp_config.transport_sequence_number_allocator = sequence_allocator_proxy_.get();
  rtp_config.event_log = config.event_log;
  rtp_config.rtt_stats = config.rtt_stats;
  rtp_config.retransmission_rate_limiter = &retransmission_rate_limiter_;
  rtp_config.rtcp_packet_type_counter_observer = config.rtcp_statistics;
  rtp_config.stream_tag = static_cast<int32_t>(config.stream_tag);
  rtp_config.rtcp_ntp_offset_ms = config.ntp_time_offset_ms;
  rtp_rtcp_ = std::make_unique<ModuleRtpRtcpImpl>(rtp_config);
  // Media stays off until StartSend().
  rtp_rtcp_->SetSendingMediaStatus(false);
  rtp_rtcp_->SetRemoteSSRC(remote_ssrc_);

  // Queued main-queue steps are tied to this reference. Once it is released they run free-only,
  // which is how they learn that the channel must not be touched.
  channel_ref_.reset(new zorva::base::XpalRefObject());
  encoder_task_.reset(new zorva::base::XpalTask(2, 1, xpal_mpq_main(), 1, 0));

  rtp_rtcp_->StartProcess();
  rtp_rtcp_->SetRTCPStatus(RtcpMode::kCompound);
  acm_->RegisterTransportCallback(this);
}

Channel::~Channel() {
  // Queued encode and send steps run free-only from here on.
  encoder_task_.reset();
  // The encoder task and this reference go before anything else is stopped, so no queued step can
  // call into a channel that is half torn down.
  channel_ref_.reset();
  StopSend();
  StopPlayout();
  // The coding module must drop its pointer to this channel before the members are destroyed.
  acm_->RegisterTransportCallback(nullptr);
  rtp_rtcp_->StopProcess();
}

// ---- start and stop

int32_t Channel::StartSend() {
  {
    // The flag is claimed under the lock, so a second call returns 0 without touching the module.
    // The lock is released before the module calls below.
    rtc::CritScope lock(&state_lock_);
    if (sending_) return 0;
    sending_ = true;
  }
  // Continues the numbering where StopSend() left it, so a stop and restart looks like one
  // unbroken sequence to the receiver. A value of 0 stands for nothing saved and leaves the
  // module's own number.
  if (saved_sequence_number_ != 0) rtp_rtcp_->SetSequenceNumber(saved_sequence_number_);
  rtp_rtcp_->SetSendingMediaStatus(true);
  if (rtp_rtcp_->SetSendingStatus(true) != 0) {
    RTC_LOG(Error, "StartSend() RTP/RTCP failed to start sending");
    rtp_rtcp_->SetSendingMediaStatus(false);
    // Undoes the claim made above, so that a later StartSend() tries again instead of returning
    // early.
    rtc::CritScope lock(&callback_lock_);
    rtc::CritScope state(&state_lock_);
    sending_ = false;
    return -1;
  }
  return 0;
}

void Channel::StopSend() {
  {
    rtc::CritScope lock(&state_lock_);
    if (!sending_) return;
    sending_ = false;
  }
  // Read before sending is switched off, for the next StartSend() to continue from.
  saved_sequence_number_ = rtp_rtcp_->SequenceNumber();
  rtp_rtcp_->SetSendingStatus(false);
  rtp_rtcp_->SetSendingMediaStatus(false);
}

int32_t Channel::StartPlayout() {
  rtc::CritScope lock(&state_lock_);
  // From here on OnReceivedPayloadData() lets payloads through to the jitter buffer; before that
  // it discards them.
  playing_ = true;
  return 0;
}

int32_t Channel::StopPlayout() {
  bool was_playing;
  {
    rtc::CritScope lock(&state_lock_);
    was_playing = playing_;
    playing_ = false;
  }
  // Cleared so that a stopped channel does not go on reporting the level of its last frame; a
  // channel that was not playing has nothing to clear.
  if (was_playing) output_level_.Clear();
  return 0;
}

bool Channel::Sending() const {
  rtc::CritScope lock(&state_lock_);
  return sending_;
}

bool Channel::Playing() const {
  rtc::CritScope lock(&state_lock_);
  return playing_;
}

// ---- send path

void Channel::ProcessAndEncodeAudio(std::unique_ptr<AudioFrame> frame) {
  zorva::commons::ScopedTraceEvent trace(
      kChannelTraceCategory,
      "void webrtc::voe::Channel::ProcessAndEncodeAudio(std::unique_ptr<AudioFrame>)");
  // Stamped on the calling thread, before any time is spent waiting in a queue.
  frame->StampCreationTime();
  // A capture thread outside the queues borrows the main queue while it
  // idles: the same encode and send steps are queued, in the same order,
  // and run here as runs of that queue before the call returns, which
  // spares the wake-up of the queue's thread per frame and the caller's per
  // packet. Neither step waits for anything.
  if (zorva::base::lendIdleMainQueue(channel_ref_->refId(),
                                     [&] { QueueEncodeAndSend(std::move(frame)); })) {
    return;
  }
  // Reached when the queue was not lent. The frame is still whole here because the lambda moves it
  // away only when it runs.
  QueueEncodeAndSend(std::move(frame));
}

// Splits the work on one frame into an encode step on the encoder task and a send step on the main
// queue. Both share one EncodeStep: the first fills its data, the second sends it, and whichever
// finishes last gives it back.
void Channel::QueueEncodeAndSend(std::unique_ptr<AudioFrame> frame) {
  std::unique_ptr<EncodeStep> taken = encode_steps_.Take();
  EncodeStep* step = taken.release();
  // An empty pool means all steps made so far are in use, so a new one is made; it joins the pool
  // when it is released.
  if (step == nullptr) {
    step = new EncodeStep();
    encode_steps_made_.fetch_add(1, std::memory_order_relaxed);
  }
  step->frame.CopyFrom(*frame);
  // Copied by hand so the step carries the stamp made in ProcessAndEncodeAudio(), whatever
  // CopyFrom() does with that field.
  step->frame.creation_time_ms_ = frame->creation_time_ms_;
  AudioPacketizationData& data = step->data;
  // A recycled step still holds the last packet it carried. The payload size must be 0 again, or a
  // frame that yields no packet would make the send step send the old one a second time.
  data.frame_type = kAcmEmptyFrame;
  data.payload_size = 0;
  data.has_fragmentation = false;
  data.capture_time_ms = 0;
  // One share for the encode step and one for the send step. Each is released exactly once on
  // every path, including failed posts. Relaxed order is enough, as no other thread can see the
  // step yet.
  step->users.store(2, std::memory_order_relaxed);

  const xpal_ref_t task = encoder_task_->refId();
  // When encoding falls behind, the oldest waiting frames are dropped to bound the delay. The send
  // step of a dropped frame still runs and finds an empty payload. If a removal fails the loop
  // ends rather than spinning.
  while (xpal_task_waiting_ops_count(task) > kMaxQueuedEncodeSteps) {
    if (xpal_task_remove_waiting_ops_head(task) != 0) break;
  }
  // The task lets go of its step after running it or when dropping it
  // (too many waiting, or the channel going): either happens while the
  // channel lives.
  const auto encode = [](int action, uintptr_t, uintptr_t* argv) {
    // The lambda captures nothing, so the channel and the step travel as integer arguments in the
    // order passed below.
    auto* self = reinterpret_cast<Channel*>(argv[0]);
    auto* queued = reinterpret_cast<EncodeStep*>(argv[1]);
    if (action == 0) {
      self->EncodeOnTask(*queued);
    } else {
      self->ReleaseEncodeStep(queued);
    }
  };
  if (xpal_task_exec_args(task, "ProcessAndEncodeAudio", encode, 2, reinterpret_cast<uintptr_t>(this),
                          reinterpret_cast<uintptr_t>(step)) < 0) {
    // Nothing was queued, so the encode share is given up here. The send step is still posted and
    // holds the other share.
    ReleaseEncodeStep(step);
  }
  // The encoder task lives on the main queue and pumps every waiting step
  // in one turn that was queued before this one, so the send step of a
  // frame always runs after its encode step.
  const int posted = xpal_mpq_run_closure(
      xpal_mpq_main(), channel_ref_->refId(), "ProcessAndEncodeAudio", [this, step](uint64_t, void* robj) {
        // With the channel gone its pool is gone too, so the last holder deletes the step instead
        // of recycling it.
        if (zorva::base::isFreeOnly(robj)) {
          // The channel is gone, and its task let go of the step before.
          if (step->users.fetch_sub(1, std::memory_order_acq_rel) == 1) delete step;
          return;
        }
        const AudioPacketizationData& sent = step->data;
        // The size is 0 when the encoder is still collecting audio for a packet, rejected the
        // frame, or the frame was dropped.
        if (sent.payload_size != 0) {
          SendData(sent.frame_type, sent.payload_type, sent.timestamp, sent.payload.get(), sent.payload_size,
                   sent.capture_time_ms, sent.has_fragmentation ? &sent.fragmentation : nullptr,
                   sent.handle_info.get());
        }
        ReleaseEncodeStep(step);
      });
  // The send step will not run, so its share is released here.
  if (posted < 0) ReleaseEncodeStep(step);
}

void Channel::ReleaseEncodeStep(EncodeStep* step) {
  // Acquire-release order makes the other holder's writes visible before the step is recycled and
  // refilled for another frame.
  if (step->users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    encode_steps_.Give(std::unique_ptr<EncodeStep>(step));
  }
}

// Runs on the encoder task, one step after another, which is why the mute history and the sample
// counter need no lock.
void Channel::EncodeOnTask(EncodeStep& step) {
  AudioFrame* frame = &step.frame;
  zorva::commons::ScopedTraceEvent trace(kEncodeTraceCategory,
                                         "void webrtc::voe::Channel::ProcessAndEncodeAudioOnTask()");
  bool mute;
  {
    rtc::CritScope lock(&volume_lock_);
    mute = input_mute_;
  }
  // Needs both the previous and the new mute state: a change is faded within this frame, as a hard
  // cut would be heard as a click.
  AudioFrameOperations::fadeOnMuteChange(*frame, previous_frame_muted_, mute);
  const size_t length = frame->samples_per_channel_ * frame->num_channels_;
  RTC_CHECK(length <= kMaxLengthSamples, "length <= AudioFrame::kMaxDataSizeBytes");
  previous_frame_muted_ = mute;
  // The RTP timestamp comes from a running count of samples and not from the captured frame. At 48
  // kHz a 10 ms frame adds 480, for mono and stereo alike, since samples are counted per channel.
  frame->timestamp_ = rtp_sample_counter_;
  if (acm_->Add10MsData(*frame, &step.data) >= 0) {
    // Advances only when the frame was accepted, so a rejected one leaves no hole in the
    // timestamps.
    rtp_sample_counter_ += static_cast<uint32_t>(frame->samples_per_channel_);
  }
}

int32_t Channel::SendData(AcmFrameType frame_type, uint8_t payload_type, uint32_t timestamp,
                          const uint8_t* payload, size_t payload_size, int64_t capture_time_ms,
                          const RTPFragmentationHeader*, const AudioFrameHandleInfo* handle_info) {
  uint16_t device_delay = 0;
  // A device that cannot tell its delay counts as 0 before the clamp below.
  if (audio_device_ && audio_device_->RecordingDelay(&device_delay) != 0) device_delay = 0;
  const int record_delay = ClampRecordDelay(
      device_delay, audio_device_ ? audio_device_->RecordingDelayMode() : std::nullopt);
  const int apm_delay = audio_processing_ ? audio_processing_->DelayMs(1) : 0;
  const int64_t now = clock_->TimeInMilliseconds();
  // No capture time was given, so it is worked back from now. With now at 10000, 5 ms of
  // processing, 25 ms of recording and 20 ms of encoder delay, the audio was captured at 9950.
  if (capture_time_ms == 0) {
    capture_time_ms = now - apm_delay - record_delay - encoder_delay_ms_;
  }
  if (now - last_delay_log_ms_ >= kDelayLogIntervalMs + 1) {
    RTC_LOG(Info, " record delay:", record_delay, ", apm_delay ", apm_delay, ", encode_delay ",
            encoder_delay_ms_);
    last_delay_log_ms_ = now;
  }
  {
    rtc::CritScope lock(&callback_lock_);
    // An encoded sink replaces the RTP path: the payload goes to it alone and counts as sent.
    if (encoded_sink_) {
      encoded_sink_->OnEncodedPayload(payload, payload_size);
      return 0;
    }
  }
  CaptureFrameInfo info;
  info.words[1] = capture_time_ms;
  // The fragmentation header is not passed on, and the module's success or failure becomes 0 or
  // -1.
  return rtp_rtcp_->SendOutgoingData(frame_type, static_cast<int8_t>(payload_type), timestamp,
                                     info, payload, payload_size, nullptr, handle_info)
             ? 0
             : -1;
}

bool Channel::SetEncoder(int payload_type, std::unique_ptr<AudioEncoder> encoder) {
  // Without an encoder nothing changes, and the current one stays in use.
  if (!encoder) return false;
  const int8_t pt = static_cast<int8_t>(payload_type);
  const int rate = encoder->RtpTimestampRateHz();
  rtp_rtcp_->SetRtpClockRate(pt, rate);
  // Two 10 ms frames at 48000 Hz give 96000, which divides by 100 into 960 samples. A remainder
  // would mean that the packet ends between two samples, which an RTP timestamp cannot express.
  RTC_CHECK(encoder->Num10MsFramesInNextPacket() * rate % 100 == 0,
            "packet size in samples is a whole number");
  if (rtp_rtcp_->RegisterSendPayload("audio", pt, static_cast<uint32_t>(rate),
                                     encoder->NumChannels(), 0) != 0) {
    // The payload type may still be registered with other parameters, so it is removed and the
    // registration tried once more.
    rtp_rtcp_->DeRegisterSendPayload(pt);
    if (rtp_rtcp_->RegisterSendPayload("audio", pt, static_cast<uint32_t>(rate),
                                       encoder->NumChannels(), 0) != 0) {
      RTC_LOG(Error, "SetEncoder() failed to register codec to RTP/RTCP module");
      return false;
    }
  }
  // Moves the encoder away, so its rate and channel count must be read before this point. The old
  // encoder is replaced only once registration has succeeded.
  acm_->ModifyEncoder([&](std::unique_ptr<AudioEncoder>* slot) { *slot = std::move(encoder); });
  // SendData() subtracts this delay when it works out a missing capture time.
  encoder_delay_ms_ = static_cast<uint32_t>(encoderDelayMsForPayloadType(payload_type));
  return true;
}

void Channel::SendEncodedFrame(std::string payload, int payload_type, bool speech,
                               int64_t capture_time_ms, uint32_t rtp_timestamp,
                               size_t samples_per_packet, size_t channels) {
  (void)samples_per_packet;
  const int8_t pt = static_cast<int8_t>(payload_type);
  // Frames encoded elsewhere bypass SetEncoder(), so their payload type is registered when its
  // first frame arrives.
  if (!rtp_rtcp_->IsPayloadTypeRegistered(pt)) {
    // The frame's own clock rate is not passed: the codec table knows it.
    const SdpAudioFormat* format = audioFormatForPayloadType(payload_type, 0);
    // A payload type that the table does not know is taken to run at 48000 Hz.
    const int rate = format ? format->clockrate_hz : 48000;
    RTC_CHECK(rtp_rtcp_->RegisterSendPayload("audio", pt, static_cast<uint32_t>(rate), channels,
                                             64000) == 0,
              "_rtpRtcpModule->RegisterSendPayload(voice_codec) == 0");
    rtp_rtcp_->SetRtpClockRate(pt, rate);
  }
  CaptureFrameInfo info;
  info.words[1] = capture_time_ms;
  // The first argument is 1 for speech and 2 otherwise.
  rtp_rtcp_->SendOutgoingData(2 - (speech ? 1 : 0), pt, rtp_timestamp, info,
                              reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                              nullptr, nullptr);
}

void Channel::OnTargetBitrate(int bitrate_bps) {
  int total;
  {
    rtc::CritScope lock(&bitrate_lock_);
    target_bitrate_bps_ = bitrate_bps;
    // The encoder is given target and overhead as one sum: 32000 with an overhead of 8000 gives
    // 40000. OnPacketOverhead() builds the same sum, so either value can change alone.
    total = target_bitrate_bps_ + overhead_bps_;
  }
  // The sum is captured by value and the bitrate lock is already released, so it is not held while
  // the encoder works.
  acm_->ModifyEncoder([total](std::unique_ptr<AudioEncoder>* encoder) {
    if (*encoder) (*encoder)->OnUplinkBandwidth(total);
  });
}

void Channel::OnPacketOverhead(int overhead_bps) {
  int total;
  {
    rtc::CritScope lock(&bitrate_lock_);
    overhead_bps_ = overhead_bps;
    total = target_bitrate_bps_ + overhead_bps_;
  }
  acm_->ModifyEncoder([total](std::unique_ptr<AudioEncoder>* encoder) {
    if (*encoder) (*encoder)->OnUplinkBandwidth(total);
  });
}

void Channel::OnUplinkLoss(float fraction) {
  {
    rtc::CritScope lock(&bitrate_lock_);
    // Keeps the last loss, a fraction from 0 to 1, for reading back.
    last_uplink_loss_ = fraction;
  }
  acm_->ModifyEncoder([fraction](std::unique_ptr<AudioEncoder>* encoder) {
    if (*encoder) (*encoder)->OnUplinkPacketLossFraction(fraction);
  });
}

float Channel::LastUplinkLossForTest() const {
  rtc::CritScope lock(&bitrate_lock_);
  return last_uplink_loss_;
}

RtcpBandwidthObserver* Channel::RtcpObserverForTest() { return rtcp_observer_proxy_.get(); }
RtcpBandwidthObserver* Channel::RtcpObserverTargetForTest() const { return rtcp_observer_proxy_->Get(); }

void Channel::SetInputMute(bool mute) {
  rtc::CritScope lock(&volume_lock_);
  // Takes effect with the next frame that EncodeOnTask() handles, which fades into or out of the
  // mute.
  input_mute_ = mute;
}

int Channel::WaitingEncodeStepsForTest() const {
  return xpal_task_waiting_ops_count(encoder_task_->refId());
}

// ---- Transport

bool Channel::SendRtp(const uint8_t* packet, size_t length, const PacketOptions& options) {
  // The transport is called under the lock that SetTransport() takes, so after
  // SetTransport(nullptr) returns the old transport gets no more packets from another thread.
  // Without a transport the packet counts as not sent.
  rtc::CritScope lock(&callback_lock_);
  return transport_ && transport_->SendRtp(packet, length, options);
}

bool Channel::SendRtp(const RtpPacketToSend& packet, const PacketOptions& options) {
  rtc::CritScope lock(&callback_lock_);
  return transport_ && transport_->SendRtp(packet, options);
}

bool Channel::SendRtcp(const uint8_t* packet, size_t length) {
  rtc::CritScope lock(&callback_lock_);
  if (!transport_) return false;
  transport_->SendRtcp(packet, length);
  // Tells only that a transport was there; the transport's own result is not looked at.
  return true;
}

// ---- receive path

void Channel::OnRtpPacket(const RtpPacketReceived& packet) {
  // One arrival time serves all records of this packet, so they agree with each other.
  const int64_t now = clock_->TimeInMilliseconds();
  const auto level = packet.GetAudioLevel();
  {
    rtc::CritScope lock(&sources_lock_);
    last_rtp_timestamp_ = packet.Timestamp();
    last_receive_ms_ = now;
    int64_t ntp_ms = 0;
    // Fails until sender reports have given a mapping; the NTP time of an earlier packet is then
    // kept. The audio level below likewise keeps its last value when a packet carries none.
    if (rtp_to_ntp_->Estimate(packet.Timestamp(), &ntp_ms)) last_packet_ntp_ms_ = ntp_ms;
    if (level) last_audio_level_ = level->second;
    const std::vector<uint32_t> csrcs = packet.Csrcs();
    csrcs_.Update(now, csrcs);
  }
  {
    // EndToEndOnPacket() takes sources_lock_ while this lock is held. Taking the two in the
    // opposite order elsewhere could deadlock, which is why the block above closes first.
    rtc::CritScope lock(&e2e_lock_);
    if (e2e_max_ms_ >= 0) {
      EndToEndOnPacket(packet.Timestamp(), now);
    } else {
      // Cleared while the mode is off, so that turning it on again sets the maximum target delay
      // anew.
      e2e_active_ = false;
    }
  }

  RTPHeader header;
  packet.FillHeader(&header);
  UpdatePlayoutTimestamp(false, now);

  int frequency;
  {
    rtc::CritScope lock(&frequency_lock_);
    auto it = payload_frequencies_.find(header.payloadType);
    // A payload type without an installed codec has no clock rate. Its packet has already updated
    // the source and delay records but is neither counted in the statistics nor decoded.
    if (it == payload_frequencies_.end()) return;
    frequency = it->second;
  }
  header.payload_type_frequency = frequency;
  StreamStatistician* statistician = receive_statistics_->GetStatistician(header.ssrc);
  // Must be asked before IncomingPacket() counts this packet, since the answer depends on what
  // arrived earlier.
  const bool retransmitted = statistician && statistician->IsRetransmitOfOldPacket(header);
  receive_statistics_->IncomingPacket(header, packet.size(), retransmitted);
  // The DTX state sees the packet's header before the payload handling below asks it whether it
  // applies.
  dtx_.observe(header);

  ReceivePacket(packet.data(), packet.size(), header, packet.audio_info);

  rtc::CritScope lock(&timestamp_lock_);
  // A presentation time of 0 means the packet brought none.
  if (packet.audio_info.sender_presentation_time != 0) {
    remote_pts_.UpdateMeasurements(packet.audio_info.sender_presentation_time, header.timestamp,
                                   frequency);
  }
}

void Channel::ReceivePacket(const uint8_t* packet, size_t length, RTPHeader header,
                            const RtpAudioPacketInfo& info) {
  // Keeps the subtraction below from wrapping: a 12-byte header with 10 bytes of padding in a
  // 20-byte packet is dropped here.
  if (header.headerLength + header.paddingLength > length) return;
  const uint8_t* payload = packet + header.headerLength;
  const size_t payload_length = length - header.headerLength - header.paddingLength;
  if (payload_length == 0) {
    // A packet with no payload is still passed on, so that its sequence number and timestamp are
    // not lost to the DTX handling and the jitter buffer.
    OnReceivedPayloadData(nullptr, 0, header);
    return;
  }
  if (info.fec) {
    // One packet can yield several frames, or none. Each record is delivered below as if it had
    // arrived in a packet of its own.
    std::vector<AudioRsfecRecord> records;
    rsfec_decoder_.Decode({payload, payload_length}, records);
    const uint32_t delivered_timestamp = header.timestamp;
    // A source packet's own frame: its timestamp as the sender stamped it
    // beside the one it was delivered with.
    if (payload_length >= kAudioRsfecHeaderSize && payload[4] < payload[2]) {
      const uint32_t stamped = (static_cast<uint32_t>(payload[9]) << 24) |
                               (static_cast<uint32_t>(payload[10]) << 16) |
                               (static_cast<uint32_t>(payload[11]) << 8) | payload[12];
      // Sender and delivery may use different timestamp bases. Delivered 1000960 against stamped
      // 960 gives an offset of 1000000, so a record stamped 1920 is placed at 1001920. Unsigned
      // wrap-around keeps this right across the 32-bit limit.
      rsfec_timestamp_offset_ = delivered_timestamp - stamped;
    }
    for (const AudioRsfecRecord& record : records) {
      // The header is this method's own copy, so each record can overwrite its sequence number and
      // timestamp.
      header.sequenceNumber = record.frame_seq;
      header.timestamp =
          RsfecTimestampOnDeliveredTimeline(record.rtp_timestamp, delivered_timestamp);
      ReceivePacketData(record.payload.data(), record.payload.size(), header, info);
    }
  } else {
    ReceivePacketData(payload, payload_length, header, info);
  }
  if (!info.metadata.empty()) {
    rtc::CritScope lock(&metadata_lock_);
    // The first text for a timestamp wins. The order list grows only on a real insertion, which
    // keeps it in step with the map.
    if (metadata_.emplace(header.timestamp, info.metadata).second) {
      metadata_order_.push_back(header.timestamp);
      // A stream that is received but not played would grow the map for
      // ever from network input: keep the newest entries only.
      while (metadata_.size() > kMaxMetadataEntries && !metadata_order_.empty()) {
        metadata_.erase(metadata_order_.front());
        metadata_order_.pop_front();
      }
    }
  }
}

uint32_t Channel::RsfecTimestampOnDeliveredTimeline(uint32_t stamped, uint32_t delivered) const {
  if (rsfec_timestamp_offset_) return stamped + *rsfec_timestamp_offset_;
  // No source packet seen yet: the frame lies near the packet that brought
  // it, and the delivered timestamp is exact at least in its low 16 bits.
  const auto step = static_cast<int16_t>(static_cast<uint16_t>(stamped - delivered));
  // The low 16 bits are read as a signed step. Delivered 0x00010010 and stamped 0x5555FFF0 differ
  // by 0xFFE0, which is -32, so the result is 0x0000FFF0. This holds for frames less than 32768
  // ticks away.
  return delivered + static_cast<uint32_t>(static_cast<int32_t>(step));
}

// Unpacks one payload into codec frames: it applies the transform if the packet is marked for it,
// reads the frame count from the prefix and delivers the frames one by one. Malformed payloads
// give -1.
int32_t Channel::ReceivePacketData(const uint8_t* payload, size_t size, RTPHeader header,
                                   const RtpAudioPacketInfo& info) {
  if (info.transformed && payload_transformer_) {
    RtpPayloadTransformer::Frame frame;
    frame.payload.assign(payload, payload + size);
    frame.frame_sequence_number = header.sequenceNumber;
    frame.reserved = stream_tag_;
    frame.now_ms = 0;
    frame.reserved2 = header.timestamp;
    if (!payload_transformer_->Transform(frame)) return -1;
    // Kept in a member because the local frame dies at the end of this block while the payload
    // pointer is used until the method returns.
    scratch_ = std::move(frame.payload);
    payload = scratch_.data();
    size = scratch_.size();
  }
  if (size < kMultiFramePrefix) return -1;
  // A prefix with nothing behind it is an empty frame, not an error.
  if (size == kMultiFramePrefix) return OnReceivedPayloadData(nullptr, 0, header);
  const unsigned n = payload[2] >> 4;
  if (n == 0) return -1;
  // A single frame has no length byte and takes up the rest of the payload.
  if (n == 1) return OnReceivedPayloadData(payload + kMultiFramePrefix, size - kMultiFramePrefix, header);

  size_t pos = kMultiFramePrefix;
  // The first pass only walks the length bytes, so a malformed packet is refused before any of its
  // frames is delivered. For two frames of 3 and 2 bytes the position goes 3, 7, 10, and the
  // payload must be exactly 10 bytes long.
  for (unsigned i = 0; i < n; ++i) {
    if (pos >= size) return -1;
    pos += size_t{payload[pos]} + 1;
  }
  if (pos != size) return -1;
  const uint32_t step = samplesPerFrameForPayloadType(header.payloadType);
  const uint32_t base = header.timestamp;
  int32_t result = 0;
  pos = kMultiFramePrefix;
  for (unsigned k = 0; k < n; ++k) {
    const size_t length = payload[pos];
    if (length > 0) {
      // The index counts empty frames too, so the later ones keep their place in time: with a base
      // of 9600 and a step of 960 the third frame gets 11520 even if the second is empty.
      header.timestamp = base + k * step;
      // One failing frame makes the result -1 but does not stop the ones after it.
      if (OnReceivedPayloadData(payload + pos + 1, length, header) < 0) result = -1;
    }
    pos += length + 1;
  }
  return result;
}

int32_t Channel::OnReceivedPayloadData(const uint8_t* payload, size_t size,
                                       const RTPHeader& rtp_header) {
  // Payloads that arrive while playout is stopped are discarded, and this counts as success.
  if (!Playing()) return 0;
  RTPHeader header = rtp_header;
  // Holds the one byte that the DTX handling may put in place of the payload; it must live until
  // the jitter buffer call below.
  uint8_t dtx_payload[1];
  if (dtx_.applies(size, header)) {
    size = dtx_.transform(size, dtx_payload, header);
    if (size == 1) payload = dtx_payload;
  }
  // Sees the payload and header after the DTX change, just as the jitter buffer gets them.
  if (payload_tap_) payload_tap_(header, payload, size);
  if (acm_->IncomingPacket(payload, size, header) != 0) return -1;

  // Stays 0 when no round trip is known yet; the jitter buffer uses the value to choose which
  // missing packets to ask for.
  int64_t rtt = 0;
  rtp_rtcp_->RTT(remote_ssrc_, &rtt, nullptr, nullptr, nullptr);
  const std::vector<uint16_t> nack = acm_->receiver()->neteq()->GetNackList(rtt);
  if (!nack.empty()) rtp_rtcp_->SendNack(nack);
  return 0;
}

int32_t Channel::ReceivedRtcpPacket(const uint8_t* data, size_t length) {
  // The flag marks an RTCP arrival, which refreshes the playout delay but leaves the playout
  // timestamp and its time alone.
  UpdatePlayoutTimestamp(true, clock_->TimeInMilliseconds());
  rtp_rtcp_->IncomingRtcpPacket(data, length);
  // Must follow IncomingRtcpPacket(), which stores the sender report that is read here.
  CheckSenderReport();

  const int64_t rtt = GetRtt(true);
  // Without a round trip the steps below have nothing to work with, but the sender report has
  // already been handled.
  if (rtt == 0) return 0;
  // Retransmissions are limited over about one round trip, within bounds: 12 ms becomes 30 and
  // 3000 ms becomes 1000.
  retransmission_rate_limiter_.SetWindowSize(
      std::clamp<int64_t>(rtt, kRtcpRetransmissionWindowMinMs, kRtcpRetransmissionWindowMaxMs));
  acm_->ModifyEncoder([rtt](std::unique_ptr<AudioEncoder>* encoder) {
    if (*encoder) (*encoder)->OnUplinkRtt(static_cast<int>(rtt));
  });
  uint32_t secs = 0, frac = 0, rtp_ts = 0;
  if (rtp_rtcp_->RemoteNTP(&secs, &frac, nullptr, nullptr, &rtp_ts) == 0) {
    rtc::CritScope lock(&timestamp_lock_);
    remote_ntp_.UpdateRtcpTimestamp(rtt, secs, frac, rtp_ts);
  }
  return 0;
}

// The RTCP receiver keeps the last sender report; a report we have not seen
// yet goes to the RTP-to-NTP mapping.
void Channel::CheckSenderReport() {
  uint32_t secs = 0, frac = 0, rtp_ts = 0;
  if (rtp_rtcp_->RemoteNTP(&secs, &frac, nullptr, nullptr, &rtp_ts) != 0) return;
  // The same report is returned again after RTCP packets that carry none, and feeding it twice
  // would count one measurement as two.
  if (secs == last_seen_sr_secs_ && frac == last_seen_sr_frac_) return;
  last_seen_sr_secs_ = secs;
  last_seen_sr_frac_ = frac;
  OnSenderReport((uint64_t{secs} << 32) | frac, rtp_ts);
}

bool Channel::OnSenderReport(uint64_t ntp, uint32_t rtp_timestamp) {
  const uint32_t secs = static_cast<uint32_t>(ntp >> 32);
  const uint32_t frac = static_cast<uint32_t>(ntp);
  const int64_t ntp_ms = NtpToMs(secs, frac);
  const int64_t cur = LocalNtpMs(clock_);
  // Copied out under its own lock, which is released before sources_lock_ is taken, so the two are
  // not nested here.
  int64_t max_e2e;
  {
    rtc::CritScope lock(&e2e_lock_);
    max_e2e = e2e_max_ms_;
  }
  rtc::CritScope lock(&sources_lock_);
  const int64_t unwrapped = sr_unwrapper_.Unwrap(rtp_timestamp);
  float khz = rtp_to_ntp_->EstimatedFrequencyKhz();
  // At 2 kHz or less the estimate is not usable, so the last good clock rate is used for the
  // division below.
  if (khz <= 2.0f) khz = last_good_khz_;
  if (max_e2e >= 0) {
    // How far the RTP clock moved since the last report, in ms: 240000 ticks at 48 kHz are 5000
    // ms. It is compared with the NTP progress over the same stretch.
    const int64_t rtp_ms = static_cast<int64_t>((unwrapped - last_sr_unwrapped_) / khz);
    const int64_t ntp_delta = ntp_ms - last_sr_ntp_ms_;
    // If NTP time ran well ahead of RTP time, the sender's RTP clock paused or jumped and the old
    // mapping would mislead. RTP 5000 against NTP 5200 exceeds the 100 ms limit; 200 against 250
    // exceeds only the factor, 250 > 240, which catches short intervals.
    if (rtp_to_ntp_->params() &&
        (ntp_delta - rtp_ms > 100 || static_cast<double>(ntp_delta) > rtp_ms * 1.2)) {
      rtp_to_ntp_ = std::make_unique<RtpToNtpEstimator>();
      RTC_LOG(Warning, "Newer ntp:", cur - ntp_ms, " rtp:", rtp_timestamp,
              " khz:", static_cast<int>(khz), " rtp:", rtp_ms, " ntp:", ntp_delta);
    }
    RTC_LOG(Info, "Newer with ntp:", cur - ntp_ms, " rtp:", rtp_timestamp,
            " khz:", static_cast<int>(khz), " rtp:", rtp_ms, " ntp:", ntp_delta);
  }
  // Updated with the end-to-end mode off as well, so the first comparison after it is turned on
  // has a valid baseline.
  last_sr_ntp_ms_ = ntp_ms;
  last_sr_unwrapped_ = unwrapped;
  if (khz > 2.0f) last_good_khz_ = khz;
  bool new_sr = false;
  return rtp_to_ntp_->UpdateMeasurements(secs, frac, rtp_timestamp, &new_sr);
}

// ---- end-to-end delay mode (caller holds e2e_lock_)

void Channel::EndToEndOnPacket(uint32_t rtp_timestamp, int64_t now_ms) {
  if (e2e_last_log_ == 0 && !e2e_active_) {
    RTC_LOG(Info, "rtls2.0 ntp audio enable sync render ntp. max_e2e_delay = ", e2e_max_ms_);
  }
  // The delay used while no mapping exists, and the maximum target set on activation: a limit of
  // 800 with a reserve of 100 gives 700.
  const int64_t base = std::clamp<int64_t>(e2e_max_ms_ - e2e_reserve_ms_, 0, kMaxMinimumDelayMs);
  int64_t ntp = -1;
  {
    rtc::CritScope lock(&sources_lock_);
    if (!rtp_to_ntp_->Estimate(rtp_timestamp, &ntp)) ntp = -1;
  }
  if (ntp == -1) {
    // The averaging path below sets the same time, so after a mapping is lost the last average
    // stays in force for 400 ms before the fallback replaces it.
    if (e2e_last_min_time_ == 0 || now_ms > e2e_last_min_time_ + kE2eUnmappedIntervalMs) {
      SetMinimumDelay(base);
      e2e_last_min_time_ = now_ms;
      RTC_LOG(Error, "rtls2.0 ntp audio get failed! min: ", base, ", ts: ", rtp_timestamp);
    }
  } else {
    const int64_t t = clock_->TimeInMilliseconds();
    if (t > e2e_last_arrival_ + kE2eArrivalGapMs) {
      // Samples from before the pause describe network conditions that may no longer hold.
      e2e_samples_.clear();
      RTC_LOG(Info, " ntp long packet arrival time:", t - e2e_last_arrival_);
    }
    e2e_last_arrival_ = t;
    const int64_t cur = LocalNtpMs(clock_);
    // How long this packet may still wait to be played within the limit. With a limit of 800, a
    // capture at 10000 and now at 10300, 500 ms are left.
    const int64_t budget = e2e_max_ms_ + ntp - cur;
    // A packet that is already too late, or is not newer than the last sample, would distort the
    // average and is left out.
    if (budget > 0 &&
        (e2e_samples_.empty() || IsNewerTimestamp(rtp_timestamp, e2e_samples_.back().second))) {
      e2e_samples_.emplace_back(budget, rtp_timestamp);
      e2e_last_arrival_ = t;
      if (e2e_samples_.size() >= kE2eSamplesPerAverage) {
        int64_t sum = 0;
        for (const auto& s : e2e_samples_) sum += s.first;
        const size_t count = e2e_samples_.size();
        int avg = static_cast<int>(std::clamp<int64_t>(sum / static_cast<int64_t>(count),
                                                       INT32_MIN, INT32_MAX));
        e2e_samples_.clear();
        if (e2e_smoothing_) avg = SmoothDelay(avg);
        // Averaging over a batch keeps the minimum delay from following the jitter of single
        // packets. The samples are already cleared, so the next batch starts empty.
        SetMinimumDelay(avg);
        e2e_last_min_time_ = t;
        if (e2e_last_log_ == 0 || t - e2e_last_log_ > 2000) {
          RTC_LOG(Info, "rtls2.0 ntp audio ntpMS: ", ntp, ", curNtpMs: ", cur,
                  ", min: ", ntp - cur + e2e_max_ms_, ", set min: ", avg, ", size: ", count,
                  ", ts: ", rtp_timestamp);
          e2e_last_log_ = t;
        }
      }
    }
  }
  // Done once per activation; SetEndToEndDelay() clears the flag, so new settings reach the jitter
  // buffer with the next packet.
  if (!e2e_active_) {
    SetMaximumTargetDelay(static_cast<int>(base));
    e2e_active_ = true;
  }
}

void Channel::SetMinimumDelay(int64_t delay_ms) {
  // Values out of range are ignored, and the previous minimum stays.
  if (delay_ms > kMaxMinimumDelayMs || delay_ms < 0) return;
  SetMinimumPlayoutDelay(static_cast<int>(delay_ms), false, true);
}

// Limits how fast the delay may move, with the rate in ms per second, because the listener would
// hear a sudden change.
int Channel::SmoothDelay(int value) {
  const int64_t now = clock_->TimeInMilliseconds();
  if (smoother_last_time_ == 0) {
    if (e2e_start_from_zero_) {
      smoother_last_time_ = now;
      // The first value starts the ramp at 0; the next call climbs from there towards its target.
      smoother_last_value_ = 0;
      return 0;
    }
  } else if (e2e_start_from_zero_) {
    // A rate of 100 over 400 ms allows a step of 40.
    const int step = static_cast<int>(static_cast<float>(e2e_rate_) *
                                      static_cast<float>(now - smoother_last_time_) / 1000.0f);
    const int64_t diff = int64_t{value} - smoother_last_value_;
    // From 200 towards 500 with a step of 40 the result is 240. Differences of 2000 or more are
    // taken in one jump, since a ramp would take too long; the branch below does the same
    // downwards.
    if (step < diff && diff < 2000) {
      value = smoother_last_value_ + step;
      RTC_LOG(Info, "[e2e delay] smooth up as ", value);
    } else if (diff < -int64_t{step} && diff >= -1999) {
      value = smoother_last_value_ - step;
      RTC_LOG(Info, "[e2e delay] smooth down as ", value);
    }
  }
  smoother_last_time_ = now;
  smoother_last_value_ = value;
  // Starting from zero matters only for the first value. If that one was taken directly, the
  // following ones are still ramped.
  e2e_start_from_zero_ = true;
  return value;
}

void Channel::SetEndToEndDelay(int64_t max_delay_ms, int smoothing_rate, bool start_from_zero,
                               int reserve_ms, bool stable_playout) {
  // No delay beyond what the jitter buffer accepts makes sense; bounding the
  // settings keeps the budget arithmetic of every packet in range.
  rtc::CritScope lock(&e2e_lock_);
  // Any negative limit turns the mode off and is stored as -1.
  e2e_max_ms_ = max_delay_ms < 0 ? -1 : std::min<int64_t>(max_delay_ms, kMaxMinimumDelayMs);
  e2e_rate_ = std::clamp(smoothing_rate, 0, kMaxMinimumDelayMs);
  e2e_start_from_zero_ = start_from_zero;
  // A negative reserve is allowed and raises the base delay above the limit, up to what the jitter
  // buffer accepts.
  e2e_reserve_ms_ = std::clamp(reserve_ms, -kMaxMinimumDelayMs, kMaxMinimumDelayMs);
  e2e_stable_ = stable_playout;
  e2e_active_ = false;
}

void Channel::ApplyMinimumDelays(bool flag) {
  // The larger of the two requests wins, so both are met. If both are negative nothing was
  // requested, and the current minimum stays.
  const int m = std::max(first_min_delay_ms, second_min_delay_ms);
  if (m < 0) return;
  if (m > kMaxMinimumDelayMs) return;
  SetMinimumPlayoutDelay(m, flag, false);
}

int Channel::SetMinimumPlayoutDelay(int delay_ms, bool first_flag, bool second_flag) {
  {
    rtc::CritScope lock(&jitter_settings_lock_);
    jitter_settings_.min_delay_ms = delay_ms;
    jitter_settings_.min_first_flag = first_flag;
    jitter_settings_.min_second_flag = second_flag;
    // Counts calls, not changes: setting the same value again also adds one.
    ++jitter_settings_.min_delay_sets;
  }
  return acm_->SetExtraPlayoutDelay(delay_ms, first_flag, second_flag);
}

int Channel::SetMaximumTargetDelay(int delay_ms) {
  {
    rtc::CritScope lock(&jitter_settings_lock_);
    jitter_settings_.max_target_ms = delay_ms;
    ++jitter_settings_.max_target_sets;
  }
  return acm_->SetMaximumTargetDelay(delay_ms);
}

int Channel::SetAudioAcceleration(int percent) {
  {
    rtc::CritScope lock(&jitter_settings_lock_);
    jitter_settings_.acceleration = percent;
  }
  return acm_->SetAudioAcceleration(percent);
}

int Channel::SetAudioDeceleration(int percent) {
  {
    rtc::CritScope lock(&jitter_settings_lock_);
    jitter_settings_.deceleration = percent;
  }
  return acm_->SetAudioDeceleration(percent);
}

Channel::JitterSettingsForTest Channel::JitterSettingsForTestRead() const {
  rtc::CritScope lock(&jitter_settings_lock_);
  return jitter_settings_;
}

// ---- playout

int Channel::RtpClockRateHz() const {
  const std::optional<SdpAudioFormat> format = acm_->ReceiveFormat();
  // Before a format is known, or if it names no rate, the decoder's output rate stands in.
  if (format && format->clockrate_hz != 0) return format->clockrate_hz;
  return acm_->PlayoutFrequency();
}

void Channel::UpdatePlayoutTimestamp(bool rtcp, int64_t now_ms) {
  const std::optional<uint32_t> jb = acm_->receiver()->neteq()->GetPlayoutTimestamp();
  // Nothing has been played from the jitter buffer yet, so there is no position to record.
  if (!jb) return;
  uint16_t delay = 0;
  if (!audio_device_ || audio_device_->PlayoutDelay(&delay) != 0) return;
  const int64_t rate_khz = RtpClockRateHz() / 1000;
  // Audio handed to the device is heard only after its delay, so the audible position lies further
  // back: 50 ms at 48 kHz are 2400 ticks.
  const int64_t back = int64_t{delay} * rate_khz;
  // The position would fall below zero, so the earlier values are kept.
  if (back > int64_t{*jb}) return;
  const uint32_t p = static_cast<uint32_t>(*jb - back);
  rtc::CritScope lock(&sync_lock_);
  jb_playout_timestamp_ = jb;
  // Timestamp and time are written as a pair under one lock, so readers such as PlayoutNtpTimeMs()
  // get two values that belong together.
  if (!rtcp) {
    playout_rtp_timestamp_ = p;
    playout_time_ms_ = now_ms;
  }
  playout_delay_ms_ = delay;
}

int Channel::GetAudioFrameWithInfo(int sample_rate_hz, AudioFrame* frame) {
  if (sample_rate_hz <= 0 || sample_rate_hz > 48000) return kChannelFrameError;
  frame->sample_rate_hz_ = sample_rate_hz;
  bool muted = false;
  if (acm_->PlayoutData10Ms(sample_rate_hz, frame, &muted) != 0) return kChannelFrameError;
  {
    rtc::CritScope lock(&timestamp_lock_);
    // Passed along in the frame as its estimated presentation time, which the audio sink below
    // also receives.
    frame->extra_value_b_ = static_cast<uint64_t>(remote_pts_.EstimatePts(frame->timestamp_));
  }
  // Filled with silence, so that sinks and level meters do not read old samples.
  if (muted) frame->Mute();

  ReleaseMetadata(frame->timestamp_);

  {
    rtc::CritScope lock(&callback_lock_);
    if (audio_sink_) {
      audio_sink_->OnData(frame->data(), frame->samples_per_channel_, frame->sample_rate_hz_,
                          frame->num_channels_, frame->timestamp_,
                          static_cast<int64_t>(frame->extra_value_b_));
    }
  }
  {
    rtc::CritScope lock(&observer_lock_);
    if (frame_observer_) {
      frame_observer_->OnChannelCount(frame->num_channels_);
      frame_observer_->OnFrame(*frame);
    }
  }
  // The second value is the frame's duration in seconds, 10 ms.
  output_level_.ComputeLevel(*frame, 0.01);
  // A negative weight turns smoothing off. The load and store are separate steps, which is enough
  // as long as one thread pulls the frames.
  if (const int weight = level_weight_.load(std::memory_order_relaxed); weight >= 0) {
    int smoothed = smoothed_level_.load(std::memory_order_relaxed);
    output_level_.SmoothLevel(smoothed, weight);
    smoothed_level_.store(smoothed, std::memory_order_relaxed);
  }
  {
    rtc::CritScope lock(&rms_lock_);
    output_rms_meter_.Analyze(frame->data(), frame->samples_per_channel_ * frame->num_channels_);
  }

  // Leading frames with timestamp 0 carry no stream position yet and do not mark the start. Once a
  // start is set, 0 is a normal value.
  if (capture_start_rtp_ >= 0 || frame->timestamp_ != 0) {
    const int64_t unwrapped = elapsed_unwrapper_.Unwrap(frame->timestamp_);
    if (capture_start_rtp_ < 0) capture_start_rtp_ = unwrapped;
    const int rate_khz = RtpClockRateHz() / 1000;
    // Counted from the first real frame: a start at 48000 and a timestamp of 96000 give 1000 ms at
    // 48 kHz.
    if (rate_khz > 0) frame->elapsed_time_ms_ = (unwrapped - capture_start_rtp_) / rate_khz;
    rtc::CritScope lock(&timestamp_lock_);
    frame->ntp_time_ms_ = remote_ntp_.Estimate(frame->timestamp_);
    // Stays at or below 0 until the sender's clock is known. With a frame time of 50000 and 1000
    // ms elapsed, the start is 49000.
    if (frame->ntp_time_ms_ > 0) {
      capture_start_ntp_ms_ = frame->ntp_time_ms_ - frame->elapsed_time_ms_;
    }
  }
  return muted ? kChannelFrameMuted : kChannelFrameNormal;
}

void Channel::ReleaseMetadata(uint32_t played) {
  std::vector<std::string> released;
  ChannelMetadataCallback callback;
  {
    rtc::CritScope lock(&metadata_lock_);
    if (metadata_.empty()) return;
    // The entries not newer than the played timestamp, oldest first
    // (wrap-aware: the farthest behind the played one comes first).
    std::vector<uint32_t> due;
    for (uint32_t key : metadata_order_) {
      if (!IsNewerTimestamp(key, played)) due.push_back(key);
    }
    if (due.empty()) return;
    // Sorting by distance survives the wrap: with 10 played, 0xFFFFFFF0 is 26 behind and 5 is 5
    // behind, so the former comes first although its number is larger.
    std::sort(due.begin(), due.end(),
              [played](uint32_t a, uint32_t b) { return played - a > played - b; });
    for (uint32_t key : due) {
      // Text that arrived after newer text was delivered is dropped, so the callback sees
      // timestamps only move forward. A value of 0 means that nothing was delivered yet.
      if (last_delivered_metadata_ == 0 || IsNewerTimestamp(key, last_delivered_metadata_)) {
        released.push_back(std::move(metadata_[key]));
        last_delivered_metadata_ = key;
      }
      metadata_.erase(key);
    }
    std::erase_if(metadata_order_, [this](uint32_t key) { return !metadata_.contains(key); });
    // The callback is copied and run after the lock is released, so it may call back into the
    // channel, and slow code in it does not hold up the receive path.
    callback = metadata_callback_;
  }
  if (callback) {
    for (const std::string& m : released) callback(m, stream_tag_);
  }
}

std::vector<ChannelSource> Channel::RecentSources() const {
  const int64_t now = clock_->TimeInMilliseconds();
  std::vector<ChannelSource> out;
  rtc::CritScope lock(&sources_lock_);
  for (const RtpSource& s : csrcs_.GetSources(now)) {
    // Sources silent for longer than the history window are left out.
    if (s.timestamp_ms < now - kSourceHistoryMs) continue;
    out.push_back({s.source_id, false, s.timestamp_ms, std::nullopt});
  }
  // The stream's own SSRC is added after the contributing sources, with the last audio level
  // received.
  if (last_receive_ms_ && *last_receive_ms_ >= now - kSourceHistoryMs) {
    out.push_back({remote_ssrc_, true, *last_receive_ms_, last_audio_level_});
  }
  return out;
}

int64_t Channel::GetRtt(bool allow_associated) const {
  if (rtp_rtcp_->RTCP() == RtcpMode::kOff) return 0;
  int64_t rtt = 0;
  // The answer 0 means that the round trip is unknown.
  if (rtp_rtcp_->RTT(remote_ssrc_, &rtt, nullptr, nullptr, nullptr) == 0 && rtt > 0) return rtt;
  if (allow_associated) {
    rtc::CritScope lock(&association_lock_);
    // A channel that only receives gets no report on packets of its own, so it asks the channel
    // that sends. That one is asked with false, which stops two channels that refer to each other
    // from asking in circles.
    if (associated_send_channel_ && associated_send_channel_ != this)
      return associated_send_channel_->GetRtt(false);
  }
  return 0;
}

// ---- settings

void Channel::InstallReceiveCodecs(const std::map<int, SdpAudioFormat>& codecs) {
  {
    // Entries are added or overwritten; payload types installed earlier stay known to
    // OnRtpPacket().
    rtc::CritScope lock(&frequency_lock_);
    for (const auto& [pt, format] : codecs)
      payload_frequencies_[static_cast<uint8_t>(pt)] = format.clockrate_hz;
  }
  acm_->SetReceiveCodecs(codecs);
}

void Channel::SetAudioSink(ChannelAudioSink* sink) {
  // The sink is called under this lock, so after a call with null returns, the old one is no
  // longer in use by the playout thread and may go.
  rtc::CritScope lock(&callback_lock_);
  audio_sink_ = sink;
}

void Channel::SetTransport(Transport* transport) {
  rtc::CritScope lock(&callback_lock_);
  transport_ = transport;
}

void Channel::SetEncodedPayloadSink(EncodedPayloadSink* sink) {
  rtc::CritScope lock(&callback_lock_);
  // While a sink is set, SendData() gives it the payloads and sends no RTP for them.
  encoded_sink_ = sink;
}

void Channel::SetFrameObserver(ChannelFrameObserver* observer) {
  rtc::CritScope lock(&observer_lock_);
  frame_observer_ = observer;
}

void Channel::SetMetadataCallback(ChannelMetadataCallback callback) {
  rtc::CritScope lock(&metadata_lock_);
  metadata_callback_ = std::move(callback);
}

void Channel::SetOutputLevelWeight(int weight) { level_weight_.store(weight, std::memory_order_relaxed); }
std::pair<int32_t, int32_t> Channel::TakeOutputRmsLevels() {
  // Playout feeds the meter from its own thread, hence the lock.
  rtc::CritScope lock(&rms_lock_);
  return output_rms_meter_.TakeLevels();
}

int Channel::SmoothedOutputLevel() const { return smoothed_level_.load(std::memory_order_relaxed); }

void Channel::SetAssociatedSendChannel(Channel* channel) {
  rtc::CritScope lock(&association_lock_);
  associated_send_channel_ = channel;
}

uint32_t Channel::PlayoutRtpTimestamp() const {
  rtc::CritScope lock(&sync_lock_);
  return playout_rtp_timestamp_;
}

int64_t Channel::PlayoutNtpTimeMs(int64_t* playout_time_ms) const {
  uint32_t ts = 0;
  {
    rtc::CritScope lock(&sync_lock_);
    ts = playout_rtp_timestamp_;
    if (playout_time_ms != nullptr) *playout_time_ms = playout_time_ms_;
  }
  // No playout position is recorded yet. The two locks are taken one after the other, never
  // together, which avoids any ordering rule between them.
  if (ts == 0) return 0;
  rtc::CritScope lock(&sources_lock_);
  int64_t ntp = 0;
  return rtp_to_ntp_->Estimate(ts, &ntp) ? ntp : 0;
}

int Channel::ReceiveDelayEstimateMs() const {
  const int jb = acm_->receiver()->neteq()->FilteredCurrentDelayMs();
  rtc::CritScope lock(&sync_lock_);
  // Jitter buffer and device delay add up: 80 ms buffered and 40 ms in the device make 120.
  return jb + playout_delay_ms_;
}

int Channel::TargetBitrateKbps() const {
  rtc::CritScope lock(&bitrate_lock_);
  return target_bitrate_kbps_;
}

void Channel::SetTargetBitrateKbps(int kbps) {
  rtc::CritScope lock(&bitrate_lock_);
  // Only stored for TargetBitrateKbps(); the encoder's rate is set through OnTargetBitrate().
  target_bitrate_kbps_ = kbps;
}

int64_t Channel::CaptureStartNtpTimeMs() const {
  rtc::CritScope lock(&timestamp_lock_);
  // Set by playout once a frame's NTP time could be estimated.
  return capture_start_ntp_ms_;
}

std::optional<uint32_t> Channel::LastReceivedRtpTimestamp(int64_t* receive_ms,
                                                          int64_t* ntp_ms) const {
  rtc::CritScope lock(&sources_lock_);
  // Before the first packet the output arguments are left untouched. Afterwards a missing NTP time
  // is given as 0.
  if (!last_rtp_timestamp_) return std::nullopt;
  if (receive_ms) *receive_ms = last_receive_ms_.value_or(0);
  if (ntp_ms) *ntp_ms = last_packet_ntp_ms_.value_or(0);
  return last_rtp_timestamp_;
}

size_t Channel::MetadataEntriesForTest() const {
  rtc::CritScope lock(&metadata_lock_);
  return metadata_.size();
}

void Channel::SetRtcpObserver(RtcpBandwidthObserver* observer) {
  // Null detaches the observer; the loss calculation for the encoder goes on without it.
  rtcp_observer_proxy_->Set(observer);
}
void Channel::SetPacketSender(RtpPacketSender* sender) { packet_sender_proxy_->Set(sender); }
void Channel::SetSequenceNumberAllocator(TransportSequenceNumberAllocator* allocator) {
  sequence_allocator_proxy_->Set(allocator);
}
void Channel::SetTransportFeedbackObserver(TransportFeedbackObserver* observer) {
  if (feedback_proxy_) feedback_proxy_->Set(observer);
}

}  // namespace webrtc::voe
