// What the generic report service needs of its set of report links: send a
// packet through the best connected link (activating the links first when
// they are idle), close them all, and report connections and
// acknowledgements back.
#ifndef ZP_REPORT_REPORT_LINK_GROUP_H
#define ZP_REPORT_REPORT_LINK_GROUP_H

#include <cstdint>
#include <functional>
#include <string_view>

#include "report/report_packet_header.h"

namespace zorva::report {

class IReportLinkGroup {
 public:
  using ConnectedCallback = std::function<void()>;
  using AckCallback = std::function<void(const ReportPacketHeader&)>;

  virtual ~IReportLinkGroup() = default;

  // Installed once by the service; both run on the main queue.
  virtual void setCallbacks(ConnectedCallback onConnected, AckCallback onAck) = 0;
  // 0 when sent, or when the group was inactive and has started to connect
  // (the packet is then not sent); 1 when no link is connected.
  virtual int send(int32_t kind, const ReportPacketHeader& header, std::string_view payload) = 0;
  // Closes every link; the next send activates the group again.
  virtual void deactivate() = 0;
  virtual bool isActive() const = 0;
  virtual bool hasLinks() const = 0;
  virtual uint32_t txBytes() const = 0;
  virtual uint32_t rxBytes() const = 0;
};

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_LINK_GROUP_H
