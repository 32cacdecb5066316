#include "service/extension_provider_registry.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "audio/nodes/audio_filter_composite.h"
#include "base/log/log.h"
#include "service/extension_control.h"

namespace zorva::rtc {

namespace {

// Entries read from a provider's list at most.
constexpr int kMaxListedExtensions = 50;
// A declared major version that makes a provider custom.
constexpr uint32_t kCustomProviderMajor = 999;

// Kinds that get an audio filter factory.
bool isAudioKind(int type) {
  return type == 0 || type == 10000 || type == 10001 || type == 10002 || type == 10003 ||
         type == 10006;
}

bool isVersion2(const ProviderVersion& v) { return v.major == 2 && v.minor == 0 && v.patch == 0; }

std::string keyOf(const char* provider, const char* extension) {
  std::string key = provider != nullptr ? provider : "";
  key += "%%";
  key += extension != nullptr ? extension : "";
  return key;
}

// Each new activation takes the next order, from 1.
std::atomic<int> gActivationCounter{0};

std::atomic<ExtensionProviderRegistry*> gRegistry{nullptr};

// The declaration table. Never destroyed: libraries may declare while the
// process exits.
struct DeclarationTable {
  std::mutex mutex;
  std::map<std::string, ProviderDeclaration> declarations;  // guarded by mutex
};
DeclarationTable& declarationTable() {
  static auto* table = new DeclarationTable();
  return *table;
}

ProviderVersion declaredVersion(const std::string& name) {
  DeclarationTable& t = declarationTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.declarations[name].version;
}

// Runs the declared entry of `name` outside the table's mutex. 0 when an
// entry ran, else -1.
int callProviderEntry(const std::string& name) {
  if (name.empty()) return -1;
  const std::map<std::string, ProviderDeclaration> copy = providerDeclarations();
  auto it = copy.find(name);
  if (it == copy.end() || it->second.entry == nullptr) return -1;
  it->second.entry();
  return 0;
}

IExtensionControl* currentControl() {
  std::shared_ptr<ExtensionControlImpl> control = ExtensionControlImpl::Get();
  // The process-wide pointer keeps the object alive after this copy goes.
  return control.get();
}

}  // namespace

// ---- declarations -------------------------------------------------------------------

void declareProviderEntry(const char* name, ZorvaProviderEntry entry) {
  if (name == nullptr || entry == nullptr || *name == '\0') return;
  DeclarationTable& t = declarationTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.declarations[name].entry = entry;
}

void declareProviderVersionOf(const char* name, const ProviderVersion* version) {
  if (name == nullptr || version == nullptr || *name == '\0') return;
  DeclarationTable& t = declarationTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.declarations[name].version = *version;
}

void clearProviderEntryIf(const std::string& name, ZorvaProviderEntry entry) {
  DeclarationTable& t = declarationTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.declarations.find(name);
  if (it != t.declarations.end() && it->second.entry == entry) it->second.entry = nullptr;
}

std::map<std::string, ProviderDeclaration> providerDeclarations() {
  DeclarationTable& t = declarationTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.declarations;
}

void clearProviderDeclarationsForTest() {
  DeclarationTable& t = declarationTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.declarations.clear();
}

// ---- registry ---------------------------------------------------------------------------

ExtensionProviderRegistry::ExtensionProviderRegistry() = default;
ExtensionProviderRegistry::~ExtensionProviderRegistry() = default;

ExtensionProviderRegistry* ExtensionProviderRegistry::instance() {
  return gRegistry.load(std::memory_order_acquire);
}

void ExtensionProviderRegistry::install(ExtensionProviderRegistry* registry) {
  gRegistry.store(registry, std::memory_order_release);
  // The audio graph creates extension filters through the installed registry.
  if (registry == nullptr) {
    audio::setExtensionFilterLister(nullptr);
    return;
  }
  audio::setExtensionFilterLister([](int type, const std::string& key) {
    std::vector<audio::ExtensionFilterRecord> records;
    ExtensionProviderRegistry* current = instance();
    if (current == nullptr) return records;
    for (ExtensionFilterEntry& e : current->listExtensionsForTrack(key, type)) {
      records.push_back({e.key, std::move(e.audioFilterFactory), e.autoEnable, e.order});
    }
    return records;
  });
}

std::string ExtensionProviderRegistry::activationKey(const char* trackId) const {
  return trackId != nullptr ? std::string(trackId) : std::string();
}

int ExtensionProviderRegistry::addProvider(const std::string& name, IExtensionProvider* provider) {
  if (name.empty() || provider == nullptr) {
    base::log(base::kLogWarning, "ExtensionProviderRegistry::addProvider: invalid parameters");
    return kExtensionInvalidArgument;
  }
  const zorva_refptr<IExtensionProvider> hold(provider);
  const ProviderVersion version = declaredVersion(name);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (version.major == kCustomProviderMajor) {
      customProviders_[name] = hold;
    } else {
      if (providers_.count(name) != 0) {
        base::log(base::kLogWarning, "ExtensionProviderRegistry::addProvider %s already in use",
                  name.c_str());
        return kExtensionInUse;
      }
      providers_[name] = ProviderSlot{version, hold};
      enumerateExtensions(name, provider, version);
    }
  }
  provider->setExtensionControl(currentControl());
  return kExtensionOk;
}

void ExtensionProviderRegistry::enumerateExtensions(const std::string& name,
                                                    IExtensionProvider* provider,
                                                    const ProviderVersion& version) {
  ExtensionMetaInfo listed[kMaxListedExtensions];
  int count = kMaxListedExtensions;
  provider->listExtensions(listed, count);
  const int n = std::clamp(count, 0, kMaxListedExtensions);
  for (int i = 0; i < n; ++i) {
    if (listed[i].extensionName == nullptr) continue;
    const std::string extensionName = listed[i].extensionName;
    const std::string key = keyOf(name.c_str(), extensionName.c_str());
    if (extensions_.count(key) != 0) {
      base::log(base::kLogWarning,
                "ExtensionProviderRegistry::enumerateExtensions: duplicate extension name "
                "detected %s",
                key.c_str());
      continue;
    }
    extensionKeys_.push_back(key);
    ExtensionInfo info;
    info.type = listed[i].type;
    info.id = static_cast<int>(extensionKeys_.size() - 1);
    if (isAudioKind(info.type)) {
      info.audioFilterFactory = [p = zorva_refptr<IExtensionProvider>(provider), extensionName]() {
        return p->createAudioFilter(extensionName.c_str());
      };
    }
    if (isVersion2(version)) provider->getExtensionVersion(extensionName.c_str(), info.version);
    extensions_[key] = std::move(info);
  }
}

zorva_refptr<IExtensionProvider> ExtensionProviderRegistry::getProvider(const std::string& name) {
  if (name.empty()) {
    base::log(base::kLogWarning, "ExtensionProviderRegistry::getProvider: invalid parameters");
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = providers_.find(name);
  if (it == providers_.end()) return nullptr;
  return it->second.provider;
}

IExtensionProvider* ExtensionProviderRegistry::getCustomProvider(const std::string& name) {
  IExtensionProvider* provider = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (customProviders_.count(name) == 0 && callProviderEntry(name) != 0) return nullptr;
    provider = customProviders_[name].get();
  }
  if (provider == nullptr) return nullptr;
  provider->setExtensionControl(currentControl());
  return provider;
}

int ExtensionProviderRegistry::enableExtension(const char* providerName, const char* extensionName,
                                               const char* trackId, bool autoEnable) {
  const std::string name = providerName != nullptr ? providerName : "";
  zorva_refptr<IExtensionProvider> provider = getProvider(name);
  if (provider) {
    provider->setExtensionControl(currentControl());
  } else if (callProviderEntry(name) != 0) {
    return kExtensionNotFound;
  }
  const std::string key = keyOf(providerName, extensionName);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = extensions_.find(key);
  if (it == extensions_.end()) {
    base::log(base::kLogWarning, "ExtensionProviderRegistry::extension:%s not exist", key.c_str());
    return kExtensionNotFound;
  }
  base::log(base::kLogInfo, "ExtensionProviderRegistry::extension:%s exist", key.c_str());
  const int id = it->second.id;
  std::vector<ExtensionActivation>& list = activations_[activationKey(trackId)];
  const bool present = std::any_of(list.begin(), list.end(),
                                   [id](const ExtensionActivation& a) { return a.id == id; });
  if (!present) list.push_back({id, autoEnable, ++gActivationCounter});
  return kExtensionOk;
}

int ExtensionProviderRegistry::disableExtension(const char* providerName, const char* extensionName,
                                                const char* trackId) {
  const std::string key = keyOf(providerName, extensionName);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = extensions_.find(key);
  if (it == extensions_.end()) {
    base::log(base::kLogWarning, "%s:ExtensionProviderRegistry::extension not exist", key.c_str());
    return kExtensionNotFound;
  }
  const int id = it->second.id;
  std::vector<ExtensionActivation>& list = activations_[activationKey(trackId)];
  list.erase(std::remove_if(list.begin(), list.end(),
                            [id](const ExtensionActivation& a) { return a.id == id; }),
             list.end());
  return kExtensionOk;
}

const char* ExtensionProviderRegistry::getExtensionId(const char* providerName,
                                                      const char* extensionName) {
  const std::string key = keyOf(providerName, extensionName);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = extensions_.find(key);
  if (it == extensions_.end()) return nullptr;
  const int id = it->second.id;
  if (id < 0 || static_cast<size_t>(id) >= extensionKeys_.size()) return nullptr;
  return extensionKeys_[static_cast<size_t>(id)].c_str();
}

std::string ExtensionProviderRegistry::getExtensionName(const char* providerName,
                                                      const char* extensionName) {
  if (providerName == nullptr || extensionName == nullptr) return {};
  const std::string key = keyOf(providerName, extensionName);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return extensions_.count(key) != 0 ? std::string(extensionName) : std::string();
}

std::vector<ExtensionFilterEntry> ExtensionProviderRegistry::listExtensionsForTrack(
    const std::string& trackId, int type) {
  std::vector<ExtensionFilterEntry> answer;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<ExtensionActivation> sequence;
    if (auto all = activations_.find(""); all != activations_.end()) sequence = all->second;
    if (!trackId.empty()) {
      if (auto own = activations_.find(trackId); own != activations_.end()) {
        sequence.insert(sequence.end(), own->second.begin(), own->second.end());
      }
    }
    for (const ExtensionActivation& a : sequence) {
      if (a.id < 0 || static_cast<size_t>(a.id) >= extensionKeys_.size()) continue;
      const std::string& key = extensionKeys_[static_cast<size_t>(a.id)];
      auto info = extensions_.find(key);
      if (info == extensions_.end() || info->second.type != type) continue;
      const bool listed =
          std::any_of(answer.begin(), answer.end(),
                      [&key](const ExtensionFilterEntry& e) { return e.key == key; });
      if (listed) continue;
      answer.push_back({key, info->second.audioFilterFactory, a.autoEnable, a.order});
    }
  }
  std::sort(answer.begin(), answer.end(),
            [](const ExtensionFilterEntry& x, const ExtensionFilterEntry& y) {
              return x.order < y.order;
            });
  return answer;
}

void ExtensionProviderRegistry::collectExtensionReport(
    std::map<std::string, ProviderDeclaration>& declarations,
    std::map<std::string, std::set<std::string>>& extensionsByProvider) {
  declarations = providerDeclarations();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& [key, info] : extensions_) {
    const size_t split = key.find("%%");
    if (split == std::string::npos) {
      extensionsByProvider[key].insert(std::string());
    } else {
      extensionsByProvider[key.substr(0, split)].insert(key.substr(split + 2));
    }
  }
}

int ExtensionProviderRegistry::registerBuiltinProviders(IExtensionProvider* builtin) {
  static constexpr const char* kBuiltinFilters[] = {
      "noise_suppression_local_playback",
      "equalization_local_playback",
      "pitch_local_playback",
      "virtual_soundcard_local_playback",
      "formant_local_playback",
      "local_voice_reverb_local_playback",
      "equalization_post",
      "pitch_post",
      "virtual_soundcard_post",
      "formant_post",
      "local_voice_reverb_post",
      "sound_position_remote_playback",
      "sound_position_pcm",
      "pitch_pcm",
      "formant_pcm",
      "virtual_soundcard_pcm",
      "headphone_equalizer_remote_mixed_playback",
  };
  int sum = addProvider(kBuiltinProviderName, builtin);
  for (const char* filter : kBuiltinFilters) {
    sum += enableExtension(kBuiltinProviderName, filter, "", false);
  }
  return sum;
}

void ExtensionProviderRegistry::clear() {
  std::unordered_map<std::string, ProviderSlot> providers;
  std::unordered_map<std::string, zorva_refptr<IExtensionProvider>> customProviders;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    providers.swap(providers_);
    customProviders.swap(customProviders_);
    // The filter factories hold provider references too.
    extensions_.clear();
    activations_.clear();
  }
  // A provider that outlives the registry's reference must not keep the
  // control, which goes away with the service.
  for (auto& [name, slot] : providers) {
    if (slot.provider) slot.provider->setExtensionControl(nullptr);
  }
  for (auto& [name, provider] : customProviders) {
    if (provider) provider->setExtensionControl(nullptr);
  }
}

ExtensionInfo ExtensionProviderRegistry::extensionInfoForTest(const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = extensions_.find(key);
  return it != extensions_.end() ? it->second : ExtensionInfo();
}

void ExtensionProviderRegistry::detachExtensionControl() {
  std::vector<zorva_refptr<IExtensionProvider>> all;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto& [name, slot] : providers_) all.push_back(slot.provider);
    for (auto& [name, provider] : customProviders_) all.push_back(provider);
  }
  for (auto& provider : all) {
    if (provider) provider->setExtensionControl(nullptr);
  }
}

}  // namespace zorva::rtc
