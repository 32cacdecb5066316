/*
 * Gives the audio processing module wrappers that stand in front of a provider's filter. A
 * factory's create passes its provider to a new wrapper, whose base constructor asks for the
 * filter by name, once. From then on the calls go through a cached typed pointer, which the
 * counted holder beside it keeps valid.
 */
#include "audio/builtin/ai_extension_factories.h"

#include <string>

#include "base/log/log.h"

namespace zorva::audio {

namespace {

// The provider's filter of `name` when it speaks the AI interface.
rtc::IAiAudioExtensionFilter* obtain(rtc::IExtensionProvider* provider, const char* name,
                                     zorva_refptr<rtc::IAudioFilter>& holder) {
  if (provider == nullptr) return nullptr;
  holder = provider->createAudioFilter(name);
  // The cast also yields null for a null holder. A filter of another type is released at once, so
  // the wrapper never holds one it cannot call.
  auto* filter = dynamic_cast<rtc::IAiAudioExtensionFilter*>(holder.get());
  if (filter == nullptr) holder = nullptr;
  return filter;
}

}  // namespace

AiExtensionWrapper* AiNsExtensionFactory::create() {
  return new AiNsExtensionWrapper(provider_.get());
}

AiExtensionWrapper* AiAecExtensionFactory::create() {
  return new AiAecExtensionWrapper(provider_.get());
}

// holder_ is declared before filter_, so it is already constructed when obtain stores into it; the
// opposite order would construct it over the stored reference.
AiFilterWrapperBase::AiFilterWrapperBase(rtc::IExtensionProvider* provider, const char* name)
    : filter_(obtain(provider, name, holder_)) {}

AiFilterWrapperBase::~AiFilterWrapperBase() {
  filter_ = nullptr;
  holder_ = nullptr;
}

int32_t AiFilterWrapperBase::processCapture(const void* input, void* output, int32_t samples,
                                            int32_t channels, int32_t rate) {
  return filter_ != nullptr ? filter_->processCapture(input, output, samples, channels, rate) : -1;
}

int32_t AiFilterWrapperBase::analyzeRender(const void* input, void* output, int32_t samples,
                                           int32_t channels, int32_t rate) {
  return filter_ != nullptr ? filter_->analyzeRender(input, output, samples, channels, rate) : -1;
}

const char* AiNsExtensionWrapper::version() {
  if (filter() != nullptr) return filter()->version();
  // Never deleted, so the text outlives every wrapper.
  static const std::string* const kUninit = new std::string("extension uninit");
  return kUninit->c_str();
}

AiAecExtensionWrapper::AiAecExtensionWrapper(rtc::IExtensionProvider* provider)
    : AiFilterWrapperBase(provider, "ai_echo_cancellation_source") {
  if (filter() != nullptr) {
    const char* version = filter()->version();
    // version may be null, which %s must not receive.
    base::log(base::kLogInfo, "AEC_Extension, AIAEC version: %s", version != nullptr ? version : "");
  }
}

const char* AiAecExtensionWrapper::version() {
  return filter() != nullptr ? filter()->version() : nullptr;
}

}  // namespace zorva::audio
