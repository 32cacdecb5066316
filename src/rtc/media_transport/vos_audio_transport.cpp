/*
 * Moves call audio between the call and a session's streams. Uplink packets enter at
 * sendAudioPacket, which picks the packed audio3 form or the endpoint form; both open their stream
 * through replaceAudioStream and write through writeAudio, sharing one current stream. A replaced
 * stream lingers until a timer closes it. Downlink streams are registered by onIncomingStream, and
 * onStreamFrame then routes a frame by the registered type to the audio3 decoder, an endpoint or
 * the video header reader. Frames of unregistered streams are ignored, so registration must come
 * first.
 */
#include "rtc/media_transport/vos_audio_transport.h"

#include <utility>

#include "base/log/log.h"
#include "base/packer.h"
#include "rtc/signaling/vos_media_messages.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

constexpr uint8_t kFrameParamsOption = 0;
constexpr uint8_t kBlockFecOption = 2;
constexpr uint32_t kAudio3PacketBase = 51;
constexpr uint32_t kAudio3FrameOverhead = 13;
// Counted into an entry's size on top of its payload: 20 payload bytes give size 27 and an empty
// payload gives 7, the least that unpacking accepts.
constexpr uint16_t kAudio3EntryOverhead = 7;
// A payload of this length packs to 0 bytes in 16 bits: the frame has no data.
constexpr uint16_t kVatSilentLength = 0xFFF3;

bool vatIsVideoType(uint16_t type) { return type == 3 || type == 4 || type == 10 || type == 11; }

}  // namespace

Audio3Packer::Audio3Packer()
    : message_(std::make_unique<protocol::VosAudio3Packet>()), packer_(std::make_unique<::commons::packer>()) {}

Audio3Packer::~Audio3Packer() = default;

// Works in two passes over the frames: the first fills the entries and swaps the payloads in, the
// second swaps them back. Both passes advance the entry index for null frames too, so entry and
// frame stay paired.
std::span<const uint8_t> Audio3Packer::pack(SAudioPacket& packet, uint32_t cid, uint32_t uid, uint16_t sendTick) {
  protocol::VosAudio3Packet& m = *message_;
  m.cid = cid;
  m.uid = uid;
  m.codec = packet.codec;
  m.secondNumber = 0;
  m.sendTick = sendTick;
  m.flags = 0;
  // The entries keep their room from packet to packet; each is written
  // whole, and its payload only borrowed.
  m.frames.resize(packet.frames.size());
  size_t i = 0;
  for (const SharedSAudioFrame& f : packet.frames) {
    protocol::VosAudio3Frame& e = m.frames[i++];
    e.seq = 0;
    e.ts = 0;
    e.size = 0;
    e.kind = 0;
    e.extra = 0;
    // Emptied before the swap, so that a frame holds an empty payload while its own is lent out,
    // and a null frame's entry carries none left from an earlier packet.
    e.payload.clear();
    if (!f) continue;
    e.seq = f->sequence;
    // Only the low 16 bits travel: a timestamp of 70000 is sent as 4464, and that is what the
    // receiver gets.
    e.ts = static_cast<uint16_t>(f->timestamp);
    e.size = static_cast<uint16_t>(f->payload.size() + kAudio3EntryOverhead);
    e.kind = f->kind;
    e.extra = f->extra;
    // Lent to the packet; given back after packing.
    e.payload.swap(f->payload);
    // The message has one flags field, so it takes the union: frames with flags 1 and 4 send 5,
    // and unpacking gives 5 to both.
    m.flags |= f->flags;
  }
  ::commons::packer& pk = *packer_;
  pk.reset();
  m.pack(pk);
  i = 0;
  // Must run before the packer's result is checked, or a failed pack would leave the caller's
  // frames without their payloads.
  for (const SharedSAudioFrame& f : packet.frames) {
    protocol::VosAudio3Frame& e = m.frames[i++];
    if (f) f->payload.swap(e.payload);
  }
  if (!pk.ok()) return {};
  return {pk.message(), pk.length()};
}

bool packAudio3Packet(SAudioPacket& packet, uint32_t cid, uint32_t uid, uint16_t sendTick,
                      std::vector<uint8_t>& out) {
  // The span points into this local packer's storage, so the bytes are copied out before it goes.
  // On failure `out` keeps its old content.
  Audio3Packer packer;
  const std::span<const uint8_t> bytes = packer.pack(packet, cid, uid, sendTick);
  if (bytes.empty()) return false;
  out.assign(bytes.begin(), bytes.end());
  return true;
}

bool unpackAudio3Packet(std::span<const uint8_t> bytes, uint64_t receiveTick, SAudioPacket& packet) {
  protocol::VosAudio3Packet m;
  ::commons::unpacker up(bytes.data(), bytes.size());
  uint16_t service = 0;
  uint16_t uri = 0;
  if (!up.readHeader(service, uri) || uri != protocol::VosAudio3Packet::kUri) return false;
  // The peek at the uri consumed the header; unmarshall starts again from the first byte.
  up.rewind();
  m.unmarshall(up);
  if (!up.ok()) return false;
  // An entry shorter than its fixed fields does not describe a frame.
  for (const protocol::VosAudio3Frame& e : m.frames) {
    // Checked for the whole message before `packet` is filled, so one bad entry refuses all of its
    // frames.
    if (e.size < kAudio3EntryOverhead) return false;
  }

  packet.source = 2;
  packet.secondNumber = m.secondNumber;
  packet.codec = m.codec;
  uint32_t packed = kAudio3PacketBase;
  packet.frames.clear();
  packet.frames.reserve(m.frames.size());
  for (protocol::VosAudio3Frame& e : m.frames) {
    SharedSAudioFrame f = makeSharedSAudioFrame();
    f->uid = m.uid;
    f->sequence = e.seq;
    f->codec = m.codec;
    f->sendTick = m.sendTick;
    f->flags = m.flags;
    f->timestamp = e.ts;
    f->receiveTick = receiveTick;
    // 0xFFF3 is 65523; with the 13 bytes of frame overhead that makes 65536, which is 0 in 16
    // bits. An empty payload comes to 13 and still counts as data.
    f->hasData = static_cast<uint16_t>(e.payload.size()) != kVatSilentLength;
    // The length must be read before the payload is moved out on the next line.
    packed += static_cast<uint32_t>(e.payload.size()) + kAudio3FrameOverhead;
    f->payload = std::move(e.payload);
    f->kind = e.kind;
    f->extra = e.extra;
    f->source = 2;
    // Ends as the sequence of the last entry in the message; with no entries the caller's value
    // stays.
    packet.lastSequence = e.seq;
    packet.frames.push_back(std::move(f));
  }
  // Two payloads of 20 and 30 bytes give 51 + 33 + 43 = 127.
  packet.packedSize = static_cast<uint16_t>(packed);
  return true;
}

VosAudioTransport::VosAudioTransport(AudioStreamSession& session, AudioTransportOwner& owner)
    : session_(session), owner_(owner) {}

VosAudioTransport::~VosAudioTransport() = default;

// ---- sending

int VosAudioTransport::sendAudioPacket(SAudioPacket& packet) {
  if (!owner_.joined()) return kNotJoined;
  if (!owner_.audioUplinkOpen()) return kRefusedByState;
  // The form is read anew for each packet. A switch opens a new stream: the audio3 path finds
  // audio3Opened_ false, and the endpoint path finds its endpoint gone, because opening an audio3
  // stream drops it.
  return owner_.audioSettings().endpointForm ? sendAudioOverEndpoint(packet)
                                             : sendAudio3Packet(packet);
}

void VosAudioTransport::closeRetiring() {
  retireTimer_.reset();
  if (retiringStream_ == 0) return;
  // By id: the session may have closed the stream itself meanwhile.
  const uint64_t id = retiringStream_;
  // Cleared before the call, so that a close reported back from inside it no longer matches the
  // retiring stream.
  retiringStream_ = 0;
  session_.closeOutgoingStream(id);
}

bool VosAudioTransport::replaceAudioStream(uint16_t type, const std::vector<uint8_t>& meta) {
  // At most one stream retires at a time. If 5 is replaced by 8 and, a second later, 8 by 9, then
  // 5 is closed at once and 8 gets its own full delay.
  closeRetiring();
  if (audioStream_ != 0) {
    retiringStream_ = audioStream_;
    audioStream_ = 0;
    retireTimer_ = makeMainQueueTimer([this] { closeRetiring(); }, kRetireMs);
  }
  const AudioTransportSettings settings = owner_.audioSettings();
  const uint64_t id = session_.createOutgoingStream(type, meta);
  // audioStream_ is already 0 here, so writes are refused with 4 and a later packet tries to open
  // again.
  if (id == 0) return false;
  audioStream_ = id;
  audio3Opened_ = type == kAudio3StreamType;
  owner_.attachAudioObserver(id);
  // A negative setting leaves the session's own limit in place; 0 is a real limit and is passed
  // on.
  if (settings.uplinkMaxRetryTimes >= 0) {
    session_.setRetransmissionLimit(id, settings.uplinkMaxRetryTimes);
  }
  // The option is the inverse of the setting: adapt on stores 0, adapt off stores 1.
  const uint8_t blockFec[] = {static_cast<uint8_t>(settings.blockFecAdapt ? 0 : 1)};
  session_.setLocalOption(id, kBlockFecOption, blockFec);
  return true;
}

int VosAudioTransport::writeAudio(std::span<const uint8_t> bytes, bool important) {
  if (audioStream_ == 0) return kNoStream;
  return session_.writeStream(audioStream_, bytes, important ? 0 : 3);
}

int VosAudioTransport::sendAudio3Packet(SAudioPacket& packet) {
  if (!owner_.joined()) return kNoStream;
  if (owner_.noNewStreams() && audioStream_ == 0) return kNoStream;
  // The first frame speaks for the whole packet: its profile and tag decide whether the stream
  // fits.
  if (packet.frames.empty() || !packet.frames.front()) return kNoStream;
  const AudioTransportSettings settings = owner_.audioSettings();
  const uint32_t profile = packet.frames.front()->bitrateProfile;
  const uint16_t sender = packet.frames.front()->frameTag;
  // The profile counts only when the description carries it: going from profile 1 to 2 with that
  // setting off keeps the stream. audio3Opened_ rules out writing audio3 bytes to an endpoint
  // stream.
  const bool keep = audioStream_ != 0 && audio3Opened_ && audioCodec_ == packet.codec &&
                    audioSender_ == sender &&
                    (!settings.bitrateProfileInMeta || audioBitrateProfile_ == profile);
  if (!keep) {
    audioSender_ = sender;
    audioCodec_ = packet.codec;
    audioBitrateProfile_ = profile;
    nyt::MediaStreamMeta meta = owner_.buildLocalStreamMeta();
    // The codec is part of the stream's description, which is given once at opening, so a new
    // codec needs a new stream.
    meta.SetThirdId(packet.codec);
    if (profile != 0 && settings.bitrateProfileInMeta) meta.SetField13(profile);
    std::vector<uint8_t> bytes;
    if (!meta.Write(bytes)) return kNoStream;
    base::log(base::kLogInfo, "%s%s current_audio_bitrate_profile is %d, bitrateProfile %d", "",
              "[VMT]", static_cast<int>(profile), settings.bitrateProfileInMeta ? 1 : 0);
    // The endpoint's description no longer names the open stream.
    audioEndpoint_.reset();
    if (!replaceAudioStream(kAudio3StreamType, bytes)) return kNoStream;
  }

  const std::span<const uint8_t> bytes =
      audio3Packer_.pack(packet, owner_.cid(), owner_.localUid(), static_cast<uint16_t>(xpal_tick_now()));
  if (bytes.empty()) return kNoStream;
  return writeAudio(bytes, packet.important != 0);
}

int VosAudioTransport::sendAudioOverEndpoint(SAudioPacket& packet) {
  if (owner_.noNewStreams() && audioStream_ == 0) return kNoStream;
  // Without an open stream the endpoint must describe a new one, or a
  // stream that failed to open would never be tried again; a new sender
  // gets a new endpoint, and so a new stream.
  const uint16_t sender = packet.frames.empty() || !packet.frames.front() ? 0 : packet.frames.front()->frameTag;
  if (audioEndpoint_ && (audioStream_ == 0 || audioSender_ != sender)) audioEndpoint_.reset();
  audioSender_ = sender;
  if (!audioEndpoint_) {
    // The profile setting is read only here; a change takes effect with the next endpoint.
    audioEndpoint_ = std::make_unique<AudioStreamEndpoint>(owner_.audioSettings().bitrateProfileInMeta);
    audioEndpoint_->setSender(
        [this] { return nyt::MediaStreamMeta::V1(owner_.localUid(), owner_.localUserAccount()); },
        [this](const std::vector<uint8_t>& meta) {
          audio3Opened_ = false;
          // A failed open is not reported to the endpoint here; it shows as 4 from the write
          // callback, since audioStream_ stays 0.
          replaceAudioStream(kAudioEndpointStreamType, meta);
        },
        [this](std::vector<uint8_t>& bytes, uint8_t important) { return writeAudio(bytes, important != 0); });
  }
  return audioEndpoint_->sendAudioPacket(packet);
}

int VosAudioTransport::setAudioFrameParams(uint8_t a, uint8_t b) {
  if (audioStream_ == 0) return 0;
  // Set for every packet: a stack value, stored in the option's own room.
  const uint8_t value[] = {a, b, 0};
  return session_.setLocalOption(audioStream_, kFrameParamsOption, value);
}

// On a 0 return `a` and `b` are left as they were. Two stored bytes are enough; the third one that
// the setter writes is not read.
int VosAudioTransport::getAudioFrameParams(uint8_t& a, uint8_t& b) {
  if (audioStream_ == 0) return 0;
  std::vector<uint8_t> value;
  if (!session_.getLocalOption(audioStream_, kFrameParamsOption, value) || value.size() < 2) {
    return 0;
  }
  a = value[0];
  b = value[1];
  return 1;
}

// ---- receiving

void VosAudioTransport::onIncomingStream(uint64_t id, uint16_t type,
                                         const std::vector<uint8_t>& metaBytes) {
  if (type != kAudio3StreamType && type != kAudioEndpointStreamType && !vatIsVideoType(type)) {
    return;
  }
  Incoming in;
  in.type = type;
  nyt::MediaStreamMeta meta;
  // Only the endpoint form depends on the description. An audio3 packet names its own uid, so a
  // failed parse there merely gives the observer uid 0.
  const bool parsed = meta.Parse(metaBytes);
  if (type == kAudioEndpointStreamType) {
    if (!parsed) {
      base::log(base::kLogWarning, "%s audio stream from %u is broken, destroy it", "[VMT]", 0u);
      session_.closeIncomingStream(id);
      return;
    }
    in.endpoint = std::make_shared<AudioStreamEndpoint>(false);
    in.endpoint->setReceiver(
        meta, [this](SAudioPacket& p, uint16_t) { deliverEndpointPacket(p, receiving_); },
        [this, uid = meta.user_id()](uint16_t) {
          base::log(base::kLogWarning, "%s audio stream from %u is broken, destroy it", "[VMT]",
                    uid);
          // Only noted here, because the endpoint is still running; onStreamFrame closes the
          // stream once the call has returned.
          brokenStream_ = receiving_;
        });
  }
  if (type == kAudio3StreamType || type == kAudioEndpointStreamType) {
    owner_.attachPeerAudioObserver(id, parsed ? meta.user_id() : 0);
    const int limit = owner_.audioSettings().downlinkMaxRetryTimes;
    if (limit >= 0) session_.setRetransmissionLimit(id, limit);
  }
  receivers_[id] = std::move(in);
}

void VosAudioTransport::onStreamFrame(uint64_t id, std::span<const uint8_t> frame) {
  auto it = receivers_.find(id);
  if (it == receivers_.end()) return;
  // Counts before decoding, so a frame that is later dropped as malformed still notes a receive.
  owner_.noteMediaReceive();
  switch (it->second.type) {
    case kAudio3StreamType:
      onAudio3Frame(id, frame);
      break;
    case kAudioEndpointStreamType: {
      receiving_ = id;
      brokenStream_ = 0;
      // Held here: the call manager may close the stream while it delivers.
      std::shared_ptr<AudioStreamEndpoint> endpoint = it->second.endpoint;
      endpoint->onStreamData(frame, static_cast<uint16_t>(id));
      receiving_ = 0;
      // The iterator may be stale after the delivery, so the broken stream is erased by id.
      if (brokenStream_ != 0) {
        const uint64_t broken = brokenStream_;
        brokenStream_ = 0;
        // The session reports the close; the endpoint goes with it.
        receivers_.erase(broken);
        session_.closeIncomingStream(broken);
      }
      break;
    }
    default:
      onVideoFrame(id, it->second.type, frame);
      break;
  }
}

void VosAudioTransport::onAudio3Frame(uint64_t id, std::span<const uint8_t> frame) {
  SAudioPacket packet;
  // A packet that does not unpack is dropped alone; the stream stays open, unlike a broken
  // endpoint stream.
  if (!unpackAudio3Packet(frame, xpal_tick_now(), packet)) return;
  if (!packet.frames.empty() && packet.frames.front()->uid != 0) {
    noteStreamKind(packet.frames.front()->uid, id, kKindAudio);
  }
  owner_.onRecvAudioPacket(packet);
}

void VosAudioTransport::deliverEndpointPacket(SAudioPacket& packet, uint64_t id) {
  if (packet.frames.empty() || !packet.frames.front()) return;
  const SAudioFrame& f = *packet.frames.front();
  const uint32_t uid = f.uid;
  // Copied before the delivery, which gets the packet by mutable reference and may change its
  // frames.
  const std::string account = f.senderAccount;
  noteStreamKind(uid, id, kKindAudio);
  owner_.onRecvAudioPacket(packet);
  if (!account.empty()) owner_.emitUserAccount(uid, account);
}

void VosAudioTransport::onVideoFrame(uint64_t id, uint16_t type, std::span<const uint8_t> frame) {
  VideoHeaderFacts facts;
  if (!owner_.parseVideoHeader(frame, facts)) return;
  // Encrypted video is dropped while encryption is off: flags 3 has bit 1 set and stops here,
  // flags 1 passes.
  if ((facts.flags & 0x02) != 0 && !owner_.encryptionEnabled()) return;
  if (facts.uid != 0) {
    noteStreamKind(facts.uid, id, type == 4 || type == 11 ? kKindVideoFlagged : kKindVideo);
  }
  owner_.emitVideoPacket(facts.uid, facts.value4);
}

void VosAudioTransport::noteStreamKind(uint32_t uid, uint64_t id, uint8_t kind) {
  PeerStreams& peer = peerStreamKinds_[uid];
  peer.kinds[id] = kind;
  peer.updateTick = xpal_tick_now();
}

void VosAudioTransport::onStreamClosed(uint64_t id) {
  receivers_.erase(id);
  // Kinds are filed by user, not by stream, so each user is searched. A user left without streams
  // keeps an entry with its last tick.
  for (auto& [uid, peer] : peerStreamKinds_) peer.kinds.erase(id);
  if (id == audioStream_) {
    audioStream_ = 0;
    audio3Opened_ = false;
    // The next packet opens a new stream with a fresh description.
    audioEndpoint_.reset();
  }
  if (id == retiringStream_) {
    retiringStream_ = 0;
    // Stops the pending timer, as there is nothing left for it to close.
    retireTimer_.reset();
  }
}

// Incoming streams and peer kinds stay. The remembered codec, sender and profile may stay too,
// since they are compared only while a stream is open.
void VosAudioTransport::reset() {
  audioStream_ = 0;
  retiringStream_ = 0;
  retireTimer_.reset();
  audio3Opened_ = false;
  audioEndpoint_.reset();
}

}  // namespace zorva::rtc
