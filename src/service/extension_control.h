// The process's extension control: the one object through which extension
// code registers providers, writes log lines, reports events to the
// application's extension observers and asks the engine two questions.
//
// At most one exists per process, held in a process-wide shared pointer
// guarded by its own mutex; the service creates it at initialisation and
// releases it at its end. Providers and the application hold plain pointers;
// providers are told (setExtensionControl with null) before it goes away.
//
// Threading: any thread. getCapabilities and recycleVideoCache wait for the
// main queue (and run inline when called on it).
#ifndef ZP_SERVICE_EXTENSION_CONTROL_H
#define ZP_SERVICE_EXTENSION_CONTROL_H

#include <memory>

#include "base/safe_observer_set.h"
#include "base/xpal_wrappers.h"
#include "zorva/zorva_extension.h"

namespace zorva::rtc {

using ExtensionObserverSet = SafeObserverSet<IExtensionObserver>;

class ExtensionControlImpl : public IExtensionControl {
 public:
  // The control, created first when there is none.
  static std::shared_ptr<ExtensionControlImpl> create();
  // The current control, or empty.
  static std::shared_ptr<ExtensionControlImpl> Get();
  // Tells the registered providers the control is going away, then drops
  // the process-wide reference; the object ends with its last holder.
  static void release();

  ~ExtensionControlImpl() override;
  ExtensionControlImpl(const ExtensionControlImpl&) = delete;
  ExtensionControlImpl& operator=(const ExtensionControlImpl&) = delete;

  // The application's extension observers.
  const std::shared_ptr<ExtensionObserverSet>& observers() const { return observers_; }

  // IExtensionControl
  void getCapabilities(ExtensionCapabilities& capabilities) override;
  int recycleVideoCache() override;
  int reservedOperation(const char* text, void* data, int size) override;
  int log(int level, const char* message) override;
  int notifyProviderObserver(const char* provider, const char* extension, const char* key,
                             const char* value) override;
  int registerProvider(const char* name, IExtensionProvider* provider) override;

 private:
  ExtensionControlImpl();
  // Runs `work` in a main-queue task named `name` and waits for it; 0 when it
  // ran, negative when it could not be run.
  int runOnMainQueue(const char* name, void (*work)(void* arg), void* arg);

  std::shared_ptr<ExtensionObserverSet> observers_;
  // Scope of the tasks the control posts: queued ones run free-only once the
  // control is gone.
  base::XpalRefPtr<base::XpalRefObject> ref_;
};

}  // namespace zorva::rtc

#endif  // ZP_SERVICE_EXTENSION_CONTROL_H
