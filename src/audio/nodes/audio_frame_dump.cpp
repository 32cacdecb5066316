#include "audio/nodes/audio_frame_dump.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/log/log.h"
#include "common_audio/wav_header.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

constexpr const char* kFrameDumpTag = "[AFDI]";
constexpr const char* kWriteTaskTag = "WTFT";

bool isWavFormat(int16_t format_type) { return format_type == 3 || format_type == 4; }

}  // namespace

void DumpWriteTask::run() {
  webrtc::AudioDumpFile& file = target->file;
  if (!file.isOpen()) return;
  if (state == kClose) {
    // Only a WAV file has sizes to complete; a raw file's bytes at those
    // offsets are samples.
    if (isWavFormat(format_type)) file.FinalizeWavHeader();
    file.Close();
    return;
  }
  const auto cost = static_cast<int64_t>(data.size()) + 4;
  if (target->budget >= 0 && target->budget < cost) {
    file.Close();
    return;
  }
  target->budget -= cost;
  if (state == kData || !isWavFormat(format_type)) {
    if (!file.Write(data.data(), data.size())) {
      base::log(base::kLogWarning, "%s: Write to file failed", kWriteTaskTag);
    }
    return;
  }
  uint8_t header[webrtc::kWavHeaderSize] = {};
  webrtc::WriteWavHeader(header, static_cast<size_t>(channels), sample_rate, webrtc::kWavFormatPcm,
                         2, 0);
  file.Rewind();
  if (!file.Write(header, sizeof(header))) {
    base::log(base::kLogWarning, "%s: Write to file WAV header failed", kWriteTaskTag);
  }
}

AudioFrameDumpImpl::AudioFrameDumpImpl(std::shared_ptr<DumpFileState> state, int64_t budget,
                                       int queue)
    : state_(std::move(state)), queue_(queue), ref_(new base::XpalRefObject()) {
  state_->budget = budget;
  state_->file.SetMaxSize(budget > 0 ? static_cast<uint64_t>(budget) : 0);
}

AudioFrameDumpImpl::~AudioFrameDumpImpl() {
  DumpWriteTask close;
  close.target = state_;
  close.state = DumpWriteTask::kClose;
  // Sizes are completed only in a file that was given a WAV header.
  close.format_type = wav_header_queued_ ? init_message_.format_type : 0;
  // The queue runs tasks in order: everything queued before is written
  // first.
  if (base::callOnQueue(queue_, 0, "~AudioFrameDumpImpl",
                        [&close](uint64_t, void*) { close.run(); }) < 0) {
    close.run();
  }
  ref_.reset();
  state_->file.Close();
}

void AudioFrameDumpImpl::WriteInitMessage(const DumpInitMessage& message) {
  init_message_ = message;
  if (!isWavFormat(message.format_type)) return;
  if (message.channels <= 0 ||
      !webrtc::CheckWavParameters(static_cast<size_t>(message.channels), message.sample_rate,
                                  webrtc::kWavFormatPcm, 2, 0)) {
    base::log(base::kLogWarning, "%s: invalid init message channels:%d sample_rate:%d",
              kFrameDumpTag, message.channels, message.sample_rate);
    return;
  }
  DumpWriteTask task;
  task.state = DumpWriteTask::kHeader;
  task.channels = message.channels;
  task.sample_rate = message.sample_rate;
  task.format_type = message.format_type;
  wav_header_queued_ = true;
  queue(std::move(task), "WriteInitMessage");
}

void AudioFrameDumpImpl::AddCaptureStreamInput(const webrtc::AudioFrame& frame) {
  queueFrame(frame, "AddCaptureStreamInput");
}

void AudioFrameDumpImpl::AddCaptureStreamOutput(const webrtc::AudioFrame& frame) {
  queueFrame(frame, "AddCaptureStreamOutput");
}

void AudioFrameDumpImpl::AddCaptureStreamInput(const char* data, size_t length) {
  if (data == nullptr || length == 0) return;
  DumpWriteTask task;
  task.data.assign(reinterpret_cast<const uint8_t*>(data),
                   reinterpret_cast<const uint8_t*>(data) + length);
  queue(std::move(task), "AddCaptureStreamInput");
}

void AudioFrameDumpImpl::queueFrame(const webrtc::AudioFrame& frame, const char* name) {
  const size_t count = frame.samples_per_channel_ * frame.num_channels_;
  if (count == 0 || count > webrtc::AudioFrame::kMaxDataSizeSamples) return;
  DumpWriteTask task;
  // data() yields the shared zeros for a muted frame.
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
  task.data.assign(bytes, bytes + count * sizeof(int16_t));
  queue(std::move(task), name);
}

void AudioFrameDumpImpl::queue(DumpWriteTask task, const char* name) {
  task.target = state_;
  auto shared = std::make_shared<DumpWriteTask>(std::move(task));
  base::postToQueue(queue_, 0, ref_->refId(), name, [shared](uint64_t, void* robj) {
    if (base::isFreeOnly(robj)) return;
    shared->run();
  });
}

std::unique_ptr<AudioFrameDumpImpl> createAudioFrameDump(const std::string& path, int64_t budget,
                                                         int queue) {
  if (queue <= 0) return nullptr;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENAMETOOLONG) {
    base::log(base::kLogWarning, "%s: remove %s failed", kFrameDumpTag, path.c_str());
    return nullptr;
  }
  auto state = std::make_shared<DumpFileState>();
  if (!state->file.OpenNew(path)) {
    base::log(base::kLogWarning, "%s: open %s failed", kFrameDumpTag, path.c_str());
    return nullptr;
  }
  return std::make_unique<AudioFrameDumpImpl>(std::move(state), budget, queue);
}

}  // namespace zorva::audio
