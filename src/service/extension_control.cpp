#include "service/extension_control.h"

#include <mutex>
#include <string>

#include "base/log/log.h"
#include "service/extension_provider_registry.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

constexpr int kNotSupported = -4;
constexpr int kNotInitialised = -8;

struct ProcessControl {
  std::mutex mutex;
  std::shared_ptr<ExtensionControlImpl> control;  // guarded by mutex
};
ProcessControl& processControl() {
  static auto* holder = new ProcessControl();
  return *holder;
}

void writeCapabilities(void* arg) {
  auto* capabilities = static_cast<ExtensionCapabilities*>(arg);
  capabilities->first = 1;
  capabilities->second = 0;
}

void doNothing(void*) {}

}  // namespace

ExtensionControlImpl::ExtensionControlImpl()
    : observers_(std::make_shared<ExtensionObserverSet>()), ref_(new base::XpalRefObject()) {}

ExtensionControlImpl::~ExtensionControlImpl() = default;

std::shared_ptr<ExtensionControlImpl> ExtensionControlImpl::create() {
  ProcessControl& p = processControl();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (!p.control) {
    p.control.reset(new ExtensionControlImpl());
    base::log(base::kLogInfo, "ExtensionControlImpl::Extension Control is initialized %p",
              static_cast<void*>(p.control.get()));
  }
  return p.control;
}

std::shared_ptr<ExtensionControlImpl> ExtensionControlImpl::Get() {
  std::shared_ptr<ExtensionControlImpl> control;
  {
    ProcessControl& p = processControl();
    std::lock_guard<std::mutex> lock(p.mutex);
    control = p.control;
  }
  base::log(base::kLogInfo, "ExtensionControlImpl::Get Extension Control %p",
            static_cast<void*>(control.get()));
  return control;
}

void ExtensionControlImpl::release() {
  if (ExtensionProviderRegistry* registry = ExtensionProviderRegistry::instance()) {
    registry->detachExtensionControl();
  }
  std::shared_ptr<ExtensionControlImpl> dropped;
  {
    ProcessControl& p = processControl();
    std::lock_guard<std::mutex> lock(p.mutex);
    dropped.swap(p.control);
  }
}

int ExtensionControlImpl::runOnMainQueue(const char* name, void (*work)(void* arg), void* arg) {
  const int mainQueue = xpal_mpq_main();
  if (mainQueue > 0 && xpal_mpq_this() == mainQueue) {
    // Waiting here for the main queue would wait for ourselves.
    work(arg);
    return 0;
  }
  base::XpalAres ares;
  if (xpal_ref_set_scope(ares.id(), ref_->refId()) != 0) return -1;
  const xpal_ref_t aresId = ares.id();
  const int posted =
      base::runOnQueue(mainQueue, ref_->refId(), name, [work, arg, aresId](uint64_t, void* robj) {
        if (base::isFreeOnly(robj)) return;
        work(arg);
        xpal_ares_complete(aresId, 0);
      });
  if (posted != 0) return posted;
  int64_t result = 0;
  const int waited = xpal_ares_wait(aresId, -1, &result);
  return waited != 0 ? waited : static_cast<int>(result);
}

void ExtensionControlImpl::getCapabilities(ExtensionCapabilities& capabilities) {
  runOnMainQueue("getCapabilities", writeCapabilities, &capabilities);
}

int ExtensionControlImpl::recycleVideoCache() {
  return runOnMainQueue("recycleVideoCache", doNothing, nullptr);
}

int ExtensionControlImpl::reservedOperation(const char*, void*, int) { return kNotSupported; }

int ExtensionControlImpl::log(int level, const char* message) {
  if (message == nullptr || *message == '\0') {
    base::log(base::kLogWarning, "ExtensionControlImpl::log: invalid parameters");
    return kExtensionInvalidArgument;
  }
  base::log(level, "%s: %s", "[Extension]", message);
  return kExtensionOk;
}

int ExtensionControlImpl::notifyProviderObserver(const char* provider, const char* extension,
                                                 const char* key, const char* value) {
  if (provider == nullptr || *provider == '\0' || key == nullptr || *key == '\0') {
    base::log(base::kLogWarning,
              "ExtensionProviderManager::notifyProviderObserver: invalid parameters");
    return kExtensionInvalidArgument;
  }
  const std::string p = provider;
  const std::string e = extension != nullptr ? extension : "";
  const std::string k = key;
  const std::string v = value != nullptr ? value : "";
  const std::shared_ptr<ExtensionObserverSet> set = observers_;
  set->notify([&](IExtensionObserver* o) {
    o->onExtensionEvent(p.c_str(), e.c_str(), k.c_str(), v.c_str());
  });
  return kExtensionOk;
}

int ExtensionControlImpl::registerProvider(const char* name, IExtensionProvider* provider) {
  base::log(base::kLogInfo, "ExtensionControlImpl::registerProvider %s, %p",
            name != nullptr ? name : "", static_cast<void*>(provider));
  if (name == nullptr || provider == nullptr || *name == '\0') return kExtensionInvalidArgument;
  const zorva_refptr<IExtensionProvider> hold(provider);
  ExtensionProviderRegistry* registry = ExtensionProviderRegistry::instance();
  if (registry == nullptr) return kNotInitialised;
  return registry->addProvider(name, provider);
}

}  // namespace zorva::rtc

// ---- exported entry points ------------------------------------------------------------

extern "C" {

ZORVA_EXPORT void registerProviderEntry(const char* name, ZorvaProviderEntry entry) {
  zorva::rtc::declareProviderEntry(name, entry);
}

ZORVA_EXPORT void declareProviderVersion(const char* name,
                                         const zorva::rtc::ProviderVersion* version) {
  zorva::rtc::declareProviderVersionOf(name, version);
}

ZORVA_EXPORT zorva::rtc::IExtensionControl* getZorvaExtensionControl(void) {
  return zorva::rtc::ExtensionControlImpl::Get().get();
}

}  // extern "C"
