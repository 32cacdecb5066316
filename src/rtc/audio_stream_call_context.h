// The stream manager's reports reach the call the connection is in through
// the first: its join ticks, its first-frame and publish time-out signals,
// its error notices and its device state signal, which the call's events
// turn into reports. The second is the reports' face of the local user's
// peer book.
#ifndef ZP_RTC_AUDIO_STREAM_CALL_CONTEXT_H
#define ZP_RTC_AUDIO_STREAM_CALL_CONTEXT_H

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "rtc/audio_stream_reports.h"

namespace zorva::rtc {

class CallContext;
class PeerManagerImpl;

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

// Main queue. The first-frame and first-decoded marks last for one call:
// the local user resets them with its peer book.
class PeerBookAudioStreamPeers final : public IAudioStreamPeers {
 public:
  explicit PeerBookAudioStreamPeers(const PeerManagerImpl& peers) : peers_(peers) {}

  bool firstFrameReported(const std::string& account) override { return firstFrames_.count(account) != 0; }
  void markFirstFrameReported(const std::string& account) override { firstFrames_.insert(account); }
  bool firstDecodedReported(const std::string& account) override { return firstDecoded_.count(account) != 0; }
  void markFirstDecodedReported(const std::string& account) override { firstDecoded_.insert(account); }
  // Half the round trip plus the peer's delay value; none for an unknown peer.
  std::optional<uint16_t> delay(uint32_t uid) override;
  // The book keeps no report value and runs no span: none and 0.
  std::optional<uint16_t> reportValue(uint32_t /*uid*/) override { return std::nullopt; }
  uint64_t spanTotalMs(const std::string& /*account*/) override { return 0; }
  uint64_t spanElapsedMs(const std::string& /*account*/) override { return 0; }
  void reset() {
    firstFrames_.clear();
    firstDecoded_.clear();
  }

 private:
  const PeerManagerImpl& peers_;
  std::set<std::string> firstFrames_;
  std::set<std::string> firstDecoded_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_AUDIO_STREAM_CALL_CONTEXT_H
