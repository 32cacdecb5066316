/*
 * Checks blocks of PCM, describes them in an AudioFrame and hands them to the registered
 * receivers. All sends pass through checkParamAndBuilderFrame first and end in deliver. The plain
 * and extended sends copy the samples and deliver from a main queue task, while the direct send
 * delivers the caller's own buffer before it returns. A per-process counter limits the call log
 * and a per-object counter limits the log of refused blocks.
 */
#include "audio/tracks/audio_pcm_data_sender_impl.h"

#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "audio/nodes/audio_frame_utils.h"
#include "base/log/log.h"
#include "tracer/api_logger.h"
#include "tracer/call_log_window.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

constexpr const char* kCheckSignature =
    "int zorva::rtc::AudioPcmDataSenderImpl::checkParamAndBuilderFrame(zorva::rtc::AudioFrame&, "
    "const void*, uint32_t, int64_t, size_t, size_t, size_t, uint32_t, int)";
// The error kind of a block that cannot be read: no samples, no pointer or
// a size that overflows.
constexpr int kUnreadableBlock = 8;

// Shared by all senders in the process, so a new sender does not start a new run of detailed
// lines.
std::atomic<uint32_t> g_callLogCounter{0};

}  // namespace

AudioPcmDataSenderImpl::AudioPcmDataSenderImpl()
    : receivers_(std::make_shared<ReceiverSet>()), ref_(new base::XpalRefObject()) {}

AudioPcmDataSenderImpl::~AudioPcmDataSenderImpl() {
  // The ref goes first, so that queued sends turn free-only before the receiver set is let go.
  ref_.reset();
  receivers_.reset();
}

void AudioPcmDataSenderImpl::resetCallLogCounterForTest() { g_callLogCounter.store(0); }

// Counts every refusal but logs only some, so that a source pushing a bad format many times a
// second does not flood the log.
void AudioPcmDataSenderImpl::countRejection(int kind, size_t samples_per_channel,
                                            size_t bytes_per_sample, size_t channels,
                                            uint32_t rate) {
  // fetch_add returns the count before the increment, so refusals 1, 301 and 601 are logged, at
  // counts 0, 300 and 600.
  const int count = unsupported_format_count_.fetch_add(1);
  if (count % 300 == 0) {
    base::log(base::kLogWarning,
              "Unsupported format: %d, samples_per_channel:%zu, bytes_per_sample:%u, "
              "number_of_channels:%zu, sample_rate:%u",
              kind, samples_per_channel, static_cast<unsigned>(bytes_per_sample), channels, rate);
  }
}

// Two checks run in turn, the format first and then the block itself; `frame` is written only when
// both pass, so a refused send leaves it untouched.
int AudioPcmDataSenderImpl::checkParamAndBuilderFrame(
    rtc::AudioFrame& frame, const void* audio_data, uint32_t capture_timestamp, int64_t pts,
    size_t samples_per_channel, size_t bytes_per_sample, size_t number_of_channels,
    uint32_t sample_rate, int audio_track_number) {
  // Declared at function scope so that a logger made in a branch below lasts until the function
  // returns; it stays empty for calls that are not logged.
  std::optional<tracer::ApiLogger> api;
  // Results 0 and 1 log the arguments, 2 logs one line saying that more are left out, and higher
  // values log nothing.
  const uint32_t call = tracer::callInLogWindow(g_callLogCounter, 3);
  if (call < 2) {
    api.emplace(kCheckSignature, this,
                "audio_data:%p, capture_timestamp:%u, samples_per_channel:%zu, "
                "bytes_per_sample:%u, number_of_channels:%zu, sample_rate:%u, "
                "audio_track_number:%d",
                audio_data, capture_timestamp, samples_per_channel,
                static_cast<unsigned>(bytes_per_sample), number_of_channels, sample_rate,
                audio_track_number);
  } else if (call == 2) {
    api.emplace(kCheckSignature, this, "... (ignore to avoid too many logs)");
  }

  // Rounds down to a multiple of 100: 44150 becomes 44100 and 192050 becomes 192000, which both
  // pass, while 7999 becomes 7900 and is refused. The frame carries the rounded rate; the sample
  // count is not adjusted.
  const uint32_t rate = sample_rate - sample_rate % 100;
  // The rate is capped before it is narrowed to int. Anything above 192000 is passed as 192001,
  // still out of range, where a huge unsigned value such as 4294967200 could otherwise turn
  // negative.
  const int kind = checkAudioFrameParams(samples_per_channel, bytes_per_sample, number_of_channels,
                                         static_cast<int>(rate > 192000 ? 192001 : rate));
  if (kind != 0) {
    countRejection(kind, samples_per_channel, bytes_per_sample, number_of_channels, rate);
    return rtc::ERR_AUDIO_PCM_UNSUPPORTED_FORMAT;
  }
  // The block is read from the caller's pointer: refuse one that names no
  // samples or whose size does not fit the record.
  if (audio_data == nullptr || samples_per_channel == 0 ||
      samples_per_channel > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    countRejection(kUnreadableBlock, samples_per_channel, bytes_per_sample, number_of_channels,
                   rate);
    return rtc::ERR_AUDIO_PCM_UNSUPPORTED_FORMAT;
  }
  frame.type = rtc::AudioFrame::FRAME_TYPE_PCM16;
  // The casts below lose nothing: the sample count was bounded above, and the format check limits
  // the channels and the rate.
  frame.samplesPerChannel = static_cast<int32_t>(samples_per_channel);
  frame.bytesPerSample = rtc::TWO_BYTES_PER_SAMPLE;
  frame.channels = static_cast<int32_t>(number_of_channels);
  frame.samplesPerSec = static_cast<int32_t>(rate);
  frame.renderTimeMs = static_cast<int64_t>(capture_timestamp);
  frame.reserved1 = 0;
  frame.presentationMs = pts;
  frame.audioTrackNumber = audio_track_number;
  frame.reserved2 = 0;
  return 0;
}

// Calls the receivers one after another on the current thread. Each answer overwrites the one
// before, so the receiver visited last decides the result: 1 becomes the refusal code and other
// values become 0, as does an empty set.
int AudioPcmDataSenderImpl::deliver(const rtc::AudioFrame& frame) {
  // A local handle: a receiver that releases the sender mid-delivery does
  // not take the set away under the loop.
  std::shared_ptr<ReceiverSet> receivers = receivers_;
  if (!receivers) return 0;
  int last = 0;
  receivers->forEach([&](rtc::IAudioPcmFrameReceiver* receiver) {
    last = receiver->onPcmFrame(frame);
  });
  return last == 1 ? rtc::ERR_AUDIO_PCM_RECEIVER_REFUSED : 0;
}

// The extended send with track number 0 and no `ares`, so the caller learns whether the block was
// queued but not what the receivers answered.
int AudioPcmDataSenderImpl::sendAudioPcmData(const void* audio_data, uint32_t capture_timestamp,
                                             int64_t pts, size_t samples_per_channel,
                                             rtc::BYTES_PER_SAMPLE bytes_per_sample,
                                             size_t number_of_channels, uint32_t sample_rate) {
  return sendAudioPcmDataEx(audio_data, capture_timestamp, pts, samples_per_channel,
                            bytes_per_sample, number_of_channels, sample_rate, 0, 0);
}

// A return of 0 means the block was copied and queued. The result of the delivery goes to `ares`
// when that is positive.
int AudioPcmDataSenderImpl::sendAudioPcmDataEx(const void* audio_data, uint32_t capture_timestamp,
                                               int64_t pts, size_t samples_per_channel,
                                               rtc::BYTES_PER_SAMPLE bytes_per_sample,
                                               size_t number_of_channels, uint32_t sample_rate,
                                               int audio_track_number, xpal_ref_t ares) {
  rtc::AudioFrame frame;
  const int rc = checkParamAndBuilderFrame(frame, audio_data, capture_timestamp, pts,
                                           samples_per_channel,
                                           static_cast<size_t>(bytes_per_sample),
                                           number_of_channels, sample_rate, audio_track_number);
  if (rc != 0) return rc;
  if (ares > 0 && xpal_ref_set_scope(ares, ref_->refId()) < 0) return -1;
  // Counted in 16-bit samples over all channels: 480 per channel in stereo gives 960 samples, or
  // 1920 bytes to copy.
  const size_t count = samples_per_channel * number_of_channels;
  // The copy frees the caller to reuse its buffer as soon as this returns. The nothrow form turns
  // a failed allocation into -1 instead of an exception.
  std::unique_ptr<int16_t[]> copy(new (std::nothrow) int16_t[count]);
  if (!copy) return -1;
  std::memcpy(copy.get(), audio_data, count * sizeof(int16_t));
  // Shared ownership lets the task be copied; the samples are freed when the last copy of the task
  // goes, whether or not it delivered.
  auto samples = std::shared_ptr<int16_t[]>(std::move(copy));
  const int posted = base::runOnQueue(
      xpal_mpq_main(), ref_->refId(), "sendAudioPcmDataEx",
      [this, frame, samples, ares](uint64_t, void* robj) mutable {
        // The sender may be gone on a free-only run, so nothing of `this` is touched.
        if (base::isFreeOnly(robj)) return;
        // Set on the task's own frame, which is why the lambda is mutable. The pointer is good
        // only while the task lives, so a receiver that keeps the samples must copy them.
        frame.buffer = samples.get();
        const int result = deliver(frame);
        if (ares > 0) xpal_ares_complete(ares, result);
      });
  return posted < 0 ? -1 : 0;
}

// Neither copies nor queues: the receivers run on the calling thread, their result is returned
// directly, and the caller's buffer must stay valid until then.
int AudioPcmDataSenderImpl::sendAudioPcmDataDirect(const void* audio_data,
                                                   uint32_t capture_timestamp, int64_t pts,
                                                   size_t samples_per_channel,
                                                   rtc::BYTES_PER_SAMPLE bytes_per_sample,
                                                   size_t number_of_channels,
                                                   uint32_t sample_rate) {
  rtc::AudioFrame frame;
  const int rc = checkParamAndBuilderFrame(frame, audio_data, capture_timestamp, pts,
                                           samples_per_channel,
                                           static_cast<size_t>(bytes_per_sample),
                                           number_of_channels, sample_rate, 0);
  if (rc != 0) return rc;
  // The receivers only read the caller's samples.
  frame.buffer = const_cast<void*>(audio_data);
  return deliver(frame);
}

// Not queued, and the set is read at delivery time, so a new receiver can also get blocks that
// were posted before it was added.
int AudioPcmDataSenderImpl::addReceiver(rtc::IAudioPcmFrameReceiver* receiver) {
  return receivers_->add(receiver);
}

// Likewise takes effect for blocks still waiting on the queue, which the removed receiver no
// longer gets.
int AudioPcmDataSenderImpl::removeReceiver(rtc::IAudioPcmFrameReceiver* receiver) {
  return receivers_->remove(receiver);
}

}  // namespace zorva::audio
