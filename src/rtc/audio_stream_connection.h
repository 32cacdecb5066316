// The connection as its audio stream manager sees it: accounts, the call's
// channel id, state, parameters and the remote SSRC table of one
// RtcConnectionImpl, which must outlive this object.
//
// Threading: as RtcConnectionImpl's own operations.
#ifndef ZP_RTC_AUDIO_STREAM_CONNECTION_H
#define ZP_RTC_AUDIO_STREAM_CONNECTION_H

#include "rtc/audio_stream_manager.h"

namespace zorva::rtc {

class RtcConnectionImpl;

class RtcAudioStreamConnection final : public IAudioStreamConnection {
 public:
  explicit RtcAudioStreamConnection(RtcConnectionImpl* connection) : connection_(connection) {}

  uint32_t localUid() override;
  bool userAccountByUid(uint32_t uid, std::string& account) override;
  bool uidByUserAccount(const std::string& account, uint32_t& uid) override;
  uint32_t channelNumericId() override;
  int connectionState() override;
  uint32_t connectionId() override;
  int ccType() override;
  std::optional<bool> parameterBool(const char* key) override;
  std::optional<int> parameterInt(const char* key) override;
  void setParameterBool(const char* key, bool value) override;
  int64_t ssrcOf(uint32_t uid, uint16_t streamKey) override;
  audio::IAudioNetworkConnection* networkConnection() override;
  int sendAudioFrame(const SAudioFrame& frame) override;

 private:
  RtcConnectionImpl* const connection_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_AUDIO_STREAM_CONNECTION_H
