// The local user's spatial audio and the filters of remote tracks: checked
// here, carried out by the stream manager on the main queue, where the
// remote tracks live. Texts are copied into the posted work, so the caller
// may free them at once.
#include <memory>
#include <string>

#include "commons/config/parameter_accessor.h"
#include "commons/diag/trace_event.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/local_user/local_user_impl.h"
#include "service/main_queue_calls.h"
#include "tracer/api_logger.h"

namespace zorva::rtc {
namespace {

constexpr int kFilterApiCategory = 0x80000;
constexpr char kUplinkFilterableKey[] = "che.audio.uplink_filterable";

}  // namespace

int LocalUserImpl::enableSoundPositionIndication(bool enabled, xpal_ref_t ares) {
  return service::postOnMainWithAres(ref_->refId(), "enableSoundPositionIndication", ares, [this, enabled] {
    audioStreams_->enableSoundPositionIndication(enabled);
    return 0;
  });
}

int LocalUserImpl::enableSpatialAudio(bool enabled, xpal_ref_t ares) {
  return service::postOnMainWithAres(ref_->refId(), "enableSpatialAudio", ares, [this, enabled] {
    audioStreams_->enableSpatialAudio(enabled);
    return 0;
  });
}

int LocalUserImpl::setRemoteVoicePosition(const char* userId, double pan, double gain, xpal_ref_t ares) {
  if (userId == nullptr) return -2;
  return service::postOnMainWithAres(ref_->refId(), "setRemoteVoicePosition", ares,
                                     [this, user = std::string(userId), pan, gain] {
                                       return audioStreams_->setRemoteVoicePosition(user.c_str(), pan, gain);
                                     });
}

int LocalUserImpl::setRemoteUserSpatialAudioParams(const char* userId, const SpatialAudioParams& params,
                                                   xpal_ref_t ares) {
  if (userId == nullptr) return -2;
  return service::postOnMainWithAres(ref_->refId(), "setRemoteUserSpatialAudioParams", ares,
                                     [this, user = std::string(userId), params] {
                                       return audioStreams_->setRemoteUserSpatialAudioParams(user.c_str(), params);
                                     });
}

int LocalUserImpl::setAudioFilterable(bool filterable, xpal_ref_t ares) {
  return service::postOnMainWithAres(ref_->refId(), "setAudioFilterable", ares, [this, filterable] {
    // Through the connection's parameter object, as the application's own
    // setting would go; its refusal is not the caller's concern.
    commons::ParameterAccessor* parameters =
        config_.connection != nullptr ? config_.connection->getZorvaParameter() : nullptr;
    if (parameters != nullptr) parameters->setBool(kUplinkFilterableKey, filterable);
    return 0;
  });
}

// 0 for an empty id (every remote track), -1 for an unknown user, else the
// user's uid.
int64_t LocalUserImpl::filterTargetUid(const std::string& userId) {
  if (userId.empty()) return 0;
  uint32_t uid = 0;
  if (config_.connection == nullptr || !config_.connection->getUidByUserAccount(userId.c_str(), uid)) return -1;
  return uid;
}

int LocalUserImpl::enableRemoteAudioTrackFilter(const char* userId, const char* filterId, bool enable,
                                                xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(
      kFilterApiCategory,
      "int zorva::rtc::LocalUserImpl::enableRemoteAudioTrackFilter(const char*, const char*, bool, xpal_ref_t)");
  tracer::ApiLogger api(
      "int zorva::rtc::LocalUserImpl::enableRemoteAudioTrackFilter(const char*, const char*, bool, xpal_ref_t)", this,
      "userId:%s id:%s enable:%d", userId != nullptr ? userId : "", filterId != nullptr ? filterId : "",
      enable ? 1 : 0);
  if (userId == nullptr) return -2;
  return service::postOnMainWithAres(
      ref_->refId(), "enableRemoteAudioTrackFilter", ares,
      [this, user = std::string(userId), id = std::string(filterId != nullptr ? filterId : ""), enable] {
        const int64_t uid = filterTargetUid(user);
        if (uid < 0) return -2;
        return audioStreams_->enableRemoteAudioTrackFilter(static_cast<uint32_t>(uid), id.c_str(), enable);
      });
}

int LocalUserImpl::setRemoteAudioTrackFilterProperty(const char* userId, const char* filterId, const char* key,
                                                     const char* jsonValue, xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(kFilterApiCategory,
                                  "int zorva::rtc::LocalUserImpl::setRemoteAudioTrackFilterProperty(const char*, const "
                                  "char*, const char*, const char*, xpal_ref_t)");
  tracer::ApiLogger api(
      "int zorva::rtc::LocalUserImpl::setRemoteAudioTrackFilterProperty(const char*, const char*, const char*, const "
      "char*, xpal_ref_t)",
      this, "userId:%s id:%s key:%s jsonValue:%s", userId != nullptr ? userId : "",
      filterId != nullptr ? filterId : "", key != nullptr ? key : "", jsonValue != nullptr ? jsonValue : "");
  if (userId == nullptr || key == nullptr || jsonValue == nullptr) return -2;
  return service::postOnMainWithAres(ref_->refId(), "setRemoteAudioTrackFilterProperty", ares,
                                     [this, user = std::string(userId),
                                      id = std::string(filterId != nullptr ? filterId : ""), name = std::string(key),
                                      value = std::string(jsonValue)] {
                                       const int64_t uid = filterTargetUid(user);
                                       if (uid < 0) return -2;
                                       return audioStreams_->setRemoteAudioTrackFilterProperty(
                                           static_cast<uint32_t>(uid), id.c_str(), name.c_str(), value.c_str());
                                     });
}

int LocalUserImpl::getRemoteAudioTrackFilterProperty(const char* userId, const char* filterId, const char* key,
                                                     char* jsonValue, size_t bufferSize) {
  commons::ScopedTraceEvent trace(kFilterApiCategory,
                                  "int zorva::rtc::LocalUserImpl::getRemoteAudioTrackFilterProperty(const char*, const "
                                  "char*, const char*, char*, size_t)");
  tracer::ApiLogger api(
      "int zorva::rtc::LocalUserImpl::getRemoteAudioTrackFilterProperty(const char*, const char*, const char*, char*, "
      "size_t)",
      this, "userId:%s id:%s key:%s jsonValue:%p bufSize:%zu", userId != nullptr ? userId : "",
      filterId != nullptr ? filterId : "", key != nullptr ? key : "", static_cast<void*>(jsonValue), bufferSize);
  // Every remote track at once has no single answer: an empty id is refused.
  if (userId == nullptr || userId[0] == '\0' || filterId == nullptr || key == nullptr) return -2;
  return service::runOnMainAndWait(
      ref_->refId(), "getRemoteAudioTrackFilterProperty",
      [this, userId, filterId, key, jsonValue, bufferSize] {
        const int64_t uid = filterTargetUid(userId);
        if (uid <= 0) return -2;
        return audioStreams_->getRemoteAudioTrackFilterProperty(static_cast<uint32_t>(uid), filterId, key, jsonValue,
                                                                bufferSize);
      },
      -1);
}

}  // namespace zorva::rtc
