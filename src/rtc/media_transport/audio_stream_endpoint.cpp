/*
 * Carries audio frames over a media stream, as sender or as receiver depending on which setter was
 * called last. Sending splits a frame's payload into header fields and body, renews the stream
 * meta when the packet's properties differ from it, then sizes and writes the packet. Receiving
 * parses the header and fields, puts the payload together again and delivers a packet with one
 * frame. splitPayload and parsePacket mirror each other: a payload the receiver could not rebuild
 * is refused before sending. Both directions share meta_ and headerInfo_, whose kind comes from
 * the meta.
 */
#include "rtc/media_transport/audio_stream_endpoint.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "base/log/log.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

constexpr size_t kPrefixBytes = 5;
// Where T sits in a payload whose prefix is followed by an 8-byte run.
constexpr size_t kTypeBytePosition = 13;
// Flags, value32 and typeByte after the header.
constexpr size_t kFixedFields = 6;

// Both ends decide this from transmitted values, so the flags and the prefix fields must be filled
// in before the call. With F0 clear, prefix2 = 7 and prefix4 = 3 place T inside the payload; equal
// values do not.
bool aseTypeInsidePrefixed(const AudioStreamPacket& r) {
  return (r.flags & kAudioStreamF0) == 0 && r.prefix4 < r.prefix2;
}

// Least significant byte first: the bytes 01 02 give 0x0201. Missing bytes count as zero and bytes
// after the eighth are ignored, so any property length is accepted.
uint64_t aseReadU64(const std::string& bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && i < bytes.size(); ++i) {
    v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  }
  return v;
}

std::string aseU64Bytes(uint64_t v) {
  std::string out(8, '\0');
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

}  // namespace

// Clearing the meta makes the first packet compose and apply a new one. deliverPacket_ is dropped
// because an endpoint has one role at a time.
void AudioStreamEndpoint::setSender(CreateMeta createMeta, ApplyMeta applyMeta,
                                    SendPacket sendPacket) {
  createMeta_ = std::move(createMeta);
  applyMeta_ = std::move(applyMeta);
  sendPacket_ = std::move(sendPacket);
  deliverPacket_ = nullptr;
  headerInfo_.reset();
  meta_.reset();
}

void AudioStreamEndpoint::setReceiver(const nyt::MediaStreamMeta& meta,
                                      DeliverPacket deliverPacket,
                                      ReportBadPacket reportBadPacket) {
  deliverPacket_ = std::move(deliverPacket);
  reportBadPacket_ = std::move(reportBadPacket);
  headerInfo_ = std::make_unique<StreamPacketInfo>();
  // The header layout follows the width code in the sender's meta; with another kind the headers
  // would be read wrongly.
  headerInfo_->setKind(meta.flags().width_code);
  meta_ = std::make_unique<nyt::MediaStreamMeta>(meta);
  applyMeta_ = nullptr;
  sendPacket_ = nullptr;
}

// Compares the fields that composeMeta fills from the packet. A field added there needs a test
// here too, or a change in it would go out under the old meta.
bool AudioStreamEndpoint::needsNewMeta(const SAudioPacket& packet) const {
  if (!meta_) return true;
  if (meta_->GetField(nyt::MediaStreamMeta::kThirdId).second != packet.codec) return true;
  if (meta_->GetField(nyt::MediaStreamMeta::kField4).second != packet.kindByte) return true;
  // Bit 0 alone carries the option; other bits of the field do not force a new meta.
  if (((meta_->GetField(nyt::MediaStreamMeta::kField5).second & 1) != 0) != packet.optionFlag) {
    return true;
  }
  if (profileInMeta_) {
    const uint32_t profile =
        packet.frames.empty() || !packet.frames.front() ? 0 : packet.frames.front()->bitrateProfile;
    if (meta_->field13() != profile) return true;
  }
  return false;
}

void AudioStreamEndpoint::composeMeta(const SAudioPacket& packet) {
  // Starts from a fresh meta instead of editing the old one, so nothing from the previous packet's
  // properties lingers.
  meta_ = std::make_unique<nyt::MediaStreamMeta>(createMeta_ ? createMeta_()
                                                             : nyt::MediaStreamMeta::V1(0, ""));
  meta_->SetThirdId(packet.codec);
  meta_->SetFlags(nyt::MediaStreamMetaFlags{true, 1, 0});
  meta_->SetByteField(nyt::MediaStreamMeta::kField4, packet.kindByte);
  meta_->SetField(nyt::MediaStreamMeta::kField5, packet.optionFlag ? 1 : 0);
  if (profileInMeta_) {
    const uint32_t profile =
        packet.frames.empty() || !packet.frames.front() ? 0 : packet.frames.front()->bitrateProfile;
    meta_->SetField13(profile);
  }
  // Rebuilt together with the meta, so that headers are sized and written with the width code the
  // meta announces.
  headerInfo_ = std::make_unique<StreamPacketInfo>();
  headerInfo_->setKind(meta_->flags().width_code);
}

bool AudioStreamEndpoint::splitPayload(const std::string& p, AudioStreamPacket& r) {
  // Where the flags place T inside the payload, the byte left out of the
  // body is the one the receiver puts back, so it is what travels as T:
  // the frame's own T field may be unset or disagree with its payload.
  if ((r.flags & kAudioStreamF1) == 0) {
    if ((r.flags & kAudioStreamF0) != 0) {
      r.payload = p;
      return true;
    }
    if (p.empty()) {
      r.payload.clear();
      return true;
    }
    // One byte would leave an empty body, which a receiver reads as a
    // frame without payload.
    if (p.size() == 1) return false;
    // For the payload 78 01 02, T becomes 78 and the body 01 02; parsePacket pushes T back in
    // front.
    r.typeByte = static_cast<uint8_t>(p[0]);
    r.payload.assign(p, 1, std::string::npos);
    return true;
  }
  // A receiver always takes the five prefix bytes from the fields and T
  // from its field, so a payload too short to hold them where the flags
  // say would come back altered.
  if (p.size() < kPrefixBytes) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(p.data());
  // High byte first, matching the rebuild in parsePacket: 12 34 is stored as 0x1234. These fields
  // must be set before the test below, which compares prefix2 with prefix4.
  r.prefix01 = static_cast<uint16_t>(b[0] << 8 | b[1]);
  r.prefix2 = b[2];
  r.prefix3 = b[3];
  r.prefix4 = b[4];
  if (!aseTypeInsidePrefixed(r)) {
    // Nothing after the prefix: the receiver would see no body and drop
    // the prefix with it.
    if (p.size() == kPrefixBytes) return false;
    r.payload.assign(p, kPrefixBytes, std::string::npos);
    return true;
  }
  // The receiver puts T back only after a run of more than 8 body bytes.
  if (p.size() < kTypeBytePosition + 3) return false;
  r.typeByte = b[kTypeBytePosition];
  // Bytes 5 to 12 and everything from 14 on form the body. A 20-byte payload leaves 8 + 6 = 14
  // body bytes, with byte 13 travelling as T.
  r.payload.assign(p, kPrefixBytes, kTypeBytePosition - kPrefixBytes);
  r.payload.append(p, kTypeBytePosition + 1, std::string::npos);
  return true;
}

int AudioStreamEndpoint::sendAudioPacket(SAudioPacket& packet) {
  if (!isSender()) {
    base::log(base::kLogWarning, "Can't send audio packet, since this audio stream is not sender");
    return kNotSender;
  }
  if (packet.frames.size() != 1 || !packet.frames.front()) {
    base::log(base::kLogWarning, "Can't send multi-frames in audio packet");
    return kRefused;
  }
  const SAudioFrame& frame = *packet.frames.front();

  AudioStreamPacket record;
  // The low 16 bits travel, so a timestamp of 65537 arrives as 1.
  record.header.timestamp = static_cast<uint16_t>(frame.timestamp);
  record.header.sequence = frame.sequence;
  record.flags = frame.flags;
  record.typeByte = frame.typeByte;
  record.value32 = frame.extra;
  record.hasPayload = frame.hasData ? 1 : 0;
  // Needs the flags set above and may overwrite the typeByte copied from the frame.
  if (!splitPayload(frame.payload, record)) {
    base::log(base::kLogWarning,
              "Can't send audio packet, frame of %zu bytes with flags %u cannot be rebuilt",
              frame.payload.size(), static_cast<unsigned>(frame.flags));
    return kRefused;
  }
  // Zero and the empty account are not sent at all; the receiver then finds no property and leaves
  // its field at the default.
  if ((frame.extraValue != 0 &&
       !record.header.properties.set(kAudioOptionExtraValue, aseU64Bytes(frame.extraValue))) ||
      (!frame.senderAccount.empty() &&
       !record.header.properties.set(kAudioOptionAccount, frame.senderAccount))) {
    base::log(base::kLogWarning, "Compose audio packet failed, can't send");
    return kRefused;
  }

  // Comes before the sizing below, since headerInfo_ does not exist until a meta has been
  // composed.
  if (needsNewMeta(packet)) {
    composeMeta(packet);
    std::vector<uint8_t> bytes;
    if (!meta_->Write(bytes)) {
      // Dropped so that the next packet tries again; a kept meta would match that packet and count
      // as applied although it was not.
      meta_.reset();
      headerInfo_.reset();
      base::log(base::kLogWarning, "Can't send audio packet, since meta compose failed");
      return kRefused;
    }
    applyMeta_(bytes);
  }

  // A prefixed packet with 14 body bytes takes the header size plus 14 + 6 + 5 = 25. The header's
  // properties must already be set, as they are part of what is sized.
  size_t length = headerInfo_->packetHeaderSize(record.header) + record.payload.size() + kFixedFields;
  if ((record.flags & kAudioStreamF1) != 0) length += kPrefixBytes;
  // Checked on the full size_t, before the value is narrowed to 16 bits. A meta applied just above
  // stays in force even if this packet is refused.
  if (length > StreamPacketInfo::kMaxLength) {
    base::log(base::kLogWarning, "Compose audio packet failed, can't send");
    return kRefused;
  }
  record.header.length = static_cast<uint16_t>(length);
  std::vector<uint8_t> bytes;
  if (!writePacket(record, bytes)) {
    base::log(base::kLogWarning, "Compose audio packet failed, can't send");
    return kRefused;
  }
  return sendPacket_(bytes, record.hasPayload);
}

bool AudioStreamEndpoint::writePacket(const AudioStreamPacket& r, std::vector<uint8_t>& out) const {
  if (!headerInfo_) return false;
  // Every byte is written below (the length check at the end), so a
  // buffer reused at the same size is not cleared first.
  out.resize(r.header.length);
  DataWriter w(out);
  if (!headerInfo_->write(w, r.header) || !w.WriteUInt8(r.flags)) return false;
  if ((r.flags & kAudioStreamF1) != 0) {
    if (!w.WriteUInt16(r.prefix01) || !w.WriteUInt8(r.prefix2) || !w.WriteUInt8(r.prefix3) ||
        !w.WriteUInt8(r.prefix4)) {
      return false;
    }
  }
  if (!w.WriteUInt32(r.value32) || !w.WriteUInt8(r.typeByte) ||
      !w.WriteBytes(r.payload.data(), r.payload.size())) {
    return false;
  }
  // Ties the length computed by the caller to the bytes really written: a field added here but not
  // to the length sum makes the write fail.
  return w.length() == out.size();
}

// Expects the header and flags to be parsed already. readSoFar counts the bytes consumed up to
// here, because the stated length covers the header as well.
bool AudioStreamEndpoint::parsePacket(DataReader& reader, size_t readSoFar,
                                      AudioStreamPacket& r) const {
  const size_t start = reader.position();
  const bool prefixed = (r.flags & kAudioStreamF1) != 0;
  if (prefixed) {
    if (!reader.ReadUInt16(r.prefix01) || !reader.ReadUInt8(r.prefix2) ||
        !reader.ReadUInt8(r.prefix3) || !reader.ReadUInt8(r.prefix4)) {
      return false;
    }
  }
  if (!reader.ReadUInt32(r.value32) || !reader.ReadUInt8(r.typeByte)) return false;
  const size_t read = readSoFar + (reader.position() - start);
  // Fields running past the stated length mean the length lies: the bytes
  // after it do not belong to this packet.
  if (read > r.header.length) return false;
  // The check above keeps this subtraction from wrapping. With length 40 and 10 bytes read before
  // the call, the prefix and fixed fields add 10, leaving 20 body bytes.
  const size_t n = r.header.length - read;
  r.payload.clear();
  if (n == 0) {
    // Whether a frame has data is decided by the body size alone; the sender's own flag is not
    // among the written fields.
    r.hasPayload = 0;
    return true;
  }
  r.hasPayload = 1;
  std::span<const uint8_t> span;
  if (!reader.ReadSpan(n, span)) return false;
  // Built in place: a record reused for the next packet keeps its room.
  const std::string_view body(reinterpret_cast<const char*>(span.data()), span.size());
  const size_t run = kTypeBytePosition - kPrefixBytes;
  if (prefixed) {
    const char prefix[kPrefixBytes] = {static_cast<char>(r.prefix01 >> 8),
                                       static_cast<char>(r.prefix01 & 0xFF),
                                       static_cast<char>(r.prefix2), static_cast<char>(r.prefix3),
                                       static_cast<char>(r.prefix4)};
    r.payload.reserve(kPrefixBytes + body.size() + 1);
    r.payload.append(prefix, kPrefixBytes);
    // Undoes the cut made by splitPayload: 14 body bytes become 5 prefix bytes, 8 body bytes, T at
    // index 13 and the last 6, which is 20 again. With 8 body bytes or fewer, T is left out of the
    // payload.
    if (aseTypeInsidePrefixed(r) && body.size() > run) {
      r.payload.append(body.substr(0, run));
      r.payload.push_back(static_cast<char>(r.typeByte));
      r.payload.append(body.substr(run));
    } else {
      r.payload.append(body);
    }
  } else if ((r.flags & kAudioStreamF0) != 0) {
    r.payload.assign(body);
  } else {
    r.payload.reserve(body.size() + 1);
    r.payload.push_back(static_cast<char>(r.typeByte));
    r.payload.append(body);
  }
  return true;
}

void AudioStreamEndpoint::onStreamData(std::span<const uint8_t> bytes, uint16_t streamId) {
  if (!isReceiver()) {
    base::log(base::kLogWarning, "Received from stream %u, but this audio stream is not receiver",
              static_cast<unsigned>(streamId));
    return;
  }
  DataReader reader(bytes);
  AudioStreamPacket record;
  const int headerBytes = headerInfo_->parse(reader, record.header);
  // The operands run in order, so the position passed on already includes the flags byte. Bytes
  // left over at the end spoil the packet as well: one call carries exactly one packet.
  const bool ok = headerBytes > 0 && reader.ReadUInt8(record.flags) &&
                  parsePacket(reader, reader.position(), record) && reader.remaining() == 0;
  if (!ok) {
    // A bad packet is reported by stream id and dropped; the endpoint's state is unchanged, so the
    // next one is parsed as usual.
    if (reportBadPacket_) reportBadPacket_(streamId);
    return;
  }

  const nyt::MediaStreamMeta& meta = *meta_;
  const auto codec = static_cast<uint16_t>(meta.third_id());
  const uint8_t kind = meta.byte_field(nyt::MediaStreamMeta::kField4);
  SAudioPacket packet;
  packet.kindByte = kind;
  packet.codec = codec;
  packet.source = 2;
  // Cut to the low 16 bits, here and in the frame: 70000 would become 4464.
  packet.secondNumber = static_cast<uint16_t>(record.header.sequence);
  packet.lastSequence = static_cast<uint16_t>(record.header.sequence);
  packet.packedSize = record.header.length;

  SharedSAudioFrame frame = makeSharedSAudioFrame();
  // The user, codec and kind are not in the packet; they come from the meta given to setReceiver.
  frame->uid = meta.user_id();
  frame->sequence = static_cast<uint16_t>(record.header.sequence);
  frame->codec = codec;
  frame->sendTick = record.header.timestamp;
  // The same 16-bit header value serves as send tick and timestamp, so neither can be compared
  // directly with the local receiveTick.
  frame->timestamp = record.header.timestamp;
  frame->receiveTick = xpal_tick_now();
  frame->payload = std::move(record.payload);
  frame->kind = kind;
  frame->extra = record.value32;
  frame->typeByte = record.typeByte;
  frame->flags = record.flags;
  frame->hasData = record.hasPayload != 0;
  frame->source = 2;
  if (const std::string* v = record.header.properties.get(kAudioOptionExtraValue)) {
    // Stored apart from extraValue, the field sendAudioPacket reads, so a received frame that is
    // sent on does not carry the value by itself.
    frame->receivedExtraValue = aseReadU64(*v);
  }
  if (const std::string* v = record.header.properties.get(kAudioOptionAccount)) {
    frame->senderAccount = *v;
  }
  packet.frames.push_back(std::move(frame));
  deliverPacket_(packet, streamId);
}

}  // namespace zorva::rtc
