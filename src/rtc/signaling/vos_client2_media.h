// The multipath client's real media halves: VosClient2MediaLink puts the
// media transport (with its audio side) on the client's session, and
// VosClient2DataLink does the same for the data-stream transport. Both take
// the library's streams from the client's stream adapters; a session or
// stream without a library object behind it (doubles) is ignored.
//
// The call side of the media half is VosClient2MediaCall: the media
// transport's call seam plus what the audio side asks of the call.
//
// Threading: main queue only, like the client.
#ifndef ZP_RTC_SIGNALING_VOS_CLIENT2_MEDIA_H
#define ZP_RTC_SIGNALING_VOS_CLIENT2_MEDIA_H

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "rtc/media_transport/vos_audio_transport.h"
#include "rtc/media_transport/vos_data_stream_transport.h"
#include "rtc/media_transport/vos_media_transport.h"
#include "rtc/signaling/video_packet_parser.h"
#include "rtc/signaling/vos_client2.h"

namespace zorva::rtc {

// The key of the audio send form: true sends endpoint packets on a type-9
// stream, false (the default) uri-144 packets on a type-6 stream.
inline constexpr char kVosAudioEndpointFormKey[] = "rtc.vos_audio_endpoint_form";

class VosClient2MediaCall : public VosMediaTransportCall {
 public:
  // "che.audio.enabled" and not "che.audio.paused" by default.
  virtual bool audioUplinkOpen();
  // The send form and retry limits from the call's parameters.
  virtual AudioTransportSettings audioSettings();
  // Every key the two defaults above read: a call that keeps their answers
  // must read them again when one of these changes.
  static std::span<const char* const> audioParameterKeys();
  virtual int onRecvAudioPacket(SAudioPacket&) { return 0; }
  virtual void emitUserAccount(uint32_t /*uid*/, const std::string& /*account*/) {}
  virtual bool encryptionEnabled() const { return false; }
  virtual void emitVideoPacket(uint32_t /*uid*/, uint8_t /*value4*/) {}
  virtual std::string channelName() const { return {}; }
};

class VosClient2MediaLink final : public VosClient2Media,
                                  public VosMediaTransportOwner,
                                  public AudioTransportOwner {
 public:
  // `client` and `call` outlive the link (the client owns it).
  VosClient2MediaLink(VosClient2& client, VosClient2MediaCall& call, std::function<void()> receiveNotify);
  ~VosClient2MediaLink() override;

  VosMediaTransport& transport() { return *transport_; }

  // ---- VosClient2Media
  void reset() override;
  void setSession(VosNytSession* session) override;
  bool onIncomingStream(VosNytStream& stream) override;
  bool onOutgoingStreamClosed(VosNytStream& stream, uint16_t error) override;
  bool onIncomingStreamClosed(VosNytStream& stream, uint16_t error) override;
  void dropPeer(uint32_t uid) override;
  int sendAudioPacket(SAudioPacket& packet) override;
  int sendStreamMessage(DataStreamPacket& packet) override;
  int sendDataStreamState(VosDataStreamState& state) override;
  int sendBroadcastPacket(const VosBroadcastRequest& request) override;
  int sendUnicastPacket(const ::commons::packet& packet) override;
  int sendUnicastPayload(const std::string& payload) override;
  int sendRelayPacket(const ::commons::packet& packet) override;
  int sendPublishPacket(const ::commons::packet& packet) override;
  int sendPeerMessage(const VosPeerMessageRequest& request) override;
  int setAudioFrameParams(uint8_t count, uint8_t reduced) override;
  int getAudioFrameParams(uint8_t& count, uint8_t& reduced) override;
  void setBitrates(int64_t minBps, int64_t maxBps) override;

  // ---- VosMediaTransportOwner
  bool joined() const override { return client_.isLoggedIn(); }
  int32_t channelIndex() const override { return static_cast<int32_t>(client_.channelIndex()); }
  uint64_t lastReceiveTick() const override { return client_.lastReceiveTick(); }
  void setLastReceiveTick(uint64_t tick) override { client_.setLastReceiveTick(tick); }
  uint64_t nextNotifyTick() const override { return client_.nextActivityTick(); }
  void setNextNotifyTick(uint64_t tick) override { client_.setNextActivityTick(tick); }
  bool noNewStreams() const override { return client_.controlStreamClosed(); }
  void completeJoin() override { client_.completeJoinOnTraffic(); }
  ::commons::UriHandlerTable& uriTable() override { return client_.uriTable(); }
  void onServerNotification(uint32_t code, const std::map<uint32_t, std::string>& details) override;
  // Our sessions take no per-path bitrate or padding bounds: noted only.
  void setSendBitrateLimits(int32_t minBps, int32_t maxBps) override;
  void setPaddingBitrateLimits(int32_t minBps, int32_t maxBps) override;
  // The client's validated paths that still have figures: each reports the
  // local address it was made on first and the address the edge sees
  // second.
  std::vector<TransportPath> transportPaths() override;
  std::set<std::string> extraPathAddresses() override { return client_.pathAddresses(); }

  // ---- AudioTransportOwner
  bool joined() override { return client_.isLoggedIn(); }
  uint32_t cid() override { return call_.cid(); }
  void noteMediaReceive() override;
  bool noNewStreams() override { return client_.controlStreamClosed(); }
  uint32_t localUid() override { return call_.localUid(); }
  std::string localUserAccount() override { return call_.localAccount(); }
  bool audioUplinkOpen() override { return call_.audioUplinkOpen(); }
  AudioTransportSettings audioSettings() override { return call_.audioSettings(); }
  nyt::MediaStreamMeta buildLocalStreamMeta() override;
  void attachAudioObserver(uint64_t streamId) override;
  // The media transport gives each incoming audio stream its user's meter.
  void attachPeerAudioObserver(uint64_t, uint32_t) override {}
  int onRecvAudioPacket(SAudioPacket& packet) override { return call_.onRecvAudioPacket(packet); }
  void emitUserAccount(uint32_t uid, const std::string& account) override {
    call_.emitUserAccount(uid, account);
  }
  bool parseVideoHeader(std::span<const uint8_t> frame, VideoHeaderFacts& out) override;
  bool encryptionEnabled() override { return call_.encryptionEnabled(); }
  void emitVideoPacket(uint32_t uid, uint8_t value4) override { call_.emitVideoPacket(uid, value4); }

 private:
  VosClient2& client_;
  VosClient2MediaCall& call_;
  nyt::Session* session_ = nullptr;
  VideoPacketParser parser_;
  VideoPacketRecord record_;
  std::unique_ptr<VosMediaTransport> transport_;
};

class VosClient2DataLink final : public VosClient2DataStreams {
 public:
  // `observer` (the data stream manager; may be null) outlives the link.
  VosClient2DataLink(IRemoteDataStreamObserver* observer, uint32_t localUid, std::string localUserAccount);

  VosDataStreamTransport& transport() { return transport_; }

  void setSession(VosNytSession* session) override;
  bool onIncomingStream(VosNytStream& stream) override;
  bool onOutgoingStreamClosed(VosNytStream& stream, uint16_t error) override;
  bool onIncomingStreamClosed(VosNytStream& stream, uint16_t error) override;
  void dropPeer(uint32_t uid) override { transport_.removePeer(uid); }
  int publishStream(const DataStreamConfig& config, uint16_t orderedWaitMs, uint16_t retryTimes) override;
  int unpublishStream(int32_t streamId) override { return transport_.unpublish(streamId); }
  int sendStreamFrame(int32_t streamId, const DataStreamFrame& frame, uint32_t* sequence) override {
    return transport_.send(streamId, frame, sequence);
  }

 private:
  VosDataStreamTransport transport_;
};

// The parts of a multipath client with the real media halves.
// `call` and `observer` outlive every client made with them.
VosClient2::Parts makeVosClient2Parts(VosNytFactory* factory, VosClient2MediaCall& call,
                                      IRemoteDataStreamObserver* observer,
                                      std::function<void()> receiveNotify);

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_CLIENT2_MEDIA_H
