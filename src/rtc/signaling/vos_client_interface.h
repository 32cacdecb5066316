// One connection to a media edge server, as the edge-server controller and
// the call manager drive it. The classic client (UDP) and the client over the
// universal transport implement it; the controller owns each instance through
// this interface and destroys it through the virtual destructor. Join
// progress and link failures come back as `VosEventData` on the call's
// `vosEvent` signal, never as exceptions.
//
// The operations stay in this order: the controller and the call manager
// address them by position in the client table.
//
// Threading: main queue only; implementations emit their events there too.
#ifndef ZP_RTC_SIGNALING_VOS_CLIENT_INTERFACE_H
#define ZP_RTC_SIGNALING_VOS_CLIENT_INTERFACE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/address.h"

namespace commons {
class packet;
}
namespace zorva::base {
class ILeaveMessageSender;
}

namespace zorva::rtc {

// Records owned by the media path; this interface only passes them through.
struct SAudioPacket;
struct DataStreamPacket;
struct VosDataStreamState;
struct VosStreamParams;
struct VosTargetBitrates;
struct VosLinkQuality;

// A peer message the call sends to one user of the channel through the edge
// server, which hands it to that user only (its sender set to ours).
struct VosPeerMessageRequest {
  uint32_t peerUid = 0;  // the addressee
  uint16_t type = 0;
  std::string payload;
};

// One path of a join: where to send from (family 0 = let the system choose),
// which server to reach, and the path kind (2 main and first-list paths,
// 5 second-list paths).
struct AddressTuple {
  ip::sockaddr_t local{};
  ip::sockaddr_t remote{};
  uint32_t kind = 0;
};

class VosClientInterface {
 public:
  VosClientInterface() = default;
  VosClientInterface(const VosClientInterface&) = delete;
  VosClientInterface& operator=(const VosClientInterface&) = delete;

  // 0: whether this client carries local media.
  virtual bool isLocalMediaEnabled() = 0;
  // 1
  virtual bool isJoined() = 0;
  // 2: the index given at construction, unique among the active clients.
  virtual int getChannelIndex() = 0;
  // 3: ms; 0 before the first sample (callers skip 0).
  virtual uint16_t getRtt() = 0;
  // 4: stores the token and asks the server to renew it (retried each 1000 ms).
  virtual void renewToken(const std::string& token) = 0;
  // 5: ms tick of the last received packet.
  virtual uint64_t getLastReceiveTick() = 0;
  // 6: the edge server this client was given; null before a join. Borrowed.
  virtual const ip::sockaddr_t* getServerAddress() = 0;
  // 7: where packets go; null before a join. Borrowed.
  virtual const ip::sockaddr_t* getDestAddress() = 0;
  // 8: the link-quality record, or null (multipath clients). Borrowed.
  virtual const VosLinkQuality* getQualityRecord() = 0;
  // 9: stores the paths, ticket and retry budget, then runs slot 10.
  // Results as slot 10.
  virtual int join(const std::vector<AddressTuple>& paths, uint16_t obfuscation,
                   const std::string& ticket, int kind) = 0;
  // 10: binds and logs in. 0 sent; -2 no valid ticket; -11 retry budget
  // spent; -13 login failed; -99 / -105 network down; other negatives fail.
  virtual int join() = 0;
  // 11: stops timers and releases the transport.
  virtual void shutdown() = 0;
  // 12
  virtual void quit() = 0;
  // 13
  virtual void quitWithReason(int reason) = 0;
  // Send slots 14-24 return 0 or a negative code (-3 not joined, -5 media
  // off) and never throw; the controller ignores their results.
  virtual int sendAudioPacket(SAudioPacket& packet) = 0;                    // 14
  virtual int sendAudioRexferReq(uint32_t a, uint32_t b, uint32_t count,
                                 const uint16_t* sequenceNumbers) = 0;    // 15
  virtual int sendStreamMessage(DataStreamPacket& packet) = 0;             // 16
  virtual int sendMediaPacket(const std::string& packet) = 0;              // 17
  virtual int sendDataStreamState(VosDataStreamState& state) = 0;          // 18
  virtual int sendBroadcastPacket(const ::commons::packet& packet) = 0;    // 19
  virtual int sendUnicastPacket(const ::commons::packet& packet) = 0;      // 20
  virtual int sendRelayPacket(const ::commons::packet& packet) = 0;        // 21
  virtual int sendControlRelayPacket(const ::commons::packet& packet) = 0; // 22
  virtual int sendPublishPacket(const ::commons::packet& packet) = 0;      // 23
  // 24: the message goes to the addressee only, with its type.
  virtual int sendPeerMessage(const VosPeerMessageRequest& message) = 0;
  // 25: asks the server for the current client role.
  virtual int changeClientRole() = 0;
  // 26: a prebuilt packet on the control link.
  virtual int sendControlPacket(const std::string& packet) = 0;
  // 27: stores the ticket and sends it (retried each 1000 ms).
  virtual void refreshTicket(const std::string& ticket) = 0;
  // 28: a join that did not finish in time.
  virtual void onJoinTimeout() = 0;
  // 29, 30: audio frame grouping of the media transport; 0 where unused.
  virtual int setAudioFrameParams(uint8_t count, uint8_t reducedCount) = 0;
  virtual int getAudioFrameParams(uint8_t& count, uint8_t& reducedCount) = 0;
  // 31-33: data-stream publication; 1 where the client has none.
  virtual int publishDataStream(const VosStreamParams& params) = 0;
  virtual int unpublishDataStream(const VosStreamParams& params) = 0;
  virtual int sendDataStream(const VosStreamParams& params) = 0;
  // 34
  virtual void setTargetBitrate(const VosTargetBitrates& bitrates) = 0;
  // 35: the native handle of the packet transport, -1 without one.
  virtual int getNativeHandle() = 0;
  // 36: the transport, kept alive by the call manager while leaving; null
  // where the client has none.
  virtual std::shared_ptr<base::ILeaveMessageSender> getTransport() = 0;
  // 37
  virtual void sendUsePyxReq(uint32_t flags) = 0;
  // 38, 39
  virtual ~VosClientInterface() = default;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_CLIENT_INTERFACE_H
