// The holder of one remote stream's jitter buffer: it picks the generation
// from `neteq_version` (1: generation 1, anything else generation 0), owns
// the generation-1 controller factory, and forwards every operation under
// its own lock, recording the calls into the replay dump when configured.
// The audio coding module's receiver creates one per stream.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_WRAPPER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_WRAPPER_H

#include <memory>

#include "webrtc/api/neteq/neteq.h"
#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {

class Clock;
class NetEqDumpWriter;
namespace neteq1 {
class NetEqControllerFactory;
}  // namespace neteq1

class NetEqWrapper final : public NetEq {
 public:
  // `clock` must outlive the holder.
  NetEqWrapper(const NetEq::Config& config, Clock* clock,
               std::shared_ptr<AudioDecoderFactory> decoder_factory);
  ~NetEqWrapper() override;

  // 0 or 1: the generation in use.
  int generation() const { return generation_; }
  // The jitter buffer itself, for tests.
  NetEq* neteq_for_test() { return neteq_.get(); }

  // Writes the kept history of a pre-dump writer to the dump path on the
  // writer's own queue; without a writer nothing happens.
  void StartPredumpWrite();

  // NetEq
  int InsertPacket(const RTPHeader& rtp_header, std::span<const uint8_t> payload, uint32_t receive_timestamp) override;
  void InsertEmptyPacket(const RTPHeader& rtp_header) override;
  int GetAudio(AudioFrame* audio_frame, bool* muted, int* sample_rate_hz = nullptr,
               std::optional<int> operation_override = std::nullopt) override;
  void SetCodecs(const std::map<int, SdpAudioFormat>& codecs) override;
  int RegisterPayloadType(NetEqDecoder codec, const std::string& codec_name, uint8_t rtp_payload_type) override;
  int RegisterExternalDecoder(AudioDecoder* decoder, NetEqDecoder codec, const std::string& codec_name, uint8_t rtp_payload_type) override;
  bool RegisterPayloadType(int rtp_payload_type, const SdpAudioFormat& audio_format) override;
  int RemovePayloadType(uint8_t rtp_payload_type) override;
  void RemoveAllPayloadTypes() override;
  bool SetMinimumDelay(int delay_ms, bool from_external, bool check) override;
  int SetMaximumTargetDelay(int delay_ms) override;
  int EnableStablePlayout(bool enable) override;
  int MuteRemoteFromTimestamp(uint32_t timestamp) override;
  int UnmuteRemoteFromTimestamp(uint32_t timestamp) override;
  bool AdjustAudioAcceleration(int percent) override;
  bool AdjustAudioDeceleration(int percent) override;
  bool SetMaximumDelay(int delay_ms) override;
  void SetRemotePaused(bool paused) override;
  bool SetBaseMinimumDelayMs(int delay_ms) override;
  int GetBaseMinimumDelayMs() const override;
  int TargetDelayMs() const override;
  int CurrentDelayMs() const override;
  int FilteredCurrentDelayMs() const override;
  int NetworkStatistics(NetEqNetworkStatistics* stats) override;
  NetEqLifetimeStatistics GetLifetimeStatistics() const override;
  NetEqNetworkStatistics CurrentNetworkStatistics() const override;
  NetEqOperationsAndState GetOperationsAndState() const override;
  void GetRtcpStatistics(RtcpStatistics* stats) override;
  void GetRtcpStatisticsNoReset(RtcpStatistics* stats) override;
  void EnableVad() override;
  void DisableVad() override;
  std::optional<uint32_t> GetPlayoutTimestamp() const override;
  int last_output_sample_rate_hz() const override;
  std::optional<NetEqCodecInfo> GetDecoder(int payload_type) const override;
  std::optional<SdpAudioFormat> GetDecoderFormat(int payload_type) const override;
  void FlushBuffers() override;
  void PacketBufferStatistics(int* current_num_packets, int* max_num_packets) const override;
  void EnableNack(size_t max_nack_list_size) override;
  void DisableNack() override;
  std::vector<uint16_t> GetNackList(int64_t round_trip_time_ms) const override;
  std::vector<uint32_t> LastDecodedTimestamps() const override;
  int SyncBufferSizeMs() const override;
  void SetFirstDecodedCallback(std::function<void()> callback) override;
  void SetDelayManagerOption(int value) override;
  int last_mode() const override;
  NetEqState GetOperationsAndStateInternal() const override;

 private:
  rtc::CriticalSection crit_;
  std::unique_ptr<neteq1::NetEqControllerFactory> controller_factory_;
  Clock* const clock_;
  int generation_ = 0;
  std::unique_ptr<NetEq> neteq_;
  // Present when the configuration asks for a replay dump.
  std::unique_ptr<NetEqDumpWriter> dump_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_WRAPPER_H
