// Adaptors between the node graph and what surrounds it: a push node with no
// behaviour of its own, a decoded-frame observer feeding a push node, the
// sinks that hand frames to the application's frame observers and to its
// audio sinks, a pull node
// over the voice engine's playout, and a sink feeding the voice engine's
// recording side.
#ifndef ZP_AUDIO_NODES_AUDIO_ADAPTOR_NODES_H
#define ZP_AUDIO_NODES_AUDIO_ADAPTOR_NODES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <string>

#include "audio/nodes/audio_frame_transformer.h"
#include "audio/nodes/audio_node_base.h"
#include "base/safe_observer_set.h"
#include "zorva/audio_frame_observer.h"
#include "zorva/audio_track.h"

namespace webrtc {
class AudioTransport;
}  // namespace webrtc

namespace zorva::audio {

class AudioPassThroughNode : public AudioNodeBase {
 public:
  explicit AudioPassThroughNode(bool keep_last_frame) { SetKeepLastFrame(keep_last_frame); }
};

// One decoded frame as a receive stream reports it. The buffer holds
// samples_per_channel x channels interleaved samples.
struct DecodedAudioFrame {
  const int16_t* buffer = nullptr;
  size_t samples_per_channel = 0;
  int sample_rate_hz = 0;
  size_t channels = 0;
  int timestamp = 0;
  uint64_t time_value = 0;  // the 64-bit presentation time
};

// Feeds decoded frames into its embedded push node, where the owner adds
// sinks. Called on the decoding thread.
class AudioFrameObserverNode {
 public:
  explicit AudioFrameObserverNode(bool keep_last_frame);
  virtual ~AudioFrameObserverNode();

  // The node's OnFrame result; -2 for a record without samples or larger
  // than one AudioFrame (refused before anything is copied).
  virtual int onFrame(const DecodedAudioFrame& frame);

  IAudioNodeOutput& output() { return node_; }
  AudioNodeBase& node() { return node_; }

 private:
  AudioNodeBase node_;
  std::unique_ptr<webrtc::AudioFrame> scratch_;  // used on the decoding thread only
};

// The application's frame observers of one connection. Shared by the
// connection's taps, so that a sink still running delivers to whatever
// observers remain.
using AudioFrameObserverSet = rtc::SafeObserverSet<media::IAudioFrameObserverBase>;

// Which observer callback a tap calls.
enum class ObservedFrameKind : int {
  kPlayback = 0,
  kRecording = 1,
  kMixed = 2,
  kPlaybackBeforeMixing = 3,
  kEarMonitoring = 4,
};

// Hands `frame` to every observer of `observers` through the callback of
// `kind`; kinds without a callback here (before mixing, anything else) call
// nobody. Under the set's read lock.
void deliverObservedFrame(AudioFrameObserverSet& observers, ObservedFrameKind kind,
                          media::ObserverAudioFrame& frame);

// A read-write tap's chunk: `samplesPerChannel` x `channels` samples the
// observers may change in place, described by a frame record on the stack
// (no presentation time or RTP timestamp; avsync_type -1) and delivered as
// above.
void deliverObservedChunk(AudioFrameObserverSet& observers, ObservedFrameKind kind, int16_t* samples,
                          int sampleRateHz, size_t channels, size_t samplesPerChannel,
                          int64_t renderTimeMs);

// Re-chunks the frames it receives (already in the format it was attached
// with) into `samples_per_call` samples and hands each chunk to the
// observers through the callback of its kind. Called on the producer's
// thread; allocates nothing per frame once configured.
class AudioFrameObserverSink : public IAudioFrameSink {
 public:
  AudioFrameObserverSink(std::shared_ptr<AudioFrameObserverSet> observers, ObservedFrameKind kind,
                         int samples_per_call);
  ~AudioFrameObserverSink() override;

  // Configures the chunking from the first frame's format (once, even when
  // that is refused: such a sink delivers nothing). Always 0.
  int OnFrame(const webrtc::AudioFrame& frame) override;

  ObservedFrameKind kind() const { return kind_; }
  int samplesPerCall() const { return samples_per_call_; }

 private:
  struct Pass;

  const std::shared_ptr<AudioFrameObserverSet> observers_;
  const ObservedFrameKind kind_;
  const int samples_per_call_;
  const AudioFrameTransformer::Sink sink_;
  AudioFrameTransformer transformer_{10};
  bool configured_ = false;  // producer's thread only
};

// Hands every frame of one remote user to the observers'
// onPlaybackFrameBeforeMixing with the user's account. Producer's thread.
class UserAudioFrameObserverSink : public IAudioFrameSink {
 public:
  UserAudioFrameObserverSink(std::shared_ptr<AudioFrameObserverSet> observers, std::string user_id);

  // Always 0.
  int OnFrame(const webrtc::AudioFrame& frame) override;

  const std::string& userId() const { return user_id_; }

 private:
  const std::shared_ptr<AudioFrameObserverSet> observers_;
  const std::string user_id_;
  // The frame's samples as the observer may change them.
  std::vector<int16_t> samples_;
};

// Hands every frame to an application's audio sink as a PCM frame record,
// stamped with the wall clock in ms when it is handed over. The adaptor
// holds a reference to the sink from construction to destruction. Called on
// the producer's thread; allocates nothing per frame.
class AudioSinkAdaptor : public IAudioFrameSink {
 public:
  explicit AudioSinkAdaptor(zorva_refptr<rtc::IAudioSinkBase> sink);
  ~AudioSinkAdaptor() override;

  // Always 0, whatever the sink answers. A frame claiming more samples than
  // the record holds is handed over cut to the whole frames that fit.
  int OnFrame(const webrtc::AudioFrame& frame) override;

 private:
  zorva_refptr<rtc::IAudioSinkBase> sink_;
  // Refilled for every frame, so that the sink sees what a fresh, zeroed
  // record would hold.
  std::unique_ptr<rtc::AudioPcmFrame> record_;
  size_t filled_ = 0;  // samples of the record written by the last frame
};

// A pull node over the voice engine's playout: pulls one 10 ms block from
// the transport per call. `transport` is not owned and outlives the node.
class PlayoutSourceNode : public AudioSourceNodeBase {
 public:
  explicit PlayoutSourceNode(webrtc::AudioTransport* transport);

  // 0 when the transport filled the whole block; 1 otherwise.
  int GetAudioFrame(int sample_rate_hz, webrtc::AudioFrame* frame) override;
  int GetSsrc() const override { return static_cast<int>(ssrc_); }
  // The upstream-or-fixed rate when positive, else 48000.
  int GetPreferredSampleRate() const override;

 private:
  const size_t default_channels_ = 2;
  const int sample_rate_hz_ = 48000;
  webrtc::AudioTransport* const transport_;
  const uint32_t ssrc_;
};

// The capture parameters the transport wrapper sets before each frame.
struct CaptureParameters {
  uint32_t bytes_per_sample = 2;
  uint32_t total_delay_ms = 0;
  uint32_t mic_level = 0;
  bool key_pressed = false;
  int32_t clock_drift = 0;
};

// Hands every frame to the voice engine's recording side. Frames and
// parameter updates are serialised by one mutex, held across the transport
// call. `transport` (may be null) is not owned and outlives the sink.
class RecordingCallbackSink : public IAudioFrameSink {
 public:
  explicit RecordingCallbackSink(webrtc::AudioTransport* transport) : transport_(transport) {}

  // The transport's result; 0 without a transport.
  int OnFrame(const webrtc::AudioFrame& frame) override;
  // Null changes nothing.
  void setCaptureParameters(const CaptureParameters* parameters);
  // The transport's suggested level; 0 without a transport.
  uint32_t getMicLevel();

 private:
  webrtc::AudioTransport* const transport_;
  std::mutex mutex_;
  CaptureParameters parameters_;  // guarded by mutex_
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_AUDIO_ADAPTOR_NODES_H
