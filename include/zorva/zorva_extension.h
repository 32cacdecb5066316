// Audio extensions: the provider interface that extension libraries
// implement, the extension control through which extension code talks back to
// the engine, the application's extension observer, and the exported entry
// points through which a library declares its provider.
//
// A provider library is loaded by the application through the service. Once
// loaded it calls registerProviderEntry (and, when its provider needs a
// declared interface version, declareProviderVersion), typically from a
// static initialiser. When the provider is first needed the engine calls the
// entry, which creates the provider and hands it to the extension control's
// registerProvider.
//
// Slot orders of the interfaces below are part of the binary interface.
#ifndef ZORVA_ZORVA_EXTENSION_H
#define ZORVA_ZORVA_EXTENSION_H

#include <cstdint>

#include "zorva/zorva_audio_filter.h"
#include "zorva/zorva_refptr.h"

#ifndef ZORVA_EXPORT
#define ZORVA_EXPORT __attribute__((visibility("default")))
#endif

namespace zorva::rtc {

// The version of the provider interface a provider speaks. Two values mean
// something: a `major` of 999 declares a custom provider (created on demand,
// not catalogued), and exactly 2.0.0 makes the engine ask the provider for
// each extension's own version.
struct ProviderVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
};

// Filled by IExtensionControl::getCapabilities.
struct ExtensionCapabilities {
  uint8_t first = 0;
  uint8_t second = 0;
};

// One extension a provider offers: its kind and name. Audio kinds are 0,
// 10000 (local playback), 10001 (post), 10002 (remote playback), 10003 (pcm)
// and 10006 (remote mixed playback); other kinds are catalogued only.
struct ExtensionMetaInfo {
  int type = 0;
  const char* extensionName = nullptr;
};

class IExtensionProvider;

// The engine's side, reached by extension code and by the application
// (getZorvaExtensionControl). Any thread. The pointer is valid while the
// service that made it lives; providers are told (setExtensionControl with
// null) before it goes away.
class IExtensionControl {
 public:
  // Runs on the engine's main queue and waits for it: do not call from a
  // callback that holds up the main queue.
  virtual void getCapabilities(ExtensionCapabilities& capabilities) = 0;
  // 0 once the engine's main queue ran the request; negative when it could
  // not be run.
  virtual int recycleVideoCache() = 0;
  // Not supported: answers -4.
  virtual int reservedOperation(const char* text, void* data, int size) = 0;
  // Writes `message` into the engine log at the log level bits `level`. 0, or
  // -2 for a null or empty message.
  virtual int log(int level, const char* message) = 0;
  // Passes an extension's event to every extension observer, synchronously on
  // the calling thread. 0, or -2 for a missing provider or key; null
  // extension and value are passed as "".
  virtual int notifyProviderObserver(const char* provider, const char* extension, const char* key,
                                     const char* value) = 0;
  // Adds a provider under `name`. 0; -2 for a null or empty name or a null
  // provider; -8 when the engine is not initialised; -19 when the name is in
  // use.
  virtual int registerProvider(const char* name, IExtensionProvider* provider) = 0;

 protected:
  virtual ~IExtensionControl() = default;
};

// The application's observer of extension events; counted.
class IExtensionObserver : public RefCountInterface {
 public:
  // Called on the thread of the extension that reports, while the observer
  // list is locked for reading: do not add or remove extension observers here.
  virtual void onExtensionEvent(const char* /*provider*/, const char* /*extension*/,
                                const char* /*key*/, const char* /*value*/) {}

 protected:
  ~IExtensionObserver() override = default;
};

// A provider of extensions; counted.
class IExtensionProvider : public RefCountInterface {
 public:
  // The engine's control, or null when it is going away. Providers keep the
  // pointer without a reference.
  virtual void setExtensionControl(IExtensionControl* control) = 0;
  // Fills up to `count` entries and lowers `count` to the number filled.
  // Names must stay valid while the provider lives.
  virtual void listExtensions(ExtensionMetaInfo* extensions, int& count) = 0;
  // A new filter for the named extension, or empty.
  virtual zorva_refptr<IAudioFilter> createAudioFilter(const char* name) = 0;
  // Creation operations of the media node factory for other kinds; a new
  // reference or null. Default: null.
  virtual RefCountInterface* createVideoFilter(const char* /*name*/) { return nullptr; }
  virtual RefCountInterface* createVideoSink(const char* /*name*/) { return nullptr; }
  // Not called by the engine.
  virtual void reserved() {}
  // Called only on providers declared with version 2.0.0: the extension's own
  // version. Default: leaves `version` unchanged.
  virtual void getExtensionVersion(const char* /*name*/, ProviderVersion& /*version*/) {}

 protected:
  ~IExtensionProvider() override = default;
};

}  // namespace zorva::rtc

extern "C" {

// The function a library registers: creates its provider and hands it to
// IExtensionControl::registerProvider.
typedef void (*ZorvaProviderEntry)(void);

// Declares (or replaces) the entry of the provider `name`. Ignored for a
// null or empty name or a null entry. Any thread, also before a service
// exists.
ZORVA_EXPORT void registerProviderEntry(const char* name, ZorvaProviderEntry entry);
// Declares (or replaces) the interface version of the provider `name`; read
// when the provider is next added. Ignored for a null or empty name or a null
// version. Any thread.
ZORVA_EXPORT void declareProviderVersion(const char* name,
                                         const zorva::rtc::ProviderVersion* version);
// The process's extension control without a reference; null before the
// service is initialised and after it is released.
ZORVA_EXPORT zorva::rtc::IExtensionControl* getZorvaExtensionControl(void);

}  // extern "C"

#endif  // ZORVA_ZORVA_EXTENSION_H
