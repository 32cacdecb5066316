// The classic client's media sends and the link view its media plane uses.
#include <utility>

#include "base/packer.h"
#include "rtc/signaling/vos_classic_client.h"
#include "rtc/signaling/vos_link_stats.h"
#include "rtc/signaling/vos_media_plane.h"

namespace zorva::rtc {

class VosClient::MediaLink : public VosMediaLink {
 public:
  explicit MediaLink(VosClient& client) : client_(client) {}
  bool linkReady() override { return client_.joined_ && client_.linkUp(); }
  int sendRaw(const ::commons::packet& message) override {
    if (!client_.linkUp()) return -3;
    return client_.sendFrame(message);
  }
  uint64_t lastReceiveTick() override { return client_.lastReceiveTick_; }
  int channelIndex() override { return client_.channelIndex_; }
  uint16_t currentPacketSize() override { return client_.currentPacketSize_; }
  void countAudioDown() override {
    if (client_.trafficStats_) client_.trafficStats_->onAudioReceived();
  }

 private:
  VosClient& client_;
};

void VosClient::attachMediaPlane() {
  VosMediaCallPort* call = port_.mediaCallPort();
  if (call == nullptr) return;
  mediaLink_ = std::make_unique<MediaLink>(*this);
  media_ = std::make_unique<VosMediaPlane>(*mediaLink_, *call);
  media_->registerUris(dispatcher_);
}

namespace {

// An inner packet as a relay record without send flags.
bool vcmRecordOf(const ::commons::packet& packet, RelayPacketRecord& record) {
  ::commons::packer pk;
  packet.pack(pk);
  if (!pk.ok()) return false;
  record.payload.assign(reinterpret_cast<const char*>(pk.message()), pk.length());
  record.length = static_cast<uint16_t>(record.payload.size());
  return true;
}

}  // namespace

int VosClient::sendAudioPacket(SAudioPacket& packet) {
  return media_ ? media_->sendAudioPacket(packet) : -3;
}

int VosClient::sendAudioRexferReq(uint32_t peerUid, uint32_t value, uint32_t count,
                                  const uint16_t* seqs) {
  return media_ ? media_->sendAudioRexferReq(peerUid, value, count, seqs) : -3;
}

int VosClient::sendStreamMessage(DataStreamPacket& packet) {
  return media_ ? media_->sendStreamMessage(packet) : -3;
}

int VosClient::sendMediaPacket(const std::string& packet) { return sendControlPacket(packet); }

int VosClient::sendDataStreamState(VosDataStreamState& state) {
  return media_ ? media_->sendDataStreamState(state) : -3;
}

int VosClient::sendBroadcastPacket(const ::commons::packet& packet) {
  RelayPacketRecord record;
  if (!media_) return -3;
  if (!vcmRecordOf(packet, record)) return -1;
  return media_->sendBroadcastPacket(record);
}

int VosClient::sendUnicastPacket(const ::commons::packet& packet) {
  RelayPacketRecord record;
  if (!media_) return -3;
  if (!vcmRecordOf(packet, record)) return -1;
  return media_->sendUnicastPacket(record);
}

int VosClient::sendBroadcastRecord(RelayPacketRecord& record) {
  return media_ ? media_->sendBroadcastPacket(record) : -3;
}

int VosClient::sendUnicastRecord(RelayPacketRecord& record) {
  return media_ ? media_->sendUnicastPacket(record) : -3;
}

int VosClient::sendRelayPacket(const ::commons::packet& packet) {
  // Without a media plane the packet goes as it is, as before.
  return media_ ? media_->sendRelayPacket(packet) : sendControl(packet);
}

int VosClient::sendPublishPacket(const ::commons::packet& packet) {
  if (!media_) return -3;
  ::commons::packer pk;
  packet.pack(pk);
  if (!pk.ok()) return -1;
  return media_->sendPublishPacket(
      std::string(reinterpret_cast<const char*>(pk.message()), pk.length()));
}

int VosClient::sendPeerMessage(const VosPeerMessageRequest& message) {
  return media_ ? media_->sendPeerMessage(message.peerUid, message.type, message.payload) : -3;
}

}  // namespace zorva::rtc
