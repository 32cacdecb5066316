#include "report/report_link.h"

#include <utility>

#include "base/log/log.h"
#include "base/packer.h"
#include "report/report_transport_helper.h"

namespace zorva::report {
namespace {

// The raw level of the link's error lines.
constexpr int kReportLinkLogError = 3;

}  // namespace

ReportLink::ReportLink(const ip::sockaddr_t& address, int32_t source,
                       const GenericReportConfig& config, ReportTransportHelper& helper,
                       ConnectedCallback onConnected, PacketCallback onPacket,
                       const ReportClock& clock, ReportLogSink& log)
    : address_(address),
      config_(config),
      helper_(helper),
      onConnected_(std::move(onConnected)),
      onPacket_(std::move(onPacket)),
      clock_(clock),
      log_(log),
      stats_(config, clock),
      source_(source) {}

ReportLink::~ReportLink() = default;

const char* ReportLink::linkTypeName() const { return reportLinkTypeName(config_.linkType); }

const char* ReportLink::transportKindName() const {
  return transport_ ? reportProxyTypeName(transport_->GetLinkType()) : "";
}

bool ReportLink::connect() {
  if (connected_ || connectStart_ != 0) return false;
  startConnect();
  active_ = true;
  return true;
}

void ReportLink::startConnect() {
  ::transport::TransportPtr fresh = helper_.create(config_.linkType, this);
  transport_ = std::move(fresh);
  connectStart_ = clock_.nowMs();
  // A clock at 0 would read as "no connect pending".
  if (connectStart_ == 0) connectStart_ = 1;
  if (!transport_) return;
  transport_->Connect(address_, ip::sockaddr_t{});
  log_.line(base::kLogInfo, "[RS]", linkTypeName(), "link try to connect", ip::addressToString(address_),
            "connection type:", transportKindName());
}

void ReportLink::close() {
  if (!transport_) return;
  transport_.reset();
  connected_ = false;
  active_ = false;
  connectStart_ = 0;
}

void ReportLink::reconnect() {
  connected_ = false;
  if (active_) startConnect();
}

bool ReportLink::checkConnectTimeout(uint64_t nowMs) {
  if (connectStart_ + config_.connectTimeoutMs >= nowMs) return false;
  stats_.setQuality(0);
  return true;
}

int ReportLink::sendReportPacket(int32_t kind, const ReportPacketHeader& header,
                                 std::string_view payload) {
  const std::string packet = encodeReportPacket(header, payload);
  if (packet.empty()) return -1;
  stats_.onSent(kind, header);
  if (header.type == ReportPacketHeader::kTypeCompressedEvent) {
    log_.line(base::kLogInfo, "[TRACER2] SendReportPacket size", packet.size(), "sentTs",
              header.sentTime, "seq", header.seq);
  }
  if (!transport_) return -1;
  return transport_->Send(packet.data(), packet.size());
}

void ReportLink::OnConnect(::transport::INetworkTransport*, bool ok) {
  if (!ok) return;
  log_.line(base::kLogInfo, "[RS]", linkTypeName(), "link connected to", ip::addressToString(address_),
            "connection type:", transportKindName());
  connected_ = true;
  if (onConnected_) onConnected_(*this);
}

void ReportLink::OnError(::transport::INetworkTransport*, int) {
  log_.line(kReportLinkLogError, "[RS]", linkTypeName(), "link error happened when connecting to",
            ip::addressToString(address_), "connection type:", transportKindName(),
            "try to connect again!");
  connected_ = false;
  connectStart_ = 0;
}

void ReportLink::OnPacket(::transport::INetworkTransport*, ::commons::unpacker& up, uint16_t,
                          uint16_t) {
  ReportPacketHeader h;
  h.type = up.popUint8();
  h.qos = up.popUint8();
  h.seq = up.popUint32();
  h.sentTime = up.popUint32();
  h.vendorId = up.popUint32();
  h.channelId = up.popUint32();
  // An acknowledgement is the header alone: anything shorter or longer is
  // not one, and must not remove an item from the resend cache.
  if (!up.ok() || up.remaining() != 0) {
    log_.line(kReportLinkLogError, "[RS] drop malformed report ack from",
              ip::addressToString(address_));
    return;
  }
  stats_.onAck(h.seq);
  if (onPacket_) onPacket_(*this, h, ReportPacketHeader::kSize + 2);
}

}  // namespace zorva::report
