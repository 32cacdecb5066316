// The factories through which the audio processing module gets its AI noise
// suppressor and AI echo canceller from the extension providers
// "zorva_custom_ains" and "zorva_custom_aiaec": the module knows factories,
// not providers. Each factory creates wrappers; each wrapper holds one
// filter that the provider created ("ai_noise_suppression_source" or
// "ai_echo_cancellation_source") and forwards the module's two processing
// calls to it untouched.
//
// A provider that yields no filter (or one that does not speak
// IAiAudioExtensionFilter) leaves a working wrapper that answers -1.
//
// Ownership: each factory holds a reference to its provider, so that a
// provider the registry drops (unregistered, replaced, cleared) keeps
// serving the module that still holds the factory; a factory lives until its
// destroy, a wrapper until its destroy.
#ifndef ZP_AUDIO_BUILTIN_AI_EXTENSION_FACTORIES_H
#define ZP_AUDIO_BUILTIN_AI_EXTENSION_FACTORIES_H

#include <cstdint>

#include "zorva/zorva_extension.h"

namespace zorva::rtc {

// The filter an AI provider creates: an audio filter with the module's two
// processing calls and a version text. The arguments are the module's and
// pass through unchanged.
class IAiAudioExtensionFilter : public IAudioFilter {
 public:
  virtual int32_t processCapture(const void* input, void* output, int32_t samples_per_channel,
                                 int32_t channels, int32_t sample_rate_hz) = 0;
  virtual int32_t analyzeRender(const void* input, void* output, int32_t samples_per_channel,
                                int32_t channels, int32_t sample_rate_hz) = 0;
  // Static or provider-owned text, or null.
  virtual const char* version() = 0;

 protected:
  ~IAiAudioExtensionFilter() override = default;
};

}  // namespace zorva::rtc

namespace zorva::audio {

class AiExtensionWrapper {
 public:
  // -1 without a filter.
  virtual int32_t processCapture(const void* input, void* output, int32_t samples_per_channel,
                                 int32_t channels, int32_t sample_rate_hz) = 0;
  virtual int32_t analyzeRender(const void* input, void* output, int32_t samples_per_channel,
                                int32_t channels, int32_t sample_rate_hz) = 0;
  // Deletes the wrapper, releasing its filter.
  virtual void destroy() = 0;
  virtual const char* version() = 0;

 protected:
  virtual ~AiExtensionWrapper() = default;
};

class AiExtensionFactory {
 public:
  // A new wrapper, owned by the caller until its destroy.
  virtual AiExtensionWrapper* create() = 0;
  // Deletes the factory.
  virtual void destroy() = 0;

 protected:
  virtual ~AiExtensionFactory() = default;
};

class AiNsExtensionWrapper;
class AiAecExtensionWrapper;

class AiNsExtensionFactory final : public AiExtensionFactory {
 public:
  // Takes a reference to `provider` (may be null).
  explicit AiNsExtensionFactory(rtc::IExtensionProvider* provider) : provider_(provider) {}
  AiExtensionWrapper* create() override;
  void destroy() override { delete this; }

 private:
  ~AiNsExtensionFactory() override = default;
  const zorva_refptr<rtc::IExtensionProvider> provider_;  // may be null
};

class AiAecExtensionFactory final : public AiExtensionFactory {
 public:
  // Takes a reference to `provider` (may be null).
  explicit AiAecExtensionFactory(rtc::IExtensionProvider* provider) : provider_(provider) {}
  AiExtensionWrapper* create() override;
  void destroy() override { delete this; }

 private:
  ~AiAecExtensionFactory() override = default;
  const zorva_refptr<rtc::IExtensionProvider> provider_;  // may be null
};

// What both wrappers share: the filter the provider made (or none) and the
// forwarding of the two processing calls.
class AiFilterWrapperBase : public AiExtensionWrapper {
 public:
  int32_t processCapture(const void* input, void* output, int32_t samples_per_channel,
                         int32_t channels, int32_t sample_rate_hz) override;
  int32_t analyzeRender(const void* input, void* output, int32_t samples_per_channel,
                        int32_t channels, int32_t sample_rate_hz) override;
  void destroy() override { delete this; }
  bool hasFilterForTest() const { return filter_ != nullptr; }

 protected:
  // Asks `provider` (may be null) for the filter `name`.
  AiFilterWrapperBase(rtc::IExtensionProvider* provider, const char* name);
  // Releases the filter.
  ~AiFilterWrapperBase() override;

  rtc::IAiAudioExtensionFilter* filter() const { return filter_; }

 private:
  zorva_refptr<rtc::IAudioFilter> holder_;
  rtc::IAiAudioExtensionFilter* filter_ = nullptr;  // inside holder_
};

// The noise suppressor: without a filter its version is "extension uninit",
// the same text object on every call.
class AiNsExtensionWrapper final : public AiFilterWrapperBase {
 public:
  explicit AiNsExtensionWrapper(rtc::IExtensionProvider* provider)
      : AiFilterWrapperBase(provider, "ai_noise_suppression_source") {}
  const char* version() override;

 private:
  ~AiNsExtensionWrapper() override = default;
};

// The echo canceller: logs the filter's version when it got one; without a
// filter its version is null.
class AiAecExtensionWrapper final : public AiFilterWrapperBase {
 public:
  explicit AiAecExtensionWrapper(rtc::IExtensionProvider* provider);
  const char* version() override;

 private:
  ~AiAecExtensionWrapper() override = default;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_BUILTIN_AI_EXTENSION_FACTORIES_H
