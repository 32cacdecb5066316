// The audio processing module as the engine adapter drives it, the no-op
// module the audio engine creates, and the application of the apm_* audio
// options onto a module's configuration.
#ifndef ZP_AUDIO_AUDIO_PROCESSING_MODULE_H
#define ZP_AUDIO_AUDIO_PROCESSING_MODULE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/audio_processing_config.h"
#include "audio/options/audio_options.h"

namespace zorva::audio {

class AiExtensionFactory;  // audio/builtin/ai_extension_factories.h
class ApmWarningObserver;  // audio/device/apm_warning_observer.h
class AudioDumpHook;       // audio/dumper/audio_frame_dumper.h

// Ends a factory through its own destroy: factories may come from code that
// must free them itself.
struct AiExtensionFactoryDeleter {
  void operator()(AiExtensionFactory* factory) const;
};
using AiExtensionFactoryPtr = std::unique_ptr<AiExtensionFactory, AiExtensionFactoryDeleter>;

class AudioProcessingModule {
 public:
  virtual ~AudioProcessingModule() = default;
  // Keeps a copy of `config`.
  virtual void ApplyConfig(const AudioProcessingConfig& config) = 0;
  // A copy of the last applied configuration; the default one before any.
  virtual AudioProcessingConfig GetConfig() const = 0;
  virtual AudioProcessingStats GetStatistics() const = 0;
  // The same, for a caller that knows whether a remote track is playing.
  virtual AudioProcessingStats GetStatistics(bool has_remote_tracks) const = 0;
  // The module's single value and its status value (with `detailed`); the
  // transport wrapper copies both into the local statistics.
  virtual int32_t QueryValue() const { return 0; }
  virtual int32_t QueryStatus(bool /*detailed*/) const { return 0; }
  // Forgets what the capture side has learnt (echo path, levels); called
  // when recording starts, when a device changes and on the module's own
  // warnings.
  virtual void ResetCaptureState() {}
  // The channel count the capture side processes; 1 until set.
  virtual int ProcessingChannels() const { return 1; }
  virtual void SetProcessingChannels(int /*channels*/) {}
  // Take the factory the AI echo canceller or AI noise suppressor is made
  // from; a later factory replaces the earlier one, which is destroyed. A
  // module that runs no AI extension destroys it at once.
  virtual void SetAiEchoCancellerFactory(AiExtensionFactoryPtr /*factory*/) {}
  virtual void SetAiNoiseSuppressorFactory(AiExtensionFactoryPtr /*factory*/) {}
  // Where the module's warnings go; empty detaches. The module calls the
  // observer on its own thread.
  virtual void SetWarningObserver(std::shared_ptr<ApmWarningObserver> /*observer*/) {}
  // Where the module writes its data dumps; it owns the hook. A module
  // without dumps destroys it at once.
  virtual void SetDumpHook(std::unique_ptr<AudioDumpHook> hook);
  // Told the module's new delay estimate in ms, on the module's thread,
  // whenever it changes; empty detaches. A module that estimates no delay
  // never calls it.
  virtual void SetDelayChangeObserver(std::function<void(int)> /*observer*/) {}
  // Start and stop the module's own dump through its hook (written while
  // the process's dump switch is on). 0.
  virtual int StartDump() { return 0; }
  virtual int StopDump() { return 0; }
};

// Processes nothing: keeps the configuration it is given and reports default
// statistics; its value is 1. Configuration calls are serialised by the
// owner; the queries are safe from any thread.
class NoopAudioProcessing final : public AudioProcessingModule {
 public:
  static std::shared_ptr<NoopAudioProcessing> create() { return std::make_shared<NoopAudioProcessing>(); }

  void ApplyConfig(const AudioProcessingConfig& config) override { config_ = config; }
  AudioProcessingConfig GetConfig() const override { return config_; }
  AudioProcessingStats GetStatistics() const override { return {}; }
  AudioProcessingStats GetStatistics(bool /*has_remote_tracks*/) const override { return {}; }
  int32_t QueryValue() const override { return 1; }
  void ResetCaptureState() override { capture_resets_.fetch_add(1); }
  int captureResetsForTest() const { return capture_resets_.load(); }
  int ProcessingChannels() const override { return channels_.load(); }
  void SetProcessingChannels(int channels) override { channels_.store(channels); }
  // Kept, never run.
  void SetAiEchoCancellerFactory(AiExtensionFactoryPtr factory) override {
    aec_factory_ = std::move(factory);
  }
  void SetAiNoiseSuppressorFactory(AiExtensionFactoryPtr factory) override {
    ns_factory_ = std::move(factory);
  }
  AiExtensionFactory* aiEchoCancellerFactory() const { return aec_factory_.get(); }
  AiExtensionFactory* aiNoiseSuppressorFactory() const { return ns_factory_.get(); }
  // Kept: this module raises no warning of its own.
  void SetWarningObserver(std::shared_ptr<ApmWarningObserver> observer) override {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    observer_ = std::move(observer);
  }
  std::shared_ptr<ApmWarningObserver> warningObserver() const {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    return observer_;
  }
  // Kept for the module's life: nothing here dumps yet.
  void SetDumpHook(std::unique_ptr<AudioDumpHook> hook) override;
  AudioDumpHook* dumpHook() const;
  // Recorded: this module processes nothing, so it has nothing to dump.
  int StartDump() override {
    dumping_.store(true);
    return 0;
  }
  int StopDump() override {
    dumping_.store(false);
    return 0;
  }
  bool dumpingForTest() const { return dumping_.load(); }

 private:
  std::atomic<int> capture_resets_{0};
  std::atomic<int> channels_{1};
  std::atomic<bool> dumping_{false};
  AudioProcessingConfig config_;
  AiExtensionFactoryPtr aec_factory_;
  AiExtensionFactoryPtr ns_factory_;
  mutable std::mutex observer_mutex_;
  std::shared_ptr<ApmWarningObserver> observer_;
  std::shared_ptr<AudioDumpHook> dump_hook_;  // shared: the hook's type is incomplete here
};

// Where the AI extensions come from: the AI modes take effect only with
// their provider. A lookup, when set, is asked only at the moment an option
// needs the provider (apm_aec_nlp_plan differing from the working mode;
// apm_ains_mode 1 or 2 differing from the mode); the factory it returns is
// handed to the module, and null means the provider is missing. Without a
// lookup the flag says whether the provider is already installed.
struct ApmAiProviders {
  bool noise_suppression = false;
  bool echo_cancellation = false;
  std::function<AiExtensionFactoryPtr()> noise_suppressor;
  std::function<AiExtensionFactoryPtr()> echo_canceller;
};

// Sets the module's processing channel count from apm_process_channels when
// that differs. Then reads the module's configuration, writes every present
// apm_* option that differs from its field (for an optional field: that is
// absent or differs), and applies the result only when something changed.
// The echo canceller's working mode follows apm_aec_nlp_plan only with the
// AI echo canceller's provider; the AI noise suppression mode always follows
// apm_ains_mode, and its FFT size becomes 1024 for modes 1 and 2 with the
// provider and 512 for mode 0. Returns whether ApplyConfig was called.
bool applyApmOptions(AudioProcessingModule& module, const AudioOptions& options,
                     const ApmAiProviders& providers = {});

}  // namespace zorva::audio

#endif  // ZP_AUDIO_AUDIO_PROCESSING_MODULE_H
