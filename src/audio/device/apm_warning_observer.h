// Turns the processing module's warnings into main-queue work: resetting the
// capture state of the processing modules, reporting the warning as an audio
// device warning, and switching the echo canceller's saturation option.
//
// The observer does not own the engine: it reaches the audio state and the
// options manager through the two lookups its maker gives it, at the time
// each item runs; an item whose lookup finds nothing does nothing.
//
// Threading: onWarning is called on the processing module's thread and only
// posts; every item runs on the main queue under a weak reference to the
// observer and does nothing once the observer is gone.
#ifndef ZP_AUDIO_DEVICE_APM_WARNING_OBSERVER_H
#define ZP_AUDIO_DEVICE_APM_WARNING_OBSERVER_H

#include <functional>
#include <memory>

#include "zorva/zorva_refptr.h"

namespace zorva::audio {

class AudioOptionsManager;
class AudioState;

class ApmWarningObserver : public std::enable_shared_from_this<ApmWarningObserver> {
 public:
  // Looked up on the main queue for each item and held while it runs, so
  // that an engine going away meanwhile cannot pull them from under it;
  // either may give null.
  using AudioStateLookup = std::function<zorva_refptr<AudioState>()>;
  using OptionsLookup = std::function<std::shared_ptr<AudioOptionsManager>()>;

  static std::shared_ptr<ApmWarningObserver> create(AudioStateLookup audio_state, OptionsLookup options);
  virtual ~ApmWarningObserver();

  // 1070 and 1071: "ResetApmCaptureState", then "ReportApmWarningEvent";
  // 1080 and 1081: "ReportApmWarningEvent"; 0:
  // "HandleEchoCancellationSaturated"; any other code: nothing.
  virtual void onWarning(int code);

 protected:
  ApmWarningObserver(AudioStateLookup audio_state, OptionsLookup options);

 private:
  void post(const char* name, std::function<void(ApmWarningObserver&)> work);
  void resetApmCaptureState();
  void reportApmWarningEvent(int code);
  void handleEchoCancellationSaturated();

  const AudioStateLookup audio_state_;
  const OptionsLookup options_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_DEVICE_APM_WARNING_OBSERVER_H
