// What the audio stream manager reports about playback: the records it hands
// to the call and the local user (the peer statistics packet, the
// first-decoded report, the local statistics notice, the volume entries) and
// the two seams through which it reaches the call context and the peer book.
//
// Threading: the records are plain values; the seams are called on the main
// queue only.
#ifndef ZP_RTC_AUDIO_STREAM_REPORTS_H
#define ZP_RTC_AUDIO_STREAM_REPORTS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/packet.h"

namespace zorva::rtc {

// A peer's publish statistics as the local user hands them over: six 64-bit
// words. The manager reads the fourth (the peer's sender delay, ms) and the
// sixth (a time, ms); the third (publish time, ms) is only logged.
struct PeerPublishStatWords {
  uint64_t words[6] = {0, 0, 0, 0, 0, 0};
  uint64_t publishTimeMs() const { return words[2]; }
  uint64_t senderDelayMs() const { return words[3]; }
  uint64_t timeMs() const { return words[5]; }
};
static_assert(sizeof(PeerPublishStatWords) == 48, "the local user hands the record over whole");

// One first-decoded report, handed to the call's report listeners.
struct FirstDecodedReport {
  uint32_t uid = 0;
  int64_t peerPublishElapse = 0;   // ms
  int64_t joinSuccessElapse = 0;   // ms, monotonic now minus the join tick
  int64_t drawnElapse = 0;         // ms, elapsed value of the "decoding" entry
  int64_t joinElapseAtTimeout = 0; // ms, written when the first-audio timer fires
  bool publishAvailable = false;   // joinSuccessElapse <= peerPublishElapse
  int64_t devicePlayoutDelay = 0;
};

// The local audio statistics notice of a full poll, in field order.
struct LocalAudioStatsNotice {
  uint32_t sendFormatA = 0;
  int32_t sendFormatB = 0;
  uint32_t sentBitrate = 0;     // kbit/s
  int32_t sendPayloadType = 254;
  uint16_t callContextValue = 0;
  uint16_t reserved = 0;
  uint32_t wrapperPlayoutDelay = 0;  // truncated to 16 bits
  uint32_t playoutDelay = 0;         // device playout delay + "che.audio.playout_delay"
  int32_t deviceValue = 0;
  uint32_t processingValue = 0;
};

// The peer statistics report of one remote user (service 1, uri 35), sent
// once per user and full poll.
//
//   | field              | width | value                                       |
//   |--------------------|-------|---------------------------------------------|
//   | header             | 2+2+2 | length prefix, service 1, uri 35            |
//   | channel            | u32   | the connection's numeric channel value      |
//   | local uid          | u32   |                                             |
//   | remote uid         | u32   | the reported user                           |
//   | window first       | u32   | the record's window_first, widened          |
//   | window span        | u16   | last - first; 0 when first is 0xFFFF        |
//   | window length      | u16   | 2000                                        |
//   | window start       | u64   | now (ms) - 2000                             |
//   | network delay      | u16   | the record's, or the peer book's            |
//   | jitter             | u16   | the record's jitter_buffer_ms               |
//   | loss               | u16   | the record's loss_rate                      |
//   | peer value         | u16   | the peer book's report value; 0 without     |
//   | end-to-end delay   | u16   | 0 when not computed                         |
class PeerStatsReportPacket : public ::commons::packet {
 public:
  static constexpr uint16_t kService = 1;
  static constexpr uint16_t kUri = 35;
  static constexpr uint16_t kWindowLengthMs = 2000;
  // The framed size: the short prefix, the header and the body.
  static constexpr size_t kFramedSize = 2 + 4 + 4 * 4 + 2 + 2 + 8 + 5 * 2;

  PeerStatsReportPacket() : packet(kService, kUri) {}

  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;
  uint16_t uri() const override { return kUri; }

  // Reads one framed message; false (and `out` unspecified) unless the bytes
  // hold exactly one whole message of service 1, uri 35.
  static bool parse(std::span<const uint8_t> bytes, PeerStatsReportPacket& out);

  uint32_t channel = 0;
  uint32_t localUid = 0;
  uint32_t remoteUid = 0;
  uint32_t windowFirst = 0;
  uint16_t windowSpan = 0;
  uint16_t windowLength = kWindowLengthMs;
  uint64_t windowStart = 0;
  uint16_t networkDelay = 0;
  uint16_t jitter = 0;
  uint16_t loss = 0;
  uint16_t peerValue = 0;
  uint16_t endToEndDelay = 0;
};

// Goes with each peer statistics packet to the call's report listeners.
struct PeerStatsReportInfo {
  int32_t kind = 0;
  int32_t totalFrozenTime = 0;
  int32_t frozenRate = 0;
};

// What the reports need of the call the connection is in. The connection's
// local user implements it; every operation runs on the main queue.
class IAudioStreamCallContext {
 public:
  virtual ~IAudioStreamCallContext() = default;
  // The monotonic tick (ms) of the join, and the ms elapsed since.
  virtual int64_t joinTick() = 0;
  virtual int64_t elapsedSinceJoin() = 0;
  // The call statistics object's value (0 without one) and the media
  // transport's 16-bit value.
  virtual int32_t statisticsValue() = 0;
  virtual uint16_t mediaTransportValue() = 0;
  // The call's first-decoded signal: (uid, subscribe-state tick - online tick).
  virtual void emitFirstDecoded(uint32_t uid, int64_t subscribeDelayMs) = 0;
  // The call's publish-timeout signal with the elapsed time since join.
  virtual void emitPublishTimeout(int64_t elapsedMs) = 0;
  // Hands one packet to every report listener.
  virtual void reportPeerStats(const PeerStatsReportPacket& packet, const PeerStatsReportInfo& info) = 0;
  // Hands a first-decoded report to the normal or the time-out listeners.
  virtual void reportFirstDecoded(const FirstDecodedReport& report, bool timeout) = 0;
  // The connection's engine error notice (no message).
  virtual void reportEngineError(int code) = 0;
  // The call's device state signal.
  virtual void emitDeviceState(const std::string& deviceId, const std::string& deviceName, int deviceType,
                               int deviceState) = 0;
};

// What the reports need of the local user's peer book. Main queue.
class IAudioStreamPeers {
 public:
  virtual ~IAudioStreamPeers() = default;
  // The first-frame and first-decoded marks, by account; they persist.
  virtual bool firstFrameReported(const std::string& account) = 0;
  virtual void markFirstFrameReported(const std::string& account) = 0;
  virtual bool firstDecodedReported(const std::string& account) = 0;
  virtual void markFirstDecodedReported(const std::string& account) = 0;
  // The transport delay and the report value of a peer; none when unknown.
  virtual std::optional<uint16_t> delay(uint32_t uid) = 0;
  virtual std::optional<uint16_t> reportValue(uint32_t uid) = 0;
  // ms accumulated while the peer's span runs, and ms since it started (0
  // when not started).
  virtual uint64_t spanTotalMs(const std::string& account) = 0;
  virtual uint64_t spanElapsedMs(const std::string& account) = 0;
  // How many peers are online now; a book that does not know says none.
  virtual size_t onlinePeerCount() { return 0; }
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_AUDIO_STREAM_REPORTS_H
