// The pieces every audio node of the engine adapter is made of: the two small
// interfaces that link nodes (a frame sink and a node output), the observable
// root with its observer set, the push node, the pull node, the broadcaster
// that fans a frame out to sinks in the format each wants, and a sink that
// writes frames to a dump writer.
//
// Linking: a node output fed a sink that is itself a node (ObservableNode)
// records itself in that node's observer set, so that the sink node, when it
// stops, can take itself out of every output feeding it. The set is guarded by
// its own read-write lock; stop calls the outputs with that lock held for
// reading, so RemoveAudioSink never changes the sink's observer set (only the
// output's destructor does).
#ifndef ZP_AUDIO_NODES_AUDIO_NODE_BASE_H
#define ZP_AUDIO_NODES_AUDIO_NODE_BASE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/safe_observer_set.h"
#include "base/xpal_wrappers.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/audio_level.h"
#include "webrtc/modules/audio_mixer/audio_mixer.h"
#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {
class PushResampler;
}  // namespace webrtc

namespace zorva::audio {

// The format a sink wants its frames in; 0 keeps what is produced.
struct AudioSinkWants {
  int32_t samplesPerSec = 0;
  size_t channels = 0;
};

class IAudioFrameSink {
 public:
  virtual ~IAudioFrameSink() = default;
  // Called on the producer's thread. 0 = accepted; anything else is the
  // sink's own error code.
  virtual int OnFrame(const webrtc::AudioFrame& frame) = 0;
};

class IAudioNodeOutput {
 public:
  virtual ~IAudioNodeOutput() = default;
  // `sink` is not owned and must stay alive until removed. A sink already
  // listed gets the new wants; null is ignored.
  virtual void AddAudioSink(IAudioFrameSink* sink, const AudioSinkWants& wants) = 0;
  // Removes every entry of `sink`; null or unlisted changes nothing.
  virtual void RemoveAudioSink(IAudioFrameSink* sink) = 0;
  virtual void EnableLevelMetering(bool enable, bool compute_inline) = 0;
  // 0..255; 0 while metering is off.
  virtual int GetAudioLevel() = 0;
};

// The first base of every node: the observers of the node (the outputs
// feeding it) and the released flag a node sets as it starts tearing down.
class ObservableNode {
 public:
  using ObserverSet = rtc::SafeObserverSet<IAudioNodeOutput, true>;

  ObservableNode();
  // Clears the observer set under its write lock and frees it.
  virtual ~ObservableNode();
  ObservableNode(const ObservableNode&) = delete;
  ObservableNode& operator=(const ObservableNode&) = delete;

  ObserverSet& observers() { return *observers_; }
  // Sets released and takes the node out of every output feeding it, in
  // ascending address order. Always 0.
  int stop();
  bool released() const { return released_; }
  // Outputs feeding this node.
  int linkCount() const { return observers_->count(); }

 protected:
  bool released_ = false;

 private:
  std::unique_ptr<ObserverSet> observers_;
};

class MediaNodeBase : public ObservableNode {
 public:
  // The packet entry of the packet-carrying nodes; the base takes none (-4).
  virtual int HandlePacket(const uint8_t* data, size_t length);

 protected:
  uint32_t status_ = 0;
};

// The sink nodes whose observer set holds a given output; see the linking
// note at the top.
class SinkNodeLinks {
 public:
  void link(IAudioNodeOutput* self, IAudioFrameSink* sink);
  void unlink(IAudioNodeOutput* self, IAudioFrameSink* sink);
  void unlinkAll(IAudioNodeOutput* self);

 private:
  std::mutex mutex_;
  std::vector<ObservableNode*> linked_;  // guarded by mutex_
};

// The unlocked sink list under the broadcaster.
class AudioSinkList {
 public:
  struct Entry {
    IAudioFrameSink* sink = nullptr;  // not owned
    AudioSinkWants wants;
    // One per sink: it keeps that sink's filter history between frames.
    std::unique_ptr<webrtc::PushResampler> resampler;
  };

  AudioSinkList();
  virtual ~AudioSinkList();
  AudioSinkList(const AudioSinkList&) = delete;
  AudioSinkList& operator=(const AudioSinkList&) = delete;

  virtual void addOrUpdate(IAudioFrameSink* sink, const AudioSinkWants& wants);
  virtual void remove(IAudioFrameSink* sink);
  virtual void reserved1() {}
  virtual int reserved2() { return 0; }

 protected:
  std::vector<Entry> entries_;
};

// Delivers each frame to every sink, converted to the sink's wants. The fan
// out holds the broadcaster's (recursive) lock throughout, so a sink must not
// change this broadcaster's list from inside OnFrame.
class AudioBroadcaster : public AudioSinkList, public IAudioFrameSink {
 public:
  AudioBroadcaster();
  ~AudioBroadcaster() override;

  void addOrUpdate(IAudioFrameSink* sink, const AudioSinkWants& wants) override;
  void remove(IAudioFrameSink* sink) override;
  // -2 for a frame of 0 rate, channels or samples; 0 without sinks; else the
  // result of the last sink called. A failing sink does not stop the others.
  int OnFrame(const webrtc::AudioFrame& frame) override;
  size_t sinkCount() const;

 private:
  ::rtc::CriticalSection lock_;
  std::unique_ptr<webrtc::AudioFrame> scratch_;  // guarded by lock_
};

// The push-model node: a producer calls OnFrame; the node keeps a copy of the
// frame, meters it when asked and fans it out.
class AudioNodeBase : public MediaNodeBase, public IAudioNodeOutput, public IAudioFrameSink {
 public:
  AudioNodeBase();
  // Releases the metering task first, then takes itself out of the observer
  // sets of the sink nodes it still feeds. Sinks are never released.
  ~AudioNodeBase() override;

  // IAudioNodeOutput
  void AddAudioSink(IAudioFrameSink* sink, const AudioSinkWants& wants) override;
  void RemoveAudioSink(IAudioFrameSink* sink) override;
  // Switching metering on or off clears the level. With compute_inline the
  // level is computed on the producer's thread, else on the node's task
  // (which meters whatever frame is last when it runs).
  void EnableLevelMetering(bool enable, bool compute_inline) override;
  int GetAudioLevel() override;

  // IAudioFrameSink
  int OnFrame(const webrtc::AudioFrame& frame) override { return ForwardFrame(frame); }

  // Derived push nodes do their own work, then call this.
  virtual int ForwardFrame(const webrtc::AudioFrame& frame);

  int SetKeepLastFrame(bool keep);
  // 0 and a copy of the last frame; -1 when the node keeps none.
  int GetLastFrame(webrtc::AudioFrame* out);

  size_t sinkCount() const { return broadcaster_.sinkCount(); }
  int deferredMeteringPostsForTest() const { return deferred_posts_.load(); }

 private:
  void meterLastFrame();

  AudioBroadcaster broadcaster_;
  std::atomic<bool> level_metering_enabled_{false};
  std::atomic<bool> compute_level_inline_{false};
  webrtc::AudioLevel audio_level_;  // guarded by node_lock_
  std::unique_ptr<base::XpalTask, base::destroyRefObject> task_;
  ::rtc::CriticalSection node_lock_;
  std::unique_ptr<webrtc::AudioFrame> last_frame_;  // guarded by node_lock_
  bool keep_last_frame_ = true;                     // guarded by node_lock_
  std::atomic<int> deferred_posts_{0};
  SinkNodeLinks links_;
};

// The pull-model node: a mixer calls GetAudioFrameWithInfo; the node makes a
// frame, meters it, fans it out and hands it back.
class AudioSourceNodeBase : public webrtc::AudioMixer::Source, public IAudioNodeOutput {
 public:
  AudioSourceNodeBase();
  ~AudioSourceNodeBase() override;

  // AudioMixer::Source. Muted (1) for a rate of 0, a null frame, nothing
  // produced, or a frame not of `sample_rate_hz` and 10 ms; never 2.
  AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz, webrtc::AudioFrame* frame) override;
  int Ssrc() const override { return GetSsrc(); }
  int PreferredSampleRate() const override { return GetPreferredSampleRate(); }

  // IAudioNodeOutput. EnableLevelMetering stores `enable` only: the pull
  // node always meters inline.
  void AddAudioSink(IAudioFrameSink* sink, const AudioSinkWants& wants) override;
  void RemoveAudioSink(IAudioFrameSink* sink) override;
  void EnableLevelMetering(bool enable, bool compute_inline) override;
  int GetAudioLevel() override;

  // 0 when a frame was produced; the base produces none (1).
  virtual int GetAudioFrame(int sample_rate_hz, webrtc::AudioFrame* frame);
  virtual int GetSsrc() const { return -1; }
  virtual int GetPreferredSampleRate() const { return -1; }

  void setUpstreamSource(std::shared_ptr<webrtc::AudioMixer::Source> source);
  void setPreferredSampleRate(int rate);
  int pullUpstream(int sample_rate_hz, webrtc::AudioFrame* frame);
  int upstreamSsrc() const;
  int upstreamPreferredSampleRate() const;
  size_t channels() const { return channels_; }

  size_t sinkCount() const { return broadcaster_.sinkCount(); }

 protected:
  size_t channels_ = 0;

 private:
  std::shared_ptr<webrtc::AudioMixer::Source> upstream_;
  std::atomic<int> preferred_sample_rate_{0};
  AudioBroadcaster broadcaster_;
  std::atomic<bool> level_metering_enabled_{false};
  webrtc::AudioLevel audio_level_;
  SinkNodeLinks links_;
};

// The format of one dump segment.
struct AudioDumpFormat {
  size_t block_size = 0;  // bytes of one sample of every channel
  size_t channels = 0;
  int32_t sample_rate_hz = 0;
  uint16_t kind = 0;  // 3: 16-bit PCM in a WAV segment
};

// Where an AudioFrameDumpSink writes. Called on the producer's thread.
class AudioDumpWriter {
 public:
  virtual ~AudioDumpWriter() = default;
  virtual void startSegment(const AudioDumpFormat& format, int64_t start_ms) = 0;
  virtual void write(const void* bytes, uint32_t length) = 0;
};

// Writes every frame it receives to its writer, starting a new segment when
// the channel count or rate changes.
class AudioFrameDumpSink : public IAudioFrameSink {
 public:
  // `writer` may be null (every frame is then refused).
  explicit AudioFrameDumpSink(std::unique_ptr<AudioDumpWriter> writer);
  ~AudioFrameDumpSink() override;
  // -1 without a writer, else 0.
  int OnFrame(const webrtc::AudioFrame& frame) override;

 private:
  std::unique_ptr<AudioDumpWriter> writer_;
  AudioDumpFormat format_;
};

// Watches received audio packets at a hook position of the audio stream
// manager. Called on the thread that delivers downlink packets.
class AudioPacketHook {
 public:
  virtual ~AudioPacketHook() = default;
  virtual void onPacket(const uint8_t* payload, size_t length, uint8_t payload_type,
                        uint16_t sequence_number, uint32_t rtp_timestamp) = 0;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_AUDIO_NODE_BASE_H
