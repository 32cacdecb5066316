// Hands the frames of a node output to an application's audio sink, as the
// PCM frame record sinks take. The adapter keeps its sink alive.
//
// Threading: OnFrame on the producer's thread; the scratch frame is used
// there only.
#ifndef ZP_AUDIO_NODES_AUDIO_SINK_ADAPTER_NODE_H
#define ZP_AUDIO_NODES_AUDIO_SINK_ADAPTER_NODE_H

#include <memory>

#include "audio/nodes/audio_node_base.h"
#include "zorva/audio_track.h"

namespace zorva::audio {

class AudioSinkAdapterNode : public IAudioFrameSink {
 public:
  explicit AudioSinkAdapterNode(zorva_refptr<rtc::IAudioSinkBase> sink);
  ~AudioSinkAdapterNode() override;

  // 0 when the sink took the frame, -1 when it refused it, -2 for a frame
  // that does not fit the record.
  int OnFrame(const webrtc::AudioFrame& frame) override;

 private:
  zorva_refptr<rtc::IAudioSinkBase> sink_;
  std::unique_ptr<rtc::AudioPcmFrame> scratch_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_AUDIO_SINK_ADAPTER_NODE_H
