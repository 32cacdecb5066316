#include "audio/device/capture_nodes.h"

#include "base/log/log.h"
#include "commons/clock.h"

namespace zorva::audio {

RecordingDeviceSourceNode::RecordingDeviceSourceNode(zorva_refptr<rtc::IRecordingDeviceSource> source,
                                                     bool keep_last_frame)
    : source_(std::move(source)) {
  SetKeepLastFrame(keep_last_frame);
  output_ = dynamic_cast<IAudioNodeOutput*>(source_.get());
  if (output_ != nullptr) output_->AddAudioSink(static_cast<IAudioFrameSink*>(this), AudioSinkWants{});
}

RecordingDeviceSourceNode::~RecordingDeviceSourceNode() {
  if (output_ != nullptr) output_->RemoveAudioSink(static_cast<IAudioFrameSink*>(this));
  output_ = nullptr;
  source_ = nullptr;
}

LoopDevProcess::LoopDevProcess(std::shared_ptr<IAudioNodeOutput> upstream, bool keep_last_frame)
    : upstream_(std::move(upstream)) {
  SetKeepLastFrame(keep_last_frame);
}

LoopDevProcess::~LoopDevProcess() {
  base::log(base::kLogInfo, "%s: first_capture_frame_time_ms %ld, capture_processed_frames %d", "[LoopDevProcess]",
            static_cast<long>(first_capture_time_ms_), processed_frames_);
  upstream_.reset();
}

int LoopDevProcess::ForwardFrame(const webrtc::AudioFrame& frame) {
  if (processed_frames_ == 0) first_capture_time_ms_ = static_cast<int64_t>(commons::currentTimeMs());
  ++processed_frames_;
  return AudioNodeBase::ForwardFrame(frame);
}

}  // namespace zorva::audio
