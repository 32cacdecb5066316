/*
 * Answers the audio stream manager's questions by asking one RtcConnectionImpl at each call, with
 * nothing cached here. It also evens out the answers: an empty account or uid 0 counts as not
 * found, and a parameter that cannot be read becomes nullopt, which lets the manager fall back to
 * its own default.
 */
#include "rtc/audio_stream_connection.h"

#include "commons/config/parameter_accessor.h"
#include "rtc/call/call_context.h"
#include "rtc/connection/rtc_connection_impl.h"

namespace zorva::rtc {

uint32_t RtcAudioStreamConnection::localUid() { return static_cast<uint32_t>(connection_->getLocalUid()); }

bool RtcAudioStreamConnection::userAccountByUid(uint32_t uid, std::string& account) {
  return connection_->getUserAccountByUid(uid, account) && !account.empty();
}

bool RtcAudioStreamConnection::uidByUserAccount(const std::string& account, uint32_t& uid) {
  return connection_->getUidByUserAccount(account.c_str(), uid) && uid != 0;
}

uint32_t RtcAudioStreamConnection::channelNumericId() {
  // The cast gives null for a missing call context as well as for one of another type, and both
  // read as channel 0.
  auto* call = dynamic_cast<CallContext*>(connection_->getCallContext());
  return call != nullptr ? call->cid() : 0;
}

int RtcAudioStreamConnection::connectionState() { return connection_->getState(); }

uint32_t RtcAudioStreamConnection::connectionId() { return connection_->getConnId(); }

int RtcAudioStreamConnection::ccType() { return connection_->getCcType(); }

int RtcAudioStreamConnection::sendAudioFrame(const SAudioFrame& frame) {
  return connection_->sendAudioFrame(frame, 0);
}

std::optional<bool> RtcAudioStreamConnection::parameterBool(const char* key) {
  commons::ParameterAccessor* parameters = connection_->getZorvaParameter();
  bool value = false;
  // The accessor returns 0 on success. A stored false comes back as false and not as nullopt, so
  // it overrides a caller's default of true.
  if (parameters == nullptr || parameters->getBool(key, value) != 0) return std::nullopt;
  return value;
}

std::optional<int> RtcAudioStreamConnection::parameterInt(const char* key) {
  commons::ParameterAccessor* parameters = connection_->getZorvaParameter();
  int value = 0;
  // As for the bool form, a stored 0 is a value and nullopt means that none could be read.
  if (parameters == nullptr || parameters->getInt(key, value) != 0) return std::nullopt;
  return value;
}

void RtcAudioStreamConnection::setParameterBool(const char* key, bool value) {
  if (commons::ParameterAccessor* parameters = connection_->getZorvaParameter()) parameters->setBool(key, value);
}

int64_t RtcAudioStreamConnection::ssrcOf(uint32_t uid, uint16_t streamKey) {
  return connection_->lookupRemoteSsrc(uid, streamKey);
}

audio::IAudioNetworkConnection* RtcAudioStreamConnection::networkConnection() { return connection_; }

}  // namespace zorva::rtc
