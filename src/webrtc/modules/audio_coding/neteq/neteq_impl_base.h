// The jitter buffer itself, written once for both generations over each
// generation's own components (the `Gen` traits of neteq0::Generation and
// neteq1::Generation): packet insertion, the 10 ms output with its decision,
// extraction, decoding and operations, and the control operations. Where the
// generations differ the code branches on Gen::kVersion; generation 0 adds
// the delay manager and decision logic of its own, stable playout, the remote
// pause and muting by timestamp, generation 1 drives a NetEqController.
//
// Each generation's neteq_impl.cpp instantiates it. Every public operation
// takes crit_ for its whole body.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NETEQ_IMPL_BASE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NETEQ_IMPL_BASE_H

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/api/neteq/neteq.h"
#include "webrtc/modules/audio_coding/neteq-new/neteq_controller.h"
#include "webrtc/modules/audio_coding/neteq/buffer_level_filter.h"
#include "webrtc/modules/audio_coding/neteq/comfort_noise.h"
#include "webrtc/modules/audio_coding/neteq/decision_logic.h"
#include "webrtc/modules/audio_coding/neteq/delay_manager.h"
#include "webrtc/modules/audio_coding/neteq/delay_peak_detector.h"
#include "webrtc/modules/audio_coding/neteq/dtmf_buffer.h"
#include "webrtc/modules/audio_coding/neteq/dtmf_tone_generator.h"
#include "webrtc/modules/audio_coding/neteq/expand_uma_logger.h"
#include "webrtc/modules/audio_coding/neteq/playout_quality_tracker.h"
#include "webrtc/modules/audio_coding/neteq/random_vector.h"
#include "base/seq_ring.h"
#include "webrtc/modules/audio_coding/neteq/rtcp.h"
#include "webrtc/modules/audio_coding/neteq/tick_timer.h"
#include "webrtc/modules/audio_coding/neteq/timestamp_scaler.h"
#include "webrtc/rtc_base/critical_section.h"
#include "webrtc/rtc_base/timestamp_unwrapper.h"
#include "webrtc/system_wrappers/clock.h"

namespace webrtc::neteq_shared {

// Result codes of the insertion and output steps; the public operations
// answer 0 for kNoError and -1 for any other.
enum NetEqError : int {
  kNoError = 0,
  kOtherError = 1,
  kUnknownRtpPayloadType = 2,
  kDecoderNotFound = 3,
  kInvalidPointer = 4,  // an empty payload
  kAccelerateError = 5,
  kPreemptiveExpandError = 6,
  kComfortNoiseErrorCode = 7,
  kDecoderErrorCode = 8,
  kOtherDecoderError = 9,
  kInvalidOperation = 10,
  kDtmfParsingError = 11,
  kDtmfInsertError = 12,
  kSampleUnderrun = 13,
  kDecodedTooMuch = 14,
  kRedundancySplitError = 15,
  kPacketBufferCorruption = 16,
};

// One implementation serves both generations, with the differing types taken from Gen at compile
// time. Components that last as long as the buffer are held by const pointers, while the signal
// operations and their buffers sit in replaceable ones, since they depend on the sample rate and
// channel count. Private steps report NetEqError codes, which the public operations reduce to 0 or
// -1.
template <class Gen>
class NetEqImplT : public NetEq {
 public:
  using Operations = typename Gen::Operations;
  using Modes = typename Gen::Modes;
  using AudioMultiVector = typename Gen::AudioMultiVector;
  using SyncBuffer = typename Gen::SyncBuffer;
  using BackgroundNoise = typename Gen::BackgroundNoise;
  using Expand = typename Gen::Expand;
  using Merge = typename Gen::Merge;
  using Normal = typename Gen::Normal;
  using Accelerate = typename Gen::Accelerate;
  using PreemptiveExpand = typename Gen::PreemptiveExpand;
  using PacketBuffer = typename Gen::PacketBuffer;
  using DecoderDatabase = typename Gen::DecoderDatabase;
  using StatisticsCalculator = typename Gen::StatisticsCalculator;
  using PostDecodeVad = typename Gen::PostDecodeVad;
  using NackTracker = typename Gen::NackTracker;
  // A constant expression, so it can steer an if constexpr that drops the other generation's
  // branch from the instantiation.
  static constexpr bool kGen0 = Gen::kVersion == 0;

  // The components a jitter buffer owns, built in the order the generation
  // needs them. Tests may replace any of them before handing the record to
  // the constructor.
  struct Dependencies {
    // `controller_factory` is generation 1's and required there.
    Dependencies(const NetEq::Config& config, Clock* clock,
                 const std::shared_ptr<AudioDecoderFactory>& decoder_factory,
                 const typename Gen::ControllerFactory* controller_factory);
    // Declaring a destructor suppresses the implicit move constructor, and the unique_ptr members
    // rule out copying. The record can therefore not be moved as a whole; its members have to be
    // moved out one by one.
    ~Dependencies();

    // A plain pointer that owns nothing: the clock has to outlive the record and the jitter buffer
    // built from it.
    Clock* clock;
    std::unique_ptr<TickTimer> tick_timer;
    std::unique_ptr<StatisticsCalculator> stats;
    std::unique_ptr<neteq0::BufferLevelFilter> buffer_level_filter;
    std::unique_ptr<DecoderDatabase> decoder_database;
    std::unique_ptr<neteq0::DelayPeakDetector> delay_peak_detector;
    std::unique_ptr<neteq0::DelayManager> delay_manager;
    std::unique_ptr<DtmfBuffer> dtmf_buffer;
    std::unique_ptr<DtmfToneGenerator> dtmf_tone_generator;
    std::unique_ptr<PacketBuffer> packet_buffer;
    // Null in generation 0, and in generation 1 the one that NetEqImplT drives.
    std::unique_ptr<neteq1::NetEqController> controller;
    std::unique_ptr<typename Gen::RedPayloadSplitter> red_payload_splitter;
    std::unique_ptr<TimestampScaler> timestamp_scaler;
    // Factories are handed over here instead of finished operations, because the operations need a
    // sample rate and channel count, which may change during the buffer's life.
    std::unique_ptr<typename Gen::AccelerateFactory> accelerate_factory;
    std::unique_ptr<typename Gen::ExpandFactory> expand_factory;
    std::unique_ptr<typename Gen::PreemptiveExpandFactory> preemptive_expand_factory;
  };

  // Takes the record by rvalue reference, so a caller passes it with std::move and must not count
  // on its pointers afterwards.
  NetEqImplT(const NetEq::Config& config, Dependencies&& deps, bool create_components = true);
  ~NetEqImplT() override;

  // NetEq
  int InsertPacket(const RTPHeader& rtp_header, std::span<const uint8_t> payload,
                   uint32_t receive_timestamp) override;
  void InsertEmptyPacket(const RTPHeader& rtp_header) override;
  // Default arguments of a virtual function come from the static type of the call, not from the
  // override that runs, so these have to stay equal to those declared in NetEq.
  int GetAudio(AudioFrame* audio_frame, bool* muted, int* sample_rate_hz = nullptr,
               std::optional<int> operation_override = std::nullopt) override;
  void SetCodecs(const std::map<int, SdpAudioFormat>& codecs) override;
  int RegisterPayloadType(NetEqDecoder codec, const std::string& codec_name,
                          uint8_t rtp_payload_type) override;
  int RegisterExternalDecoder(AudioDecoder* decoder, NetEqDecoder codec,
                              const std::string& codec_name, uint8_t rtp_payload_type) override;
  // Unlike the int overload, where 0 means success, this one returns a bool. As 0 converts to
  // false, the two results cannot be tested in the same way.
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
  // Const and returned by value, so the caller's copy stays unchanged while the buffer runs on;
  // NetworkStatistics is not const and fills a struct of the caller's.
  NetEqNetworkStatistics CurrentNetworkStatistics() const override;
  NetEqOperationsAndState GetOperationsAndState() const override;
  void GetRtcpStatistics(RtcpStatistics* stats) override;
  void GetRtcpStatisticsNoReset(RtcpStatistics* stats) override;
  void EnableVad() override;
  void DisableVad() override;
  // Empty means that there is no timestamp to report. Zero could not say that, as it is a valid
  // RTP timestamp.
  std::optional<uint32_t> GetPlayoutTimestamp() const override;
  int last_output_sample_rate_hz() const override;
  std::optional<NetEqCodecInfo> GetDecoder(int payload_type) const override;
  std::optional<SdpAudioFormat> GetDecoderFormat(int payload_type) const override;
  void FlushBuffers() override;
  void PacketBufferStatistics(int* current_num_packets, int* max_num_packets) const override;
  // The tracker's SetMaxNackListSize is fatal outside 1 to 500, so a size must lie in that range
  // by the time it gets there.
  void EnableNack(size_t max_nack_list_size) override;
  void DisableNack() override;
  // Can be const although the tracker's GetNackList is not, since constness does not pass through
  // nack_. The tracker's span is valid only until the next call on it, so the numbers go out in a
  // vector of their own, which stays usable after crit_ is released.
  std::vector<uint16_t> GetNackList(int64_t round_trip_time_ms) const override;
  std::vector<uint32_t> LastDecodedTimestamps() const override;
  int SyncBufferSizeMs() const override;
  void SetFirstDecodedCallback(std::function<void()> callback) override;
  void SetDelayManagerOption(int value) override;
  int last_mode() const override;
  NetEqState GetOperationsAndStateInternal() const override;

  // Test hooks.
  size_t OutputSizeSamplesForTest() const { return output_size_samples_; }
  // The reading hooks here take no lock, so a test should call them while no other thread is
  // working on the buffer.
  size_t DecoderFrameLengthForTest() const { return decoder_frame_length_; }
  // Answers 0 while there is no sync buffer, whereas PacketBufferForTest and DtmfBufferForTest
  // dereference their pointers unconditionally.
  size_t SyncBufferLengthForTest() const { return sync_buffer_ ? sync_buffer_->Size() : 0; }
  size_t DecodedBufferLengthForTest() const { return decoded_buffer_.size(); }
  int FsHzForTest() const { return fs_hz_; }
  void SetSampleRateAndChannelsForTest(int fs_hz, size_t channels) {
    // Takes crit_ as the public operations do, because the private method called next changes
    // state that they share.
    rtc::CritScope lock(&crit_);
    SetSampleRateAndChannels(fs_hz, channels);
  }
  int AccelerateFactorForTest() const { return accelerate_factor_; }
  bool AccelerationDisabledForTest() const { return acceleration_disabled_; }
  const neteq0::DelayManager* DelayManagerForTest() const { return delay_manager_.get(); }
  const PacketBuffer& PacketBufferForTest() const { return *packet_buffer_; }
  const DtmfBuffer& DtmfBufferForTest() const { return *dtmf_buffer_; }
  // Speech activity counts only while the VAD is running, so a stopped VAD reads as inactive.
  bool VadActiveForTest() const { return vad_->running() && vad_->active_speech(); }
  int LastVadLengthForTest() const { return last_vad_length_; }
  int PrebufferStateForTest() const { return prebuffer_state_; }
  int RemotePauseStateForTest() const { return remote_pause_state_; }

 protected:
  // A call made while NetEqImplT's own constructor runs reaches this version and not an override,
  // as the derived part does not exist yet. The same holds for CreateDecisionLogic.
  virtual void CreateExpandAndMerge(int fs_hz, size_t channels);
  virtual void CreateDecisionLogic();

 private:
  // Returns a NetEqError value, which InsertPacket reduces to 0 or -1; the exact cause is thus
  // known only inside the class.
  int InsertPacketInternal(const RTPHeader& rtp_header, std::span<const uint8_t> payload,
                           uint32_t receive_timestamp);
  int GetAudioInternal(AudioFrame* audio_frame, bool* muted, std::optional<int> override_op);
  // The pointers are outputs: besides the operation, the decision yields the packets to decode and
  // the DTMF event with its play flag, which the later steps take as input.
  int GetDecision(Operations* operation, PacketList* packet_list, DtmfEvent* dtmf_event,
                  bool* play_dtmf, std::optional<int> override_op);
  int ExtractPackets(size_t required_samples, PacketList* packet_list);
  // The operation comes by pointer, so decoding may still change what was decided; DecodeLoop gets
  // it as a const reference and cannot.
  int Decode(PacketList* packet_list, Operations* operation, int* decoded_length,
             AudioDecoder::SpeechType* speech_type);
  int DecodeCng(AudioDecoder* decoder, int* decoded_length, AudioDecoder::SpeechType* speech_type);
  int DecodeLoop(PacketList* packet_list, const Operations& operation, AudioDecoder* decoder,
                 int* decoded_length, AudioDecoder::SpeechType* speech_type);
  void DoNormal(const int16_t* decoded, size_t decoded_length,
                AudioDecoder::SpeechType speech_type, bool play_dtmf);
  // The decoded samples are writable here, as in DoAccelerate and DoPreemptiveExpand, so a caller
  // should not expect them unchanged afterwards. DoNormal and DoCodecInternalCng take them as
  // const.
  void DoMerge(int16_t* decoded, size_t decoded_length, AudioDecoder::SpeechType speech_type,
               bool play_dtmf);
  int DoExpand(bool play_dtmf);
  int DoAccelerate(int16_t* decoded, size_t decoded_length, AudioDecoder::SpeechType speech_type,
                   bool play_dtmf, bool fast_accelerate);
  int DoPreemptiveExpand(int16_t* decoded, size_t decoded_length,
                         AudioDecoder::SpeechType speech_type, bool play_dtmf);
  int DoRfc3389Cng(PacketList* packet_list, bool play_dtmf);
  void DoCodecInternalCng(const int16_t* decoded, size_t decoded_length);
  // The play flag is passed by pointer, so this step can change it for the caller; the other
  // operations receive it by value.
  int DoDtmf(const DtmfEvent& dtmf_event, bool* play_dtmf);
  int DtmfOverdub(const DtmfEvent& dtmf_event, size_t num_channels, int16_t* output);
  // Generation 0's operation 10, by plc_mode; true when the frame is done.
  bool DoConcealmentMode(AudioFrame* audio_frame, bool* muted, size_t decoded_length);
  // Tops the decoded audio up to 30 ms from the sync buffer's tail (moving
  // the decoded samples up); returns the samples per channel borrowed.
  size_t BorrowFromSyncBuffer(int16_t* decoded, size_t* decoded_length);
  void SetSampleRateAndChannels(int fs_hz, size_t channels);
  void FillMutedFrame(AudioFrame* audio_frame);
  int OutputType() const;
  uint32_t ExternalPlayoutTimestamp() const;
  size_t CurrentBufferSamples() const;
  // For callers inside the class that already hold crit_; FlushBuffers is the public entry that
  // takes the lock.
  void FlushBuffersLocked();
  NetEqNetworkStatistics CurrentNetworkStatisticsLocked() const;
  bool IsTimestretchMode(Modes mode) const;

  // Generation 0: stable playout, pause, mute and bitrate.
  // Generation 0: the accelerate or preemptive-expand strength.
  bool AdjustStretchPercent(int percent, bool acceleration);
  void ApplyStablePlayoutParameters();
  void RestoreStablePlayoutParameters();
  int BufferedMs(bool by_span) const;
  int TargetMs() const;
  // The method is const, but the window comes through a non-const pointer, so its contents may
  // change during the call even when it is one of this object's own rings.
  float WindowRate(::zorva::base::SeqRing<int64_t>* window, int64_t now_ms, int horizon_ms) const;
  float InstantRate(int64_t now_ms);
  float MediumRate(int64_t now_ms);
  bool DetermineDropBuffer(int64_t now_ms);
  void DeterminePrebuffer(int64_t now_ms, Operations operation);
  bool PreBuffering(bool dropped, int64_t now_ms);
  void MuteByTimestamp(AudioFrame* audio_frame);
  void Fade(AudioFrame* audio_frame, float from, float to, size_t ramp_samples) const;
  void ClassifyBitrate(int fs_hz, size_t channels);
  bool AudibleCheck(const int16_t* samples, size_t count);
  bool NewTimestamp(uint32_t timestamp);

  // Mutable so that const getters such as TargetDelayMs can lock it. Being the first member, it is
  // destroyed after all the others.
  mutable rtc::CriticalSection crit_;
  // A copy, so later changes to the caller's config have no effect here.
  const NetEq::Config config_;
  Clock* const clock_;
  // Members are initialised in declaration order and destroyed in reverse. Standing this early,
  // the timer exists before the components below it are set up and outlives the stopwatches
  // further down; moving it below them would reverse that.
  const std::unique_ptr<TickTimer> tick_timer_;
  // As with the pointers below it, const fixes which object is held, not its state: the component
  // cannot be swapped after construction, but its non-const methods can be called, even from const
  // methods of this class.
  const std::unique_ptr<StatisticsCalculator> stats_;
  const std::unique_ptr<neteq0::BufferLevelFilter> buffer_level_filter_;
  const std::unique_ptr<DecoderDatabase> decoder_database_;
  const std::unique_ptr<neteq0::DelayPeakDetector> delay_peak_detector_;
  const std::unique_ptr<neteq0::DelayManager> delay_manager_;
  const std::unique_ptr<DtmfBuffer> dtmf_buffer_;
  const std::unique_ptr<DtmfToneGenerator> dtmf_tone_generator_;
  const std::unique_ptr<PacketBuffer> packet_buffer_;
  // Null in generation 0, so code that uses it has to be limited to generation 1.
  const std::unique_ptr<neteq1::NetEqController> controller_;
  const std::unique_ptr<typename Gen::RedPayloadSplitter> red_payload_splitter_;
  const std::unique_ptr<TimestampScaler> timestamp_scaler_;
  // Has no slot in Dependencies, so unlike its neighbours it cannot be replaced through the
  // record.
  const std::unique_ptr<PostDecodeVad> vad_;
  const std::unique_ptr<typename Gen::ExpandFactory> expand_factory_;
  const std::unique_ptr<typename Gen::AccelerateFactory> accelerate_factory_;
  const std::unique_ptr<typename Gen::PreemptiveExpandFactory> preemptive_expand_factory_;

  // From here on the pointers are not const, so these objects can be rebuilt for a new sample rate
  // or channel count. They start out null, and a raw pointer or reference to one of them does not
  // survive its replacement.
  std::unique_ptr<BackgroundNoise> background_noise_;
  std::unique_ptr<neteq0::DecisionLogic> decision_logic_;
  std::unique_ptr<AudioMultiVector> algorithm_buffer_;
  std::unique_ptr<SyncBuffer> sync_buffer_;
  std::unique_ptr<Expand> expand_;
  std::unique_ptr<Normal> normal_;
  std::unique_ptr<Merge> merge_;
  std::unique_ptr<Accelerate> accelerate_;
  std::unique_ptr<PreemptiveExpand> preemptive_expand_;
  std::unique_ptr<ComfortNoise> comfort_noise_;
  RandomVector random_vector_;
  neteq0::Rtcp rtcp_;
  // Starts null with nack_enabled_ false, so a use has to make sure that the tracker exists.
  std::unique_ptr<NackTracker> nack_;
  ExpandUmaLogger expand_uma_logger_;
  ExpandUmaLogger speech_expand_uma_logger_;
  PlayoutQualityTracker tracker_;

  // A buffer given to BorrowFromSyncBuffer needs room for the topped-up 30 ms, not just for what
  // was decoded: 480 mono samples at 48 kHz grow to 1440.
  std::vector<int16_t> decoded_buffer_;
  std::vector<int16_t> mono_buffer_;   // generation 0: the VAD's downmix
  std::vector<int16_t> scratch_;       // concealment-mode and borrowing area
  std::function<void()> first_decoded_callback_;
  bool first_decoded_ = false;
  std::vector<uint32_t> last_decoded_timestamps_;
  std::vector<RtpPacketArrivalInfo> last_decoded_packet_infos_;

  // The rate, its multiple of 8000 and the 10 ms output size belong together and have to change
  // together: 8000 Hz goes with 1 and 80 samples, 48000 Hz with 6 and 480.
  int fs_hz_ = 8000;
  int fs_mult_ = 1;
  int last_output_sample_rate_hz_ = 8000;
  size_t output_size_samples_ = 80;
  size_t decoder_frame_length_ = 240;
  Modes last_mode_ = Modes::kModeNormal;
  Operations last_operation_ = Operations::kNormal;
  uint32_t playout_timestamp_ = 0;
  bool new_codec_ = false;
  uint32_t timestamp_ = 0;
  bool reset_decoder_ = false;
  // Empty means that no payload type is current; 0 could not serve for that, since it is a valid
  // RTP payload type.
  std::optional<uint8_t> current_rtp_payload_type_;
  std::optional<uint8_t> current_cng_rtp_payload_type_;
  // Optional for the same reason: any 32-bit value, 0 included, can be an SSRC.
  std::optional<uint32_t> ssrc_;
  bool first_packet_ = true;
  // Const like enable_muted_state_ and no_time_stretching_, so the choice is made at construction
  // and holds for the buffer's life.
  const bool enable_fast_accelerate_;
  const bool enable_muted_state_;
  bool nack_enabled_ = false;
  AudioFrame::VADActivity last_vad_activity_ = AudioFrame::kVadPassive;
  std::unique_ptr<TickTimer::Stopwatch> generated_noise_stopwatch_;
  const bool no_time_stretching_;
  int consecutive_internal_cng_ = 0;
  int last_vad_length_ = 0;
  bool reset_stats_on_insert_ = false;  // generation 1's SetRemotePaused
  uint8_t last_decoded_payload_type_ = 0;

  // Generation 1 pre-buffering.
  std::unique_ptr<TickTimer::Stopwatch> gen1_prebuffer_stopwatch_;
  bool gen1_prebuffer_done_ = false;

  // Generation 0 only.
  int accelerate_factor_ = 0;
  int deceleration_factor_ = 0;
  bool acceleration_disabled_ = false;
  bool deceleration_disabled_ = false;
  // A new buffer starts at 3, so it needs no resume before it can play.
  int remote_pause_state_ = 3;  // 0 requested, 1 paused, 2 resuming, 3 normal
  std::optional<int64_t> last_insert_ms_;
  // Behind a pointer because the array takes 4096 bytes, which are spent only once it is
  // allocated; until then it is null.
  std::unique_ptr<std::array<uint32_t, 1024>> pt80_timestamps_;
  ::zorva::base::SeqRing<int64_t> recv_window_3000_;
  ::zorva::base::SeqRing<int64_t> recv_window_30_;
  ::zorva::base::SeqRing<int64_t> recv_window_20_;
  // The comparator is a function pointer, so the set has to be constructed with one. A
  // default-constructed set would hold a null pointer and call it at the first comparison.
  std::set<uint32_t, bool (*)(uint32_t, uint32_t)> timestamp_set_;
  // A node taken out of the set can be given a new value and inserted again without an allocation.
  // The handle owns its node as long as it holds one, and is empty at first.
  decltype(timestamp_set_)::node_type timestamp_spare_node_;
  // What one insertion tells the delay manager, kept for its capacity.
  struct Arrival {
    uint32_t timestamp;
    uint16_t sequence_number;
    bool late;
  };
  std::vector<Arrival> arrivals_;
  bool stable_playout_ = false;
  bool prebuffer_current_ = false;
  bool prebuffer_done_ = false;
  int prebuffer_state_ = 0;
  std::unique_ptr<TickTimer::Stopwatch> prebuffer_stopwatch_;
  size_t prebuffer_start_packets_ = 0;
  // Agrees with the starting packet length below: packets of 10 ms come at 100 per second.
  float smoothed_packet_rate_ = 100.0f;
  int64_t smoothed_rate_update_ms_ = 0;
  int packet_length_ms_ = 10;
  // Negative means not set, since 0 could be a real time.
  int64_t playout_start_ms_ = -1;
  int64_t last_drop_ms_ = 0;
  int64_t last_normal_rate_ms_ = 0;
  int expand_streak_ = 0;
  Operations operation_before_prebuffer_ = Operations::kNormal;
  int64_t per_second_start_ms_ = 0;
  int per_second_accelerate_ = 0;
  int per_second_normal_ = 0;
  uint32_t stored_timestamp_for_state_ = 0;
  // Extends 32-bit timestamps to 64 bits, so that mute positions keep their order across a wrap,
  // which at 48 kHz comes after about 24.9 hours. It remembers earlier values, and positions are
  // comparable only if they went through the same unwrapper.
  U32TimestampUnwrapper mute_unwrapper_;
  std::deque<int64_t> mute_start_times_;
  std::deque<int64_t> mute_starts_;
  std::deque<int64_t> mute_ends_;
  uint32_t last_playout_timestamp_ = 0;
  // Samples and bytes give a rate only if they cover the same stretch of audio, so the two totals
  // must be cleared together. For example, 4000 bytes over 48000 samples at 48 kHz is 32000 bits
  // per second. In 32 bits the sample total would overflow after about a day at that rate.
  uint64_t bitrate_samples_ = 0;
  uint64_t bitrate_bytes_ = 0;
  uint64_t audible_samples_ = 0;
  uint64_t audible_bytes_ = 0;
  int bitrate_class_ = 48000;
  int audible_bitrate_ = 48000;
  bool last_audible_ = true;
  int decoded_level_ = 0;
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NETEQ_IMPL_BASE_H
