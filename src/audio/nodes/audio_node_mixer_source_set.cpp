/*
 * Turns timer ticks into mixing rounds. onMixTick works out under lock_ how many rounds are owed
 * and posts them to task_, where mixRound pulls the sources through mixer_ and passes the result
 * to output_node_. A continuation queued behind that work writes the count it reached back to
 * rounds_done_, from which the next tick goes on. startMix and stopMix steer this through
 * started_, which is read at the start of a tick and again before each round.
 */
#include "audio/nodes/audio_node_mixer_source_set.h"

#include <utility>

#include "base/log/log.h"
#include "commons/clock.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

constexpr const char* kMixerSourceSetTag = "[ANMSS]";

}  // namespace

std::shared_ptr<AudioNodeMixerSourceSet> AudioNodeMixerSourceSet::create(
    std::unique_ptr<webrtc::OutputRateCalculator> rate_calculator, int max_sources) {
  // The custom deleter makes the last release go through destroy instead of a plain delete.
  return std::shared_ptr<AudioNodeMixerSourceSet>(
      new AudioNodeMixerSourceSet(std::move(rate_calculator), max_sources),
      [](AudioNodeMixerSourceSet* set) { set->destroy(true); });
}

AudioNodeMixerSourceSet::AudioNodeMixerSourceSet(
    std::unique_ptr<webrtc::OutputRateCalculator> rate_calculator, int max_sources)
    : qid_(xpal_mpq_main()),
      max_sources_(max_sources),
      output_node_(std::make_shared<AudioPassThroughNode>(false)),
      mixer_(std::make_shared<webrtc::SimpleAudioMixerImpl>(std::move(rate_calculator))),
      task_(new base::XpalTask(2, 1, xpal_mpq_main(), 1, 0)) {}

AudioNodeMixerSourceSet::~AudioNodeMixerSourceSet() {
  // The timer goes first, because its callback holds a raw this and posts to task_. The task goes
  // next, since its work captures this as well; the mixer and the node are reached from there by
  // weak pointers.
  stopMix();
  task_.reset();
  mixer_.reset();
  output_node_.reset();
}

bool AudioNodeMixerSourceSet::addSource(webrtc::AudioMixer::Source* source) {
  // Only -1 skips the check. The comparison is unsigned, so another negative limit becomes huge
  // (-2 acts as 4294967294), while a limit of 0 refuses every source.
  if (max_sources_ != -1 &&
      static_cast<unsigned>(source_count_.load()) >= static_cast<unsigned>(max_sources_)) {
    base::log(base::kLogWarning, "%s: Add too many audio source %p", kMixerSourceSetTag,
              static_cast<void*>(source));
    return false;
  }
  if (mixer_ && !mixer_->AddSource(source)) {
    base::log(base::kLogWarning, "%s Add source %p to audio mixer fail", kMixerSourceSetTag,
              static_cast<void*>(source));
    return false;
  }
  // Counted only once the mixer has accepted the source, so a refused one takes no slot.
  const int count = ++source_count_;
  base::log(base::kLogInfo, "%s: Add audio source %p, number of sources %d", kMixerSourceSetTag,
            static_cast<void*>(source), count);
  return true;
}

void AudioNodeMixerSourceSet::removeSource(webrtc::AudioMixer::Source* source) {
  if (mixer_) mixer_->RemoveSource(source);
  // The count drops without asking whether the mixer knew the source, so call this once per
  // successful addSource.
  const int count = --source_count_;
  base::log(base::kLogInfo, "%s: Remove audio source %p, number of sources %d", kMixerSourceSetTag,
            static_cast<void*>(source), count);
}

void AudioNodeMixerSourceSet::startMix() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (started_) {
      base::log(base::kLogWarning, "%s already started mix", kMixerSourceSetTag);
      return;
    }
  }
  auto timer = std::make_unique<base::XpalTimer>([this](uint64_t) { onMixTick(); }, 10, qid_,
                                                  true);
  std::unique_ptr<base::XpalTimer> old;
  {
    std::lock_guard<std::mutex> timer_guard(timer_lock_);
    old = std::exchange(timer_, std::move(timer));
  }
  old.reset();
  // started_ is set last: a tick of the new timer that comes earlier finds it false and returns. A
  // zero rounds_done_ makes the first real tick take its own time as the base.
  std::lock_guard<std::mutex> guard(lock_);
  rounds_done_ = 0;
  base_time_ms_ = 0;
  started_ = true;
}

void AudioNodeMixerSourceSet::stopMix() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Cleared before the timer is taken away, so that rounds already posted see it too.
    started_ = false;
  }
  std::unique_ptr<base::XpalTimer> old;
  {
    std::lock_guard<std::mutex> timer_guard(timer_lock_);
    // Only moved out here; the timer is destroyed when old leaves the function, with both locks
    // released.
    old = std::move(timer_);
  }
}

bool AudioNodeMixerSourceSet::isMixing() {
  std::lock_guard<std::mutex> guard(lock_);
  // False can be returned while a last round is still finishing.
  return started_;
}

void AudioNodeMixerSourceSet::onMixTick() {
  uint64_t due = 0;
  uint64_t done = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!started_) return;
    const int64_t now = static_cast<int64_t>(commons::currentTimeMs());
    bool restarted = false;
    if (rounds_done_ == 0) {
      base_time_ms_ = now;
      due = 1;
    } else if (now < base_time_ms_) {
      base_time_ms_ = now;
      rounds_done_ = 0;
      due = 1;
    } else {
      // The round at the base time itself counts, hence the + 1. With 2 rounds done, a tick 19 ms
      // after the base gives 19 / 10 + 1 = 2 and mixes nothing; at 20 ms it gives 3 and mixes one.
      due = static_cast<uint64_t>((now - base_time_ms_) / 10) + 1;
      if (due < rounds_done_) {
        base_time_ms_ = now;
        rounds_done_ = 0;
        due = 1;
        restarted = true;
      }
    }
    // With 5 rounds done, a tick 149 ms after the base gives due 15 and mixes ten rounds; at 150
    // ms due is 16, the lag is 11, and the backlog is given up for a single round.
    if (!restarted && due - rounds_done_ > static_cast<uint64_t>(max_lag_)) {
      base_time_ms_ = now;
      rounds_done_ = 0;
      due = 1;
    }
    done = rounds_done_;
  }
  // Shared by the work and the continuation: the work counts the rounds it really ran, so after an
  // early stop the continuation stores that number and not due.
  auto counter = std::make_shared<uint64_t>(done);
  auto frame = std::make_shared<webrtc::AudioFrame>();
  std::weak_ptr<webrtc::SimpleAudioMixerImpl> weak_mixer = mixer_;
  std::weak_ptr<AudioPassThroughNode> weak_node = output_node_;
  task_->postTask("onMixTimer", [this, due, counter, weak_mixer, weak_node, frame] {
    while (*counter < due) {
      {
        // Checked at every round, so a stop (even from inside a round)
        // takes effect at the next boundary.
        std::lock_guard<std::mutex> guard(lock_);
        if (!started_) return;
      }
      mixRound(weak_mixer, weak_node, frame.get());
      ++*counter;
    }
  });
  // Runs after the work above (both on the main queue); the set may be gone
  // by then, so it is reached only through its reference.
  base::asyncResume(0, qid_, "onMixTimer", [ref = refId(), counter](int result) {
    if (result != 0) return;
    // The pointer is read as an XpalRefObject before the downcast, because the set has two bases
    // and a direct cast from void would skip any offset between them.
    base::readRefObject(ref, [&counter](void* object) {
      auto* set = static_cast<AudioNodeMixerSourceSet*>(static_cast<base::XpalRefObject*>(object));
      std::lock_guard<std::mutex> guard(set->lock_);
      set->rounds_done_ = *counter;
    });
  });
}

void AudioNodeMixerSourceSet::mixRound(const std::weak_ptr<webrtc::SimpleAudioMixerImpl>& mixer,
                                       const std::weak_ptr<AudioPassThroughNode>& node,
                                       webrtc::AudioFrame* frame) {
  // Either may be gone at teardown: the round is then skipped but counted.
  if (auto m = mixer.lock()) m->Mix(2, frame);
  if (auto n = node.lock()) n->OnFrame(*frame);
}

void AudioNodeMixerSourceSet::mixRoundForTest(webrtc::AudioFrame* frame) {
  // Runs whether or not mixing is started, and leaves rounds_done_ alone.
  mixRound(mixer_, output_node_, frame);
}

void AudioNodeMixerSourceSet::AddAudioSink(IAudioFrameSink* sink, const AudioSinkWants& wants) {
  if (output_node_) output_node_->AddAudioSink(sink, wants);
}

void AudioNodeMixerSourceSet::RemoveAudioSink(IAudioFrameSink* sink) {
  if (output_node_) output_node_->RemoveAudioSink(sink);
}

void AudioNodeMixerSourceSet::EnableLevelMetering(bool enable, bool) {
  if (output_node_) output_node_->EnableLevelMetering(enable, true);
}

int AudioNodeMixerSourceSet::GetAudioLevel() {
  return output_node_ ? output_node_->GetAudioLevel() : 0;
}

uint64_t AudioNodeMixerSourceSet::roundsDoneForTest() {
  std::lock_guard<std::mutex> guard(lock_);
  // Excludes rounds of a tick whose continuation has not run yet.
  return rounds_done_;
}

}  // namespace zorva::audio
