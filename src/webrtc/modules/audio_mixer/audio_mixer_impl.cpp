/*
 * Implements two mixers that pull a 10 ms frame from their sources, choose which frames count and
 * hand the list to a combiner. AudioMixerImpl::Mix picks the rate, gathers frames on its own
 * thread or over worker queues, then either ranks them with a limit and gain ramps or takes those
 * with sound in source order. Its lock_ covers the whole of Mix, so settings and source changes
 * take effect between mixes, while gathering_lock_ guards what the workers share.
 * SimpleAudioMixerImpl does the same pull serially, with no limit and no ramps.
 */
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/audio_frame_operations.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc {

namespace {

// Caps the listed participants mixed in one round; the other sources have their own limit,
// max_mixer_number_, so the two add up.
constexpr size_t kMaxParticipantCandidates = 20;
constexpr const char* kTopLimitTaskName = "GetAudioFromSourcesMixerModeTopLimit";
constexpr const char* kUnlimitTaskName = "GetAudioFromSourcesMixerModeUnlimit";

// Read once in the constructor, so a replacement works only for mixers built after it is set; null
// means xpal_mpq_create.
std::atomic<AudioMixerImpl::QueueCreateFn> g_mixer_queue_create{nullptr};

}  // namespace

MixerSourceState::MixerSourceState(AudioMixer::Source* s)
    : source(s), frame(std::make_unique<AudioFrame>()) {}

MixerSourceState::~MixerSourceState() = default;

// Countdown for one parallel gather. It lives on the stack of gather(), which must therefore wait
// until the last task has counted itself off; remaining is changed under gathering_lock_ once
// tasks are running.
struct AudioMixerImpl::GatherContext {
  size_t remaining = 0;
  xpal_ref_t ares = 0;
};

void AudioMixerImpl::setQueueCreateFnForTest(QueueCreateFn fn) { g_mixer_queue_create = fn; }

std::unique_ptr<AudioMixerImpl> AudioMixerImpl::Create(
    std::unique_ptr<OutputRateCalculator> chooser, bool use_limiter) {
  return std::make_unique<AudioMixerImpl>(std::move(chooser), use_limiter);
}

AudioMixerImpl::AudioMixerImpl(std::unique_ptr<OutputRateCalculator> chooser, bool use_limiter)
    : chooser_(chooser ? std::move(chooser) : std::make_unique<DefaultOutputRateCalculator>()),
      combiner_(use_limiter),
      ref_(new zorva::base::XpalRefObject()) {
  QueueCreateFn create = g_mixer_queue_create.load();
  if (create == nullptr) create = &xpal_mpq_create;
  for (int i = 0; i < kWorkerQueues; ++i) {
    const std::string name = "AudioMixerMPQ_" + std::to_string(i);
    const int qid = create(kQueuePriority, kQueueCapacity, name.c_str(), nullptr, nullptr, nullptr);
    // A queue that could not be created is kept as 0, and a single 0 makes Mix gather serially.
    queues_[static_cast<size_t>(i)] = qid > 0 ? qid : 0;
  }
}

AudioMixerImpl::~AudioMixerImpl() {
  for (int& qid : queues_) {
    // The queues go before ref_ is released, because their tasks are posted under that reference
    // and use this mixer.
    if (qid > 0) xpal_mpq_destroy_wait(qid);
    qid = 0;
  }
  ref_.reset();
}

bool AudioMixerImpl::AddSource(Source* source) {
  // A null source would only fail later, inside a mix.
  if (source == nullptr) return false;
  rtc::CritScope cs(&lock_);
  // No search for duplicates here: a source added twice gets two entries, and RemoveSource takes
  // out the first one only.
  sources_.push_back(std::make_shared<MixerSourceState>(source));
  return true;
}

void AudioMixerImpl::RemoveSource(Source* source) {
  rtc::CritScope cs(&lock_);
  auto it = std::find_if(sources_.begin(), sources_.end(),
                         [source](const auto& s) { return s->source == source; });
  if (it != sources_.end()) sources_.erase(it);
}

size_t AudioMixerImpl::SourceCount() const {
  rtc::CritScope cs(&lock_);
  return sources_.size();
}

bool AudioMixerImpl::SetMaxMixerNumber(int number) {
  rtc::CritScope cs(&lock_);
  RTC_LOG(Warning, "SetMaxMixerNumber: ", number, ", ", max_mixer_number_);
  // Anything below 4 selects the default instead of being raised to 4, so 3, 0 and negative
  // numbers all act as a reset.
  if (number < 4) {
    max_mixer_number_ = kDefaultMaxMixerNumber;
  } else {
    max_mixer_number_ = std::min(number, kMaxMixerNumberCeiling);
  }
  return true;
}

int AudioMixerImpl::MaxMixerNumber() const {
  rtc::CritScope cs(&lock_);
  return max_mixer_number_;
}

bool AudioMixerImpl::UpdateMixParticipantList(int ssrc, bool selected) {
  rtc::CritScope cs(&lock_);
  RTC_LOG(Warning, "UpdateMixParticipantList: ", ssrc, ", ", selected);
  auto it = std::find_if(participants_.begin(), participants_.end(),
                         [ssrc](const Participant& p) { return p.ssrc == ssrc; });
  // A known ssrc keeps its place in the list, and that place is its rank in selectTopLimit. A new
  // one goes to the end and may push out the oldest: with a limit of 4, adding E to A, B, C, D
  // leaves B, C, D, E.
  if (it != participants_.end()) {
    it->selected = selected;
  } else {
    participants_.push_back(Participant{ssrc, selected});
  }
  if (participants_.size() > static_cast<size_t>(max_mixer_number_)) {
    participants_.erase(participants_.begin());
  }
  return true;
}

void AudioMixerImpl::SetMixingMode(int mode) {
  rtc::CritScope cs(&lock_);
  mixing_mode_ = mode;
}

int AudioMixerImpl::mixingModeForTest() const {
  rtc::CritScope cs(&lock_);
  return mixing_mode_;
}

void AudioMixerImpl::SetParallelGathering(bool parallel) {
  rtc::CritScope cs(&lock_);
  parallel_ = parallel;
}

int AudioMixerImpl::outputFrequencyForTest() const {
  rtc::CritScope cs(&lock_);
  return output_frequency_;
}

std::vector<std::pair<int, bool>> AudioMixerImpl::participantsForTest() const {
  rtc::CritScope cs(&lock_);
  std::vector<std::pair<int, bool>> out;
  for (const Participant& p : participants_) out.emplace_back(p.ssrc, p.selected);
  return out;
}

// Fills the source's own frame at output_frequency_, which Mix must have set before gathering. On
// an error the frame is not to be used, and callers leave the source out of the round.
AudioMixer::Source::AudioFrameInfo AudioMixerImpl::fetch(MixerSourceState& state) {
  const Source::AudioFrameInfo info =
      state.source->GetAudioFrameWithInfo(output_frequency_, state.frame.get());
  if (info == Source::AudioFrameInfo::kError) {
    RTC_LOG(Warning, "failed to GetAudioFrameWithInfo() from source");
  }
  return info;
}

// May run on a worker queue while the thread in Mix holds lock_ and waits, so it must not take
// lock_ itself. The order argument keeps the source's index, since workers finish in any sequence.
void AudioMixerImpl::gatherOther(MixerSourceState& state, size_t order) {
  const Source::AudioFrameInfo info = fetch(state);
  if (info == Source::AudioFrameInfo::kError) return;
  const bool muted = info == Source::AudioFrameInfo::kMuted;
  // Unlimited mixing takes only frames with sound.
  if (muted && mixing_mode_ != kTopLimit) return;
  // Measured before taking gathering_lock_, so that workers wait for each other only during the
  // push.
  const uint64_t energy = muted ? 0 : AudioFrameOperations::frameEnergy(*state.frame);
  rtc::CritScope cs(&gathering_lock_);
  other_candidates_.push_back(Candidate{&state, muted, energy, order});
}

void AudioMixerImpl::sourceHandled(GatherContext& ctx) {
  rtc::CritScope cs(&gathering_lock_);
  if (ctx.remaining == 0) return;
  if (--ctx.remaining == 0 && ctx.ares > 0) {
    // The waiter may return and drop `ctx` from here on.
    xpal_ares_complete(ctx.ares, 0);
  }
}

void AudioMixerImpl::gather(bool parallel) {
  participant_candidates_.clear();
  other_candidates_.clear();
  const bool top_limit = mixing_mode_ == kTopLimit;

  // Participants are fetched here, in the gathering thread; their frames
  // are few and must be there whatever the workers do.
  auto handleParticipant = [this](MixerSourceState& state) -> bool {
    // Returns true for a listed source even when it is deselected or fails, which keeps it out of
    // the other candidates as well. A deselected participant is thus not even fetched.
    const int ssrc = state.source->Ssrc();
    for (size_t p = 0; p < participants_.size(); ++p) {
      if (participants_[p].ssrc != ssrc) continue;
      if (participants_[p].selected) {
        const Source::AudioFrameInfo info = fetch(state);
        if (info != Source::AudioFrameInfo::kError) {
          // The order is the position in participants_, not the source index; the energy stays 0
          // because participants are not ranked by it.
          participant_candidates_.push_back(
              Candidate{&state, info == Source::AudioFrameInfo::kMuted, 0, p});
        }
      }
      return true;
    }
    return false;
  };

  if (!parallel) {
    for (size_t k = 0; k < sources_.size(); ++k) {
      MixerSourceState& state = *sources_[k];
      if (top_limit && handleParticipant(state)) continue;
      gatherOther(state, k);
    }
    return;
  }

  zorva::base::XpalAres ares;
  if (xpal_ref_set_scope(ares.id(), ref_->refId()) != 0) return;
  GatherContext ctx;
  // Counts all sources, not just posted ones, so the count cannot reach zero while the loop is
  // still posting. With 5 sources of which 2 are participants, this thread counts off 2 and the
  // workers 3.
  ctx.remaining = sources_.size();
  ctx.ares = ares.id();
  const char* task_name = top_limit ? kTopLimitTaskName : kUnlimitTaskName;
  size_t posted = 0;
  // Sized before any task runs: the tasks hold pointers into it.
  tasks_.resize(sources_.size());
  for (size_t k = 0; k < sources_.size(); ++k) {
    MixerSourceState* state = sources_[k].get();
    if (top_limit && handleParticipant(*state)) {
      sourceHandled(ctx);
      continue;
    }
    GatherTask* task = &tasks_[k];
    *task = GatherTask{this, state, k, &ctx};
    // Uses the number posted rather than k, so sources handled in this thread leave no gaps in the
    // rotation.
    const int qid = queues_[posted % kWorkerQueues];
    const int rc = zorva::base::runOnQueue(
        qid, ref_->refId(), task_name, [task](uint64_t, void* robj) {
          if (zorva::base::isFreeOnly(robj)) return;
          task->mixer->gatherOther(*task->state, task->order);
          task->mixer->sourceHandled(*task->ctx);
        });
    if (rc < 0) {
      // No task will count this source off, so it is done here, or the wait below would not end.
      // The source misses this round.
      sourceHandled(ctx);
    } else {
      ++posted;
    }
  }
  // With nothing posted there is no task to wait for. Otherwise the wait keeps ctx and ares alive
  // for the tasks that point to them.
  if (posted > 0) {
    int64_t result = 0;
    xpal_ares_wait(ares.id(), -1, &result);
  }
}

// Builds the mix from selected participants first, then from the best of the others, and ramps the
// gains in place. Muted frames take up no slot in either group.
void AudioMixerImpl::selectTopLimit() {
  std::sort(participant_candidates_.begin(), participant_candidates_.end(),
            [](const Candidate& a, const Candidate& b) { return a.order < b.order; });
  const size_t participant_limit =
      std::min(participant_candidates_.size(), kMaxParticipantCandidates);
  size_t taken = 0;
  for (Candidate& c : participant_candidates_) {
    if (taken < participant_limit && !c.muted) {
      mix_list_.push_back(c.state->frame.get());
      ramp_list_.push_back(c.state);
      c.state->is_mixed = true;
      ++taken;
    } else {
      c.state->is_mixed = false;
    }
  }

  std::sort(other_candidates_.begin(), other_candidates_.end(),
            [](const Candidate& a, const Candidate& b) {
              // Sound beats muted, voice beats no voice, then energy decides: an active frame of
              // energy 10 ranks above an inactive one of 1000. The source order breaks ties, so
              // the result does not depend on which worker finished first.
              if (a.muted != b.muted) return !a.muted;
              const bool a_active = a.state->frame->vad_activity_ == AudioFrame::kVadActive;
              const bool b_active = b.state->frame->vad_activity_ == AudioFrame::kVadActive;
              if (a_active != b_active) return a_active;
              if (a.energy != b.energy) return a.energy > b.energy;
              return a.order < b.order;
            });
  taken = 0;
  const size_t max_others = static_cast<size_t>(max_mixer_number_);
  for (Candidate& c : other_candidates_) {
    if (taken < max_others && !c.muted) {
      mix_list_.push_back(c.state->frame.get());
      ramp_list_.push_back(c.state);
      c.state->is_mixed = true;
      ++taken;
      continue;
    }
    c.state->is_mixed = false;
    if (c.state->was_mixed && !c.muted) {
      // Mixed once more while its gain ramps down, so it leaves without a
      // click.
      mix_list_.push_back(c.state->frame.get());
      ramp_list_.push_back(c.state);
    }
  }
  // Only now may was_mixed be overwritten, since the loop above reads the previous round's value.
  // A source that lost its slot is therefore added for one extra round and not again.
  for (Candidate& c : participant_candidates_) c.state->was_mixed = c.state->is_mixed;
  for (Candidate& c : other_candidates_) c.state->was_mixed = c.state->is_mixed;

  for (MixerSourceState* state : ramp_list_) {
    // A source entering or staying ramps from its last gain to 1, a leaving one from its last gain
    // to 0. mix_list_ points to these same frames, so the combiner sees the ramped samples.
    const float target = state->is_mixed ? 1.0f : 0.0f;
    AudioFrameOperations::rampGain(*state->frame, state->gain, target);
    state->gain = target;
  }
}

bool AudioMixerImpl::Mix(size_t channels, AudioFrame* output) {
  rtc::CritScope cs(&lock_);
  preferred_rates_.clear();
  for (const auto& state : sources_) preferred_rates_.push_back(state->source->PreferredSampleRate());
  output_frequency_ = chooser_->CalculateOutputRate(preferred_rates_);
  // Samples per channel in 10 ms: 48000 Hz gives 480. A rate of zero or less gives 0.
  samples_per_10ms_ = output_frequency_ > 0 ? static_cast<size_t>(output_frequency_ / 100) : 0;

  const bool parallel = parallel_ && sources_.size() >= 2 &&
                        std::all_of(queues_.begin(), queues_.end(), [](int q) { return q > 0; });
  mix_list_.clear();
  ramp_list_.clear();
  gather(parallel);
  if (mixing_mode_ == kTopLimit) {
    selectTopLimit();
  } else {
    // Workers append in finishing order, so source order is restored here. This mode ignores
    // participants, the mixer limit and gain ramps.
    std::sort(other_candidates_.begin(), other_candidates_.end(),
              [](const Candidate& a, const Candidate& b) { return a.order < b.order; });
    for (const Candidate& c : other_candidates_) mix_list_.push_back(c.state->frame.get());
  }
  combiner_.Combine(mix_list_, channels, output_frequency_, mix_list_.size(), output);
  // True even when no frame was mixed, unlike SimpleAudioMixerImpl::Mix.
  return true;
}

// ---- SimpleAudioMixerImpl -------------------------------------------------------

SimpleAudioMixerImpl::SimpleAudioMixerImpl(std::unique_ptr<OutputRateCalculator> chooser)
    : chooser_(chooser ? std::move(chooser) : std::make_unique<FixedRateCalculator>(48000)),
      combiner_(false) {}

SimpleAudioMixerImpl::~SimpleAudioMixerImpl() = default;

bool SimpleAudioMixerImpl::AddSource(Source* source) {
  if (source == nullptr) return false;
  rtc::CritScope cs(&lock_);
  // A source may be present only once here; a second add is refused and leaves the list as it was.
  for (const auto& state : sources_) {
    if (state->source == source) {
      RTC_LOG(Info, "Source already added to mixer");
      return false;
    }
  }
  sources_.push_back(std::make_shared<MixerSourceState>(source));
  return true;
}

void SimpleAudioMixerImpl::RemoveSource(Source* source) {
  rtc::CritScope cs(&lock_);
  auto it = std::find_if(sources_.begin(), sources_.end(),
                         [source](const auto& s) { return s->source == source; });
  if (it == sources_.end()) {
    RTC_LOG(Info, "Source not present in mixer");
    return;
  }
  sources_.erase(it);
}

size_t SimpleAudioMixerImpl::SourceCount() const {
  rtc::CritScope cs(&lock_);
  return sources_.size();
}

bool SimpleAudioMixerImpl::Mix(size_t channels, AudioFrame* output) {
  rtc::CritScope cs(&lock_);
  preferred_rates_.clear();
  for (const auto& state : sources_) preferred_rates_.push_back(state->source->PreferredSampleRate());
  output_frequency_ = chooser_->CalculateOutputRate(preferred_rates_);
  samples_per_10ms_ = output_frequency_ > 0 ? static_cast<size_t>(output_frequency_ / 100) : 0;
  mix_list_.clear();
  for (const auto& state : sources_) {
    const Source::AudioFrameInfo info =
        state->source->GetAudioFrameWithInfo(output_frequency_, state->frame.get());
    if (info == Source::AudioFrameInfo::kError) {
      RTC_LOG(Warning, "failed to GetAudioFrameWithInfo() from source");
      continue;
    }
    if (info == Source::AudioFrameInfo::kMuted) continue;
    mix_list_.push_back(state->frame.get());
  }
  combiner_.Combine(mix_list_, channels, output_frequency_, mix_list_.size(), output);
  // False tells the caller that no source gave sound; the combiner has still been run on output
  // with an empty list.
  return !mix_list_.empty();
}

}  // namespace webrtc
