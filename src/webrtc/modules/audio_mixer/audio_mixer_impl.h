// The full mixer of remote users. Each mix pulls a frame from every source,
// optionally spread over four worker queues, picks who is heard (the
// application's participant list plus the loudest others, up to the maximum
// mixer number), ramps the gains of sources entering or leaving, sums and
// limits. Every operation runs under the mixer lock, so configuration waits
// for a running mix and a source removed from another thread is never
// half-mixed.
#ifndef ZP_WEBRTC_MODULES_AUDIO_MIXER_AUDIO_MIXER_IMPL_H
#define ZP_WEBRTC_MODULES_AUDIO_MIXER_AUDIO_MIXER_IMPL_H

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/xpal_wrappers.h"
#include "webrtc/modules/audio_mixer/audio_mixer.h"
#include "webrtc/modules/audio_mixer/mix_combiner.h"
#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {

// What the mixer keeps for one added source between mixes.
struct MixerSourceState {
  explicit MixerSourceState(AudioMixer::Source* s);
  ~MixerSourceState();

  AudioMixer::Source* source;  // not owned
  bool is_mixed = false;
  bool was_mixed = false;
  float gain = 0.0f;
  // The source writes into it.
  std::unique_ptr<AudioFrame> frame;
};

class AudioMixerImpl : public AudioMixer {
 public:
  static constexpr int kWorkerQueues = 4;
  static constexpr int kDefaultMaxMixerNumber = 3;
  static constexpr int kMaxMixerNumberCeiling = 20;
  static constexpr int kQueuePriority = 5;
  static constexpr int kQueueCapacity = 10000;
  enum MixingMode { kTopLimit = 0, kUnlimited = 1 };

  static std::unique_ptr<AudioMixerImpl> Create(std::unique_ptr<OutputRateCalculator> chooser,
                                                bool use_limiter);
  AudioMixerImpl(std::unique_ptr<OutputRateCalculator> chooser, bool use_limiter);
  // Destroys the worker queues, waiting for each.
  ~AudioMixerImpl() override;

  // AudioMixer
  // False only for null.
  bool AddSource(Source* source) override;
  void RemoveSource(Source* source) override;
  size_t SourceCount() const override;
  // Always true.
  bool Mix(size_t channels, AudioFrame* output) override;

  // Below 4 gives 3, above 20 gives 20. True.
  bool SetMaxMixerNumber(int number);
  int MaxMixerNumber() const;
  // Updates or appends the entry of `ssrc`; the oldest entry goes when the
  // list is then longer than the maximum mixer number. A selected entry is
  // always mixed while it has sound; a deselected one never is. True.
  bool UpdateMixParticipantList(int ssrc, bool selected);
  // kTopLimit (0) selects; any other value mixes every source.
  void SetMixingMode(int mode);
  void SetParallelGathering(bool parallel);

  int outputFrequencyForTest() const;
  int mixingModeForTest() const;
  std::vector<std::pair<int, bool>> participantsForTest() const;

  // Replaces xpal_mpq_create for the queues of mixers created afterwards;
  // null restores it.
  using QueueCreateFn = int (*)(int priority, int capacity, const char* name,
                                xpal_mpq_init_fn init, xpal_mpq_init_fn fini, void* arg);
  static void setQueueCreateFnForTest(QueueCreateFn fn);

 private:
  struct Candidate {
    MixerSourceState* state;
    bool muted;
    uint64_t energy;
    // Where the source sits in the source list (others) or the participant
    // list (participants): ties and gathering order are settled by it, so
    // parallel and serial gathering mix the same.
    size_t order;
  };
  struct Participant {
    int ssrc;
    bool selected;
  };
  struct GatherContext;
  // What one worker task needs; the closure carries only a pointer to it,
  // which keeps the closure inside std::function's own storage.
  struct GatherTask {
    AudioMixerImpl* mixer;
    MixerSourceState* state;
    size_t order;
    GatherContext* ctx;
  };

  void gather(bool parallel);
  // Fetches one source's frame at the output rate; logs a failure.
  Source::AudioFrameInfo fetch(MixerSourceState& state);
  // Fetches a source outside the participant list (on a worker queue when
  // gathering in parallel) and adds what it gives to the other candidates.
  void gatherOther(MixerSourceState& state, size_t order);
  // Counts one source down; the last completes the gathering's wait.
  void sourceHandled(GatherContext& ctx);
  void selectTopLimit();

  mutable rtc::CriticalSection lock_;
  // Guarded by lock_.
  std::unique_ptr<OutputRateCalculator> chooser_;
  int output_frequency_ = 0;
  size_t samples_per_10ms_ = 0;
  int max_mixer_number_ = kDefaultMaxMixerNumber;
  std::vector<std::shared_ptr<MixerSourceState>> sources_;
  std::vector<Participant> participants_;
  MixCombiner combiner_;
  int mixing_mode_ = kTopLimit;
  bool parallel_ = false;
  // Per-mix scratch, kept to spare a mix its allocations.
  std::vector<int> preferred_rates_;
  std::vector<Candidate> participant_candidates_;
  std::vector<Candidate> other_candidates_;
  std::vector<AudioFrame*> mix_list_;
  std::vector<MixerSourceState*> ramp_list_;
  std::vector<GatherTask> tasks_;

  // Fixed after construction.
  std::array<int, kWorkerQueues> queues_{};
  zorva::base::XpalRefPtr<zorva::base::XpalRefObject> ref_;
  // Taken by the worker tasks while they add candidates and count down.
  rtc::CriticalSection gathering_lock_;
};

// Mixes every source that has sound, without selection, ramps or limiter.
class SimpleAudioMixerImpl : public AudioMixer {
 public:
  // Without a chooser the output is always 48 kHz.
  explicit SimpleAudioMixerImpl(std::unique_ptr<OutputRateCalculator> chooser = nullptr);
  ~SimpleAudioMixerImpl() override;

  // AudioMixer
  // False for null or a source already added.
  bool AddSource(Source* source) override;
  void RemoveSource(Source* source) override;
  size_t SourceCount() const override;
  // True when at least one frame was mixed.
  bool Mix(size_t channels, AudioFrame* output) override;

 private:
  mutable rtc::CriticalSection lock_;
  // Guarded by lock_.
  std::unique_ptr<OutputRateCalculator> chooser_;
  int output_frequency_ = 0;
  size_t samples_per_10ms_ = 0;
  std::vector<std::shared_ptr<MixerSourceState>> sources_;
  MixCombiner combiner_;
  std::vector<int> preferred_rates_;
  std::vector<AudioFrame*> mix_list_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_MIXER_AUDIO_MIXER_IMPL_H
