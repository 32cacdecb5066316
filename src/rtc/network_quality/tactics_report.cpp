/*
 * Turns a lastmile report into its fixed little-endian bytes and back, and folds a received one
 * into a peer's record. Values are put together byte by byte, so the host's byte order and
 * alignment play no part. The length prefix that parseTacticsReport returns is what
 * PeerTacticsRecord::apply needs to tell short reports from extended ones.
 */
#include "rtc/network_quality/tactics_report.h"

namespace zorva::rtc {

namespace {

void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t getU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Bytes are widened before the shift: in int, p[3] << 24 would not fit for values from 128 up.
uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A report's quality is kept only when it is one the scale knows.
uint32_t qualityOrZero(uint32_t value) { return value <= 8 ? value : 0; }

}  // namespace

void TacticsLastmileReport::pack(std::array<uint8_t, kPackedSize>& out) const {
  putU16(out.data(), static_cast<uint16_t>(kPackedSize));
  putU16(out.data() + 2, kService);
  putU16(out.data() + 4, kUri);
  for (size_t i = 0; i < kFieldCount; ++i) {
    uint8_t* p = out.data() + kHeaderSize + 4 * i;
    const uint32_t v = fields[i];
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
  }
}

TacticsParsed parseTacticsReport(std::span<const uint8_t> bytes) {
  TacticsParsed out;
  const size_t n = bytes.size();
  if (n >= 2) out.length = getU16(bytes.data());
  // Under 2 bytes the length is still 0, so this passes and the next check answers kOtherService.
  // Bytes beyond the prefix are accepted.
  if (n < out.length) {
    out.result = TacticsParseResult::kLengthExceeded;
    return out;
  }
  if (n < 4) {
    out.result = TacticsParseResult::kOtherService;
    return out;
  }
  out.service = getU16(bytes.data() + 2);
  if (out.service != TacticsLastmileReport::kService) {
    out.result = TacticsParseResult::kOtherService;
    return out;
  }
  if (n < 6 || getU16(bytes.data() + 4) != TacticsLastmileReport::kUri) {
    out.result = TacticsParseResult::kOtherUri;
    return out;
  }
  // Fields the bytes end before read as 0, like every field after them.
  for (size_t i = 0; i < TacticsLastmileReport::kFieldCount; ++i) {
    const size_t at = TacticsLastmileReport::kHeaderSize + 4 * i;
    // With 70 bytes, field 15 at offset 66 is still read and field 16 at 70 ends the loop; a
    // partly present field is not read.
    if (at + 4 > n) break;
    out.report.fields[i] = getU32(bytes.data() + at);
  }
  out.result = TacticsParseResult::kReport;
  return out;
}

void PeerTacticsRecord::apply(const TacticsLastmileReport& report, uint16_t length,
                              int64_t nowMs) {
  using F = TacticsLastmileReport;
  frameLoss = report.fields[F::kFrameLoss];
  jitter = report.fields[F::kJitter];
  rtt = report.fields[F::kRtt];
  continuousLoss = report.fields[F::kContinuousLoss];
  uplinkLoss = report.fields[F::kUplinkLoss];
  downlinkLoss = report.fields[F::kDownlinkLoss];
  extended = length > F::kShortLength;
  if (extended) {
    uplinkQuality = qualityOrZero(report.fields[F::kUplinkQuality]);
    downlinkQuality = qualityOrZero(report.fields[F::kDownlinkQuality]);
  }
  // An interval of 0 means not measured yet: reports at 1000, 3000 and 5500 ms give 2000, and the
  // third leaves it alone.
  if (reportInterval == 0 && lastReportTick != 0) {
    const int64_t gap = nowMs - lastReportTick;
    reportInterval = gap > 0 ? static_cast<uint32_t>(gap) : 0;
  }
  lastReportTick = nowMs;
}

}  // namespace zorva::rtc
