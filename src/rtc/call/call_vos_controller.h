// What the call manager asks of the edge-server controller. The controller
// itself runs the edge clients; the call manager owns one through this
// interface and hands it the two activity callbacks when it is made.
//
// Threading: main queue.
#ifndef ZP_RTC_CALL_CALL_VOS_CONTROLLER_H
#define ZP_RTC_CALL_CALL_VOS_CONTROLLER_H

#include <cstdint>
#include <functional>
#include <string>

#include "base/leave_resender.h"
#include "rtc/call/data_stream_handler.h"
#include "rtc/signaling/vos_client_interface.h"

namespace zorva::rtc {

class CallVosController : public DataStreamController {
 public:
  // Stores the current tick as the last activity of the call.
  using TouchFunction = std::function<void()>;
  // True (and the call failed) when the call has been silent too long.
  using TimedOutFunction = std::function<bool()>;

  // Whether any edge client is joined.
  virtual bool anyJoined() = 0;
  // Whether the call runs against a local edge server.
  virtual bool isLocalVosMode() = 0;
  // Sends a signalling packet to the edge server of the call.
  virtual void sendRelayPacket(const ::commons::packet& packet) = 0;
  // To the addressee only, on every active edge client.
  virtual void sendPeerMessage(const VosPeerMessageRequest& message) = 0;
  virtual void sendMediaPacket(const std::string& packet) = 0;
  virtual void onRefreshTicket(const std::string& token) = 0;
  virtual void sendUsePyxReq(uint32_t flags) = 0;
  virtual void changeClientRole() = 0;
  virtual void heavyReconnect(int reason) = 0;
  virtual int16_t minRtt() = 0;
  virtual int countJoinedMediaEnabled() = 0;
  virtual int firstNativeHandle() = 0;
  virtual bool isJoinChannelFallback() = 0;
  // The links of the active edge clients, for the leave-record keeper.
  virtual void collectClientTransports(base::LeaveSenderList& senders,
                                       base::LeaveSenderList& moreSenders) = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_VOS_CONTROLLER_H
