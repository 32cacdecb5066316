#include "report/report_item.h"

#include <utility>

#include "base/city_hash.h"
#include "base/packer.h"

namespace zorva::report {

ReportItem ReportItem::make(std::string payload, uint64_t wallSeconds, int32_t qos, int32_t kind,
                            uint32_t vendorId, uint32_t channelId, uint32_t reportId) {
  ReportItem item;
  item.payloadHash = base::CityHash64WithSeed(payload.data(), payload.size(),
                                              kReportPayloadHashSeed);
  item.time = wallSeconds;
  item.payload = std::move(payload);
  item.qos = qos;
  item.vendorId = vendorId;
  item.channelId = channelId;
  item.kind = kind;
  item.reportId = reportId;
  return item;
}

std::string ReportItem::serialize() const {
  ::commons::packer pk;
  pk.pushUint16(firstHeaderValue);
  pk.pushUint16(secondHeaderValue);
  pk.pushUint64(payloadHash);
  pk.pushUint64(time);
  pk.pushString(payload);
  pk.pushUint32(static_cast<uint32_t>(qos));
  pk.pushUint32(vendorId);
  pk.pushUint32(channelId);
  pk.pushUint32(static_cast<uint32_t>(kind));
  if (!pk.pack()) return {};
  // The record is the body alone, without the framing's length prefix.
  const size_t prefix = pk.length() > ::commons::kMaxShortLength ? 3 : 2;
  return std::string(reinterpret_cast<const char*>(pk.message()) + prefix, pk.length() - prefix);
}

std::optional<ReportItem> ReportItem::deserialize(std::span<const uint8_t> bytes,
                                                  size_t maxPayload) {
  ::commons::unpacker up(bytes.data(), bytes.size());
  ReportItem item;
  item.firstHeaderValue = up.popUint16();
  item.secondHeaderValue = up.popUint16();
  item.payloadHash = up.popUint64();
  item.time = up.popUint64();
  const std::span<const uint8_t> payload = up.popBytesView();
  if (!up.ok() || payload.size() > maxPayload) return std::nullopt;
  item.payload.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
  item.qos = static_cast<int32_t>(up.popUint32());
  item.vendorId = up.popUint32();
  item.channelId = up.popUint32();
  item.kind = static_cast<int32_t>(up.popUint32());
  if (!up.ok() || up.remaining() != 0) return std::nullopt;
  return item;
}

uint8_t reportQosByte(int32_t itemQos) {
  return static_cast<uint8_t>((static_cast<uint32_t>(itemQos) * 2u + 1u) & 0xffu);
}

}  // namespace zorva::report
