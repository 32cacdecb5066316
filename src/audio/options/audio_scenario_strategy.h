// Audio scenario strategies: an application's audio scenario ("meeting",
// "chorus", ...) turned into a profile of audio options. The options
// manager finds the strategy of its current scenario by name and lets it
// apply itself: the profile goes into layer 1 of the manager's store and the
// application's own options into layer 50 again, so that they keep winning.
//
// Six strategies live in a process-wide registry from static initialisation
// until exit. Lookups hand out a further reference each. Strategies hold no
// mutable state; any thread.
#ifndef ZP_AUDIO_OPTIONS_AUDIO_SCENARIO_STRATEGY_H
#define ZP_AUDIO_OPTIONS_AUDIO_SCENARIO_STRATEGY_H

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "audio/options/audio_options.h"
#include "commons/audio_session_config.h"
#include "zorva/zorva_refptr.h"

namespace zorva::audio {

class AudioOptionsManager;

class AudioScenarioStrategy : public RefCountInterface {
 public:
  // The last release deletes the object on the main queue as task
  // "operator()", at once when that cannot be posted.
  void AddRef() const override;
  bool Release() const override;
  bool HasOneRef() const override;

  const std::string& name() const { return name_; }

  // Builds the scenario's profile and stores it with applyProfile.
  // `manager` and `application` (the application's layer 50) may be null,
  // which makes it store nothing and return false. `target`, `applied` and
  // `session` are passed through for strategies that need them; none of the
  // built-in ones reads them. The base stores nothing and returns true.
  virtual bool apply(AudioOptionsManager* manager, void* target, const AudioOptions& applied,
                     const AudioOptions* application,
                     const commons::AudioSessionConfiguration& session);

  // Stores `profile` as layer 1 and `application` as layer 50 of the
  // manager's store (both merge). False, storing nothing, when any of
  // manager, profile or application is null.
  bool applyProfile(AudioOptionsManager* manager, void* target, const AudioOptions* profile,
                    const AudioOptions* application);

 protected:
  explicit AudioScenarioStrategy(std::string name) : name_(std::move(name)) {}
  ~AudioScenarioStrategy() override = default;

 private:
  const std::string name_;
  mutable std::atomic<int32_t> refs_{0};
};

// The registered strategy whose name has exactly these bytes (no case
// folding, no trimming), with one reference taken; null when none. Logs the
// name and the registry size. A null name finds nothing.
zorva_refptr<AudioScenarioStrategy> findAudioOptionsStrategy(const char* name);
// The same lookup over the session preset registry, which holds nothing:
// always null.
zorva_refptr<AudioScenarioStrategy> findAudioSessionPresetStrategy(const char* name);

// The number each built-in strategy writes into audio_scenario.
inline constexpr uint32_t kAudioScenarioDefault = 0;
inline constexpr uint32_t kAudioScenarioGameStreaming = 3;
inline constexpr uint32_t kAudioScenarioChatroom = 5;
inline constexpr uint32_t kAudioScenarioIot = 6;
inline constexpr uint32_t kAudioScenarioChorus = 7;
inline constexpr uint32_t kAudioScenarioMeeting = 8;

}  // namespace zorva::audio

#endif  // ZP_AUDIO_OPTIONS_AUDIO_SCENARIO_STRATEGY_H
