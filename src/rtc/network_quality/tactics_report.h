// The report every client of a call broadcasts about its own network, and
// the record kept of each peer's latest report.
//
// TacticsLastmileReport, packed with the common packet framing:
//
//   | offset | bytes | field                                              |
//   |--------|-------|----------------------------------------------------|
//   | 0      | 2     | length prefix, counting itself (78)               |
//   | 2      | 2     | u16 service 99                                     |
//   | 4      | 2     | u16 uri 2                                          |
//   | 6+4i   | 4     | u32 field i, i = 0..17, little-endian (see below) |
//
// Fields: 0 uid, 1 seq, 2 codec, 3 sPkCount, 4 rPkCount, 5 netType,
// 6 poorDevice, 7 PkLst, 8 frameLst, 9 rtt, 10 jitter, 11 and 12 FEC,
// 13 maxLst (continuous loss), 14 dQos (downlink loss), 15 uQos (uplink
// loss), 16 downlink quality, 17 uplink quality. Older senders stop after
// field 15 (length 70).
#ifndef ZP_RTC_NETWORK_QUALITY_TACTICS_REPORT_H
#define ZP_RTC_NETWORK_QUALITY_TACTICS_REPORT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zorva::rtc {

struct TacticsLastmileReport {
  static constexpr uint16_t kService = 99;
  static constexpr uint16_t kUri = 2;
  static constexpr size_t kFieldCount = 18;
  static constexpr size_t kHeaderSize = 6;
  static constexpr size_t kPackedSize = kHeaderSize + 4 * kFieldCount;
  // A report of this length or less carries no qualities.
  static constexpr uint16_t kShortLength = 70;

  enum Field : size_t {
    kUid = 0,
    kSeq = 1,
    kCodec = 2,
    kSentPackets = 3,
    kReceivedPackets = 4,
    kNetType = 5,
    kPoorDevice = 6,
    kPacketLoss = 7,
    kFrameLoss = 8,
    kRtt = 9,
    kJitter = 10,
    kFec1 = 11,
    kFec2 = 12,
    kContinuousLoss = 13,
    kDownlinkLoss = 14,
    kUplinkLoss = 15,
    kDownlinkQuality = 16,
    kUplinkQuality = 17,
  };

  std::array<uint32_t, kFieldCount> fields{};

  // Writes the 78 bytes.
  void pack(std::array<uint8_t, kPackedSize>& out) const;
};

static_assert(TacticsLastmileReport::kPackedSize == 78);

// What a received carrier held.
enum class TacticsParseResult {
  kReport,         // a report of service 99, uri 2: `report` and `length` are set
  kLengthExceeded, // the length prefix is larger than the bytes
  kOtherService,   // `service` names it (0 when the bytes end before it)
  kOtherUri,       // service 99 without uri 2, or the uri is missing
};

struct TacticsParsed {
  TacticsParseResult result = TacticsParseResult::kOtherService;
  uint16_t length = 0;   // the length prefix (0 when fewer than 2 bytes)
  uint16_t service = 0;
  TacticsLastmileReport report;  // fields the bytes do not hold are 0
};

// Reads the bytes of a carrier. Never reads past `bytes`.
TacticsParsed parseTacticsReport(std::span<const uint8_t> bytes);

// The newest report of one peer (or the local receive view).
struct PeerTacticsRecord {
  uint32_t frameLoss = 0;
  uint32_t jitter = 0;
  uint32_t rtt = 0;
  uint32_t continuousLoss = 0;
  uint32_t uplinkLoss = 0;
  uint32_t downlinkLoss = 0;
  uint32_t uplinkQuality = 0;
  uint32_t downlinkQuality = 0;
  bool extended = false;
  int64_t lastReportTick = 0;   // monotonic ms of the last report; 0 before
  uint32_t reportInterval = 0;  // ms between the first two reports; then fixed

  // Takes a report received at `nowMs` whose length prefix is `length`.
  void apply(const TacticsLastmileReport& report, uint16_t length, int64_t nowMs);
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_NETWORK_QUALITY_TACTICS_REPORT_H
