// The service's operations that are not factories: the external audio sink
// and playback pull, trace recording, the extension operations, the service
// observers, the configuration centre, the queued event values, and user
// accounts.
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <memory>
#include <string>

#include "ap/service_environment.h"
#include "ap/user_account_client.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/diag/diag_svr.h"
#include "commons/diag/trace_event.h"
#include "service/extension_control.h"
#include "service/extension_provider_registry.h"
#include "service/globals/rtc_globals.h"
#include "service/zorva_service_impl.h"
#include "tracer/api_logger.h"

namespace zorva::service {
namespace {

constexpr int kObserversTraceCategory = 0x80000;
constexpr char kObserversTag[] = "[WQJ]";

#define ZP_API_SCOPE(sig, ...)                                         \
  commons::ScopedTraceEvent traceScope_(kObserversTraceCategory, sig); \
  tracer::ApiLogger apiLogger_(sig, this, __VA_ARGS__)

// Calls of pullPlaybackAudioPcmData in the process; wraps.
std::atomic<uint32_t> g_pullCount{0};

IAudioState* audioState() {
  rtc::IMediaEngineManager* engine = serviceGlobals().mediaEngine();
  return engine ? engine->audioState() : nullptr;
}

// True when `text` reads as an unsigned 64-bit decimal that prints back to
// exactly the same text: no sign, blank or leading zero, not empty.
bool isPlainDecimalUid(const std::string& text) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  return std::to_string(v) == text;
}

void deliverUid(const std::shared_ptr<rtc::SafeObserverSet<IZorvaServiceObserver>>& observers,
                uint32_t uid, const std::string& account) {
  observers->notify(
      [&](IZorvaServiceObserver* o) { o->onUserAccountRegistered(uid, account.c_str()); });
}

}  // namespace

void ZorvaService::resetPullLogCountForTest() { g_pullCount.store(0); }

// ---- external audio sink and playback pull --------------------------------------

int ZorvaService::setExternalAudioSink(bool enabled, int sampleRate, int channels) {
  ZP_API_SCOPE("virtual int zorva::base::ZorvaService::setExternalAudioSink(bool, int, int)",
               "enabled:%d, sampleRate:%d, channels:%d", enabled, sampleRate, channels);
  IAudioState* state = audioState();
  if (!state) return -7;
  // The flag follows what the engine did: a refused enable leaves it.
  const int result = state->enableExternalAudioSink(enabled, sampleRate, channels);
  if (result == 0) externalAudioSinkEnabled_.store(enabled);
  return result;
}

int ZorvaService::pullPlaybackAudioPcmData(void* payload, const rtc::AudioPcmDataInfo& info) {
  static constexpr char kSig[] =
      "virtual int zorva::base::ZorvaService::pullPlaybackAudioPcmData(void *, const "
      "rtc::AudioPcmDataInfo &)";
  const uint32_t previous = g_pullCount.fetch_add(1, std::memory_order_relaxed);
  {
    commons::ScopedTraceEvent traceScope(kObserversTraceCategory, kSig);
    if (previous < 2) {
      tracer::ApiLogger apiLogger(
          kSig, this,
          "payload_data:%p, audioFrameInfo:(sampleCount:%zd, samplesPerChannel:%zu, "
          "channelNum:%hd,elapsedTimeMs:%" PRId64 ", ntpTimeMs:%" PRId64 ")",
          payload, static_cast<ssize_t>(info.sampleCount),
          static_cast<size_t>(info.samplesPerChannel), info.channelNum, info.elapsedTimeMs,
          info.ntpTimeMs);
    } else if (previous == 2) {
      tracer::ApiLogger apiLogger(kSig, this, "%s", "... (ignore to avoid too many logs)");
    }
  }
  IAudioState* state = audioState();
  // Without a media engine there is nothing to pull from; no line at audio
  // rate.
  if (!state) return -1;
  return state->pullPlaybackAudioPcmData(payload, info);
}

// ---- trace recording ------------------------------------------------------------------

int ZorvaService::startTraceRecording(uint32_t bufferCount, uint64_t categories) {
  commons::IDiagSvr* diag = serviceGlobals().diagSvr();
  if (!diag) return -1;
  return diag->startTrace(bufferCount, categories, 1, true);
}

int ZorvaService::stopTraceRecording(const char* path) {
  commons::IDiagSvr* diag = serviceGlobals().diagSvr();
  if (!diag) return -1;
  return diag->stopTrace(commons::traceFilePath(path ? path : "", base::getLogDirectory()));
}

commons::IDiagSvr* ZorvaService::getDiagnosticsService() { return serviceGlobals().diagSvr(); }

// ---- extensions --------------------------------------------------------------------------

int ZorvaService::addExtensionObserver(zorva_refptr<rtc::IExtensionObserver> observer,
                                       int64_t ares) {
  if (!observer) return -2;
  return postWithAres("addExtensionObserver", ares,
                      [this, observer] { return addExtensionObserverInternal(observer.get()); });
}

int ZorvaService::removeExtensionObserver(zorva_refptr<rtc::IExtensionObserver> observer,
                                          int64_t ares) {
  if (!observer) return -2;
  return postWithAres("removeExtensionObserver", ares,
                      [this, observer] { return removeExtensionObserverInternal(observer.get()); });
}

int ZorvaService::enableExtension(const char* provider, const char* extension, const char* trackId,
                                  int autoEnable, int64_t ares) {
  if (!provider || !extension) return -2;
  return postWithAres("enableExtension", ares,
                      [this, p = std::string(provider), e = std::string(extension),
                       t = std::string(trackId ? trackId : ""),
                       autoEnable] { return enableExtensionInternal(p, e, t, autoEnable); });
}

int ZorvaService::disableExtension(const char* provider, const char* extension, const char* trackId,
                                   int64_t ares) {
  if (!provider || !extension) return -2;
  return postWithAres(
      "disableExtension", ares,
      [this, p = std::string(provider), e = std::string(extension),
       t = std::string(trackId ? trackId : "")] { return disableExtensionInternal(p, e, t); });
}

const char* ZorvaService::getExtensionId(const char* provider, const char* extension) {
  if (!provider || !extension) return nullptr;
  auto out = std::make_shared<const char*>(nullptr);
  marshal(
      "getExtensionId",
      [this, out, p = std::string(provider), e = std::string(extension)] {
        *out = getExtensionIdInternal(p, e);
        return 0;
      },
      -1);
  return *out;
}

int ZorvaService::loadExtensionProvider(const char* path, bool unloadAfterUse) {
  rtc::ExtensionProviderRegistry* registry = rtc::ExtensionProviderRegistry::instance();
  if (!registry) return -8;
  return registry->loadExtensionLibrary(path, unloadAfterUse);
}

int ZorvaService::addExtensionObserverInternal(rtc::IExtensionObserver* observer) {
  if (!observer) return -2;
  const auto control = rtc::ExtensionControlImpl::Get();
  if (!control || !control->observers()) return -8;
  control->observers()->add(observer);
  return 0;
}

int ZorvaService::removeExtensionObserverInternal(rtc::IExtensionObserver* observer) {
  if (!observer) return -2;
  const auto control = rtc::ExtensionControlImpl::Get();
  if (!control || !control->observers()) return -8;
  control->observers()->remove(observer);
  return 0;
}

int ZorvaService::enableExtensionInternal(const std::string& provider, const std::string& extension,
                                          const std::string& trackId, int autoEnable) {
  rtc::ExtensionProviderRegistry* registry = rtc::ExtensionProviderRegistry::instance();
  if (!registry) return -8;
  return registry->enableExtension(provider.c_str(), extension.c_str(), trackId.c_str(),
                                   autoEnable != 0);
}

int ZorvaService::disableExtensionInternal(const std::string& provider,
                                           const std::string& extension,
                                           const std::string& trackId) {
  rtc::ExtensionProviderRegistry* registry = rtc::ExtensionProviderRegistry::instance();
  if (!registry) return -8;
  return registry->disableExtension(provider.c_str(), extension.c_str(), trackId.c_str());
}

const char* ZorvaService::getExtensionIdInternal(const std::string& provider,
                                                 const std::string& extension) {
  rtc::ExtensionProviderRegistry* registry = rtc::ExtensionProviderRegistry::instance();
  return registry ? registry->getExtensionId(provider.c_str(), extension.c_str()) : nullptr;
}

// ---- service observers ----------------------------------------------------------------------

int ZorvaService::registerZorvaServiceObserver(IZorvaServiceObserver* observer) {
  ZP_API_SCOPE(
      "virtual int "
      "zorva::base::ZorvaService::registerZorvaServiceObserver(zorva::base::IZorvaServiceObserver "
      "*)",
      "observer:%p", static_cast<void*>(observer));
  if (!observer) return -2;
  observers_->add(observer);
  return 0;
}

int ZorvaService::unregisterZorvaServiceObserver(IZorvaServiceObserver* observer) {
  ZP_API_SCOPE(
      "virtual int "
      "zorva::base::ZorvaService::unregisterZorvaServiceObserver(zorva::base::"
      "IZorvaServiceObserver *)",
      "observer:%p", static_cast<void*>(observer));
  if (!observer) return -2;
  observers_->remove(observer);
  return 0;
}

// ---- configuration centre and queued values ------------------------------------------

zorva_refptr<rtc::IConfigCenter> ZorvaService::getConfigCenter() {
  ZP_API_SCOPE(
      "virtual zorva_refptr<zorva::base::IConfigCenter> "
      "zorva::base::ZorvaService::getConfigCenter()",
      nullptr);
  return marshalRef<rtc::IConfigCenter>("getConfigCenter",
                                        [this] { return getConfigCenterInternal(); });
}

zorva_refptr<rtc::IConfigCenter> ZorvaService::getConfigCenterInternal() { return configCenter_; }

void ZorvaService::recordQueuedEventValue(int32_t value) {
  if (recentValues_.size() >= 3) recentValues_.pop_front();
  recentValues_.push_back(value);
}

std::array<int32_t, 3> ZorvaService::takeQueuedEventValues() {
  std::array<int32_t, 3> values{-1, -1, -1};
  for (int32_t& v : values) {
    if (recentValues_.empty()) break;
    v = recentValues_.front();
    recentValues_.pop_front();
  }
  return values;
}

// ---- user accounts ------------------------------------------------------------------------------

int ZorvaService::registerLocalUserAccount(const char* appId, const char* userAccount) {
  const std::string app = appId ? appId : "";
  const std::string account = userAccount ? userAccount : "";
  ZP_API_SCOPE(
      "virtual int zorva::base::ZorvaService::registerLocalUserAccount(const char *, const char *)",
      "appId:%s, userAccount:%s", appId ? base::maskString(app).c_str() : "", account.c_str());
  if (!useStringUid_.load()) {
    base::log(base::kLogWarning, "%s: Service not configured to use string uid", kObserversTag);
    return -2;
  }
  if (!ap::getServiceEnvironment()) {
    base::log(base::kLogWarning, "%s: base context not initilized yet", kObserversTag);
    return -3;
  }
  if (treatStringUidAsIntUid_.load()) {
    if (!isPlainDecimalUid(account)) return -134;
    const unsigned long long value = std::strtoull(account.c_str(), nullptr, 10);
    // A uid is 32 bits: a larger number is refused rather than wrapped.
    if (value > 0xFFFFFFFFull) return -134;
    deliverUid(observers_, static_cast<uint32_t>(value), account);
    return 0;
  }
  // The user account client lives on the main queue: the request is made
  // there and waited for, so an answer already known still reaches the
  // observers before this returns.
  auto observers = observers_;
  return marshal(
      "registerLocalUserAccount",
      [this, app, account, observers]() -> int {
        ap::ServiceEnvironment* env = ap::getServiceEnvironment();
        if (!env) return -3;
        ap::UserAccountCallbacks callbacks;
        callbacks.key = 0;
        callbacks.onResult = [observers](uint32_t uid, const std::string& acct, const std::string&,
                                         const std::string&,
                                         uint32_t) { deliverUid(observers, uid, acct); };
        return getUserAccountClient()->requestUid(env->sessionId(), app, account,
                                                  std::move(callbacks));
      },
      -1);
}

uint32_t ZorvaService::getUidByUserAccount(const std::string& appId,
                                           const std::string& userAccount) const {
  auto* self = const_cast<ZorvaService*>(this);
  ZP_API_SCOPE(
      "virtual rtc::uid_t zorva::base::ZorvaService::getUidByUserAccount(const std::string &, "
      "const std::string &) const",
      "user_account:%s", userAccount.c_str());
  auto uid = std::make_shared<uint32_t>(0);
  self->marshal(
      "getUidByUserAccount",
      [self, uid, appId, userAccount] {
        if (!self->userAccountClient_) return 0;
        std::string ticket;
        uint32_t found = 0;
        if (self->userAccountClient_->getUid(appId, userAccount, found, ticket)) *uid = found;
        return 0;
      },
      -1);
  return *uid;
}

ap::UserAccountClient* ZorvaService::getUserAccountClient() {
  // Main queue only, so exactly one client is ever made.
  if (!userAccountClient_) userAccountClient_ = std::make_unique<ap::UserAccountClient>();
  return userAccountClient_.get();
}

}  // namespace zorva::service

#undef ZP_API_SCOPE
