/*
 * Buffers audio frames pushed by one thread and hands them, one per pull, to a mixer running on
 * another. OnFrame copies each frame into a queue and drops the oldest ones above a limit;
 * GetAudioFrameWithInfo takes the front frame, runs the optional filter, converts it to the asked
 * rate, applies the gain and measures the level. Delivery starts once the queue holds the
 * configured send delay, and then goes on until clear() or a new delay resets the run. lock_
 * guards the queue, settings and counters, while conversion, gain and metering run outside it so
 * that a pull does not hold up the producer for long. The resampler and the level meter are used
 * without the lock, so only one thread may pull at a time.
 */
#include "audio/nodes/audio_node_mixer_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "audio/nodes/audio_frame_dump.h"
#include "audio/nodes/audio_frame_utils.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "common_audio/resampler/push_resampler.h"
#include "webrtc/audio/remix_resample.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

constexpr const char* kMixerSourceTag = "[APT]";
constexpr int64_t kDumpSizeLimit = 120000000;
constexpr int kMaxPullRateHz = 384000;

// Applies the gain to one sample and clamps before the cast, because converting an out-of-range
// floating value to int16_t is undefined. With a gain of 2, 20000 gives 40000 and returns 32767;
// with 0.5, 1001 gives 500.5 and returns 501, and -1001 returns -501.
int16_t scaleSample(int16_t sample, float gain) {
  const double product = static_cast<double>(sample) * gain;
  if (product >= 32766.5) return 32767;
  if (product <= -32767.5) return -32768;
  // Round half away from zero.
  return static_cast<int16_t>(product < 0 ? std::ceil(product - 0.5) : std::floor(product + 0.5));
}

}  // namespace

AudioNodeMixerSource::AudioNodeMixerSource(std::string name)
    : name_(std::move(name)),
      filter_in_(std::make_unique<rtc::AudioPcmFrame>()),
      filter_out_(std::make_unique<rtc::AudioPcmFrame>()),
      resampler_(std::make_unique<webrtc::PushResampler>()) {
  spare_frames_.reserve(kSpareFrames);
  base::log(base::kLogInfo, "%s: name:%s AudioNodeMixerSource::ctor(%p)", kMixerSourceTag, name_.c_str(),
            static_cast<void*>(this));
}

AudioNodeMixerSource::~AudioNodeMixerSource() {
  if (missed_frames_ != 0) {
    base::log(base::kLogWarning, "%s: name:%s Send audio frames: %u, missed audio frames:%u.",
              kMixerSourceTag, name_.c_str(), sent_frames_, missed_frames_);
  }
  if (dropped_frames_ != 0) {
    base::log(base::kLogWarning,
              "%s: name:%s Pushed audio frames: %u, dropped audio frames:%u, dropped after "
              "starting audio frames:%u.",
              kMixerSourceTag, name_.c_str(), pushed_frames_, dropped_frames_, dropped_after_start_);
  }
  base::log(base::kLogInfo, "%s: name:%s AudioNodeMixerSource::~dtor(%p)", kMixerSourceTag, name_.c_str(),
            static_cast<void*>(this));
  // The dump goes first because it was created on the queue; the queue must outlive it.
  dump_.reset();
  // The queued writes still run; the file closes with the last of them.
  if (dump_queue_ > 0) xpal_mpq_destroy_wait(dump_queue_);
}

// Called by OnFrame with lock_ held, on the first accepted frame after dumping is enabled, since
// the file name needs a frame's format. A source named "music" fed 48000 Hz stereo writes to
// music_48000_2_<address>.pcm in the log directory; the address keeps sources of the same name
// apart.
void AudioNodeMixerSource::startDumpLocked(const webrtc::AudioFrame& frame) {
  std::string base_path = base::getLogDirectory();
  if (!base_path.empty() && base_path.back() != '/' && base_path.back() != '\\') {
    base_path += '/';
  }
  base_path += name_;
  char path[512];
  std::snprintf(path, sizeof(path), "%s_%d_%zu_%p.pcm", base_path.c_str(), frame.sample_rate_hz_,
                frame.num_channels_, static_cast<void*>(this));
  dump_path_ = path;
  // A positive handle also tells OnFrame that the dump was started, so this runs once. If the
  // queue cannot be created, the next frame tries again.
  dump_queue_ = xpal_mpq_create_flags(1, 0, 10000, "frame-dump", nullptr, nullptr, nullptr);
  dump_.reset();
  if (dump_queue_ > 0) dump_ = createAudioFrameDump(dump_path_, kDumpSizeLimit, dump_queue_);
  base::log(base::kLogWarning, "%s: Create audio frame dump %s %s", kMixerSourceTag, dump_path_.c_str(),
            dump_ ? "success" : "failed");
}

int AudioNodeMixerSource::OnFrame(const webrtc::AudioFrame& frame) {
  // Each factor is bounded first, so the product cannot wrap.
  constexpr size_t kMax = webrtc::AudioFrame::kMaxDataSizeSamples;
  if (frame.samples_per_channel_ == 0 || frame.samples_per_channel_ > kMax ||
      frame.num_channels_ == 0 || frame.num_channels_ > kMax ||
      frame.samples_per_channel_ * frame.num_channels_ > kMax || frame.sample_rate_hz_ <= 0) {
    return -2;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // A negative track number takes frames of every track. A frame of another track is reported as
  // accepted but is neither queued nor counted as pushed.
  if (audio_track_number_ >= 0 && audio_track_number_ != frame.extra_value_c_) return 0;
  ++pushed_frames_;
  std::shared_ptr<webrtc::AudioFrame> copy;
  // Frames already delivered come back through spare_frames_, so in steady flow a push reuses
  // their storage instead of allocating.
  if (!spare_frames_.empty()) {
    copy = std::move(spare_frames_.back());
    spare_frames_.pop_back();
  } else {
    copy = std::make_shared<webrtc::AudioFrame>();
  }
  copy->CopyFrom(frame);
  queue_.push_back(copy);
  // Arms the drain callback: takeFrameLocked runs it once when it next finds the queue empty.
  has_data_ = true;

  if (dump_queue_ <= 0 && dump_enabled_) startDumpLocked(frame);
  if (dump_) dump_->AddCaptureStreamInput(frame);

  // Until the first valid pull, a positive pre_start_limit replaces the normal limit.
  int limit = max_buffered_frames_;
  if (!started_) {
    const int pre = pre_start_limit.load();
    if (pre > 0) limit = pre;
  }
  // With a limit below the minimum fill, the queue could never grow enough for delivery to start.
  // With a minimum of 20 and a limit of 10, the limit becomes 21. It also makes the limit at least
  // 1, so the frame just pushed always stays.
  if (limit <= min_buffered_frames_) limit = min_buffered_frames_ + 1;
  bool dropped = false;
  // Drops from the front, so the newest audio survives. A return of 1 therefore means that older
  // frames were lost, not the one being pushed.
  while (queue_.size() > static_cast<size_t>(limit)) {
    dropFrontLocked();
    dropped = true;
    ++dropped_frames_;
    // Logs the 1st, 501st, 1001st drop and so on, so a lasting overflow does not flood the log.
    if (dropped_frames_ % 500 == 1) {
      base::log(base::kLogWarning, "%s: name:%s Pcm data buffer overflow, drop audio frame %d",
                kMixerSourceTag, name_.c_str(), static_cast<int>(dropped_frames_));
    }
    if (started_) ++dropped_after_start_;
  }
  // Remembers the first format seen, which PreferredSampleRate reports to the mixer.
  if (!queue_.empty() && (buffered_channels_ == 0 || buffered_sample_rate_ == 0)) {
    buffered_channels_ = queue_.front()->num_channels_;
    buffered_sample_rate_ = queue_.front()->sample_rate_hz_;
  }
  return dropped ? 1 : 0;
}

void AudioNodeMixerSource::dropFrontLocked() {
  // The ring keeps its slots: a dropped frame must not stay referenced there.
  queue_.front().reset();
  queue_.pop_front();
}

// Returns the next frame, or null when the queue is empty or still filling. The caller must hold
// lock_.
std::shared_ptr<webrtc::AudioFrame> AudioNodeMixerSource::takeFrameLocked() {
  if (queue_.empty()) {
    if (has_data_) {
      // Runs with lock_ held, and lock_ is not recursive, so the callback must not call back into
      // this object's locking methods.
      if (drain_callback_) drain_callback_();
      has_data_ = false;
    }
    return nullptr;
  }
  // The minimum fill matters only at the start of a run. With a 60 ms delay the first frame waits
  // until 6 are queued; after that each queued frame is delivered at once, even if the queue ran
  // empty in between.
  if (delivered_run_ > 0 || queue_.size() >= static_cast<size_t>(min_buffered_frames_)) {
    std::shared_ptr<webrtc::AudioFrame> frame = std::move(queue_.front());
    queue_.front().reset();
    queue_.pop_front();
    return frame;
  }
  return nullptr;
}

webrtc::AudioMixer::Source::AudioFrameInfo AudioNodeMixerSource::GetAudioFrameWithInfo(
    int sample_rate_hz, webrtc::AudioFrame* out) {
  if (out == nullptr) return AudioFrameInfo::kMuted;
  // Muted reads as silence; its storage is zeroed only if someone writes it.
  out->Mute();
  // A rate that cannot describe whole 10 ms blocks takes nothing, so no
  // frame is lost to it.
  if (sample_rate_hz < 8000 || sample_rate_hz > kMaxPullRateHz || sample_rate_hz % 100 != 0) {
    return AudioFrameInfo::kMuted;
  }
  std::shared_ptr<webrtc::AudioFrame> frame;
  float gain;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Set even when no frame is ready: from the first valid pull on, OnFrame uses the normal
    // limit.
    started_ = true;
    gain = gain_;
    frame = takeFrameLocked();
    if (!frame) {
      // Pulls before the first delivery are not counted as missed, so the initial fill does not
      // look like lost audio.
      if (delivered_once_) {
        ++missed_frames_;
        if (missed_frames_ % 100 == 1) {
          base::log(base::kLogWarning,
                    "%s: name:%s(%p) No enough audio data, missed audio frames %d.", kMixerSourceTag,
                    name_.c_str(), static_cast<void*>(this), static_cast<int>(missed_frames_));
        }
      }
      return AudioFrameInfo::kMuted;
    }
    // The filter runs under lock_, so setAudioFilter cannot replace it halfway through a frame.
    // The filter must not call this object's locking methods.
    if (filter_ && filter_->isEnabled()) {
      rtc::AudioPcmFrame& in = *filter_in_;
      // The division loses the remainder: 1234567 goes in as 1234 and, if the filter's output is
      // taken, comes back as 1234000.
      in.capture_timestamp = static_cast<int64_t>(frame->extra_value_a_ / 1000);
      in.samples_per_channel_ = frame->samples_per_channel_;
      in.sample_rate_hz_ = frame->sample_rate_hz_;
      in.num_channels_ = frame->num_channels_;
      in.bytes_per_sample = 2;
      std::memcpy(in.data_, frame->data(),
                  frame->samples_per_channel_ * frame->num_channels_ * sizeof(int16_t));
      // The output starts as a copy of the input, so whatever the filter leaves untouched still
      // holds valid samples and format. If processFrame returns false, the queued frame is
      // delivered unfiltered.
      filter_out_->CopyFrom(in);
      if (filter_->processFrame(in, *filter_out_)) {
        const rtc::AudioPcmFrame& o = *filter_out_;
        // The filter is outside code: take its output only when it fits.
        if (o.num_channels_ >= 1 && o.num_channels_ <= 2 && o.sample_rate_hz_ > 0 &&
            o.samples_per_channel_ * o.num_channels_ <= webrtc::AudioFrame::kMaxDataSizeSamples) {
          std::memcpy(frame->mutable_data(), o.data_,
                      o.samples_per_channel_ * o.num_channels_ * sizeof(int16_t));
          frame->extra_value_a_ = static_cast<uint64_t>(o.capture_timestamp) * 1000u;
          frame->num_channels_ = o.num_channels_;
          frame->samples_per_channel_ = o.samples_per_channel_;
          frame->sample_rate_hz_ = o.sample_rate_hz_;
        }
      }
    }
    delivered_once_ = true;
    ++sent_frames_;
    // A run above 0 lets takeFrameLocked skip the minimum fill from now on.
    ++delivered_run_;
    // Follows a change of the source's format, but only while the mixer pulls at another rate. If
    // 16000 Hz frames arrive while it pulls at 48000, PreferredSampleRate starts to return 16000.
    if (frame->sample_rate_hz_ != sample_rate_hz &&
        (frame->sample_rate_hz_ != buffered_sample_rate_ ||
         frame->num_channels_ != buffered_channels_)) {
      buffered_channels_ = frame->num_channels_;
      buffered_sample_rate_ = frame->sample_rate_hz_;
    }
  }

  // The frame has left the queue and belongs to this call alone, so it can be read without the
  // lock.
  if (frame->sample_rate_hz_ == sample_rate_hz) {
    out->CopyFrom(*frame);
  } else {
    // Checks the converted size before anything is written: 48000 Hz stereo needs 480 * 2 = 960
    // samples. If it does not fit, `out` is still muted from the start of the call.
    const size_t out_samples = static_cast<size_t>(sample_rate_hz / 100) * frame->num_channels_;
    if (out_samples > webrtc::AudioFrame::kMaxDataSizeSamples) return AudioFrameInfo::kMuted;
    out->sample_rate_hz_ = sample_rate_hz;
    out->num_channels_ = frame->num_channels_;
    webrtc::RemixAndResample(*frame, resampler_.get(), out, "AudioNodeMixerSource");
    // Multiplying before dividing keeps the count exact: 441 samples at 44100 Hz become 48000 *
    // 441 / 44100 = 480, whereas 48000 / 44100 alone would truncate to 1.
    out->samples_per_channel_ = static_cast<size_t>(sample_rate_hz) *
                                frame->samples_per_channel_ /
                                static_cast<size_t>(frame->sample_rate_hz_);
  }

  // A muted frame is skipped because mutable_data() would zero its storage and clear the muted
  // state for no gain.
  if (gain != 1.0f && !out->muted()) {
    int16_t* data = out->mutable_data();
    const size_t count = out->samples_per_channel_ * out->num_channels_;
    for (size_t i = 0; i < count; ++i) data[i] = scaleSample(data[i], gain);
  }
  // Measured after the gain, so the level describes what the mixer receives; 0.01 is the length of
  // a 10 ms frame in seconds.
  level_meter_.ComputeLevel(*out, 0.01);
  const uint8_t level = level_meter_.Level();
  {
    std::lock_guard<std::mutex> guard(lock_);
    level_ = level;
    // The frame's storage serves a later push.
    if (spare_frames_.size() < kSpareFrames) spare_frames_.push_back(std::move(frame));
  }
  return AudioFrameInfo::kNormal;
}

int AudioNodeMixerSource::Ssrc() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ssrc_;
}

int AudioNodeMixerSource::PreferredSampleRate() const {
  std::lock_guard<std::mutex> guard(lock_);
  // 48000 holds only until the first frame is queued; the format seen last is kept even after the
  // queue runs empty.
  return buffered_sample_rate_ == 0 ? 48000 : buffered_sample_rate_;
}

void AudioNodeMixerSource::setSsrc(int ssrc) {
  std::lock_guard<std::mutex> guard(lock_);
  ssrc_ = ssrc;
}

void AudioNodeMixerSource::setVolume(float gain) {
  std::lock_guard<std::mutex> guard(lock_);
  // Each pull reads the gain once under the lock, so a change applies from the next frame and
  // never in the middle of one.
  gain_ = gain;
}

float AudioNodeMixerSource::getVolume() const {
  std::lock_guard<std::mutex> guard(lock_);
  return gain_;
}

void AudioNodeMixerSource::setAudioFilter(zorva_refptr<rtc::IAudioFilter> filter) {
  std::lock_guard<std::mutex> guard(lock_);
  filter_ = std::move(filter);
}

void AudioNodeMixerSource::setAudioTrackNumber(int number) {
  std::lock_guard<std::mutex> guard(lock_);
  // Filters later pushes only; frames already queued are still delivered.
  audio_track_number_ = number;
}

void AudioNodeMixerSource::setDrainCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> guard(lock_);
  drain_callback_ = std::move(callback);
}

void AudioNodeMixerSource::setSendDelayMs(int ms) {
  std::lock_guard<std::mutex> guard(lock_);
  // The delay is counted in 10 ms frames and rounded down: 125 ms, if within the cap, gives 12
  // frames. With 0, any queued frame is delivered at once.
  const int frames = std::clamp(ms, 0, kMaxSendDelayMs) / 10;
  // Setting the same delay again must not restart the fill, which would interrupt a running
  // stream.
  if (frames == min_buffered_frames_) return;
  min_buffered_frames_ = frames;
  // Ends the current run, so delivery pauses until the queue reaches the new minimum. Frames
  // beyond that minimum are then removed, oldest first, without counting as dropped.
  delivered_run_ = 0;
  base::log(base::kLogInfo,
            "%s: name:%s set audio frame send delay %d ms, init min buffered frames = %d, "
            "buffered pcm frame list size = %zu, max_buffered_frames_ %d",
            kMixerSourceTag, name_.c_str(), ms, frames, queue_.size(), max_buffered_frames_);
  while (queue_.size() > static_cast<size_t>(frames)) dropFrontLocked();
}

void AudioNodeMixerSource::setMaxBufferedFrames(int size, bool at_least_default) {
  std::lock_guard<std::mutex> guard(lock_);
  if (size < 0) {
    base::log(base::kLogError, "%s: name:%s SetMaxBufferedFrames, invalid size is %d", kMixerSourceTag,
              name_.c_str(), size);
    return;
  }
  if (at_least_default) {
    // In this mode the limit can be raised above the default but not set below it; without it any
    // size from 0 up is stored. Frames over a lowered limit stay queued until the next push trims
    // them.
    size = std::max(size, kDefaultMaxBufferedFrames);
    if (size == max_buffered_frames_) return;
  }
  max_buffered_frames_ = size;
  base::log(base::kLogInfo, "%s: name:%s set max_buffered_frames_ %d", kMixerSourceTag, name_.c_str(), size);
}

void AudioNodeMixerSource::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  // The next delivery has to wait for the minimum fill again, and pre_start_limit applies until
  // the next valid pull. Counters and the remembered format are kept. If frames were pushed since
  // the last drain, a pull that finds the queue empty still runs the drain callback.
  delivered_run_ = 0;
  started_ = false;
  while (!queue_.empty()) dropFrontLocked();
}

AudioNodeMixerSourceStats AudioNodeMixerSource::getStats() {
  // One lock covers all the fields, so the numbers belong to the same moment.
  std::lock_guard<std::mutex> guard(lock_);
  AudioNodeMixerSourceStats s;
  s.queued = static_cast<uint32_t>(queue_.size());
  s.missed = missed_frames_;
  s.sent = sent_frames_;
  s.delivered_run = delivered_run_;
  s.pushed = pushed_frames_;
  s.dropped = dropped_frames_;
  s.dropped_after_start = dropped_after_start_;
  s.level = level_;
  return s;
}

void AudioNodeMixerSource::setDumpEnabled(bool enabled) {
  std::lock_guard<std::mutex> guard(lock_);
  // Only stores the flag; the dump itself is opened by the next accepted frame.
  dump_enabled_ = enabled;
}

int AudioNodeMixerSource::maxBufferedFramesForTest() {
  std::lock_guard<std::mutex> guard(lock_);
  return max_buffered_frames_;
}

int AudioNodeMixerSource::minBufferedFramesForTest() {
  std::lock_guard<std::mutex> guard(lock_);
  return min_buffered_frames_;
}

bool AudioNodeMixerSource::dumpEnabledForTest() {
  std::lock_guard<std::mutex> guard(lock_);
  return dump_enabled_;
}

std::string AudioNodeMixerSource::dumpPathForTest() {
  std::lock_guard<std::mutex> guard(lock_);
  return dump_path_;
}

}  // namespace zorva::audio
