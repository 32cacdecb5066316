// The audio send streams of one connection. The audio stream manager gives
// the transport the voice engine's call and the audio state, then drives a
// stream slot through AudioSendStreamConfigUpdate records: creation takes
// the whole record, later updates only the fields that are present. The
// transport keeps each slot's merged configuration, picks the codec from the
// audio profile (or a custom payload type), builds the voice engine's send
// stream configuration and decides whether a change can be applied to the
// running stream or needs a new one.
//
// Return codes: 0 done; -1 no codec, or the call refused the stream; -2 an
// index outside 0..31 (or, for setCall, a missing call or state); -3 no
// call, no audio state or no transport.
//
// Threading: the main queue of the connection only; no lock.
#ifndef ZP_AUDIO_NODES_AUDIO_NETWORK_TRANSPORT_H
#define ZP_AUDIO_NODES_AUDIO_NETWORK_TRANSPORT_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio/nodes/audio_node_base.h"
#include "commons/stats/stats_sources.h"
#include "webrtc/api/audio_codecs/sdp_audio_format.h"
#include "webrtc/call/audio_send_stream.h"

namespace webrtc {
class Call;
class Transport;
struct AudioFecReport;
}  // namespace webrtc

namespace zorva::audio {

class AudioOptionsManager;
class AudioState;

// A codec chosen by its owner in place of the audio profile's.
struct AudioTargetCodec {
  int payloadType = 0;
  webrtc::SdpAudioFormat format{"", 0, 0};
  bool operator==(const AudioTargetCodec&) const = default;
};

// One change of a send stream; absent fields are left as they are.
struct AudioSendStreamConfigUpdate {
  std::optional<int32_t> scenario;         // 0..8
  std::optional<int32_t> channelProfile;   // 0 or 1
  std::optional<int32_t> audioProfile;     // 0..6
  std::optional<int32_t> customPayloadType;  // 254: none
  std::optional<int32_t> customBitrate;      // bit/s; 0: none
  std::optional<int32_t> frameSize;          // ms; rounded to 10, 20, 40 or 60
  std::optional<int32_t> bandwidth;
  std::optional<int32_t> minBitrate;
  std::optional<bool> inbandFec;
  std::optional<int32_t> padFecOffset;
  std::optional<int32_t> padFecBitrate;
  std::optional<int32_t> padFecCount;
  std::optional<int32_t> padFecAdaptive;
  std::optional<int32_t> ccType;
  std::optional<bool> rsfecStatus;
  std::optional<bool> dtx;
  std::optional<int32_t> uplinkMaxFecFrame;
  std::optional<int32_t> maxTransportBitrate;
  std::optional<std::pair<int32_t, int32_t>> rsfecPair;
  std::optional<std::pair<int32_t, int32_t>> fecPair;
  std::optional<int32_t> fecStrategy;
  std::optional<int32_t> bitrateMode;
  std::optional<bool> smoothMode;
  std::optional<webrtc::Transport*> transport;  // borrowed; outlives the streams
  std::optional<webrtc::EncodedAudioTransport*> encodedTransport;
  std::optional<AudioTargetCodec> targetCodec;
};

// What getSendConfig reports of a slot.
struct AudioSendConfigReading {
  int32_t scenario = 0;
  int32_t channelProfile = 1;
  int32_t audioProfile = 0;
  int32_t customPayloadType = 254;
  int32_t frameSize = 0;
  int32_t ccType = 0;
  int32_t payloadType = 254;
  uint32_t ssrc = 0;
  int32_t customBitrate = 0;
  bool dtx = false;
  // While a stream runs: its target bitrate (kbit/s) and the bitrate
  // limits of its configuration; 0 otherwise.
  int32_t targetBitrateKbps = 0;
  int32_t minBitrate = 0;
  int32_t maxBitrate = 0;
};

// Also the statistics collector's audio network transport (the state of
// slot 0, registered by its owner); each running send stream is a send
// stream source of its own from its creation to just before its
// destruction. Sources are read on the main queue, as the transport runs.
class AudioNetworkTransport final : public MediaNodeBase, public stats::IAudioNetworkTransportStatsSource {
 public:
  static constexpr const char* kTag = "[ANTP]";
  static constexpr int kSlotCount = 32;
  static constexpr int32_t kNoPayloadType = 254;

  struct CallHandles {
    std::shared_ptr<AudioState> state;
    std::weak_ptr<webrtc::Call> call;
  };

  // `options` (may be null) supplies the codec options of the merged audio
  // options.
  explicit AudioNetworkTransport(std::shared_ptr<AudioOptionsManager> options = nullptr);
  // Stops every running stream.
  ~AudioNetworkTransport() override;

  int setCall(const CallHandles& handles);
  int createSendStream(const AudioSendStreamConfigUpdate& update, int index);
  int stopSendStream(int index);
  int applyConfigUpdate(const AudioSendStreamConfigUpdate& update, int index);
  int getSendConfig(int index, AudioSendConfigReading* out);
  int getDefaultSendConfig(AudioSendConfigReading* out) { return getSendConfig(0, out); }
  // True and `out` filled when a stream runs at `index`.
  bool fetchSendStreamStats(int index, webrtc::AudioSendStream::Stats* out);
  // The last fetched record while a stream runs, else an empty one.
  webrtc::AudioSendStream::Stats getSendStreamStats(int index);
  // Forwarded to the running stream: 0, -2, or -3 without a stream.
  int onLossReport(int index, const webrtc::AudioFecReport& report);
  int onReceiverReport(int index, const webrtc::AudioFecReport& report);
  int onNetworkStats(int index, int dl_loss, int dl_jitter_ms, int dl_rtt_ms, int net_loss,
                     int con_loss);
  // The receivers' loss (percent) for the running stream's encoder, kept
  // for the streams made later: 0, -2, or -3 without a stream.
  int setPacketLossRate(int index, int percent);

  // ---- stats::IAudioNetworkTransportStatsSource: slot 0's scenario and
  // profiles.
  stats::AudioNetworkTransportReading readAudioNetworkTransportState() override;
  // A send stream's statistics as the collector reads them.
  static stats::AudioSendStreamReading sendStreamReadingOf(const webrtc::AudioSendStream::Stats& stats);

  // Wall-clock milliseconds at construction.
  int64_t createdAtMs() const { return createdAtMs_; }
  // The running stream of a slot, or null (tests).
  webrtc::AudioSendStream* streamForTest(int index);
  // The configuration the slot's next stream would be built with; false
  // when no codec can be chosen.
  bool buildConfigForTest(int index, webrtc::AudioSendStream::Config* out);

 private:
  // The statistics face of one slot's running stream.
  class SendStreamSource final : public stats::IAudioSendStreamStatsSource {
   public:
    SendStreamSource(AudioNetworkTransport& owner, int index) : owner_(owner), index_(index) {}
    stats::AudioSendStreamReading readAudioSendStreamStats() override;

   private:
    AudioNetworkTransport& owner_;
    const int index_;
  };

  struct Slot {
    int32_t scenario = 0;
    int32_t channelProfile = 1;
    int32_t audioProfile = 0;
    int32_t customPayloadType = kNoPayloadType;
    int32_t customBitrate = 0;
    int32_t frameSize = 0;
    int32_t bandwidth = 0;
    int32_t minBitrate = -1;
    bool inbandFec = false;
    int32_t padFecOffset = 0;
    int32_t padFecBitrate = 0;
    int32_t padFecCount = 1;
    int32_t padFecAdaptive = 1;
    int32_t ccType = 0;
    bool rsfecStatus = false;
    std::map<int, bool> dtx;  // layer -> value; the highest layer wins
    int32_t uplinkMaxFecFrame = 0;
    int32_t maxTransportBitrate = 1000000;
    std::pair<int32_t, int32_t> rsfecPair{0, 0};
    std::pair<int32_t, int32_t> fecPair{0, 0};
    int32_t fecStrategy = 0;
    int32_t bitrateMode = 0;
    bool smoothMode = false;
    webrtc::Transport* transport = nullptr;
    webrtc::EncodedAudioTransport* encodedTransport = nullptr;
    std::optional<AudioTargetCodec> targetCodec;
    webrtc::SdpAudioFormat format{"", 0, 0};
    int64_t targetBitrate = 0;
    uint32_t ssrc = 0;
    int32_t payloadType = kNoPayloadType;
    webrtc::AudioSendStream::Stats stats;
    // The receivers' last loss (percent), given again to every new stream:
    // the next report may be long in coming.
    std::optional<int> packetLossRate;
    webrtc::AudioSendStream* stream = nullptr;
    // Registered with the collector while `stream` is set.
    std::unique_ptr<SendStreamSource> source;

    bool effectiveDtx() const { return dtx.empty() ? false : dtx.rbegin()->second; }
  };

  // Where a rebuilt stream carries on: its predecessor's SSRC and one
  // packet's length in RTP units.
  struct Continuation {
    uint32_t ssrc = 0;
    uint32_t timestampStep = 0;
  };

  static bool validIndex(int index) { return static_cast<unsigned>(index) < kSlotCount; }
  static Continuation continuationOf(const Slot& slot);
  int createStream(const AudioSendStreamConfigUpdate& update, int index, const std::optional<Continuation>& from);
  void mergeConfig(Slot& slot, const AudioSendStreamConfigUpdate& update);
  bool chooseCodec(Slot& slot);
  bool buildConfig(Slot& slot, webrtc::AudioSendStream::Config* out);
  void stopStream(Slot& slot, webrtc::Call& call);
  // Unregisters the slot's stream source; the stream itself is left alone.
  void forgetStreamSource(Slot& slot);

  std::shared_ptr<AudioOptionsManager> options_;
  std::weak_ptr<webrtc::Call> call_;
  std::shared_ptr<AudioState> state_;
  std::array<Slot, kSlotCount> slots_;
  int64_t createdAtMs_ = 0;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_AUDIO_NETWORK_TRANSPORT_H
