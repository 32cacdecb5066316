// The loader of extension libraries: opens exactly the library it is given
// and keeps its handle; the library makes itself known through the exported
// declaration functions. No symbol is looked up and no file name is formed.

#include <dlfcn.h>

#include <cstring>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "service/extension_provider_registry.h"

namespace zorva::rtc {

namespace {

constexpr const char* kExtensionLoaderTag = "[EPR]";

// Declared entries whose code is no longer mapped (their library was
// closed) are dropped, so that no later lookup jumps into freed code.
void dropUnmappedEntries() {
  for (const auto& [name, declaration] : providerDeclarations()) {
    if (declaration.entry == nullptr) continue;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(declaration.entry), &info) != 0) continue;
    base::log(base::kLogWarning, "%s entry of provider %s dropped: its library was unloaded",
              kExtensionLoaderTag, name.c_str());
    clearProviderEntryIf(name, declaration.entry);
  }
}

}  // namespace

int ExtensionProviderRegistry::loadExtensionLibrary(const char* path, bool unloadAfterUse) {
  if (path == nullptr || *path == '\0') return kExtensionInvalidArgument;
  // A bare name would be searched along the loader's paths; only a path to
  // the library itself is opened.
  if (std::strchr(path, '/') == nullptr) {
    base::log(base::kLogWarning, "%s load %s refused: not a path", kExtensionLoaderTag, path);
    return kExtensionInvalidArgument;
  }
  void* handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    base::log(base::kLogWarning, "%s dlopen %s fail. error:%s", kExtensionLoaderTag, path,
              error != nullptr ? error : "");
    return -1;
  }
  base::log(base::kLogInfo, "%s load %s success.", kExtensionLoaderTag, path);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  (unloadAfterUse ? unloadLibraries_ : keptLibraries_).push_back(handle);
  return kExtensionOk;
}

void ExtensionProviderRegistry::unloadExtensionLibraries() {
  std::vector<void*> handles;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    handles.swap(unloadLibraries_);
  }
  if (handles.empty()) return;
  for (void* handle : handles) dlclose(handle);
  dropUnmappedEntries();
}

size_t ExtensionProviderRegistry::keptLibraryCountForTest() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return keptLibraries_.size();
}

size_t ExtensionProviderRegistry::unloadLibraryCountForTest() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return unloadLibraries_.size();
}

}  // namespace zorva::rtc
