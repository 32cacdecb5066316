/*
 * Turns captured blocks into frames at the engine's rate, processes them and hands a copy to each
 * send stream. In the synchronous mode the capturing thread builds and processes the frame and
 * posts only the delivery to the capture task; in the asynchronous mode a second task processes
 * and delivers. Heartbeat ticks feed silent frames into that second task while capture pauses.
 * Settings, stream list and task pointers share lock_, while the pickup and execution statistics
 * have locks of their own. Start has to come before the first capture, and Stop takes both tasks
 * away.
 */
#include "webrtc/audio/uplink_audio_processing_proxy.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/xpal_wrappers.h"
#include "commons/diag/trace_event.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/audio_frame_operations.h"
#include "webrtc/audio/extra_audio_processing.h"
#include "webrtc/audio/remix_resample.h"
#include "webrtc/call/audio_send_stream.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/rtc_base/time_utils.h"

namespace webrtc {

namespace {

constexpr int kUplinkTraceCategory = 0x20;
// Runs are counted in captured blocks: with one every 10 ms, 50 weak blocks are half a second and
// 20 loud ones 200 ms.
constexpr int kWeakRun = 50;
constexpr int kLoudRun = 20;
constexpr int64_t kMicLogIntervalMs = 2000;
// The vote counter stops at 200 either way, so even after a long one-sided stretch 251 opposite
// votes, from 200 down to -51, turn the choice.
constexpr int kMicCounterLimit = 200;
constexpr int kMicSwitchCount = 50;

// Picks the lowest listed rate that is not below the smaller of the two rates, with 16000 as the
// floor. Example: 44100 captured and 48000 configured give 48000; 44100 and 32000 give 32000; 8000
// captured gives 16000.
int EngineRate(uint32_t capture_rate, int configured_rate) {
  const int rate = std::max(std::min(static_cast<int>(capture_rate), configured_rate), 16000);
  for (int r : {8000, 16000, 32000, 48000}) {
    if (r >= rate) return r;
  }
  return 48000;
}

// The two channels as the index maps them: 1 both from channel 1, -1 both
// from channel 0, 0 each its own.
inline void Mapped(int index, int16_t c0, int16_t c1, float* out0, float* out1) {
  *out0 = index == 1 ? c1 : c0;
  *out1 = index == -1 ? c0 : c1;
}

// Null is accepted because Stop also runs from the destructor, possibly after an earlier Stop or
// without a Start.
void DestroyTask(zorva::base::XpalTask* task) {
  if (task != nullptr) task->destroy(true);
}

}  // namespace

// A capture every 10 ms would otherwise allocate its frame and the closure
// that carries it to the capture task. A slot's frame is made the first time
// the slot is needed, so a prompt capture task keeps one or two frames; the
// slots cover the longest backlog the capture task is allowed (the waiting
// bound, one running, one being built). Counted: each posted delivery holds
// the pool until it is released.
class UplinkAudioProcessingProxy::FramePool {
 public:
  static constexpr int kSlots = UplinkAudioProcessingProxy::kMaxWaiting + 2;

  // Relaxed is enough because the caller already holds a reference; Release needs the stronger
  // order so that the thread that deletes sees the work of the others.
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // -1 when every slot is out. Called by the capturing thread only.
  int Acquire() {
    for (int i = 0; i < kSlots; ++i) {
      bool expected = false;
      if (slots_[i].busy.load(std::memory_order_relaxed)) continue;
      // The acquire pairs with the release in Give, so the capturing thread reuses the frame only
      // after the previous delivery has finished reading it.
      if (slots_[i].busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        if (!slots_[i].frame) slots_[i].frame = std::make_shared<AudioFrame>();
        return i;
      }
    }
    return -1;
  }
  void Give(int slot) { slots_[slot].busy.store(false, std::memory_order_release); }
  const std::shared_ptr<AudioFrame>& frame(int slot) const { return slots_[slot].frame; }

 private:
  struct Slot {
    std::shared_ptr<AudioFrame> frame;
    std::atomic<bool> busy{false};
  };
  ~FramePool() = default;
  // The first reference is the proxy's own and is dropped in its destructor; the private
  // destructor above leaves Release as the way to end the pool.
  std::atomic<int> refs_{1};
  Slot slots_[kSlots];
};

UplinkAudioProcessingProxy::UplinkAudioProcessingProxy() : frame_pool_(new FramePool) {}

UplinkAudioProcessingProxy::~UplinkAudioProcessingProxy() {
  // Posted work uses this object, so the tasks have to end before the members go. The pool may
  // live on until the last operation has released it.
  Stop();
  frame_pool_->Release();
}

void UplinkAudioProcessingProxy::SetExtraAudioProcessing(ExtraAudioProcessing* processing, xpal_ref_t ref) {
  RTC_LOG(Info, "SetRecordedDataExtraProcessing processing = ", static_cast<const void*>(processing));
  rtc::CritScope cs(&lock_);
  extra_processing_ = processing;
  // A null object also clears the reference; callers test both before they enter the read hold.
  extra_processing_ref_ = processing ? ref : 0;
}

void UplinkAudioProcessingProxy::UpdateSendingStreams(std::vector<AudioSendStream*> streams, int sample_rate_hz,
                                                      size_t channels) {
  ExtraAudioProcessing* processing = nullptr;
  xpal_ref_t ref = 0;
  {
    rtc::CritScope cs(&lock_);
    // The list holds plain pointers. A stream must be taken out through this call before it is
    // destroyed.
    sinks_ = std::move(streams);
    send_rate_ = sample_rate_hz;
    send_channels_ = channels;
    processing = extra_processing_;
    ref = extra_processing_ref_;
  }
  // The object is called after lock_ is released, on copies of pointer and reference, so the
  // adapter's code does not run under the proxy lock.
  if (processing != nullptr && ref > 0) {
    zorva::base::readRefObject(ref, [processing, channels](void*) { processing->SetSendChannels(channels); });
  }
}

int UplinkAudioProcessingProxy::sendSampleRate() const {
  rtc::CritScope cs(&lock_);
  return send_rate_;
}

size_t UplinkAudioProcessingProxy::sendChannels() const {
  rtc::CritScope cs(&lock_);
  return send_channels_;
}

void UplinkAudioProcessingProxy::SetRecordingVolume(int volume) {
  rtc::CritScope cs(&lock_);
  recording_volume_ = std::clamp(volume, 0, 400);
  // The volume is in percent: 50 becomes a gain of 0.5, 100 leaves the samples as they are.
  recording_gain_.SetGain(static_cast<float>(volume) / 100.0f);
  RTC_LOG(Info, "adjust recording volume to ", volume);
}

int UplinkAudioProcessingProxy::recordingVolume() const {
  rtc::CritScope cs(&lock_);
  return recording_volume_;
}

void UplinkAudioProcessingProxy::SetPostProcessingGain(VolumeGain* gain) {
  rtc::CritScope cs(&lock_);
  // The gain stays the caller's. It is applied under the same lock, so once a call with null
  // returns, the old object is no longer used.
  post_gain_ = gain;
}

void UplinkAudioProcessingProxy::SetAsync(bool async) {
  rtc::CritScope cs(&async_lock_);
  // The totals restart with each call, so that a pickup average does not mix frames from before
  // and after a switch.
  pickup_total_us_ = 0;
  pickup_count_ = 0;
  async_ = async;
}

bool UplinkAudioProcessingProxy::async() const {
  rtc::CritScope cs(&async_lock_);
  return async_;
}

void UplinkAudioProcessingProxy::Start() {
  {
    rtc::CritScope cs(&lock_);
    const int main = xpal_mpq_main();
    // Each task is made only when absent, so a repeated Start keeps the running ones; the
    // processing task may already exist from SetHeartbeat.
    if (capture_input_ == nullptr) capture_input_ = new zorva::base::XpalTask(2, 1, main, 1, 0);
    if (processing_task_ == nullptr) processing_task_ = new zorva::base::XpalTask(2, 1, main, 1, 0);
  }
  // Keeps the mode and restarts the pickup statistics.
  SetAsync(async());
}

void UplinkAudioProcessingProxy::Stop() {
  zorva::base::XpalTask* input = nullptr;
  zorva::base::XpalTask* task = nullptr;
  {
    rtc::CritScope cs(&lock_);
    // The pointers are taken out under the lock, so later posts find null and count a drop. The
    // tasks are destroyed outside it, because a running operation takes lock_ in Deliver and could
    // otherwise block against this thread.
    std::swap(input, capture_input_);
    std::swap(task, processing_task_);
  }
  DestroyTask(task);
  DestroyTask(input);
  // A stopped proxy returns to the synchronous mode, so an owner that wants the other one has to
  // set it again.
  SetAsync(false);
  SetHeartbeat(0);
}

bool UplinkAudioProcessingProxy::started() const {
  rtc::CritScope cs(&lock_);
  return capture_input_ != nullptr;
}

// Takes the number of ticks without a capture after which silent frames begin; 0 or less ends the
// timer. A changed positive number keeps the running timer and only restarts the count.
void UplinkAudioProcessingProxy::SetHeartbeat(int n) {
  std::unique_ptr<zorva::base::XpalTimer> ended;
  bool make_timer = false;
  {
    rtc::CritScope cs(&lock_);
    if (n == heartbeat_n_) return;
    heartbeat_n_ = n;
    heartbeat_count_ = 0;
    if (n <= 0) {
      ended = std::move(heartbeat_timer_);
    } else {
      make_timer = heartbeat_timer_ == nullptr;
      // Heartbeat frames go through the processing task, which may be missing when the heartbeat
      // is set before Start.
      if (processing_task_ == nullptr) processing_task_ = new zorva::base::XpalTask(2, 1, xpal_mpq_main(), 1, 0);
    }
  }
  // Ending a timer waits for a tick that runs, and the tick takes the lock.
  ended.reset();
  if (make_timer) {
    auto timer = std::make_unique<zorva::base::XpalTimer>([this](uint64_t) { OnHeartbeat(); },
                                                          kHeartbeatIntervalMs, xpal_mpq_main(), true);
    // The state is checked again because another call may have set a timer or turned the heartbeat
    // off meanwhile. As timer is declared before the lock scope, an unwanted one is destroyed
    // after the lock is released.
    rtc::CritScope cs(&lock_);
    if (heartbeat_timer_ == nullptr && heartbeat_n_ > 0) heartbeat_timer_ = std::move(timer);
  }
}

void UplinkAudioProcessingProxy::OnHeartbeat() {
  ExtraAudioProcessing* processing = nullptr;
  xpal_ref_t ref = 0;
  {
    rtc::CritScope cs(&lock_);
    processing = extra_processing_;
    ref = extra_processing_ref_;
  }
  int wanted = 0;
  if (processing != nullptr && ref > 0) {
    // The read hold runs the closure before it returns, which is what makes the reference to the
    // local valid; for a dead object wanted stays 0.
    zorva::base::readRefObject(ref, [processing, &wanted](void*) { wanted = processing->HeartbeatFramesWanted(); });
  }
  if (wanted <= 0) return;
  int rate = 0;
  size_t channels = 0;
  {
    rtc::CritScope cs(&lock_);
    // The count is not reset on reaching the limit, only by a capture or a new setting. With 3,
    // ticks one and two return, and the third and each later one send a frame.
    if (++heartbeat_count_ < heartbeat_n_) return;
    // Without a configured rate the silence is made at 16000 Hz, which is 160 samples per channel.
    rate = send_rate_ > 0 ? send_rate_ : 16000;
    channels = std::clamp<size_t>(send_channels_, 1, 2);
  }
  auto frame = std::make_shared<AudioFrame>();
  frame->UpdateFrame(0, nullptr, static_cast<size_t>(rate / 100), rate, AudioFrame::kNormalSpeech,
                     AudioFrame::kVadUnknown, channels, nullptr, 0, nullptr, 0);
  frame->mutable_data();  // silence that the streams encode like any frame
  PostAsyncProcessing(std::move(frame), rtc::TimeMicros(), "PostAudioProcessingAsync");
}

int32_t UplinkAudioProcessingProxy::RecordedDataIsAvailable(const void* samples, size_t samples_per_channel,
                                                            size_t /*bytes_per_sample*/, size_t channels,
                                                            uint32_t sample_rate_hz, uint32_t /*total_delay_ms*/,
                                                            int32_t /*clock_drift*/, uint32_t mic_level,
                                                            bool /*key_pressed*/, int64_t /*capture_time*/,
                                                            const AudioFrameInfo* info) {
  zorva::commons::ScopedTraceEvent trace(kUplinkTraceCategory, "int32_t webrtc::UplinkAudioProcessingProxy::RecordedDataIsAvailable()");
  int configured_rate = 0;
  size_t configured_channels = 0;
  bool level_first = false;
  {
    rtc::CritScope cs(&lock_);
    // A real capture restarts the wait for silent frames, even if its block is dropped further
    // down.
    heartbeat_count_ = 0;
    configured_rate = send_rate_;
    configured_channels = send_channels_;
    level_first = pre_processing_level_;
    if (mic_level != mic_level_) mic_level_ = mic_level;
    if (capture_input_ == nullptr) {
      // Nothing could deliver the frame: the owner starts the proxy before
      // recording and stops it after.
      ++dropped_while_stopped_;
      return 0;
    }
  }
  // Read once, so that a switch during the call cannot send one frame down both paths.
  const bool asynchronous = async();
  // The asynchronous path hands its frame on by reference count.
  const int slot = asynchronous ? -1 : frame_pool_->Acquire();
  // With all slots out, or in the asynchronous mode, the frame is allocated on its own and freed
  // with its last reference.
  std::shared_ptr<AudioFrame> frame = slot >= 0 ? frame_pool_->frame(slot) : std::make_shared<AudioFrame>();
  if (slot >= 0) {
    // As new: Reset leaves the extra values and the frame information.
    frame->Reset();
    frame->extra_value_a_ = 0;
    frame->extra_value_b_ = 0;
    frame->frame_info_ = {};
  }
  if (BuildFrame(static_cast<const int16_t*>(samples), samples_per_channel, channels, sample_rate_hz,
                 configured_rate, configured_channels, info, frame.get()) != 0) {
    // A refused block reaches no operation that would return the slot, so it is given back here.
    if (slot >= 0) frame_pool_->Give(slot);
    return 0;
  }
  if (asynchronous) {
    PostAsyncProcessing(std::move(frame), rtc::TimeMicros(), "DeliverRecordedFrameAsync");
    return 0;
  }
  // Runs on the capturing thread; only the hand-over to the streams is left to the capture task.
  ProcessTimed(frame.get(), level_first);
  if (slot >= 0) frame.reset();
  // A capture thread outside the queues borrows the main queue while it
  // idles: the delivery is queued as always and runs here, with the encode
  // and send steps it queues in turn, as runs of that queue, sparing the
  // wake-up of the queue's thread per frame. None of them waits.
  if (zorva::base::lendIdleMainQueue(0, [&] { PostFrame(slot, std::move(frame)); })) return 0;
  // Relies on a false result meaning that the closure has not run; otherwise the frame would
  // already have been moved away or the slot posted twice.
  PostFrame(slot, std::move(frame));
  return 0;
}

void UplinkAudioProcessingProxy::PostFrame(int slot, std::shared_ptr<AudioFrame> frame) {
  if (slot >= 0) {
    // A pooled frame travels by its slot number, so the pointer passed in is empty and not used.
    PostPooledDelivery(slot);
  } else {
    PostDelivery(std::move(frame));
  }
}

// Checks the block, chooses a microphone where that applies and converts to the engine's rate. On
// -1 the frame has not been filled and the caller must not post it.
int UplinkAudioProcessingProxy::BuildFrame(const int16_t* samples, size_t samples_per_channel, size_t channels,
                                           uint32_t rate, int configured_rate, size_t configured_channels,
                                           const AudioFrameInfo* info, AudioFrame* frame) {
  if (samples == nullptr || channels == 0 || channels > 8 || rate == 0 ||
      samples_per_channel * channels > AudioFrame::kMaxDataSizeSamples) {
    RTC_LOG(Warning, "Ignored recorded block: ", samples_per_channel, " samples, ", channels, " channels, ", rate,
            " Hz");
    return -1;
  }
  const size_t stream_channels = std::max<size_t>(configured_channels, 1);
  const int16_t* source = samples;
  int16_t selected[AudioFrame::kMaxDataSizeSamples];
  // A choice between two microphones matters only when a stereo capture is reduced to mono; a
  // stereo stream keeps both channels as captured.
  if (channels == 2 && stream_channels == 1) {
    rtc::CritScope cs(&lock_);
    if (mic_forced_ || mic_auto_) {
      // The choice rewrites samples in place, and the device's buffer is read-only here, hence the
      // copy.
      std::memcpy(selected, samples, samples_per_channel * 2 * sizeof(int16_t));
      SelectMicrophone(selected, samples_per_channel);
      source = selected;
    }
  }
  frame->sample_rate_hz_ = EngineRate(rate, configured_rate);
  // Channels are reduced here but not added: a mono capture for a stereo stream stays mono through
  // the processing and is widened at the end of Process.
  frame->num_channels_ = std::min(channels, stream_channels);
  frame->samples_per_channel_ = static_cast<size_t>(frame->sample_rate_hz_ / 100);
  if (info != nullptr) frame->frame_info_ = *info;
  RemixAndResample(source, samples_per_channel, channels, static_cast<int>(rate), &resampler_, frame,
                   "AudioTransportCapturer");
  return 0;
}

// Works on interleaved stereo and needs lock_ held by the caller. A forced index skips the
// measuring, so levels and votes stay as they were until the automatic choice resumes.
void UplinkAudioProcessingProxy::SelectMicrophone(int16_t* block, size_t n) {
  int selection = mic_index_;
  if (mic_forced_) {
    selection = mic_forced_index_;
  } else {
    double power[2] = {0, 0};
    int peak[2] = {0, 0};
    for (size_t i = 0; i < n; ++i) {
      for (int c = 0; c < 2; ++c) {
        const int s = block[2 * i + static_cast<size_t>(c)];
        power[c] += static_cast<double>(s) * s;
        peak[c] = std::max(peak[c], std::abs(s));
      }
    }
    for (int c = 0; c < 2; ++c) {
      // Mean power in decibels plus an offset. The small constant keeps the logarithm finite:
      // digital silence gives about 9.9, a constant full-scale signal about 127.
      const float level = static_cast<float>(10.0 * std::log10(power[c] / std::max<size_t>(n, 1) + 0.002083) + 36.691);
      float& smoothed = mic_level_smoothed_[c];
      // Rises fast and falls slowly: from 50, a block at 100 moves the value to 60; from 100, a
      // block at 50 only lowers it to 99.5.
      smoothed = level > smoothed ? smoothed * 0.8f + level * 0.2f : smoothed * 0.99f + level * 0.01f;
    }
    const float lo = std::min(mic_level_smoothed_[0], mic_level_smoothed_[1]);
    const float hi = std::max(mic_level_smoothed_[0], mic_level_smoothed_[1]);
    const int64_t now = rtc::TimeMillis();
    // Both conditions must hold in consecutive blocks. Smoothed levels of 60 and 80 count as weak,
    // 60 and 70 do not, and one such block starts the run again.
    weak_run_ = lo < 77.0f && hi - lo > 15.0f ? weak_run_ + 1 : 0;
    if (weak_run_ >= kWeakRun) {
      // A negative stamp means that nothing was logged yet. The interval limits only the message;
      // the state changes each time the run is complete.
      if (weak_log_ms_ < 0 || now - weak_log_ms_ >= kMicLogIntervalMs) {
        weak_log_ms_ = now;
        RTC_LOG(Info, "[MICSEL] One of the mics is recording extremly weak signal level compared to the other one: (",
                mic_level_smoothed_[0], ", ", mic_level_smoothed_[1], ")");
      }
      weak_run_ = 0;
      mic_state_ = 2;
    } else {
      loud_run_ = lo > 101.0f ? loud_run_ + 1 : 0;
      if (loud_run_ >= kLoudRun) {
        if (loud_log_ms_ < 0 || now - loud_log_ms_ >= kMicLogIntervalMs) {
          loud_log_ms_ = now;
          RTC_LOG(Info, "[MICSEL] Both mics are recording loud enough signal level: (", mic_level_smoothed_[0], ", ",
                  mic_level_smoothed_[1], ")");
        }
        loud_run_ = 0;
        mic_state_ = 1;
      }
    }
    // State 2 lasts for this block only. It drops all runs and votes and returns to both channels,
    // so a new choice has to collect more than 50 net votes from zero.
    if (mic_state_ == 2) {
      weak_run_ = 0;
      loud_run_ = 0;
      mic_counter_ = 0;
      mic_state_ = 0;
      selection = 0;
    } else {
      // After a loud stretch quieter peaks may vote too: 819 is about 2.5 percent of full scale,
      // 1638 about 5 percent.
      const int threshold = mic_state_ == 1 ? 819 : 1638;
      if (peak[0] > threshold && peak[1] > threshold) {
        // A vote needs a peak more than 20 percent above the other. Example: peaks of 3000 and
        // 2000 add one, since 3000 exceeds 2400; 2200 and 2000 change nothing.
        if (peak[1] > 1.2 * peak[0]) mic_counter_ = std::max(mic_counter_ - 1, -kMicCounterLimit);
        else if (peak[0] > 1.2 * peak[1]) mic_counter_ = std::min(mic_counter_ + 1, kMicCounterLimit);
      }
      // From -50 to 50 the current selection stays, which keeps it from flipping back and forth
      // around a single limit.
      if (mic_counter_ < -kMicSwitchCount) selection = -1;
      else if (mic_counter_ > kMicSwitchCount) selection = 1;
    }
  }
  // The old index has to be passed before it is overwritten, because the change is faded over this
  // block.
  ApplySelection(block, n, mic_index_, selection);
  mic_index_ = selection;
}

// An unchanged index is a plain copy between the channels, or nothing for 0. A changed one is
// faded linearly over the block, as a hard switch between microphones would click.
void UplinkAudioProcessingProxy::ApplySelection(int16_t* block, size_t n, int old_index, int new_index) {
  if (old_index == new_index) {
    if (new_index == 0) return;
    for (size_t i = 0; i < n; ++i) {
      if (new_index == 1) block[2 * i] = block[2 * i + 1];
      else block[2 * i + 1] = block[2 * i];
    }
    return;
  }
  RTC_LOG(Info, "[MICSEL] MicChannelSelection from index = (", old_index, ") to (", new_index, ").");
  const float step = n > 0 ? 1.0f / static_cast<float>(n) : 0.0f;
  for (size_t i = 0; i < n; ++i) {
    // Example for a change from 0 to 1 with 480 samples: at sample 240 t is 0.5, so channel 0 with
    // 1000 against 2000 becomes 1500, while channel 1 keeps its 2000.
    const float t = step * static_cast<float>(i);
    float a0 = 0, a1 = 0, b0 = 0, b1 = 0;
    Mapped(old_index, block[2 * i], block[2 * i + 1], &a0, &a1);
    Mapped(new_index, block[2 * i], block[2 * i + 1], &b0, &b1);
    // A weighted mean of two int16 values stays within their range, so the cast cannot overflow.
    block[2 * i] = static_cast<int16_t>(std::lround(a0 * (1.0f - t) + b0 * t));
    block[2 * i + 1] = static_cast<int16_t>(std::lround(a1 * (1.0f - t) + b1 * t));
  }
}

// Applies the recording gain, the extra processing and the level measurement in the chosen order,
// then the post gain and the channel layout. The post gain comes after the measurement, so the
// level does not show it.
void UplinkAudioProcessingProxy::Process(AudioFrame* frame, bool level_first) {
  ExtraAudioProcessing* processing = nullptr;
  xpal_ref_t ref = 0;
  size_t configured_channels = 0;
  {
    rtc::CritScope cs(&lock_);
    recording_gain_.Apply(*frame);
    processing = extra_processing_;
    ref = extra_processing_ref_;
    configured_channels = send_channels_;
  }
  const auto measure = [this, frame] {
    // The measurement itself runs outside lock_; only the smoothing, which writes a value that
    // other threads read, is done under it.
    level_.ComputeLevel(*frame, 0.01);
    rtc::CritScope cs(&lock_);
    level_.SmoothLevel(smoothed_level_, smoothing_weight_);
  };
  const auto extra = [processing, ref, frame] {
    // The read hold keeps the adapter from freeing the object meanwhile; a
    // dead reference skips the processing.
    if (processing != nullptr && ref > 0) {
      zorva::base::readRefObject(ref, [processing, frame](void*) { processing->ProcessUplinkFrame(frame); });
    }
  };
  if (level_first) {
    measure();
    extra();
  } else {
    extra();
    measure();
  }
  {
    rtc::CritScope cs(&lock_);
    if (post_gain_ != nullptr) post_gain_->Apply(*frame);
  }
  // Done last, so the earlier stages see the captured layout. A configured count other than 1 or 2
  // leaves the frame as it is.
  if (configured_channels >= 1 && configured_channels <= 2 && frame->num_channels_ != configured_channels) {
    AudioFrameOperations::convertChannelLayout(configured_channels, *frame);
  }
}

void UplinkAudioProcessingProxy::ProcessTimed(AudioFrame* frame, bool level_first) {
  const int64_t start = rtc::TimeMicros();
  Process(frame, level_first);
  const int64_t spent = rtc::TimeMicros() - start;
  // Stays -1 until a period is complete, so the message below can come at most once per period and
  // is written outside the lock.
  int64_t average = -1;
  {
    rtc::CritScope cs(&stats_lock_);
    exec_total_us_ += spent;
    if (++exec_count_ >= kExecutionPeriod) {
      average = std::llround(static_cast<double>(exec_total_us_) / exec_count_);
      exec_average_us_ = average;
      exec_total_us_ = 0;
      exec_count_ = 0;
    }
  }
  if (average >= kSlowExecutionUs) {
    RTC_LOG(Warning, "[UAPMAP] Average uplink execution time is (", average, ") micro-seconds in 2s period.");
  }
}

bool UplinkAudioProcessingProxy::PostDelivery(std::shared_ptr<AudioFrame> frame) {
  // Held from the test to the post, so that Stop cannot take the task away in between.
  rtc::CritScope cs(&lock_);
  if (capture_input_ == nullptr) {
    ++dropped_while_stopped_;
    return false;
  }
  // The oldest waiting frames go first, which bounds the delay when the task falls behind. A
  // failed removal ends the loop, since the count might then never drop.
  while (xpal_task_waiting_ops_count(capture_input_->refId()) > kMaxWaiting) {
    if (xpal_task_remove_waiting_ops_head(capture_input_->refId()) != 0) break;
  }
  capture_input_->postTask("AudioCaptureIn", [this, frame = std::move(frame)] { Deliver(frame); });
  return true;
}

bool UplinkAudioProcessingProxy::PostPooledDelivery(int slot) {
  rtc::CritScope cs(&lock_);
  if (capture_input_ == nullptr) {
    ++dropped_while_stopped_;
    // No operation exists yet that would return the slot.
    frame_pool_->Give(slot);
    return false;
  }
  while (xpal_task_waiting_ops_count(capture_input_->refId()) > kMaxWaiting) {
    if (xpal_task_remove_waiting_ops_head(capture_input_->refId()) != 0) break;
  }
  // Action 0 runs the delivery (the task dies before this proxy), action 1
  // gives the slot back, whenever the task releases the operation.
  auto operation = [](int action, uintptr_t, uintptr_t* argv) {
    // The order of the arguments has to match the post below: proxy, pool, slot.
    auto* pool = reinterpret_cast<FramePool*>(argv[1]);
    const int index = static_cast<int>(argv[2]);
    if (action == 0) {
      reinterpret_cast<UplinkAudioProcessingProxy*>(argv[0])->Deliver(pool->frame(index));
      return;
    }
    // The slot goes back before the reference, because Release may delete the pool.
    pool->Give(index);
    pool->Release();
  };
  // Taken before the post, as the operation may run and drop its reference before the call
  // returns.
  frame_pool_->AddRef();
  if (xpal_task_exec_args(capture_input_->refId(), "AudioCaptureIn", operation, 3, reinterpret_cast<uintptr_t>(this),
                          reinterpret_cast<uintptr_t>(frame_pool_), static_cast<uintptr_t>(slot)) < 0) {
    // Relies on a refused operation not being released by the task, so slot and reference are both
    // returned by hand.
    frame_pool_->Give(slot);
    frame_pool_->Release();
    return false;
  }
  return true;
}

// Shared by the asynchronous captures and the heartbeat. The place of the level measurement is
// fixed when posting, so a later change of the setting does not affect frames already queued.
void UplinkAudioProcessingProxy::PostAsyncProcessing(std::shared_ptr<AudioFrame> frame, int64_t capture_us,
                                                     const char* name) {
  bool level_first = false;
  rtc::CritScope cs(&lock_);
  if (processing_task_ == nullptr) {
    ++dropped_while_stopped_;
    return;
  }
  level_first = pre_processing_level_;
  while (xpal_task_waiting_ops_count(processing_task_->refId()) > kMaxWaiting) {
    if (xpal_task_remove_waiting_ops_head(processing_task_->refId()) != 0) break;
  }
  processing_task_->postTask(name, [this, frame = std::move(frame), capture_us, level_first] {
    int64_t pickup = -1;
    {
      rtc::CritScope async_cs(&async_lock_);
      // Time from the capture to the moment the task picks the frame up, which grows when the task
      // falls behind; the processing itself is not included.
      pickup_total_us_ += rtc::TimeMicros() - capture_us;
      if (++pickup_count_ >= kPickupPeriod) {
        pickup = pickup_total_us_ / pickup_count_;
        pickup_total_us_ = 0;
        pickup_count_ = 0;
      }
    }
    if (pickup >= kSlowPickupUs) {
      RTC_LOG(Warning, "[UAPMAP] average pickup time is (", pickup, ") micro-seconds duration 10s.");
    }
    ProcessTimed(frame.get(), level_first);
    // Already on a task, so the frame is delivered directly and does not pass through the capture
    // task.
    Deliver(frame);
  });
}

void UplinkAudioProcessingProxy::Deliver(const std::shared_ptr<AudioFrame>& frame) {
  // Held across the hand-over: a stream leaves the list only under it, so
  // none is called after its removal.
  rtc::CritScope cs(&lock_);
  for (AudioSendStream* sink : sinks_) {
    // Each stream takes ownership of its frame, and a pooled original is reused for a later
    // capture, so every stream gets its own copy.
    auto copy = std::make_unique<AudioFrame>();
    copy->CopyFrom(*frame);
    sink->SendAudioData(std::move(copy));
  }
}

// Hands an already encoded packet to each stream without gain, processing or level. The bytes are
// copied per stream, so the caller may reuse its buffer after the return.
int UplinkAudioProcessingProxy::SendEncodedFrame(const uint8_t* data, size_t length, int payload_type, bool speech,
                                                 int64_t capture_time_ms, uint32_t rtp_timestamp,
                                                 size_t samples_per_packet, size_t channels) {
  rtc::CritScope cs(&lock_);
  for (AudioSendStream* sink : sinks_) {
    sink->SendEncodedFrame(std::string(reinterpret_cast<const char*>(data), length), payload_type, speech,
                           capture_time_ms, rtp_timestamp, samples_per_packet, channels);
  }
  return 0;
}

void UplinkAudioProcessingProxy::SetFirstFrameCallback(std::function<void()> callback) {
  rtc::CritScope cs(&lock_);
  // Only the first stream gets the callback, and without streams it is dropped, so the list has to
  // be set beforehand.
  if (!sinks_.empty()) sinks_.front()->SetFirstFrameCallback(std::move(callback));
}

void UplinkAudioProcessingProxy::RequestUplinkProcessing(bool enable) {
  rtc::CritScope cs(&lock_);
  // Requests are counted, so enabling and disabling must pair up: after two enables, one disable
  // still leaves it on.
  uplink_requests_ += enable ? 1 : -1;
  uplink_enabled_ = uplink_requests_ > 0;
}

bool UplinkAudioProcessingProxy::uplinkProcessingEnabled() const {
  rtc::CritScope cs(&lock_);
  return uplink_enabled_;
}

void UplinkAudioProcessingProxy::SetLevelSmoothingWeight(int weight) {
  rtc::CritScope cs(&lock_);
  smoothing_weight_ = std::clamp(weight, 0, 10);
}

void UplinkAudioProcessingProxy::SetPreProcessingLevel(bool before) {
  rtc::CritScope cs(&lock_);
  pre_processing_level_ = before;
}

void UplinkAudioProcessingProxy::SetStereoChannelSwapping(bool enable) {
  RTC_LOG(Info, "SetStereoChannelSwapping enable = ", enable);
  rtc::CritScope cs(&lock_);
  stereo_swapping_ = enable;
}

bool UplinkAudioProcessingProxy::stereoChannelSwapping() const {
  rtc::CritScope cs(&lock_);
  return stereo_swapping_;
}

// A forced index takes precedence over the automatic choice and is limited to -1, 0 and 1. The
// change is faded in with the next stereo block that is reduced to mono.
void UplinkAudioProcessingProxy::SetForcedMicSelection(bool forced, int index) {
  rtc::CritScope cs(&lock_);
  mic_forced_ = forced;
  mic_forced_index_ = std::clamp(index, -1, 1);
}

void UplinkAudioProcessingProxy::SetAutoMicSelection(bool enable) {
  rtc::CritScope cs(&lock_);
  // Turning it off keeps the last index, levels and votes; with no forced index either, blocks
  // then go to the downmix unchanged.
  mic_auto_ = enable;
}

int UplinkAudioProcessingProxy::currentMicIndex() const {
  rtc::CritScope cs(&lock_);
  return mic_index_;
}

std::pair<float, float> UplinkAudioProcessingProxy::micLevels() const {
  rtc::CritScope cs(&lock_);
  // These move only while the automatic choice is measuring; otherwise they are the last values it
  // left.
  return {mic_level_smoothed_[0], mic_level_smoothed_[1]};
}

uint32_t UplinkAudioProcessingProxy::micLevel() const {
  rtc::CritScope cs(&lock_);
  return mic_level_;
}

int UplinkAudioProcessingProxy::smoothedLevel() const {
  rtc::CritScope cs(&lock_);
  return smoothed_level_;
}

int64_t UplinkAudioProcessingProxy::lastAverageExecutionUs() const {
  rtc::CritScope cs(&stats_lock_);
  // The average of the last complete period, not of the frames counted since.
  return exec_average_us_;
}

uint64_t UplinkAudioProcessingProxy::droppedWhileStopped() const {
  rtc::CritScope cs(&lock_);
  // Counts captures refused before Start or after Stop, and frames whose task was gone when they
  // were to be posted.
  return dropped_while_stopped_;
}

}  // namespace webrtc
