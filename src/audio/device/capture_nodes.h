// Two small nodes of the recording-device track's capture side:
// - RecordingDeviceSourceNode sits behind a recording device source and is
//   one of its sinks for its whole life;
// - LoopDevProcess forwards frames unchanged and records when capture
//   started and how many frames passed, which it logs when it goes.
#ifndef ZP_AUDIO_DEVICE_CAPTURE_NODES_H
#define ZP_AUDIO_DEVICE_CAPTURE_NODES_H

#include <cstdint>
#include <memory>

#include "audio/nodes/audio_node_base.h"
#include "service/service_media.h"

namespace zorva::audio {

class RecordingDeviceSourceNode : public AudioNodeBase {
 public:
  // Holds a reference to `source` and registers as a sink of its node
  // output face (wants {0, 0}); a source without that face feeds nothing.
  RecordingDeviceSourceNode(zorva_refptr<rtc::IRecordingDeviceSource> source, bool keep_last_frame);
  // Unregisters from the source, then lets it go.
  ~RecordingDeviceSourceNode() override;

 private:
  zorva_refptr<rtc::IRecordingDeviceSource> source_;
  IAudioNodeOutput* output_ = nullptr;  // the source's face, alive with source_
};

class LoopDevProcess : public AudioNodeBase {
 public:
  // `upstream` (may be empty) is kept alive for the node's life.
  LoopDevProcess(std::shared_ptr<IAudioNodeOutput> upstream, bool keep_last_frame);
  // Logs the first capture time and the frame count.
  ~LoopDevProcess() override;

  // Called on the capture thread; the counters are read only by the
  // destructor.
  int ForwardFrame(const webrtc::AudioFrame& frame) override;

  int64_t firstCaptureTimeMs() const { return first_capture_time_ms_; }
  int32_t processedFrames() const { return processed_frames_; }

 private:
  std::shared_ptr<IAudioNodeOutput> upstream_;
  int64_t first_capture_time_ms_ = 0;
  int32_t processed_frames_ = 0;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_DEVICE_CAPTURE_NODES_H
