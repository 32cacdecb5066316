/*
 * Delivers audio frames from outputs to their sinks, converting them to the rate and channel count
 * a sink asked for, and keeps both ends aware of the link. A push node takes frames in
 * ForwardFrame, may store and meter them, then hands them to its broadcaster; a pull node produces
 * a frame when the mixer asks and broadcasts it on the way. An output lists the sink nodes it
 * feeds and a sink node holds the outputs feeding it, so either side can detach first. A node's
 * observer set is never locked while the link mutex is held, because stop() takes the two in the
 * opposite order.
 */
#include "audio/nodes/audio_node_base.h"

#include <algorithm>

#include "base/log/log.h"
#include "common_audio/resampler/push_resampler.h"
#include "webrtc/audio/remix_resample.h"
#include "xpal/xpal.h"

namespace zorva::audio {

namespace {

constexpr const char* kBroadcasterTag = "[AudioBroadcaster]";

// The output whose RemoveAudioSink is being called by a stopping sink node on
// this thread: that node's observer set is held for reading, so the output
// must leave the set alone (stop clears it afterwards).
thread_local const ObservableNode* tl_stopping_node = nullptr;

// Failures of sinks logged on this thread, for the whole process life.
thread_local int tl_sink_failures = 0;

// A header claiming more samples than a frame holds would make every copy of
// it a fatal check; such a frame is refused like an empty one.
bool claimsTooManySamples(const webrtc::AudioFrame& frame) {
  // Dividing the limit avoids the overflow that multiplying two untrusted header fields could
  // cause. Zero channels yields false, so callers that need a non-empty frame must test for that
  // themselves.
  return frame.num_channels_ != 0 &&
         frame.samples_per_channel_ > webrtc::AudioFrame::kMaxDataSizeSamples / frame.num_channels_;
}

// 480 samples per channel at 48000 Hz give 0.01. The cast comes before the division, as integer
// division would give 0.
double frameDurationSeconds(const webrtc::AudioFrame& frame) {
  if (frame.sample_rate_hz_ <= 0) return 0.0;
  return static_cast<double>(frame.samples_per_channel_) / frame.sample_rate_hz_;
}

}  // namespace

// ---- ObservableNode / MediaNodeBase ------------------------------------------

ObservableNode::ObservableNode() : observers_(std::make_unique<ObserverSet>()) {}

// The derived object is already gone here, so the cast to a sink that stop() relies on can no
// longer work. Outputs must have been detached earlier, through stop() or RemoveAudioSink; this
// only empties the set.
ObservableNode::~ObservableNode() {
  observers_->remove(nullptr);
  observers_.reset();
}

// Detaches a node that is also a sink from every output observing it; for other nodes it only
// marks the release and clears the set.
int ObservableNode::stop() {
  released_ = true;
  auto* self = dynamic_cast<IAudioFrameSink*>(this);
  if (self != nullptr) {
    // The previous value is kept so that a stop() nested inside another on this thread restores
    // the outer node's mark when it ends.
    const ObservableNode* outer = tl_stopping_node;
    tl_stopping_node = this;
    // The set is ordered by address and cannot change while the read lock is
    // held, so iterating it is iterating a copy of it.
    observers_->forEach([self](IAudioNodeOutput* output) { output->RemoveAudioSink(self); });
    tl_stopping_node = outer;
  }
  // Needed even after the loop: unlink() skipped this node's set while it was being iterated, so
  // its entries are still there.
  observers_->remove(nullptr);
  return 0;
}

int MediaNodeBase::HandlePacket(const uint8_t* /*data*/, size_t /*length*/) { return -4; }

// ---- SinkNodeLinks ----------------------------------------------------------------

void SinkNodeLinks::link(IAudioNodeOutput* self, IAudioFrameSink* sink) {
  // A sink that is not an ObservableNode still receives frames but gets no back link, so its owner
  // has to remove it explicitly.
  auto* node = dynamic_cast<ObservableNode*>(sink);
  if (node == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Adding a sink again to change its wants ends here, which keeps one entry per node and lets
    // unlink() erase just one.
    if (std::find(linked_.begin(), linked_.end(), node) != linked_.end()) return;
    linked_.push_back(node);
  }
  // Done after the mutex is released. A stopping node holds its set and then needs this mutex in
  // unlink(); taking them in the other order here could deadlock.
  node->observers().add(self);
}

void SinkNodeLinks::unlink(IAudioNodeOutput* self, IAudioFrameSink* sink) {
  auto* node = dynamic_cast<ObservableNode*>(sink);
  if (node == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(linked_.begin(), linked_.end(), node);
    if (it == linked_.end()) return;
    linked_.erase(it);
  }
  // The mark is per thread, so a node being stopped on another thread is not skipped: this call
  // waits until that stop has finished reading the set.
  if (node != tl_stopping_node) node->observers().remove(self);
}

void SinkNodeLinks::unlinkAll(IAudioNodeOutput* self) {
  std::vector<ObservableNode*> linked;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap empties the list in one step, so an unlink() arriving later finds nothing and
    // returns without touching the node's set.
    linked.swap(linked_);
  }
  // Outside the mutex: a sink node stopping now holds its set and waits for
  // this output.
  for (ObservableNode* node : linked) node->observers().remove(self);
}

// ---- AudioSinkList / AudioBroadcaster ---------------------------------------------

AudioSinkList::AudioSinkList() = default;
AudioSinkList::~AudioSinkList() = default;

// Entries are keyed by sink pointer. An update keeps the entry's place in the delivery order and
// its resampler.
void AudioSinkList::addOrUpdate(IAudioFrameSink* sink, const AudioSinkWants& wants) {
  if (sink == nullptr) return;
  for (Entry& e : entries_) {
    if (e.sink == sink) {
      e.wants = wants;
      return;
    }
  }
  // Each sink owns a resampler because it carries filter state from one frame to the next; sharing
  // one would mix the histories of different conversions.
  entries_.push_back({sink, wants, std::make_unique<webrtc::PushResampler>()});
}

void AudioSinkList::remove(IAudioFrameSink* sink) {
  if (sink == nullptr) return;
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [sink](const Entry& e) { return e.sink == sink; }),
                 entries_.end());
}

AudioBroadcaster::AudioBroadcaster() : scratch_(std::make_unique<webrtc::AudioFrame>()) {}
AudioBroadcaster::~AudioBroadcaster() = default;

void AudioBroadcaster::addOrUpdate(IAudioFrameSink* sink, const AudioSinkWants& wants) {
  if (sink == nullptr) return;
  ::rtc::CritScope scope(&lock_);
  AudioSinkList::addOrUpdate(sink, wants);
}

// OnFrame holds the same lock while delivering, so once this returns no other thread is still
// handing the sink a frame.
void AudioBroadcaster::remove(IAudioFrameSink* sink) {
  if (sink == nullptr) return;
  ::rtc::CritScope scope(&lock_);
  AudioSinkList::remove(sink);
}

size_t AudioBroadcaster::sinkCount() const {
  ::rtc::CritScope scope(&lock_);
  return entries_.size();
}

// Bad frames are refused with -2 before the lock is taken. A failing sink does not stop delivery
// to the rest, and the result is that of the last sink in the list, or 0 with no sinks.
int AudioBroadcaster::OnFrame(const webrtc::AudioFrame& frame) {
  if (frame.sample_rate_hz_ == 0 || frame.num_channels_ == 0 || frame.samples_per_channel_ == 0 ||
      claimsTooManySamples(frame)) {
    return -2;
  }
  ::rtc::CritScope scope(&lock_);
  int ret = 0;
  for (Entry& e : entries_) {
    const int want_rate = e.wants.samplesPerSec;
    const size_t want_channels = e.wants.channels;
    // A zero in either wanted field means the frame is passed as it is: wants of 16000 Hz and 0
    // channels leave a 48000 Hz frame at 48000. With equal rates, only a differing channel count
    // calls for conversion.
    bool convert;
    if (frame.sample_rate_hz_ == want_rate) {
      convert = want_rate != 0 && want_channels != 0 && frame.num_channels_ != want_channels;
    } else {
      convert = want_rate != 0 && want_channels != 0;
    }
    // Copied afresh for each sink, since converting for the previous one left its format in the
    // shared scratch frame. The copy also carries over the timestamps and other metadata.
    scratch_->CopyFrom(frame);
    if (convert) {
      scratch_->sample_rate_hz_ = want_rate;
      scratch_->num_channels_ = want_channels;
      // 480 samples at 48000 Hz wanted at 16000 become 16000 * 480 / 48000 = 160. The product is
      // formed in 64 bits before dividing, and a fraction is dropped. The target format must be
      // set before the call below, which reads it from the destination frame.
      scratch_->samples_per_channel_ = static_cast<size_t>(
          static_cast<uint64_t>(static_cast<uint32_t>(want_rate)) * frame.samples_per_channel_ /
          static_cast<uint32_t>(frame.sample_rate_hz_));
      webrtc::RemixAndResample(frame, e.resampler.get(), scratch_.get(), "AudioBroadcaster");
    }
    ret = e.sink->OnFrame(*scratch_);
    if (ret != 0) {
      if (tl_sink_failures <= 2) {
        base::log(base::kLogWarning, "%s: Sink OnFrame failed, ret = %d", kBroadcasterTag, ret);
      } else if (tl_sink_failures == 3) {
        base::log(base::kLogWarning,
                  "%s: Sink OnFrame failed, ret = %d (ignore to avoid too many logs)",
                  kBroadcasterTag, ret);
      }
      // Stops at 4, so a thread logs three plain failures and one closing notice, then stays
      // silent, whichever broadcaster the failures come from.
      if (tl_sink_failures < 4) ++tl_sink_failures;
    }
  }
  return ret;
}

// ---- AudioNodeBase ----------------------------------------------------------------

AudioNodeBase::AudioNodeBase()
    : task_(new base::XpalTask(2, 1, xpal_mpq_main(), 1, 0)),
      last_frame_(std::make_unique<webrtc::AudioFrame>()) {}

AudioNodeBase::~AudioNodeBase() {
  // No deferred metering item may run against a dying node.
  task_.reset();
  // Removes this output from the sets of its sink nodes, so that a later stop() on one of them
  // does not call into a destroyed output.
  links_.unlinkAll(this);
}

void AudioNodeBase::AddAudioSink(IAudioFrameSink* sink, const AudioSinkWants& wants) {
  if (sink == nullptr) return;
  broadcaster_.addOrUpdate(sink, wants);
  links_.link(this, sink);
}

void AudioNodeBase::RemoveAudioSink(IAudioFrameSink* sink) {
  if (sink == nullptr) return;
  broadcaster_.remove(sink);
  links_.unlink(this, sink);
}

// The level is cleared only when the switch really changes, so repeating the same setting keeps
// the current reading. The inline choice is stored on every call.
void AudioNodeBase::EnableLevelMetering(bool enable, bool compute_inline) {
  if (level_metering_enabled_.exchange(enable) != enable) {
    ::rtc::CritScope scope(&node_lock_);
    audio_level_.Clear();
  }
  compute_level_inline_.exchange(compute_inline);
}

int AudioNodeBase::GetAudioLevel() {
  if (!level_metering_enabled_.load()) return 0;
  ::rtc::CritScope scope(&node_lock_);
  return audio_level_.Level();
}

// Reads the stored frame, not the one that triggered it: a deferred run may find a newer frame
// than the one that posted it.
void AudioNodeBase::meterLastFrame() {
  ::rtc::CritScope scope(&node_lock_);
  audio_level_.ComputeLevel(*last_frame_, frameDurationSeconds(*last_frame_));
}

int AudioNodeBase::ForwardFrame(const webrtc::AudioFrame& frame) {
  if (claimsTooManySamples(frame)) return -2;
  // Read once, so that storing and metering agree for this frame even if the switch is flipped
  // meanwhile.
  const bool metering = level_metering_enabled_.load();
  {
    ::rtc::CritScope scope(&node_lock_);
    if (keep_last_frame_ || metering) last_frame_->CopyFrom(frame);
  }
  if (metering) {
    if (compute_level_inline_.load()) {
      meterLastFrame();
    } else {
      deferred_posts_.fetch_add(1);
      task_->postTask("ForwardFrame", [this] { meterLastFrame(); });
    }
  }
  // Called without node_lock_, so slow sinks do not hold up readers of the level or the last
  // frame.
  return broadcaster_.OnFrame(frame);
}

int AudioNodeBase::SetKeepLastFrame(bool keep) {
  ::rtc::CritScope scope(&node_lock_);
  keep_last_frame_ = keep;
  return 0;
}

// Gives -1 unless keeping is on, even if metering has stored a frame. A null `out` merely asks
// whether keeping is on.
int AudioNodeBase::GetLastFrame(webrtc::AudioFrame* out) {
  ::rtc::CritScope scope(&node_lock_);
  if (!keep_last_frame_) return -1;
  if (out != nullptr) out->CopyFrom(*last_frame_);
  return 0;
}

// ---- AudioSourceNodeBase -------------------------------------------------------------

AudioSourceNodeBase::AudioSourceNodeBase() = default;

AudioSourceNodeBase::~AudioSourceNodeBase() { links_.unlinkAll(this); }

webrtc::AudioMixer::Source::AudioFrameInfo AudioSourceNodeBase::GetAudioFrameWithInfo(
    int sample_rate_hz, webrtc::AudioFrame* frame) {
  // The order matters: the arguments are checked before the frame is produced, and its fields only
  // after. The frame must hold exactly 10 ms at the requested rate, 480 samples per channel at
  // 48000 Hz; anything else is reported as muted and is neither metered nor broadcast.
  if (sample_rate_hz == 0 || frame == nullptr || GetAudioFrame(sample_rate_hz, frame) != 0 ||
      frame->sample_rate_hz_ != sample_rate_hz ||
      frame->samples_per_channel_ != static_cast<size_t>(sample_rate_hz / 100) ||
      claimsTooManySamples(*frame)) {
    return AudioFrameInfo::kMuted;
  }
  if (level_metering_enabled_.load()) {
    audio_level_.ComputeLevel(*frame, frameDurationSeconds(*frame));
  }
  // The result is ignored, so a failing sink does not cost the mixer its frame.
  broadcaster_.OnFrame(*frame);
  return AudioFrameInfo::kNormal;
}

void AudioSourceNodeBase::AddAudioSink(IAudioFrameSink* sink, const AudioSinkWants& wants) {
  if (sink == nullptr) return;
  broadcaster_.addOrUpdate(sink, wants);
  links_.link(this, sink);
}

void AudioSourceNodeBase::RemoveAudioSink(IAudioFrameSink* sink) {
  if (sink == nullptr) return;
  broadcaster_.remove(sink);
  links_.unlink(this, sink);
}

// Metering here runs inside GetAudioFrameWithInfo, so the second argument has no effect.
void AudioSourceNodeBase::EnableLevelMetering(bool enable, bool /*compute_inline*/) {
  level_metering_enabled_.exchange(enable);
}

int AudioSourceNodeBase::GetAudioLevel() {
  if (!level_metering_enabled_.load()) return 0;
  return audio_level_.Level();
}

// Non-zero means no frame, so a node that does not override this is muted in the mix.
int AudioSourceNodeBase::GetAudioFrame(int /*sample_rate_hz*/, webrtc::AudioFrame* /*frame*/) {
  return 1;
}

void AudioSourceNodeBase::setUpstreamSource(std::shared_ptr<webrtc::AudioMixer::Source> source) {
  upstream_.swap(source);
}

void AudioSourceNodeBase::setPreferredSampleRate(int rate) {
  preferred_sample_rate_.exchange(rate);
}

// The mixer's enum is returned as an int; kNormal is 0, which matches the success value expected
// of GetAudioFrame.
int AudioSourceNodeBase::pullUpstream(int sample_rate_hz, webrtc::AudioFrame* frame) {
  if (!upstream_) return static_cast<int>(AudioFrameInfo::kMuted);
  return static_cast<int>(upstream_->GetAudioFrameWithInfo(sample_rate_hz, frame));
}

int AudioSourceNodeBase::upstreamSsrc() const { return upstream_ ? upstream_->Ssrc() : -1; }

// A non-zero fixed rate wins over the upstream's: 16000 set here hides an upstream 48000. With
// neither, the answer is -1.
int AudioSourceNodeBase::upstreamPreferredSampleRate() const {
  const int fixed = preferred_sample_rate_.load();
  if (fixed != 0) return fixed;
  return upstream_ ? upstream_->PreferredSampleRate() : -1;
}

// ---- AudioFrameDumpSink -----------------------------------------------------------

AudioFrameDumpSink::AudioFrameDumpSink(std::unique_ptr<AudioDumpWriter> writer)
    : writer_(std::move(writer)) {}

AudioFrameDumpSink::~AudioFrameDumpSink() = default;

// A segment starts with the first frame and again whenever the rate or channel count changes, so
// one segment never mixes formats.
int AudioFrameDumpSink::OnFrame(const webrtc::AudioFrame& frame) {
  if (!writer_) return -1;
  const bool same = format_.channels != 0 && format_.sample_rate_hz != 0 &&
                    format_.channels == frame.num_channels_ &&
                    format_.sample_rate_hz == frame.sample_rate_hz_;
  if (!same) {
    format_ = {};
    format_.channels = frame.num_channels_;
    format_.sample_rate_hz = frame.sample_rate_hz_;
    // Bytes per sample across all channels, at two bytes each: 4 for stereo.
    format_.block_size = frame.num_channels_ * 2;
    format_.kind = 3;
    writer_->startSegment(format_, xpal_time_ms());
  }
  // The samples never extend past the frame's storage.
  const size_t samples = std::min(frame.samples_per_channel_ * frame.num_channels_,
                                  webrtc::AudioFrame::kMaxDataSizeSamples);
  writer_->write(frame.data(), static_cast<uint32_t>(samples * 2));
  return 0;
}

}  // namespace zorva::audio
