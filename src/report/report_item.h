// A report on its way to the report servers, and the configuration record of
// report delivery that the generic service, its links and their statistics
// share.
#ifndef ZP_REPORT_REPORT_ITEM_H
#define ZP_REPORT_REPORT_ITEM_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorva::report {

// Kinds of report item.
inline constexpr int32_t kReportKindEvent = 1;
inline constexpr int32_t kReportKindCounters = 2;
inline constexpr int32_t kReportKindCompressedEvent = 3;

// The report id that is protected from the start: its items survive eviction
// and may also travel over HTTP.
inline constexpr uint32_t kReportIdProtectedDefault = 3;

// The seed of the payload hash.
inline constexpr uint64_t kReportPayloadHashSeed = 17;

struct ReportItem {
  uint64_t payloadHash = 0;
  uint64_t time = 0;  // wall-clock seconds when the item was built
  std::string payload;
  int32_t qos = 0;
  uint32_t vendorId = 0;
  uint32_t channelId = 0;
  int32_t kind = kReportKindEvent;
  uint32_t reportId = 0;  // never persisted
  uint16_t firstHeaderValue = 1;
  uint16_t secondHeaderValue = 7;

  // An item over `payload` with its hash, built at `wallSeconds`.
  static ReportItem make(std::string payload, uint64_t wallSeconds, int32_t qos, int32_t kind,
                         uint32_t vendorId = 0, uint32_t channelId = 0, uint32_t reportId = 0);

  // The persisted form (the packer's little-endian encoding):
  //   | u16 first header value | u16 second header value | u64 payload hash |
  //   | u64 time | string payload (length-prefixed) | u32 qos | u32 vendor id |
  //   | u32 channel id | u32 kind |
  // The report id is not part of it.
  std::string serialize() const;
  // Reads one persisted item that fills `bytes` exactly; none when it is
  // short, long, or its payload is longer than `maxPayload`.
  static std::optional<ReportItem> deserialize(std::span<const uint8_t> bytes,
                                               size_t maxPayload = 65535);

  bool operator==(const ReportItem&) const = default;
};

// The qos byte of an item qos: 0 -> 1, 5 -> 11, 10 -> 21, 20 -> 41,
// 50 -> 101 (twice plus one, modulo 256).
uint8_t reportQosByte(int32_t itemQos);

struct GenericReportConfig {
  uint32_t maxItemAgeS = 604800;
  uint32_t cacheCapacity = 1000;
  uint32_t resendSliceSize = 100;
  uint32_t resendSliceIntervalMs = 10000;
  uint32_t statsDumpIntervalMs = 20000;
  uint32_t connectTimeoutMs = 5000;
  uint32_t maxItemLength = 1200;
  uint32_t linkSummaryIntervalMs = 300000;
  uint32_t idleTimeMs = 10000;
  uint32_t idleCheckIntervalMs = 5000;
  uint32_t serverExpiryMs = 300000;
  uint32_t minServerRequestIntervalMs = 60000;
  uint8_t useLinkTypePort = 1;
  uint16_t defaultReportPort = 8000;
  uint16_t nytPort = 8130;
  uint16_t tlsPort = 443;
  uint32_t reportType = 4;
  uint32_t linkType = 1;
  uint32_t networkType = 0;
};

// The network type under which reports are throttled (2G).
inline constexpr uint32_t kReportNetwork2G = 3;

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_ITEM_H
