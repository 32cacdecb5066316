// The stream manager's reports reach the call the connection is in through
// this: its join ticks, its first-frame and publish time-out signals, its
// error notices and its device state signal, which the call's events turn
// into reports.
#ifndef ZP_RTC_AUDIO_STREAM_CALL_CONTEXT_H
#define ZP_RTC_AUDIO_STREAM_CALL_CONTEXT_H

#include <cstdint>
#include <functional>
#include <string>

#include "rtc/audio_stream_reports.h"

namespace zorva::rtc {

class CallContext;

// Main queue, as the reports. The call is asked for at every use: a
// connection has a call only while it is in one, and without one nothing is
// reported and every reading is 0.
class CallAudioStreamContext final : public IAudioStreamCallContext {
 public:
  explicit CallAudioStreamContext(std::function<CallContext*()> call) : call_(std::move(call)) {}

  int64_t joinTick() override;
  int64_t elapsedSinceJoin() override;
  // The call offers neither value: 0.
  int32_t statisticsValue() override { return 0; }
  uint16_t mediaTransportValue() override { return 0; }
  // The call has no signal of its own for the subscribe delay: dropped.
  void emitFirstDecoded(uint32_t /*uid*/, int64_t /*subscribeDelayMs*/) override {}
  void emitPublishTimeout(int64_t elapsedMs) override;
  // The call has no listener for the peer statistics packet: dropped.
  void reportPeerStats(const PeerStatsReportPacket& /*packet*/,
                       const PeerStatsReportInfo& /*info*/) override {}
  // The call's first remote audio frame signal, or its time-out form.
  void reportFirstDecoded(const FirstDecodedReport& report, bool timeout) override;
  void reportEngineError(int code) override;
  void emitDeviceState(const std::string& deviceId, const std::string& deviceName, int deviceType,
                       int deviceState) override;

 private:
  std::function<CallContext*()> call_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_AUDIO_STREAM_CALL_CONTEXT_H
