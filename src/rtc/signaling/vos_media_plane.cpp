#include "rtc/signaling/vos_media_plane.h"

#include <set>
#include <utility>

#include "base/leave_resender.h"
#include "base/log/log.h"
#include "rtc/call/call_audio_path.h"
#include "rtc/signaling/seq_packet_cache.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

// Stream words a uri 135 or 121 message is delivered for: the server's
// internal (bit 12) and account (bit 13) records, and streams 1 to 5.
bool vmpDeliverableStreamWord(uint16_t word) {
  if ((word & (kStreamWordInternal | kStreamWordAccountSync)) != 0) return true;
  const uint16_t low = word & 0x37FF;
  return low >= 1 && low <= 5;
}

uint16_t vmpFrameEntrySize(const SAudioFrame& f) {
  return static_cast<uint16_t>(f.payload.size() + 7);
}

// Entry length that marks a frame without audio.
constexpr uint16_t kVmpSilentFrame = 0xfff3;

// Builds the frame entries of an uplink or resent packet; returns the OR of
// their flag bytes.
uint8_t vmpFillFrames(const std::vector<SharedSAudioFrame>& frames,
                      std::vector<protocol::VosAudio3Frame>& out) {
  out.resize(frames.size());
  uint8_t flags = 0;
  size_t i = 0;
  for (const SharedSAudioFrame& f : frames) {
    protocol::VosAudio3Frame& e = out[i++];
    if (!f) {
      e = protocol::VosAudio3Frame{};
      continue;
    }
    e.seq = f->sequence;
    e.ts = static_cast<uint16_t>(f->timestamp);
    e.kind = f->flags;
    e.extra = f->extra;
    e.payload = f->payload;
    e.size = vmpFrameEntrySize(*f);
    flags |= f->flags;
  }
  return flags;
}

}  // namespace

void extractAudio3Frames(const protocol::VosAudio3Packet& packet, uint8_t kind, SAudioPacket& out) {
  out.codec = packet.codec;
  out.secondNumber = packet.secondNumber;
  out.source = kind;
  out.flags = packet.flags;
  out.frames.clear();
  uint32_t size = 51;
  for (const protocol::VosAudio3Frame& e : packet.frames) {
    auto f = std::make_shared<SAudioFrame>();
    f->uid = packet.uid;
    f->sequence = e.seq;
    f->timestamp = e.ts;
    f->flags = e.kind;
    f->extra = e.extra;
    if (e.size != kVmpSilentFrame) f->payload = e.payload;
    size += static_cast<uint32_t>(f->payload.size()) + 13;
    out.frames.push_back(std::move(f));
  }
  out.packedSize = static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size);
}

VosMediaPlane::VosMediaPlane(VosMediaLink& link, VosMediaCallPort& call)
    : link_(link), call_(call) {}

VosMediaPlane::~VosMediaPlane() {
  // A delivery running below learns that the plane is gone.
  if (gone_ != nullptr) *gone_ = true;
}

void VosMediaPlane::registerUris(::commons::UriHandlerTable& d) {
  using namespace protocol;
  d.registerMessage<VosAudioPacket>(VosAudioPacket::kUri, [this](::commons::packet& m, void*, bool) {
    onAudioPacket(static_cast<VosAudioPacket&>(m), false);
  });
  d.registerMessage<VosAudioRexferPacket>(
      VosAudioRexferPacket::kUri,
      [this](::commons::packet& m, void*, bool) { onAudioPacket(static_cast<VosAudioPacket&>(m), true); });
  d.registerMessage<VosAudioRexferRes3>(
      VosAudioRexferRes3::kUri,
      [this](::commons::packet& m, void*, bool) { onAudioRexferRes(static_cast<VosAudioRexferRes3&>(m)); });
  d.registerMessage<VosAudio3Packet>(VosAudio3Packet::kUri, [this](::commons::packet& m, void*, bool) {
    onAudio3Packet(static_cast<VosAudio3Packet&>(m), false);
  });
  d.registerMessage<VosAudio3RexferPacket>(
      VosAudio3RexferPacket::kUri,
      [this](::commons::packet& m, void*, bool) { onAudio3Packet(static_cast<VosAudio3Packet&>(m), true); });
  d.registerMessage<VosAudioRexferReq>(
      VosAudioRexferReq::kUri,
      [this](::commons::packet& m, void*, bool) { onAudioRexferReq(static_cast<VosAudioRexferReq&>(m)); });
  // The data-stream uris decode on the stack with their payload as a view.
  d.registerTyped<VosStreamMessageView>(
      VosStreamMessageOrdered::kUri,
      [this](VosStreamMessageView& m, void*, bool) { onStreamMessage(m, true); });
  d.registerTyped<VosStreamMessageView>(
      VosStreamMessage::kUri, [this](VosStreamMessageView& m, void*, bool) { onStreamMessage(m, false); });
  d.registerTyped<VosDataStreamPacketView>(
      VosDataStreamPacketView::kUri,
      [this](VosDataStreamPacketView& m, void*, bool) { onDataStreamPacket(m); });
  d.registerMessage<protocol::VosDataStreamState>(
      protocol::VosDataStreamState::kUri, [this](::commons::packet& m, void*, bool) {
        onDataStreamState(static_cast<protocol::VosDataStreamState&>(m));
      });
  d.registerMessage<VosDataStreamRexferReq>(
      VosDataStreamRexferReq::kUri, [this](::commons::packet& m, void*, bool) {
        onDataStreamRexferReq(static_cast<VosDataStreamRexferReq&>(m));
      });
  d.registerMessage<VosUnicastPacket>(VosUnicastPacket::kUri, [this](::commons::packet& m, void*, bool) {
    onUnicastPacket(static_cast<VosUnicastPacket&>(m));
  });
  d.registerMessage<base::VosBroadcastPacket>(
      base::VosBroadcastPacket::kUri,
      [this](::commons::packet& m, void*, bool) { onBroadcastPacket(static_cast<base::VosBroadcastPacket&>(m)); });
  d.registerMessage<VosPeerMessage>(VosPeerMessage::kUri, [this](::commons::packet& m, void*, bool) {
    onPeerMessage(static_cast<VosPeerMessage&>(m));
  });
}

void VosMediaPlane::onJoinSuccess() {
  trafficTimer_ = call_.createMediaTimer([this] { onTrafficTick(); }, kTrafficTimerMs);
  lastTrafficTick_ = xpal_tick_now();
  if (auto harq = call_.createHarqUplink(*this)) harq_ = std::move(harq);
}

// ---- sends

int VosMediaPlane::sendChecked(const ::commons::packet& message) {
  if (!link_.linkReady()) return -3;
  return link_.sendRaw(message);
}

uint32_t VosMediaPlane::packedLength(const ::commons::packet& message) {
  measure_.reset();
  message.pack(measure_);
  return measure_.length();
}

int VosMediaPlane::sendAudioPacket(SAudioPacket& packet) {
  if (!link_.linkReady()) return -3;
  if (!call_.audioGate().open()) return -5;
  packet.flags |= 0x02;
  if (!packet.frames.empty() && packet.frames.front() &&
      (packet.frames.front()->flags & 0x02) != 0) {
    harqFlag_ = 1;
  }
  audioBytesSent_ += packet.packedSize;
  uplink_.cid = call_.mediaCid();
  uplink_.uid = call_.mediaLocalUid();
  uplink_.codec = packet.codec;
  uplink_.secondNumber = audioSeq_++;
  uplink_.sendTick = static_cast<uint16_t>(xpal_tick_now());
  uplink_.flags = vmpFillFrames(packet.frames, uplink_.frames);
  const int result = link_.sendRaw(uplink_);
  packet.sendTimeUs = xpal_tick_now() * 1000;
  call_.onAudioPacketSent(packet);
  return result;
}

int VosMediaPlane::sendAudioRexferReq(uint32_t peerUid, uint32_t value, uint32_t count,
                                      const uint16_t* seqs) {
  if (!link_.linkReady()) return -3;
  protocol::VosAudioRexferReq3 req;
  req.cid = call_.mediaCid();
  req.uid = call_.mediaLocalUid();
  req.peerUid = peerUid;
  if (seqs != nullptr) req.seqs.insert(seqs, seqs + count);
  req.value = value;
  return link_.sendRaw(req);
}

int VosMediaPlane::sendStreamMessage(DataStreamPacket& packet) {
  if (!link_.linkReady()) return -3;
  protocol::VosStreamMessageOrdered ordered;
  protocol::VosStreamMessage plain;
  protocol::VosStreamMessage& m =
      static_cast<int16_t>(packet.streamWord) < 0 ? ordered : plain;
  m.cid = call_.mediaCid();
  m.uid = call_.mediaLocalUid();
  m.streamWord = packet.streamWord;
  m.seq = packet.seq;
  m.ts = static_cast<uint32_t>(packet.sentTime);
  // The record keeps its payload: lend it to the message and take it back.
  m.payload.swap(packet.payload);
  const int result = link_.sendRaw(m);
  m.payload.swap(packet.payload);
  return result;
}

int VosMediaPlane::sendDataStreamState(VosDataStreamState& state) {
  if (!link_.linkReady()) return -3;
  protocol::VosDataStreamState m;
  m.cid = call_.mediaCid();
  m.uid = call_.mediaLocalUid();
  m.streamWord = state.streamWord;
  m.seq = state.seq;
  m.ts = static_cast<uint32_t>(state.sentTime);
  m.stateValue = state.reportValue;
  return link_.sendRaw(m);
}

int VosMediaPlane::sendBroadcastPacket(RelayPacketRecord& record) {
  if (!link_.linkReady()) return -3;
  if (record.forced == 0 && call_.mediaClientRole() == 2 &&
      (record.allowedForAudience == 0 || !call_.audienceBroadcastPermission())) {
    base::log(base::kLogWarning, "%s[vos] audience should not broadcast stuff",
              call_.mediaLogTag());
    return -5;
  }
  base::VosBroadcastPacket m;
  m.channelId = call_.mediaCid();
  m.userId = call_.mediaLocalUid();
  m.sequence = static_cast<uint16_t>(record.seq);
  m.timestamp = static_cast<uint16_t>(record.sentTime);
  m.payload.swap(record.payload);
  const int result = link_.sendRaw(m);
  if (result == 0) call_.addRelaySendBytes(packedLength(m) + 28);
  m.payload.swap(record.payload);
  return result;
}

int VosMediaPlane::sendUnicastPacket(RelayPacketRecord& record) {
  if (!link_.linkReady()) return -3;
  if (call_.mediaClientRole() == 2) return -5;
  protocol::VosUnicastPacket m;
  m.cid = call_.mediaCid();
  m.uid = call_.mediaLocalUid();
  m.payload.swap(record.payload);
  const int result = link_.sendRaw(m);
  if (result == 0) call_.addRelaySendBytes(packedLength(m) + 28);
  m.payload.swap(record.payload);
  return result;
}

int VosMediaPlane::sendRelayPacket(const ::commons::packet& packet) {
  if (!link_.linkReady()) return -3;
  ::commons::packer pk;
  packet.pack(pk);
  if (!pk.ok()) return -1;
  protocol::VosRelayPacket m;
  m.cid = call_.mediaCid();
  m.uid = call_.mediaLocalUid();
  m.payload.assign(reinterpret_cast<const char*>(pk.message()), pk.length());
  return link_.sendRaw(m);
}

int VosMediaPlane::sendPublishPacket(const std::string& payload) {
  if (!link_.linkReady()) return -3;
  protocol::VosPublishPacket m;
  m.cid = call_.mediaCid();
  m.uid = call_.mediaLocalUid();
  m.payload = payload;
  return link_.sendRaw(m);
}

int VosMediaPlane::sendPeerMessage(uint32_t peerUid, uint16_t type, const std::string& bytes) {
  if (!link_.linkReady()) return -3;
  protocol::VosPeerMessage m;
  m.cid = call_.mediaCid();
  m.uid = call_.mediaLocalUid();
  m.peerUid = peerUid;
  m.type = type;
  m.payload = bytes;
  return link_.sendRaw(m);
}

// ---- receiving

uint64_t VosMediaPlane::receiveTickOrNow() {
  const uint64_t t = link_.lastReceiveTick();
  return t != 0 ? t : xpal_tick_now();
}

void VosMediaPlane::onAudioPacket(protocol::VosAudioPacket& packet, bool resent) {
  if (resent && !call_.peerKnown(packet.uid)) return;
  audio_packet_t p = audio_packet_t::fromPacket(std::move(packet), link_.lastReceiveTick(),
                                                static_cast<uint32_t>(link_.channelIndex()),
                                                audio_packet_t::kDirect, 0);
  call_.onRecvAudioPacket(p);
}

void VosMediaPlane::onAudioRexferRes(const protocol::VosAudioRexferRes3& response) {
  for (const protocol::VosAudioResendEntry& entry : response.entries) {
    protocol::VosAudioPacket packet;
    if (!entry.readPacket(packet)) return;
    if (!call_.peerKnown(packet.uid)) return;
    base::log(base::kLogDebug, "%s[ch%d] receive audio resend response from user %u",
              call_.mediaLogTag(), link_.channelIndex(), packet.uid);
    audio_packet_t p = audio_packet_t::fromPacket(std::move(packet), link_.lastReceiveTick(),
                                                  static_cast<uint32_t>(link_.channelIndex()),
                                                  audio_packet_t::kResendResponse, entry.reqMs);
    call_.onRecvAudioPacket(p);
  }
}

void VosMediaPlane::onAudio3Packet(protocol::VosAudio3Packet& packet, bool resent) {
  if (resent && !call_.peerKnown(packet.uid)) return;
  extractAudio3Frames(packet, resent ? 3 : 2, downlink_);
  downlink_.receiveTick = link_.lastReceiveTick();
  // Each frame carries its arrival too: its receivers (and the rate limit
  // of decryption reports) read it from the frame.
  const uint64_t arrival = downlink_.receiveTick != 0 ? downlink_.receiveTick : xpal_tick_now();
  for (const SharedSAudioFrame& f : downlink_.frames) f->receiveTick = arrival;
  call_.onRecvAudioPacket(downlink_);
  link_.countAudioDown();
  call_.onAudioReceived(packet.uid, packet.codec, downlink_.codec);
  downlink_.frames.clear();
}

void VosMediaPlane::onAudioRexferReq(const protocol::VosAudioRexferReq& request) {
  if (!call_.audioGate().open()) return;
  if (harq_) {
    harq_->onRexferRequest(request);
    return;
  }
  PacketAssembler* assembler = call_.packetAssembler();
  if (assembler == nullptr) return;
  std::vector<SAudioPacket> packets;
  if (!assembler->assembleResend(request.seqs, packets)) return;
  for (SAudioPacket& p : packets) {
    protocol::VosAudio3RexferPacket m;
    m.cid = call_.mediaCid();
    m.uid = call_.mediaLocalUid();
    m.codec = p.codec;
    m.sendTick = static_cast<uint16_t>(xpal_tick_now());
    m.flags = vmpFillFrames(p.frames, m.frames);
    m.secondNumber = audioSeq_++;
    if (sendChecked(m) == 0) resentBytes_ += packedLength(m);
  }
}

// A stream message or data-stream packet from the edge as the call takes
// it, handed to `deliver`; `source` says which uri it came by. The record
// is the plane's spare one, lent for the call and taken back after it, so
// that a steady stream allocates nothing per message; it is held by this
// frame meanwhile, so the call may end the plane and still use the record
// until it returns. A nested delivery (or a handler that keeps the payload)
// just costs that message an allocation.
template <class Message, class Deliver>
void VosMediaPlane::deliverStreamPacket(const Message& message, uint8_t source, Deliver deliver) {
  std::unique_ptr<DataStreamPacket> record = std::move(spareStreamRecord_);
  if (!record) record = std::make_unique<DataStreamPacket>();
  DataStreamPacket& p = *record;
  p.uid = message.uid;
  p.seq = message.seq;
  p.length = static_cast<uint16_t>(message.payload.size());
  p.sentTime = message.ts;
  p.receiveTs = receiveTickOrNow();
  p.channelIndex = static_cast<uint32_t>(link_.channelIndex());
  p.source = source;
  p.observerFlag = 0;
  p.streamWord = message.streamWord;
  p.payload.assign(reinterpret_cast<const char*>(message.payload.data()), message.payload.size());
  bool gone = false;
  bool* const outer = gone_;
  gone_ = &gone;
  deliver(p);
  if (gone) {
    if (outer != nullptr) *outer = true;
    return;
  }
  gone_ = outer;
  // One oversized message does not stay held.
  if (p.payload.capacity() > kKeptStreamPayloadBytes) std::string().swap(p.payload);
  spareStreamRecord_ = std::move(record);
}

void VosMediaPlane::onStreamMessage(const protocol::VosStreamMessageView& message, bool ordered) {
  if (!ordered && !vmpDeliverableStreamWord(message.streamWord)) return;
  deliverStreamPacket(message, 2, [this](DataStreamPacket& p) { call_.onRecvStreamMessage(p); });
}

void VosMediaPlane::onDataStreamPacket(const protocol::VosDataStreamPacketView& packet) {
  if (!vmpDeliverableStreamWord(packet.streamWord)) return;
  deliverStreamPacket(packet, 3,
                      [this](DataStreamPacket& p) { call_.onRecvSequencedStreamMessage(p); });
}

void VosMediaPlane::onDataStreamState(const protocol::VosDataStreamState& message) {
  rtc::VosDataStreamState state;
  state.uid = message.uid;
  state.seq = message.seq;
  state.sentTime = message.ts;
  state.receiveTs = receiveTickOrNow();
  state.channelIndex = static_cast<uint32_t>(link_.channelIndex());
  state.source = 2;
  state.streamWord = message.streamWord;
  state.reportValue = message.stateValue;
  call_.onRecvDataStreamState(state);
}

void VosMediaPlane::onDataStreamRexferReq(const protocol::VosDataStreamRexferReq& request) {
  StreamSeqPacketCache* table = call_.sentPacketTable();
  if (table == nullptr) return;
  // A request may list a sequence many times; each is resent once, so one
  // request cannot multiply the traffic.
  std::set<uint16_t> answered;
  DataStreamPacket found;
  for (const uint32_t seq : request.seqs) {
    const auto key = static_cast<uint16_t>(seq);
    if (!answered.insert(key).second) continue;
    if (!table->lookup(request.streamWord, key, found)) continue;
    protocol::VosDataStreamPacket m;
    m.cid = call_.mediaCid();
    m.uid = call_.mediaLocalUid();
    m.streamWord = request.streamWord;
    m.seq = seq;
    m.ts = static_cast<uint32_t>(found.sentTime);
    m.payload = std::move(found.payload);
    m.echo = request.echo;
    link_.sendRaw(m);
  }
}

void VosMediaPlane::onUnicastPacket(protocol::VosUnicastPacket& packet) {
  if (packet.uid == 0) return;
  call_.addRelayReceiveBytes(link_.currentPacketSize());
  RelayPacketRecord r;
  r.uid = packet.uid;
  r.payload = std::move(packet.payload);
  r.length = static_cast<uint16_t>(r.payload.size());
  r.receiveTs = link_.lastReceiveTick();
  r.channelIndex = static_cast<uint32_t>(link_.channelIndex());
  r.source = 2;
  call_.onRecvUnicastPacket(r);
}

void VosMediaPlane::onBroadcastPacket(base::VosBroadcastPacket& packet) {
  if (packet.userId == 0) return;
  call_.addRelayReceiveBytes(link_.currentPacketSize());
  RelayPacketRecord r;
  r.uid = packet.userId;
  r.seq = packet.sequence;
  r.sentTime = packet.timestamp;
  r.receiveTs = receiveTickOrNow();
  r.payload = std::move(packet.payload);
  r.length = static_cast<uint16_t>(r.payload.size());
  r.channelIndex = static_cast<uint32_t>(link_.channelIndex());
  r.source = 2;
  call_.onRecvBroadcastPacket(r);
}

void VosMediaPlane::onPeerMessage(protocol::VosPeerMessage& message) {
  base::log(base::kLogDebug, "%s[ch%d] receive peer message from %u, type %u",
            call_.mediaLogTag(), link_.channelIndex(), message.uid, message.type);
  // The edge relays what a peer addressed; a message for someone else is
  // not this user's to act on.
  if (message.peerUid != call_.mediaLocalUid()) {
    ++misaddressedPeerMessages_;
    base::log(base::kLogWarning, "%s[ch%d] drop peer message from %u to %u, type %u",
              call_.mediaLogTag(), link_.channelIndex(), message.uid, message.peerUid,
              static_cast<unsigned>(message.type));
    return;
  }
  call_.onRecvPeerMessage(message.uid, static_cast<uint8_t>(message.type), message.payload);
}

// ---- resend sender and traffic

bool VosMediaPlane::send(protocol::VosAudio3RexferPacket& packet, size_t size) {
  if (!link_.linkReady()) return true;
  packet.secondNumber = audioSeq_++;
  if (link_.sendRaw(packet) != 0) return false;
  resentBytes_ += size;
  return true;
}

void VosMediaPlane::onTrafficTick() {
  if (harq_) harq_->onTimer();
  const uint64_t now = xpal_tick_now();
  const uint64_t elapsed = now - lastTrafficTick_;
  if (elapsed < kTrafficWindowMs) return;
  lastTrafficTick_ = now;
  const uint64_t audioBytes = audioBytesSent_ - audioBytesAtTick_;
  audioBytesAtTick_ = audioBytesSent_;
  if (harq_) harq_->updateRate(static_cast<int32_t>(audioBytes * 8000 / elapsed), harqFlag_);
  const uint64_t resent = resentBytes_ - resentBytesAtTick_;
  resentBytesAtTick_ = resentBytes_;
  const uint64_t kbps = resent * 8 / elapsed;
  if (kbps >= 2) call_.emitResendRate(static_cast<int>(kbps));
}

}  // namespace zorva::rtc
