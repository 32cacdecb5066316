// Creates and destroys the audio receive streams of one connection, tuning
// each stream's jitter buffer on the way: the remote configuration keys of
// the jitter buffer become an audio options layer (90, above the
// application's and the scenario's), and the merged options fill the
// jitter-buffer fields of the stream's configuration. It also names the
// jitter buffer's replay dump and turns on transport-wide congestion control
// for audio CC.
//
// The node holds no stream: the remote track owns what it created and hands
// it back for destruction. Each stream is a receive stream source of the
// statistics collector from its creation to just before its destruction,
// read on the main queue while its call lives.
//
// Threading: the main queue of the connection only; no lock.
#ifndef ZP_AUDIO_NODES_AUDIO_NETWORK_PLAYBACK_H
#define ZP_AUDIO_NODES_AUDIO_NETWORK_PLAYBACK_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "audio/nodes/audio_node_base.h"
#include "commons/stats/stats_sources.h"
#include "webrtc/call/audio_receive_stream.h"

namespace webrtc {
class Call;
class Transport;
}  // namespace webrtc

namespace zorva::audio {

class AudioOptionsManager;
class AudioState;

class AudioNetworkPlayback final : public MediaNodeBase {
 public:
  static constexpr const char* kTag = "[ANP]";
  static constexpr const char* kTransportCcUri =
      "urn:ietf:params:draft-holmer-rmcat-transport-wide-cc-extensions-01";
  static constexpr int kTransportCcId = 5;

  struct Handles {
    std::shared_ptr<AudioState> state;
    std::weak_ptr<webrtc::Call> call;
    // The engine's options manager; null: no key is read and no option
    // applies.
    std::shared_ptr<AudioOptionsManager> options;
    // Whether the service object exists: without it no key is read.
    bool service = true;
  };

  struct ReceiveParams {
    uint32_t localSsrc = 0;
    uint32_t remoteSsrc = 0;
    std::string syncGroup;
    webrtc::Transport* rtcpTransport = nullptr;  // borrowed; may be null
    std::string dumpDirectory;
    bool audioCc = false;
    int32_t neteqVersion = 0;
    bool neteqPrebuffer = false;
    int32_t neteqPrebufferMaxDelay = 500;
    int64_t streamConfigExtra = 0;
    uint32_t uid = 0;
    int32_t neteqPredump = -1;
  };

  explicit AudioNetworkPlayback(Handles handles);
  // Unregisters the streams still handed out; the streams stay the caller's.
  ~AudioNetworkPlayback() override;

  // A started-nothing receive stream owned by the caller until it is handed
  // to destroyReceiveStream; null when the call is gone or refused.
  webrtc::AudioReceiveStream* createReceiveStream(const ReceiveParams& params);
  // Ignores null; once the call is gone only the statistics source goes.
  void destroyReceiveStream(webrtc::AudioReceiveStream* stream);
  std::shared_ptr<AudioState> getAudioState() const { return handles_.state; }

  // The configuration createReceiveStream would hand the call, keys read
  // and options applied as there.
  webrtc::AudioReceiveStream::Config buildConfig(const ReceiveParams& params);

  // A receive stream's statistics as the collector reads them.
  static stats::AudioReceiveStreamReading receiveStreamReadingOf(const webrtc::AudioReceiveStream::Stats& stats);

 private:
  // One stream's statistics face; after the call took the stream, the last
  // record read stands.
  class ReceiveStreamSource final : public stats::IAudioReceiveStreamStatsSource {
   public:
    ReceiveStreamSource(std::weak_ptr<webrtc::Call> call, webrtc::AudioReceiveStream* stream)
        : call_(std::move(call)), stream_(stream) {}
    stats::AudioReceiveStreamReading readAudioReceiveStreamStats() override;

   private:
    const std::weak_ptr<webrtc::Call> call_;
    webrtc::AudioReceiveStream* const stream_;
    webrtc::AudioReceiveStream::Stats last_;
  };

  void publishRemoteKeys();
  void forgetStreamSource(webrtc::AudioReceiveStream* stream);

  Handles handles_;
  // The registered source of every stream handed out and not yet destroyed.
  std::map<webrtc::AudioReceiveStream*, std::unique_ptr<ReceiveStreamSource>> sources_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_AUDIO_NETWORK_PLAYBACK_H
