/*
 * Runs 10 ms frames through a callback that works on chunks of its own length and format.
 * processFrame hands each frame to the transformer, whose sink calls onChunk with a Pass naming
 * the frames in progress. A 10 ms chunk goes straight to writeBlock; a longer one queues in
 * output_, from which processFrame takes at most one frame per call. processFrame holds lock_
 * throughout, so the callback must not call a method here that takes it.
 */
#include "audio/nodes/frame_length_convert_filter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "audio/nodes/audio_frame_utils.h"
#include "audio/nodes/main_queue_release.h"
#include "common_audio/resampler/push_resampler.h"

namespace zorva::audio {

// What the transformer's sink needs of the frame being processed.
struct FrameLengthConvertFilter::Pass {
  FrameLengthConvertFilter* filter;
  const rtc::AudioPcmFrame* in;
  rtc::AudioPcmFrame* out;
};

namespace {

// Interleaved samples that fit in the frame's array. Dividing before multiplying keeps the result
// a whole multiple of the channel count, and zero channels must return before the division.
size_t frameSamples(const rtc::AudioPcmFrame& frame) {
  if (frame.num_channels_ == 0) return 0;
  return std::min(frame.samples_per_channel_,
                  rtc::AudioPcmFrame::kMaxDataSizeSamples / frame.num_channels_) *
         frame.num_channels_;
}

}  // namespace

FrameLengthConvertFilter::FrameLengthConvertFilter(ChunkCallback callback)
    : callback_(std::move(callback)),
      sink_([](const int16_t* samples, int sample_rate_hz, size_t channels,
               size_t samples_per_channel, void* user) {
        auto* pass = static_cast<Pass*>(user);
        pass->filter->onChunk(*pass, samples, sample_rate_hz, channels, samples_per_channel);
      }),
      resampler_(std::make_unique<webrtc::PushResampler>()) {}

// Defined here because the header only forward-declares PushResampler, and unique_ptr needs the
// complete type to delete it.
FrameLengthConvertFilter::~FrameLengthConvertFilter() = default;

void FrameLengthConvertFilter::AddRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }

bool FrameLengthConvertFilter::Release() const { return releaseOnMainQueue(refs_, this); }

// Acquire pairs with the decrement in releaseOnMainQueue, so a sole holder sees what earlier
// holders wrote.
bool FrameLengthConvertFilter::HasOneRef() const {
  return refs_.load(std::memory_order_acquire) == 1;
}

int FrameLengthConvertFilter::configure(size_t channels, int sample_rate_hz,
                                        int samples_per_call) {
  std::lock_guard<std::mutex> guard(lock_);
  if (transformer_.configure(channels, sample_rate_hz, samples_per_call) != 0) return -2;
  channels_ = channels;
  sample_rate_hz_ = sample_rate_hz;
  samples_per_call_ = samples_per_call;
  // The transformer accepted the values, so one frame is at least one
  // sample per channel and at most one chunk.
  const int frame = sample_rate_hz_ / 100 * static_cast<int>(channels_);
  // 48000 Hz stereo with 1920 samples per call: frame is 960, so the threshold is 960 * (2 + 2) =
  // 3840.
  threshold_ = frame * (samples_per_call / frame + 2);
  // Samples still queued are in the old format and would be cut and played as the new one.
  output_.SetSize(0);
  resampler_ = std::make_unique<webrtc::PushResampler>();
  primed_ = false;
  return 0;
}

bool FrameLengthConvertFilter::processFrame(const rtc::AudioPcmFrame& in,
                                            rtc::AudioPcmFrame& out) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!enabled_) return false;
  if (channels_ == 0 || sample_rate_hz_ == 0) {
    out.CopyFrom(in);
    return true;
  }
  // The format must be set before transform runs, since writeBlock reads it from `out`. Zeroing
  // the data makes every early return below a silent frame, unless onChunk has already written a
  // 10 ms chunk.
  out.capture_timestamp = in.capture_timestamp;
  out.samples_per_channel_ = in.samples_per_channel_;
  out.sample_rate_hz_ = in.sample_rate_hz_;
  out.bytes_per_sample = in.bytes_per_sample;
  out.num_channels_ = in.num_channels_;
  std::memset(out.data_, 0, frameSamples(in) * sizeof(int16_t));

  // Lives on this stack frame, so the sink may use it only while transform runs.
  Pass pass{this, &in, &out};
  transformer_.transform(in.data_, in.num_channels_, in.sample_rate_hz_, in.samples_per_channel_,
                         &pass, sink_);

  const size_t frame = static_cast<size_t>(sample_rate_hz_ / 100) * channels_;
  // At 48000 Hz mono with 960-sample chunks, output starts once 1920 samples are queued. From then
  // on a frame of 480 leaves whenever more than 480 are queued; exactly 480 stay put and the call
  // gives silence. With 10 ms chunks output_ stays empty and the first return is taken.
  if (!primed_) {
    if (output_.size() < static_cast<size_t>(threshold_)) return true;
    primed_ = true;
  } else if (output_.size() <= frame) {
    return true;
  }
  writeBlock(output_.data(), sample_rate_hz_, channels_, frame / channels_, out);
  output_.RemoveFront(frame);
  return true;
}

void FrameLengthConvertFilter::onChunk(Pass& pass, const int16_t* samples, int sample_rate_hz,
                                       size_t channels, size_t samples_per_channel) {
  const size_t length = channels * samples_per_channel;
  chunk_.SetSize(0);
  chunk_.AppendData(samples, length);
  if (callback_) {
    // A chunk gathered over several frames carries the timestamp of the frame that completed it,
    // not of its first sample.
    callback_(chunk_.data(), sample_rate_hz, channels, samples_per_channel,
              pass.in->capture_timestamp);
  }
  if (samples_per_channel != static_cast<size_t>(sample_rate_hz / 100)) {
    // Frames longer than 10 ms bring more than the one frame that leaves per
    // call; what the output can never catch up with is dropped, oldest
    // first, so the buffer stays bounded. 10 ms frames stay well below the
    // bound. Sizes, chunks and the bound are whole multiples of the channel
    // count, so the channels stay aligned.
    const size_t bound = static_cast<size_t>(threshold_) + 3 * length;
    // With a threshold of 1920 and chunks of 960 the bound is 4800: a full queue loses its oldest
    // 960. As the bound exceeds `length`, the excess is never more than output_ holds.
    if (output_.size() + length > bound) output_.RemoveFront(output_.size() + length - bound);
    output_.AppendData(chunk_.data(), length);
    return;
  }
  writeBlock(chunk_.data(), sample_rate_hz, channels, samples_per_channel, *pass.out);
}

void FrameLengthConvertFilter::writeBlock(const int16_t* samples, int sample_rate_hz,
                                          size_t channels, size_t samples_per_channel,
                                          rtc::AudioPcmFrame& out) {
  if (static_cast<int>(out.sample_rate_hz_) == sample_rate_hz && out.num_channels_ == channels) {
    const size_t room = frameSamples(out);
    std::memcpy(out.data_, samples, std::min(room, channels * samples_per_channel) * sizeof(int16_t));
    return;
  }
  // Only mono and stereo are remixed; any other layout, and a conversion the
  // resampler refuses, leaves the frame silent.
  if ((out.num_channels_ != 1 && out.num_channels_ != 2) || (channels != 1 && channels != 2)) return;
  remixAndResample(channels, sample_rate_hz, out.num_channels_, out.sample_rate_hz_, samples,
                   samples_per_channel, *resampler_, out.data_);
}

void FrameLengthConvertFilter::setEnabled(bool enable) {
  std::lock_guard<std::mutex> guard(lock_);
  // Without this return, enabling twice would throw away queued audio.
  if (enable == enabled_) return;
  enabled_ = enable;
  if (enable) output_.SetSize(0);
}

bool FrameLengthConvertFilter::isEnabled() {
  std::lock_guard<std::mutex> guard(lock_);
  return enabled_;
}

size_t FrameLengthConvertFilter::bufferedSamplesForTest() {
  std::lock_guard<std::mutex> guard(lock_);
  return output_.size();
}

size_t FrameLengthConvertFilter::bufferCapacityForTest() {
  std::lock_guard<std::mutex> guard(lock_);
  return output_.capacity();
}

int FrameLengthConvertFilter::thresholdForTest() {
  std::lock_guard<std::mutex> guard(lock_);
  return threshold_;
}

int FrameLengthConvertFilter::samplesPerCallForTest() {
  std::lock_guard<std::mutex> guard(lock_);
  return samples_per_call_;
}

}  // namespace zorva::audio
