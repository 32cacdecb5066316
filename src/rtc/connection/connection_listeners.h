// The receive listeners a connection hands its call: the call calls them
// when media and network facts arrive. Records are declared by the media
// transport that fills them.
//
// Threading: main queue.
#ifndef ZP_RTC_CONNECTION_CONNECTION_LISTENERS_H
#define ZP_RTC_CONNECTION_CONNECTION_LISTENERS_H

#include <cstdint>
#include <functional>
#include <string>

#include "rtc/local_user/uplink_packet_feed.h"
#include "rtc/media_transport/media_records.h"

namespace zorva::rtc {

struct MediaPacket;

// A remote user's stream state; begins with the uid and a flag.
struct RemoteStreamStateRecord {
  uint32_t uid = 0;
  bool flag = false;
};

// How the owner of a connection sees received media from remote users. Each
// callback may be empty. The second takes what the connection receives for
// the uplink's sender (transport-wide feedback and RTCP, in the peer
// messages of remote users) and answers 0 when it took the packet; the
// fifth takes the call's control packets (0).
struct ReceivePacketHandler {
  std::function<void(const MediaPacket&)> onMediaPacket;
  std::function<int(const ReceivedUplinkPacket&)> second;
  std::function<void(const RemoteStreamStateRecord&)> onStreamState;
  std::function<void(uint32_t, int, int, int, int)> onVideoInfo;
  std::function<int(const UplinkControlPacket&)> fifth;
  std::function<void(SAudioFrame&)> onAudioFrame;
};

class IConnectionNetworkListener {
 public:
  virtual ~IConnectionNetworkListener() = default;
  virtual void onNetworkValue(int& value) = 0;
  virtual void onNetworkIdle() = 0;
};

class IReceivedPacketListener {
 public:
  virtual ~IReceivedPacketListener() = default;
  virtual void onReceivedPacket(const MediaPacket& packet) = 0;
};

class IConnectionListenerBase {
 public:
  virtual ~IConnectionListenerBase() = default;
};

class IAudioFrameFilter {
 public:
  virtual ~IAudioFrameFilter() = default;
  virtual bool onFilterAudioFrame(SAudioFrame& frame) = 0;
};

class IRemoteStreamStateListener {
 public:
  virtual ~IRemoteStreamStateListener() = default;
  virtual void onRemoteStreamState(const RemoteStreamStateRecord& record) = 0;
};

class IRemoteVideoListener {
 public:
  virtual ~IRemoteVideoListener() = default;
  virtual void onRemoteVideo(uint32_t uid, int a, int b, int c, int d) = 0;
};

class IBitrateAllocationListener {
 public:
  virtual ~IBitrateAllocationListener() = default;
  virtual void onAllocationValue(unsigned int& value) = 0;
  virtual void OnAllocationLimitedUpdated(int lower, int upper) = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CONNECTION_CONNECTION_LISTENERS_H
