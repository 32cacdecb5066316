#include "rtc/connection/parameter_vfs_id_manager.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "ap/service_environment.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "rtc/call/call_parameter.h"
#include "rtc/connection/connection_process_services.h"
#include "rtc/params/call_param_keys.h"
#include "rtc/params/call_params.h"
#include "rtc/params/call_switch_keys.h"
#include "service/call_context_operations.h"
#include "service/engine_call_context.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"

namespace zorva::rtc::connection {

namespace {

constexpr const char* kVfsManagerTag = "[ParameterVfsIdManager]";
constexpr char kConnectionDirectoryPrefix[] = "/uw/pyx/config/conn";
// Open the directory, creating it when missing.
constexpr int kDirectoryOpenFlags = XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE;
// The log file size the log-file key asks for, in bytes.
constexpr uint32_t kWatchedLogFileSize = 2097152;

// Main queue (and tests between their cases).
DirectoryCalls g_directoryCalls;

int makeConnectionDirectory(const char* path) {
  return g_directoryCalls.mkdir != nullptr ? g_directoryCalls.mkdir(0, path) : xpal_kobj_mkdir(0, path);
}

int64_t openConnectionDirectory(const char* path, int flags) {
  return g_directoryCalls.open != nullptr ? g_directoryCalls.open(0, path, flags)
                                          : xpal_kobj_open(0, path, flags);
}

// ---- value forms ------------------------------------------------------------------

int vfsTruncateToInt(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);
}

// The JSON root of a notified string value; invalid for a free-only run, a
// removed value, a value of another type or text that is not JSON.
commons::JsonValue vfsNotifiedJson(void* robj, const xpal_value_t* value) {
  commons::JsonValue parsed;
  if (base::isFreeOnly(robj) || value == nullptr || value->type != XPAL_VALUE_STRING ||
      value->str == nullptr) {
    return parsed;
  }
  parsed.parse(value->str);
  return parsed;
}

using JsonAdapter = std::function<void(const commons::JsonValue&)>;

// One registration: nothing without a watcher, a callback, or when the
// watcher is over another handle.
void watchConnectionKey(const std::string& key, int64_t handle, commons::ConfigKeyWatcher* watcher,
                        JsonAdapter adapter, int flag) {
  if (watcher == nullptr || !adapter || watcher->handle() != handle) return;
  watcher->watch(
      key,
      [adapter = std::move(adapter)](void* robj, const char*, const char*,
                                     const xpal_value_t* value) {
        const commons::JsonValue parsed = vfsNotifiedJson(robj, value);
        if (parsed.isValid()) adapter(parsed);
      },
      flag);
}

JsonAdapter boolForm(std::function<void(bool)> fn) {
  return [fn = std::move(fn)](const commons::JsonValue& v) {
    if (v.isBool()) fn(v.asBool(false));
  };
}

JsonAdapter intForm(std::function<void(int)> fn) {
  return [fn = std::move(fn)](const commons::JsonValue& v) {
    if (v.isNumber()) fn(vfsTruncateToInt(v.asDouble(0)));
  };
}

JsonAdapter numberForm(std::function<void(double)> fn) {
  return [fn = std::move(fn)](const commons::JsonValue& v) {
    if (v.isNumber()) fn(v.asDouble(0));
  };
}

JsonAdapter stringForm(std::function<void(const std::string&)> fn) {
  return [fn = std::move(fn)](const commons::JsonValue& v) {
    if (v.isString()) fn(v.asString(""));
  };
}

JsonAdapter jsonForm(std::function<void(const commons::JsonValue&)> fn) { return fn; }

JsonAdapter intPairForm(std::function<void(int, int)> fn) {
  return [fn = std::move(fn)](const commons::JsonValue& v) {
    if (!v.isArray() || v.arraySize() != 2) return;
    const commons::JsonValue a = v.arrayItem(0);
    const commons::JsonValue b = v.arrayItem(1);
    if (!a.isNumber() || !b.isNumber()) return;
    fn(vfsTruncateToInt(a.asDouble(0)), vfsTruncateToInt(b.asDouble(0)));
  };
}

// Items that are no port are skipped rather than cut to 16 bits.
JsonAdapter portListForm(std::function<void(const std::vector<uint16_t>&)> fn) {
  return [fn = std::move(fn)](const commons::JsonValue& v) {
    if (!v.isArray()) return;
    fn(commons::portListOfJson(v));
  };
}

JsonAdapter stringListForm(std::function<void(const std::vector<std::string>&)> fn) {
  return [fn = std::move(fn)](const commons::JsonValue& v) {
    if (!v.isArray()) return;
    std::vector<std::string> items;
    for (commons::JsonValue item = v.children(); item.isValid(); item = item.next()) {
      if (item.isString()) items.emplace_back(item.asString(""));
    }
    fn(items);
  };
}

// A proxy without a host cannot be used: such a triple is ignored.
JsonAdapter proxyTripleForm(std::function<void(int, const std::string&, int)> fn) {
  return [fn = std::move(fn)](const commons::JsonValue& v) {
    if (!v.isArray() || v.arraySize() != 3) return;
    const commons::JsonValue type = v.arrayItem(0);
    const commons::JsonValue host = v.arrayItem(1);
    const commons::JsonValue port = v.arrayItem(2);
    if (!type.isNumber() || !host.isString() || !port.isNumber()) return;
    const std::string text = host.asString("");
    if (text.empty()) return;
    fn(vfsTruncateToInt(type.asDouble(0)), text, vfsTruncateToInt(port.asDouble(0)));
  };
}

JsonAdapter optionPairForm(std::function<void(int, const std::string&)> fn) {
  return [fn = std::move(fn)](const commons::JsonValue& v) {
    if (!v.isArray() || v.arraySize() != 2) return;
    const commons::JsonValue option = v.arrayItem(0);
    const commons::JsonValue text = v.arrayItem(1);
    if (!option.isNumber() || !text.isString()) return;
    fn(vfsTruncateToInt(option.asDouble(0)), text.asString(""));
  };
}

JsonAdapter serverPairForm(std::function<void(const std::string&, int)> fn) {
  return [fn = std::move(fn)](const commons::JsonValue& v) {
    if (!v.isArray() || v.arraySize() != 2) return;
    const commons::JsonValue host = v.arrayItem(0);
    const commons::JsonValue port = v.arrayItem(1);
    if (!host.isString() || !port.isNumber()) return;
    fn(host.asString(""), vfsTruncateToInt(port.asDouble(0)));
  };
}

// ---- effects ----------------------------------------------------------------------

// Runs `fn` on the operations of the connection's call, when there are any.
template <typename Fn>
auto onCall(int connectionId, Fn fn) {
  return [connectionId, fn = std::move(fn)](auto&&... args) {
    IEngineCallContext* call = getCallContextOf(connectionId);
    ICallContextOperations* ops = call != nullptr ? call->operations() : nullptr;
    if (ops != nullptr) fn(*ops, std::forward<decltype(args)>(args)...);
  };
}

IConnectionProcessServices& vfsProcess() { return connectionProcessServices(); }

void applyLinkType(bool fromCryptoKey, int received) {
  ApLinkTypeSwitches& s = parameterVfsIdManager().linkTypeSwitches();
  if (fromCryptoKey) {
    s.cryptoAccess = received != 0;
  } else if (received <= 5) {
    s.configured = received;
  }
  const int effective = s.effective();
  vfsProcess().applyApLinkType(s.configured, effective);
  if (fromCryptoKey) {
    base::log(base::kLogInfo, "%s enable crypto access: %s, set ap_link_type: %d(%s)",
              kVfsManagerTag, received != 0 ? "true" : "false", effective,
              ap::transportTypeName(effective));
  } else {
    base::log(base::kLogInfo, "%s ap link type: %d, set ap_link_type: %d(%s)", kVfsManagerTag,
              received, effective, ap::transportTypeName(effective));
  }
}

void registerAudioParameterWatchers(int64_t h, int id, commons::ConfigKeyWatcher* w) {
  using Ops = ICallContextOperations;
  using J = commons::JsonValue;
  watchConnectionKey(kCheAudioEnabled.key(), h, w,
                     boolForm(onCall(id, [](Ops& o, bool v) { o.enableLocalAudio(v); })), 1);
  watchConnectionKey(kCheAudioHasPublishedStream.key(), h, w,
                     boolForm(onCall(id, [](Ops& o, bool v) { o.onAudioHasPublishedStream(v); })),
                     1);
  watchConnectionKey(kCheAudioPaused.key(), h, w,
                     boolForm(onCall(id, [](Ops& o, bool v) { o.pauseAudio(v); })), 1);
  watchConnectionKey(kCheAudioMuteMe.key(), h, w,
                     boolForm(onCall(id, [](Ops& o, bool v) { o.onAudioMuteMe(v); })), 0);
  watchConnectionKey(kCheAudioOptions.key(), h, w,
                     jsonForm(onCall(id, [](Ops& o, const J& v) { o.emitAudioOptions(v); })), 0);
  watchConnectionKey(
      kCheAudioIosAdmOtherAudioDuckingOptions.key(), h, w,
      jsonForm(onCall(id, [](Ops& o, const J& v) { o.setAudioDuckingOptions(v); })), 0);
  watchConnectionKey(kCheAudioApmDump.key(), h, w,
                     boolForm(onCall(id, [](Ops& o, bool v) { o.setApmDump(v); })), 0);
  watchConnectionKey(kCheAudioFrameDump.key(), h, w,
                     jsonForm(onCall(id, [](Ops& o, const J& v) { o.onAudioFrameDump(v); })), 0);
  watchConnectionKey(kCheAudioEnablePredump.key(), h, w,
                     jsonForm(onCall(id, [](Ops& o, const J& v) { o.enableAudioPredump(v); })),
                     0);
  watchConnectionKey(kCheAudioStartPredump.key(), h, w,
                     boolForm(onCall(id, [](Ops& o, bool v) { o.startAudioPredump(v); })), 0);
  watchConnectionKey(kCheAudioNeteqStartPredump.key(), h, w,
                     boolForm(onCall(id, [](Ops& o, bool v) { o.startNetEqPredump(v); })), 0);
  watchConnectionKey(kCheAudioUseMediaVolumeInHeadset.key(), h, w,
                     intForm(onCall(id, [](Ops& o, int v) { o.setUseMediaVolumeInHeadset(v); })),
                     0);
  watchConnectionKey(kCheAudioUseMediaVolumeInAudience.key(), h, w,
                     intForm(onCall(id, [](Ops& o, int v) { o.setUseMediaVolumeInAudience(v); })),
                     0);
  watchConnectionKey(kCheAudioUseMediaVolumeInSolo.key(), h, w,
                     intForm(onCall(id, [](Ops& o, int v) { o.setUseMediaVolumeInSolo(v); })), 0);
}

// Video parameters have no watcher.
void registerVideoParameterWatchers(int64_t, int, commons::ConfigKeyWatcher*) {}

void registerNetworkParameterWatchers(int64_t h, int id, commons::ConfigKeyWatcher* w) {
  using Ops = ICallContextOperations;
  using J = commons::JsonValue;
  using Strings = std::vector<std::string>;
  watchConnectionKey(kRtcUseSuaTicket.key(), h, w,
                     boolForm([](bool v) { vfsProcess().setUseSuaV3Protocol(v); }), 0);
  watchConnectionKey(kRtcVideoEnd2endBwe.key(), h, w,
                     boolForm(onCall(id, [](Ops& o, bool v) { o.emitEnd2EndBwe(v); })), 0);
  watchConnectionKey(
      kRtcLastmileProbeTest.key(), h, w,
      jsonForm(onCall(id, [](Ops& o, const J& v) { o.setLastmileProbeConfig(v); })), 0);
  watchConnectionKey(
      kRtcUdpPortRange.key(), h, w,
      intPairForm(onCall(id, [](Ops& o, int a, int b) { o.setUdpPortRange(a, b); })), 0);
  watchConnectionKey(kRtcUdpPortList.key(), h, w,
                     portListForm(onCall(id, [](Ops& o, const std::vector<uint16_t>& v) {
                       o.setUdpPortList(v);
                     })),
                     0);
  watchConnectionKey(kRtcEnableSoleUdpSocket.key(), h, w,
                     boolForm([](bool v) { vfsProcess().setReportSocketSwitch(!v); }), 0);
  watchConnectionKey(kRtcEnableProxy.key(), h, w,
                     boolForm(onCall(id, [](Ops& o, bool v) { o.enableProxy(v); })), 0);
  watchConnectionKey(kRtcProxyServer.key(), h, w,
                     proxyTripleForm(onCall(id, [](Ops& o, int t, const std::string& host,
                                                   int port) { o.setProxyServer(t, host, port); })),
                     0);
  watchConnectionKey(kRtcFallbackOption.key(), h, w,
                     optionPairForm(onCall(id, [](Ops& o, int option, const std::string& text) {
                       o.setFallbackOption(option, text);
                     })),
                     0);
  watchConnectionKey(kRtcLocalIp.key(), h, w,
                     stringForm([](const std::string& v) { vfsProcess().setLocalIpForBinding(v); }),
                     0);
  watchConnectionKey(kRtcNetworkInterface.key(), h, w, stringForm([](const std::string& v) {
                       vfsProcess().setLocalNetworkInterfaceForBinding(v);
                     }),
                     0);
  watchConnectionKey(kRtcDesensitizeIp.key(), h, w,
                     boolForm([](bool v) { vfsProcess().setIpMaskingEnabled(v); }), 0);
  watchConnectionKey(
      kRtcLocalApList.key(), h, w,
      stringListForm(onCall(id, [](Ops& o, const Strings& v) { o.setLocalApList(v); })), 0);
  watchConnectionKey(kMultipathSwitch.key(), h, w, boolForm([id](bool v) {
                       IEngineCallContext* call = getCallContextOf(id);
                       if (call != nullptr && call->operations() != nullptr) {
                         call->operations()->emitMultipathSwitch(v);
                       }
                       vfsProcess().setMultipathSwitch(v);
                     }),
                     0);
  watchConnectionKey(
      kRtcMultipathCellularPreference.key(), h, w,
      numberForm(onCall(id, [](Ops& o, double v) { o.emitMultipathCellularPreference(v); })), 0);
  watchConnectionKey(kRtcIpstackPreference.key(), h, w,
                     intForm([](int v) { vfsProcess().setIpstackPreference(v); }), 0);
  watchConnectionKey(kRtcEnableCryptoAccess.key(), h, w,
                     boolForm([](bool v) { applyLinkType(true, v ? 1 : 0); }), 0);
  watchConnectionKey(kRtcApLinkType.key(), h, w, intForm([](int v) { applyLinkType(false, v); }),
                     0);
  watchConnectionKey(kRtcReportServer.key(), h, w,
                     serverPairForm([](const std::string& host, int port) {
                       vfsProcess().setReportDebugServer(host, port);
                     }),
                     0);
  watchConnectionKey(kRtcIgnoreCertificate.key(), h, w,
                     boolForm([](bool v) { vfsProcess().setIgnoreCertificate(v); }), 0);
  watchConnectionKey(
      kRtcNytRxVideoFecConfig.key(), h, w,
      jsonForm(onCall(id, [](Ops& o, const J& v) { o.emitNytRxVideoFecConfig(v); })), 0);
  watchConnectionKey(kRtcMaxSubPeers.key(), h, w,
                     intForm(onCall(id, [](Ops& o, int v) { o.setMaxSubscribedPeers(v); })), 0);
}

void registerLogParameterWatchers(int64_t h, int id, commons::ConfigKeyWatcher* w) {
  using Ops = ICallContextOperations;
  using J = commons::JsonValue;
  watchConnectionKey(kRtcLogFile.key(), h, w, stringForm([](const std::string& v) {
                       vfsProcess().setLogFile(v, kWatchedLogFileSize);
                     }),
                     0);
  watchConnectionKey(
      kRtcLogFilter.key(), h, w,
      intForm([](int v) { vfsProcess().setLogFilter(static_cast<uint32_t>(v)); }), 0);
  // The value is in KiB.
  watchConnectionKey(kRtcLogSize.key(), h, w, intForm([](int v) {
                       vfsProcess().setLogFileSize(static_cast<uint32_t>(v) * 1024u);
                     }),
                     0);
  watchConnectionKey(kRtcChannelProfile.key(), h, w,
                     intForm(onCall(id, [](Ops& o, int v) { o.setChannelProfile(v); })), 0);
  watchConnectionKey(kRtcClientRole.key(), h, w,
                     intForm(onCall(id, [](Ops& o, int v) { o.setClientRole(v); })), 0);
  watchConnectionKey(
      kCheAudioFec.key(), h, w,
      intPairForm(onCall(id, [](Ops& o, int a, int b) { o.emitAudioFec(a, b, false); })), 0);
  watchConnectionKey(
      kCheAudioRsfec.key(), h, w,
      intPairForm(onCall(id, [](Ops& o, int a, int b) { o.emitAudioFec(a, b, true); })), 0);
  watchConnectionKey(
      kRtcUploadLogRequest.key(), h, w,
      stringForm(onCall(id, [](Ops& o, const std::string& v) { o.uploadLog(v); })), 0);
  watchConnectionKey(
      kRtcUserUploadLogRequest.key(), h, w,
      stringForm(onCall(id, [](Ops& o, const std::string& v) { o.userUploadLog(v); })), 0);
  watchConnectionKey(kRtcEnableAutoLogUpload.key(), h, w,
                     boolForm(onCall(id, [](Ops& o, bool v) { o.enableAutoLogUpload(v); })), 0);
  watchConnectionKey(kRtcAutoLogUploadRateS.key(), h, w,
                     intForm(onCall(id, [](Ops& o, int v) { o.setAutoLogUploadRate(v); })), 0);
  watchConnectionKey(kRtcDebugEnable.key(), h, w,
                     boolForm(onCall(id, [](Ops& o, bool v) { o.emitDebugEnable(v); })), 0);
  watchConnectionKey(kRtcDebugCommand.key(), h, w,
                     jsonForm(onCall(id, [](Ops& o, const J& v) { o.onDebugCommand(v); })), 0);
}

// The connection's own switch beside the published keys: its changes go out
// on the call's signal, to which the connection re-applies its
// congestion-control type.
void registerConnectionSwitchWatchers(int64_t h, int id, commons::ConfigKeyWatcher* w) {
  using Ops = ICallContextOperations;
  watchConnectionKey(kPelo2Switch.key(), h, w,
                     boolForm(onCall(id, [](Ops& o, bool v) { o.emitPelo2Switch(v); })), 0);
}

bool refusesRemoteParameterThunk(const char* key) { return refusesRemoteConnectionParameter(key); }

}  // namespace

int ApLinkTypeSwitches::effective() const {
  if (cryptoAvailable && cryptoAccess) return configured;
  return configured == 4 || configured == 5 ? 4 : 0;
}

void setDirectoryCallsForTest(DirectoryCalls calls) { g_directoryCalls = calls; }

std::string connectionDirectoryPath(int connectionId) {
  return kConnectionDirectoryPrefix + std::to_string(connectionId);
}

bool refusesRemoteConnectionParameter(const char* key) {
  if (key == nullptr) return false;
  return isRemoteRefusedCallParameter(key) || kRtcLogFile.key() == key;
}

struct ParameterVfsIdManager::OpenDirectories {
  // Guards records; taken alone.
  std::mutex mu;
  std::map<std::string, int> records;
};

ParameterVfsIdManager::ParameterVfsIdManager() : open_(std::make_shared<OpenDirectories>()) {
  if (ap::ServiceEnvironment* env = ap::getServiceEnvironment()) {
    linkType_.cryptoAvailable = env->cryptoAvailable();
  }
  setRemoteParameterRefusal(&refusesRemoteParameterThunk);
}

ParameterVfsIdManager::~ParameterVfsIdManager() = default;

std::shared_ptr<VfsId> ParameterVfsIdManager::createVfsId(int connectionId) {
  const std::string path = connectionDirectoryPath(connectionId);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end()) return it->second;
  }
  // Counted before the directory is made, so that an older record of the
  // same id going meanwhile does not remove it under the new one.
  {
    std::lock_guard<std::mutex> lock(open_->mu);
    ++open_->records[path];
  }
  // Uncounts one record; the last of a path that was opened removes the
  // directory, under the mutex, so that a new record is counted first.
  auto release = [open = open_, path](bool opened) {
    std::lock_guard<std::mutex> lock(open->mu);
    auto it = open->records.find(path);
    if (it == open->records.end() || --it->second > 0) return;
    open->records.erase(it);
    if (opened) xpal_kobj_rm(0, path.c_str());
  };
  const int made = makeConnectionDirectory(path.c_str());
  if (made < 0 && made != -EEXIST) {
    base::log(base::kLogError, "%s failed to mkdir %s err[%d] errno[%d]", kVfsManagerTag,
              path.c_str(), made, errno);
    release(false);
    return nullptr;
  }
  const int64_t handle = openConnectionDirectory(path.c_str(), kDirectoryOpenFlags);
  if (handle <= 0) {
    base::log(base::kLogError, "%s xpal_kobj_open failed due to %d", kVfsManagerTag, errno);
    release(false);
    return nullptr;
  }
  std::shared_ptr<commons::ConfigKeyWatcher> watcher;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = watchers_[path];
    if (!slot) slot = std::make_shared<commons::ConfigKeyWatcher>(handle);
    watcher = slot;
  }
  registerParameterWatchers(handle, connectionId, watcher.get());
  std::shared_ptr<VfsId> id(new VfsId{handle}, [release](VfsId* record) {
    xpal_kobj_close(record->id);
    release(true);
    delete record;
  });
  {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[path] = id;
  }
  // The call parameters still look the directory up in their own registry.
  ::zorva::rtc::ParameterVfsIdManager::instance().add(path, id);
  return id;
}

std::shared_ptr<VfsId> ParameterVfsIdManager::getVfsId(int connectionId) {
  const std::string path = connectionDirectoryPath(connectionId);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : it->second;
}

void ParameterVfsIdManager::forEachStore(const std::function<void(int64_t handle)>& fn) {
  std::vector<std::shared_ptr<VfsId>> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    open.reserve(entries_.size());
    for (const auto& [path, entry] : entries_) {
      if (entry && entry->id > 0) open.push_back(entry);
    }
  }
  for (const std::shared_ptr<VfsId>& entry : open) fn(entry->id);
}

void ParameterVfsIdManager::removeVfsId(int connectionId) {
  const std::string path = connectionDirectoryPath(connectionId);
  std::shared_ptr<VfsId> entry;
  std::shared_ptr<commons::ConfigKeyWatcher> watcher;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end()) {
      entry = std::move(it->second);
      entries_.erase(it);
    }
    auto w = watchers_.find(path);
    if (w != watchers_.end()) {
      watcher = std::move(w->second);
      watchers_.erase(w);
    }
  }
  ::zorva::rtc::ParameterVfsIdManager::instance().remove(path);
  // Outside the mutex: stopping the watcher waits for a change callback
  // running elsewhere, and the last release removes the directory.
  if (watcher) watcher->unwatchAll();
  watcher.reset();
  entry.reset();
}

ParameterVfsIdManager& parameterVfsIdManager() {
  static ParameterVfsIdManager* const manager = new ParameterVfsIdManager();
  return *manager;
}

void registerParameterWatchers(int64_t handle, int connectionId,
                               commons::ConfigKeyWatcher* watcher) {
  writeAudioParameterDefaults(handle);
  writeVideoParameterDefaults(handle);
  writeNetworkParameterDefaults(handle);
  writeGeneralParameterDefaults(handle);
  registerAudioParameterWatchers(handle, connectionId, watcher);
  registerVideoParameterWatchers(handle, connectionId, watcher);
  registerNetworkParameterWatchers(handle, connectionId, watcher);
  registerLogParameterWatchers(handle, connectionId, watcher);
  registerConnectionSwitchWatchers(handle, connectionId, watcher);
  // What the application set on the service before this connection existed
  // overrides the defaults as a setting made now would: after the watchers,
  // so that watched keys (the media lookup's link type among them) act.
  if (service::ZorvaService* svc = service::ZorvaService::instance()) svc->applyGivenParametersTo(handle);
}

IEngineCallContext* getCallContextOf(int connectionId) {
  service::ZorvaService* svc = service::ZorvaService::instance();
  if (svc == nullptr) return nullptr;
  service::IServiceConnection* conn = svc->getConnectionById(static_cast<uint32_t>(connectionId));
  return conn != nullptr ? conn->getCallContext() : nullptr;
}

}  // namespace zorva::rtc::connection
