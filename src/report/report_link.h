// One connection to one report server: sends report packets and reads the
// server's acknowledgements (the packet's header echoed back).
//
// Main queue only: the transport's callbacks, the calls and the clock.
#ifndef ZP_REPORT_REPORT_LINK_H
#define ZP_REPORT_REPORT_LINK_H

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/address.h"
#include "report/report_clock.h"
#include "report/report_item.h"
#include "report/report_link_stats.h"
#include "report/report_log_sink.h"
#include "report/report_packet_header.h"
#include "transport/network_transport.h"

namespace zorva::report {

class ReportTransportHelper;

class ReportLink : public ::transport::INetworkTransportObserver {
 public:
  using ConnectedCallback = std::function<void(ReportLink&)>;
  // (the acknowledged header, the length of its frame)
  using PacketCallback = std::function<void(ReportLink&, const ReportPacketHeader&, size_t)>;

  // `config`, `helper`, `clock` and `log` must outlive the link. The
  // callbacks may delete the link.
  ReportLink(const ip::sockaddr_t& address, int32_t source, const GenericReportConfig& config,
             ReportTransportHelper& helper, ConnectedCallback onConnected, PacketCallback onPacket,
             const ReportClock& clock, ReportLogSink& log);
  ~ReportLink() override;
  ReportLink(const ReportLink&) = delete;
  ReportLink& operator=(const ReportLink&) = delete;

  // Starts a connect unless connected or one is pending; true when started.
  bool connect();
  // Releases the transport; the link is idle afterwards.
  void close();
  bool isConnected() const { return connected_; }
  bool isActive() const { return active_; }
  // Bytes written, or the transport's error (-14 when not connected); -1
  // without a transport or when the packet cannot be framed.
  int sendReportPacket(int32_t kind, const ReportPacketHeader& header, std::string_view payload);
  // True when the pending connect started more than the connect timeout
  // before `nowMs`; the link's quality drops to 0 then.
  bool checkConnectTimeout(uint64_t nowMs);
  // Connects again when active.
  void reconnect();
  void resetStats() { stats_.reset(); }
  ReportLinkStats& stats() { return stats_; }
  const ReportLinkStats& stats() const { return stats_; }
  const ip::sockaddr_t& address() const { return address_; }
  int32_t source() const { return source_; }
  uint64_t refreshedTime() const { return refreshedTime_; }
  void setSource(int32_t source) { source_ = source; }
  void setRefreshedTime(uint64_t ms) { refreshedTime_ = ms; }
  uint64_t connectStartForTest() const { return connectStart_; }

  // ---- INetworkTransportObserver
  void OnConnect(::transport::INetworkTransport* transport, bool ok) override;
  void OnError(::transport::INetworkTransport* transport, int code) override;
  void OnPacket(::transport::INetworkTransport* transport, ::commons::unpacker& up, uint16_t service,
                uint16_t uri) override;

 private:
  void startConnect();
  const char* linkTypeName() const;
  const char* transportKindName() const;

  // Fixed after construction.
  const ip::sockaddr_t address_;
  const GenericReportConfig& config_;
  ReportTransportHelper& helper_;
  const ConnectedCallback onConnected_;
  const PacketCallback onPacket_;
  const ReportClock& clock_;
  ReportLogSink& log_;

  ::transport::TransportPtr transport_;
  ReportLinkStats stats_;
  bool connected_ = false;
  bool active_ = false;
  uint64_t refreshedTime_ = 0;
  uint64_t connectStart_ = 0;
  int32_t source_;
};

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_LINK_H
