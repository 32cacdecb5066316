// The process's catalogue of extension providers: which providers exist,
// which extensions each offers (and of which kind), which extensions are
// switched on for all audio tracks or for one track and in which order; the
// process-wide table of provider declarations that extension libraries fill
// before their provider exists; and the loader of extension libraries.
//
// The extension key of an extension is its provider name, "%%" and its
// extension name; keys are its identity (names compare exactly) and the
// extension id the service hands out.
//
// Threading: any thread. The registry's containers are guarded by one
// recursive mutex, because provider code runs under it and may call back
// (a provider entry typically registers its provider from inside
// getCustomProvider). The declaration table has its own mutex, which may be
// taken while the registry's is held but never the other way round, and is
// never held while an entry function runs.
#ifndef ZP_SERVICE_EXTENSION_PROVIDER_REGISTRY_H
#define ZP_SERVICE_EXTENSION_PROVIDER_REGISTRY_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "zorva/zorva_extension.h"

namespace zorva::rtc {

// Result codes of the registry.
inline constexpr int kExtensionOk = 0;
inline constexpr int kExtensionInvalidArgument = -2;
inline constexpr int kExtensionNotFound = -3;
inline constexpr int kExtensionInUse = -19;

// The provider name of the built-in provider.
inline constexpr const char* kBuiltinProviderName = "zorva.builtin";

using AudioFilterFactory = std::function<zorva_refptr<IAudioFilter>()>;

// One declaration of the process-wide table.
struct ProviderDeclaration {
  ProviderVersion version;
  ZorvaProviderEntry entry = nullptr;
};

// One catalogued extension.
struct ExtensionInfo {
  int type = 0;
  ProviderVersion version;
  // Position of the extension's key in the key list.
  int id = -1;
  // Set for audio kinds only: creates the extension's filter through its
  // provider (holding a reference to the provider).
  AudioFilterFactory audioFilterFactory;
};

// One extension switched on for one track key.
struct ExtensionActivation {
  int id = 0;
  bool autoEnable = false;
  int order = 0;
};

// One element of listExtensionsForTrack.
struct ExtensionFilterEntry {
  std::string key;
  AudioFilterFactory audioFilterFactory;
  bool autoEnable = false;
  int order = 0;
};

// ---- declaration table (process-wide, never emptied) ---------------------------------

// Sets the entry of `name` (null or empty name, or null entry: ignored).
void declareProviderEntry(const char* name, ZorvaProviderEntry entry);
// Sets the version of `name` (null or empty name, or null version: ignored).
void declareProviderVersionOf(const char* name, const ProviderVersion* version);
// Removes the entry of `name` when it is still `entry` (the version stays).
void clearProviderEntryIf(const std::string& name, ZorvaProviderEntry entry);
// A copy of the table.
std::map<std::string, ProviderDeclaration> providerDeclarations();
// Empties the table; between tests of one process only.
void clearProviderDeclarationsForTest();

class ExtensionProviderRegistry {
 public:
  ExtensionProviderRegistry();
  // Frees the containers; library handles are not closed.
  ~ExtensionProviderRegistry();
  ExtensionProviderRegistry(const ExtensionProviderRegistry&) = delete;
  ExtensionProviderRegistry& operator=(const ExtensionProviderRegistry&) = delete;

  // The process's registry (installed by the runtime globals), or null.
  static ExtensionProviderRegistry* instance();
  // Installs the process's registry (null removes it); the caller keeps it
  // alive while installed.
  static void install(ExtensionProviderRegistry* registry);

  // Registers a provider. A provider declared with major version 999 is kept
  // apart as a custom provider (replacing an earlier one) and catalogues
  // nothing; any other is catalogued. Then hands the provider the current
  // extension control. 0; -2 for an empty name or null provider; -19 when
  // the name is in use.
  int addProvider(const std::string& name, IExtensionProvider* provider);
  // A new reference to the (non-custom) provider, or empty.
  zorva_refptr<IExtensionProvider> getProvider(const std::string& name);
  // The custom provider, created through its declared entry when missing; a
  // borrowed pointer (valid while registered), or null.
  IExtensionProvider* getCustomProvider(const std::string& name);
  // Switches an extension on for a track (null or empty: all tracks); an
  // unregistered provider is first created through its entry. 0, or -3 when
  // the provider cannot be had or the extension is not catalogued. An
  // extension already on for the track keeps its first activation.
  int enableExtension(const char* provider, const char* extension, const char* trackId,
                      bool autoEnable);
  // Switches an extension off for that track key only. 0, or -3 when it is
  // not catalogued.
  int disableExtension(const char* provider, const char* extension, const char* trackId);
  // The extension's key text (the registry's own copy, valid and unchanged
  // for the registry's lifetime), or null when not catalogued.
  const char* getExtensionId(const char* provider, const char* extension);
  // The registered name of the extension catalogued under the provider's
  // key, or empty when it is not catalogued (or a name is null).
  std::string getExtensionName(const char* provider, const char* extension);
  // The extensions of kind `type` switched on for the track or for all
  // tracks (each once, with its all-tracks activation first), by order.
  std::vector<ExtensionFilterEntry> listExtensionsForTrack(const std::string& trackId, int type);
  // A copy of the declarations, and the catalogued extension names per
  // provider name.
  void collectExtensionReport(std::map<std::string, ProviderDeclaration>& declarations,
                              std::map<std::string, std::set<std::string>>& extensionsByProvider);
  // Adds `builtin` under "zorva.builtin" and switches its audio filters on
  // for all tracks; the sum of the 18 results.
  int registerBuiltinProviders(IExtensionProvider* builtin);
  // Forgets providers, custom providers, catalogued extensions and
  // activations (not the key list, the declarations or the libraries). The
  // dropped providers are told that the extension control is gone first.
  void clear();
  // Tells every registered provider that the extension control is gone.
  void detachExtensionControl();

  // ---- extension libraries ----

  // Opens exactly the library at `path` (lazy binding) and keeps its handle:
  // closed at the next unloadExtensionLibraries when `unloadAfterUse`, else
  // never. 0; -2 for a null or empty path or a bare file name (the loader's
  // search path is never used); -1 when the library cannot be opened.
  int loadExtensionLibrary(const char* path, bool unloadAfterUse);
  // Closes every handle loaded with unloadAfterUse, in loading order, then
  // drops declared entries whose code is no longer mapped.
  void unloadExtensionLibraries();

  // The catalogued extension of `key`; an info with id -1 when absent.
  ExtensionInfo extensionInfoForTest(const std::string& key);
  size_t keptLibraryCountForTest();
  size_t unloadLibraryCountForTest();

 private:
  struct ProviderSlot {
    ProviderVersion version;
    zorva_refptr<IExtensionProvider> provider;
  };

  // Catalogues the provider's extensions; needs mutex_.
  void enumerateExtensions(const std::string& name, IExtensionProvider* provider,
                           const ProviderVersion& version);
  std::string activationKey(const char* trackId) const;

  std::recursive_mutex mutex_;
  // Guarded by mutex_:
  std::unordered_map<std::string, ProviderSlot> providers_;
  std::unordered_map<std::string, zorva_refptr<IExtensionProvider>> customProviders_;
  // Only grows; a deque keeps every key's text in place.
  std::deque<std::string> extensionKeys_;
  std::map<std::string, ExtensionInfo> extensions_;
  std::unordered_map<std::string, std::vector<ExtensionActivation>> activations_;
  std::vector<void*> keptLibraries_;
  std::vector<void*> unloadLibraries_;
};

}  // namespace zorva::rtc

#endif  // ZP_SERVICE_EXTENSION_PROVIDER_REGISTRY_H
