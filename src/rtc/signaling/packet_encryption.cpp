/*
 * Encrypts outgoing and decrypts incoming audio and data stream payloads in place. The entry
 * points turn a packet or frame into a PacketFilterRecord, where uid 0 means outgoing, and
 * handleInternalPacket picks the direction, the work buffer and the server time. onSendPacket
 * writes a clear header before the ciphertext, and decrypt checks that header step by step before
 * it replaces the payload. activate must have built the cipher first; it fixes the family and
 * expansion by which both directions compute their sizes. Failures are counted per kind and
 * reported to the app through the host, at a limited rate for packet errors.
 */
#include "rtc/signaling/packet_encryption.h"

#include <cinttypes>
#include <cstring>
#include <utility>

#include "base/log/log.h"
#include "commons/config/param_config.h"
#include "rtc/call/call_parameter.h"
#include "rtc/connection/connection_listeners.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "service/engine_event_handler.h"
#include "xpal/xpal.h"
#include "zorva/zorva_service.h"

namespace zorva::rtc {

namespace {

constexpr char kKeyMasterKey[] = "rtc.encryption.master_key";
constexpr char kKeyMode[] = "rtc.channel.encryption.mode";
// Changes two things at once: the key text and the audio nonce. Both ends must therefore agree on
// it.
constexpr char kKeyPureMasterKey[] = "rtc.use_pure_encryption_masterkey";
constexpr char kKeyDataStreamEncryption[] = "rtc.use_datastream_encryption_enabled";

// The family decides how a payload is padded and whether a tag follows the ciphertext. activate
// sets it together with the cipher, and the two must always match.
constexpr int kFamilyAes = 1;
constexpr int kFamilyAesGcm = 2;
constexpr int kFamilySm4 = 3;
constexpr int kErrorMedia = 120;
// Reported only when decrypting incoming data stream packets fails.
constexpr int kErrorDataStream = 122;

bool peStartsWith(const std::string& s, const char* prefix) {
  // Searching backwards from position 0 can only match at the very start, so the rest of the
  // string is not scanned.
  return s.rfind(prefix, 0) == 0;
}

bool peEndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The sum wraps at 16 bits to fit its header field: 300 bytes of 0xff add up to 76500, which is
// stored as 10964.
uint16_t peByteSum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return static_cast<uint16_t>(sum);
}

void peStoreBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void peStoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint16_t peLoadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t peLoadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Maps a kind to its index in workBuffers_ and failed_. Each kind has its own buffer, so work on
// one direction does not overwrite the other's. Callers must handle the -1 of an unknown kind.
int peKindSlot(int kind) {
  switch (kind) {
    case PacketEncryption::kOutgoingAudio: return 0;
    case PacketEncryption::kIncomingAudio: return 1;
    case PacketEncryption::kOutgoingData: return 2;
    case PacketEncryption::kIncomingData: return 3;
    default: return -1;
  }
}

// Names have to match in full, so activate strips the "-2" suffix before asking. An unknown name
// gives -1, which AesPacketCipher refuses, leaving it not ready.
int peCipherCode(const std::string& mode) {
  if (mode == "aes-128-gcm") return 3;
  if (mode == "aes-256-gcm") return 11;
  if (mode == "aes-128-xts") return 7;
  if (mode == "aes-256-xts") return 15;
  if (mode == "aes-128-ecb") return 2;
  return -1;
}

// The call context as the filter sees it.
class CallContextEncryptionHost : public PacketEncryptionHost {
 public:
  // Keeps only a reference, so the context has to outlive this host and the filter that owns it.
  explicit CallContextEncryptionHost(CallContext& context) : context_(context) {}
  std::string appId() const override { return context_.serviceAppId(); }
  std::string channelName() const override { return context_.channelName(); }
  std::string readParamString(const char* key) const override {
    return commons::readParamString(key, context_.parameterStore());
  }
  bool readParamBool(const char* key) const override {
    return commons::readParamBool(key, context_.parameterStore());
  }
  std::vector<uint8_t> kdfSalt() const override {
    return context_.getCallParameters().kdfSalt();
  }
  uint64_t lookupServerTimeMs() const override { return context_.lookupServerTimeMs(); }
  uint64_t lookupAnswerTick() const override { return context_.lookupAnswerTick(); }
  uint32_t localUid() const override { return context_.getLocalUid(); }
  uint64_t nowMs() const override { return xpal_tick_now(); }
  void onError(int code, const char* description) override {
    // Without an event source or a registered handler the error is dropped silently.
    if (auto* events = context_.engineEvents()) {
      if (auto* handler = events->engineEventHandler()) handler->onError(code, description);
    }
  }
  void onEncryptionError(int type) override {
    if (auto* events = context_.engineEvents()) {
      if (auto* handler = events->engineEventHandler()) handler->onEncryptionError(type);
    }
  }
  const char* logTag() const override { return context_.getLogTag(); }

 private:
  CallContext& context_;
};

}  // namespace

// Buffers and counters are set up before activate, so the filter is never active without them.
// Without a master key it starts switched off.
PacketEncryption::PacketEncryption(std::unique_ptr<PacketEncryptionHost> host)
    : host_(std::move(host)) {
  for (auto& b : workBuffers_) b.resize(kWorkBufferSize);
  for (auto& f : failed_) f.store(0);
  activate(!host_->readParamString(kKeyMasterKey).empty());
}

PacketEncryption::~PacketEncryption() = default;

// With master key M, app A and channel C the text is ACM. In the pure mode it is AMM, which leaves
// out the channel, so every channel of the app derives from the same text.
std::string PacketEncryption::buildKeyText() const {
  const std::string master = host_->readParamString(kKeyMasterKey);
  if (host_->readParamBool(kKeyPureMasterKey)) return host_->appId() + master + master;
  return host_->appId() + host_->channelName() + master;
}

// Switching off only clears active_ and keeps the cipher, so switching on again with unchanged
// settings can reuse it without deriving the key again. active_ is set last, once the cipher and
// the fields describing it are in place.
void PacketEncryption::activate(bool enable) {
  if (!enable) {
    base::log(base::kLogInfo, "[PacketEncryption::%s] disable packet encryption", "activate");
    active_ = false;
    return;
  }
  const uint64_t start = host_->nowMs();
  lastReportTick_.store(0);
  const std::string mode = host_->readParamString(kKeyMode);
  const std::string keyText = buildKeyText();
  const std::vector<uint8_t> salt = host_->kdfSalt();
  int family = kFamilyAes;
  if (mode == "sm4-128-ecb") {
    // Matching the prefix also catches the names ending in "-2", which belong to the same family
    // and differ only in how the key is derived.
    family = kFamilySm4;
  } else if (peStartsWith(mode, "aes-128-gcm") || peStartsWith(mode, "aes-256-gcm")) {
    family = kFamilyAesGcm;
  }
  base::log(base::kLogInfo, "[PacketEncryption::%s] enable packet encryption", "activate");
  const bool unchanged = cipher_ && mode == modeName_ && keyText == keyText_ &&
                         (family != kFamilyAesGcm || salt == salt_);
  if (!unchanged) {
    // Has to be cleared on each rebuild, because only ECB sets it below; a leftover 16 would make
    // the size checks of the next mode fail.
    expansion_ = 0;
    modeName_ = mode;
    keyText_ = keyText;
    salt_ = salt;
    family_ = family;
    if (family == kFamilySm4) {
      cipher_ = std::make_unique<Sm4PacketCipher>(keyText_);
    } else {
      // For example "aes-256-gcm-2" becomes "aes-256-gcm" with salted set, which selects the
      // PBKDF2 derivation.
      std::string name = mode;
      bool salted = false;
      if ((name.find("aes-128-gcm") != std::string::npos ||
           name.find("aes-256-gcm") != std::string::npos) &&
          peEndsWith(name, "-2")) {
        name.resize(name.size() - 2);
        salted = true;
      }
      const int code = peCipherCode(name);
      // ECB receives input already filled to whole blocks, and its cipher then adds a full block
      // of its own padding. Both directions allow for these 16 bytes when checking lengths.
      if (code == 2) expansion_ = 16;
      cipher_ = std::make_unique<AesPacketCipher>(keyText_, salt_, salted, code);
    }
  }
  base::log(base::kLogDebug, "[PacketEncryption::%s] Time consuming: %" PRIu64 " ms", "activate",
            host_->nowMs() - start);
  active_ = true;
}

// Returns true when encryption is switched off, too: false means it is wanted but has no usable
// cipher.
bool PacketEncryption::isActive() const {
  if (!active_) return true;
  return cipher_ && cipher_->ready();
}

std::vector<uint8_t>* PacketEncryption::workBuffer(int kind) {
  const int slot = peKindSlot(kind);
  return slot < 0 ? nullptr : &workBuffers_[static_cast<size_t>(slot)];
}

uint32_t PacketEncryption::failedCount(int kind) const {
  const int slot = peKindSlot(kind);
  return slot < 0 ? 0 : failed_[static_cast<size_t>(slot)].load();
}

// Time is added only for successes, so the sums divided by the ok counters give averages that
// failures do not distort.
void PacketEncryption::countOutcome(Statistics& stats, bool incoming, int result, uint64_t ms) {
  if (incoming) {
    if (result == 0) {
      ++stats.receivedOk;
      stats.receivedOkMs += static_cast<uint32_t>(ms);
    } else {
      ++stats.receivedFailed;
    }
  } else if (result == 0) {
    ++stats.sentOk;
    stats.sentOkMs += static_cast<uint32_t>(ms);
  } else {
    ++stats.sentFailed;
  }
}

// Packets without the encrypt flag pass unchanged with result 0. An outgoing packet is timed from
// its sentTime stamp, an incoming one from now.
int PacketEncryption::onFilterAudioPacket(audio_packet_t& p) {
  if (!active_ || (p.flags & kEncryptFlag) == 0) return 0;
  const bool incoming = p.uid != 0;
  const uint64_t start = incoming ? host_->nowMs() : p.sentTime;
  uint16_t length = p.length;
  PacketFilterRecord record;
  record.seq = static_cast<uint16_t>(p.seq);
  record.reportTick = incoming ? p.receiveTs : p.sentTime;
  record.tick = incoming ? host_->nowMs() : p.sentTime;
  record.payload = &p.payload;
  record.lengthOut = &length;
  record.uid = p.uid;
  record.kind = incoming ? kIncomingAudio : kOutgoingAudio;
  const int result = handleInternalPacket(record);
  // The packet keeps its old length on failure, matching a payload that was not replaced.
  if (result == 0) p.length = length;
  const uint64_t now = host_->nowMs();
  // A start stamp later than now counts as 0 ms; the plain unsigned difference would wrap to a
  // huge value.
  countOutcome(packetStats_, incoming, result, now > start ? now - start : 0);
  if (result != 0) {
    base::log(base::kLogDebug, "[PacketEncryption:%s] filter result[%d]", "onFilterAudioPacket",
              result);
  }
  return result;
}

// Works like onFilterAudioPacket for a whole frame, but does not look at the encrypt flag first
// and counts into its own statistics. The new length goes to a local, since only the payload
// string of the frame is updated.
int PacketEncryption::onFilterAudioFrame(SAudioFrame& f) {
  if (!active_) return 0;
  const bool incoming = f.uid != 0;
  const uint64_t start = incoming ? host_->nowMs() : f.sendTick;
  uint16_t length = 0;
  PacketFilterRecord record;
  record.seq = f.sequence;
  record.reportTick = incoming ? f.receiveTick : f.sendTick;
  record.tick = incoming ? host_->nowMs() : f.sendTick;
  record.payload = &f.payload;
  record.lengthOut = &length;
  record.uid = f.uid;
  record.kind = incoming ? kIncomingAudio : kOutgoingAudio;
  const int result = handleInternalPacket(record);
  f.flags |= kEncryptFlag;
  const uint64_t now = host_->nowMs();
  countOutcome(frameStats_, incoming, result, now > start ? now - start : 0);
  if (result != 0) {
    base::log(base::kLogDebug, "[PacketEncryption:%s] filter result[%d]", "onFilterAudioFrame",
              result);
  }
  return result;
}

int PacketEncryption::filterDataStream(DataStreamPacket& p) {
  // Internal streams stay in the clear whatever the settings. The data stream setting below is
  // read anew for each packet, so a change takes effect on the next one.
  if ((p.streamWord & kStreamWordInternal) != 0) return 0;
  if (!host_->readParamBool(kKeyDataStreamEncryption) || !active_) return 0;
  const bool incoming = p.uid != 0;
  uint16_t length = p.length;
  PacketFilterRecord record;
  record.seq = static_cast<uint16_t>(p.seq);
  record.reportTick = incoming ? host_->nowMs() : p.sentTime;
  record.tick = incoming ? host_->nowMs() : p.sentTime;
  record.payload = &p.payload;
  record.lengthOut = &length;
  record.uid = p.uid;
  record.kind = incoming ? kIncomingData : kOutgoingData;
  const int result = handleInternalPacket(record);
  if (result == 0) {
    p.length = length;
    return 0;
  }
  // The receive path stops delivery on exactly 1.
  return 1;
}

int PacketEncryption::encryptDataStreamPacket(DataStreamPacket& p) { return filterDataStream(p); }

int PacketEncryption::decryptDataStreamPacket(DataStreamPacket& p) { return filterDataStream(p); }

int PacketEncryption::handleInternalPacket(PacketFilterRecord& record) {
  if (!active_) return 0;
  std::vector<uint8_t>* buffer = workBuffer(record.kind);
  const int slot = peKindSlot(record.kind);
  // Nothing has touched the payload yet at this point. An unknown kind has no buffer and ends here
  // too, which is why the counter is guarded by slot here but not at the end of the method.
  if (!buffer || buffer->empty() || !cipher_ || !record.payload) {
    reportEncryptionError(0, record.tick, kErrorMedia);
    base::log(base::kLogError, "[PacketEncryption:%s] type[%d]", "handleInternalPacket",
              record.kind);
    if (slot >= 0) failed_[static_cast<size_t>(slot)].fetch_add(1);
    return 1;
  }
  const bool incoming = record.uid != 0;
  const uint64_t t = incoming ? host_->nowMs() : record.tick;
  // Moves the server time known at the answer tick forward by the local ticks since then. With
  // 1000000 ms at tick 5000, a packet at tick 8500 gets 1003500 ms, sent as 1003 seconds.
  const uint64_t serverMs = host_->lookupServerTimeMs() + t - host_->lookupAnswerTick();
  const auto serverTime = static_cast<uint32_t>(serverMs / 1000);
  int result = 0;
  if (incoming) {
    result = decrypt(record, *buffer, serverTime);
  } else {
    // Outgoing records arrive with uid 0, but the nonce needs the real sender, because the
    // receiver builds its nonce from that uid. This must come after the direction has been decided
    // from uid.
    record.uid = host_->localUid();
    result = onSendPacket(record, *buffer, serverTime);
  }
  if (result != 0) {
    base::log(base::kLogDebug, "[PacketEncryption:%s] filter result[%d]", "handleInternalPacket",
              result);
    failed_[static_cast<size_t>(slot)].fetch_add(1);
  }
  return result;
}

// Both ends must build identical bytes or the tag check fails. Uid 0x01020304 and seq 0x0a0b give
// 04 03 02 01 0b 0a; the pure mode gives 0b 0a 0b 0a without the uid. Data packets use the
// checksum instead, so record.checksum has to be set before this call.
void PacketEncryption::buildNonce(const PacketFilterRecord& record, uint8_t nonce[6],
                                  size_t& length) const {
  if (record.kind == kOutgoingData || record.kind == kIncomingData) {
    nonce[0] = static_cast<uint8_t>(record.checksum);
    nonce[1] = static_cast<uint8_t>(record.checksum >> 8);
    length = 2;
  } else if (host_->readParamBool(kKeyPureMasterKey)) {
    for (int i = 0; i < 2; ++i) {
      nonce[2 * i] = static_cast<uint8_t>(record.seq);
      nonce[2 * i + 1] = static_cast<uint8_t>(record.seq >> 8);
    }
    length = 4;
  } else {
    for (int i = 0; i < 4; ++i) nonce[i] = static_cast<uint8_t>(record.uid >> (8 * i));
    nonce[4] = static_cast<uint8_t>(record.seq);
    nonce[5] = static_cast<uint8_t>(record.seq >> 8);
    length = 6;
  }
}

// Builds the packet in the work buffer: server time in 4 bytes, then sequence, plain length and
// checksum in 2 each, all big-endian, then the ciphertext and, for GCM, the tag. The payload
// string is replaced only on success; on failure the caller gets its original bytes back.
int PacketEncryption::onSendPacket(PacketFilterRecord& record, std::vector<uint8_t>& buffer,
                                   uint32_t serverTime) {
  std::string& payload = *record.payload;
  const size_t len = payload.size();
  const size_t block = size_t{1} << blockShift_;
  // With 16-byte blocks, 20 bytes round up to 32. SM4 always adds padding, so an aligned 32
  // becomes 48 there, and this size must equal what its cipher returns.
  size_t padded = (len + block - 1) / block * block;
  if (family_ == kFamilySm4) {
    if (len % block == 0) padded = len + block;
  } else {
    payload.resize(padded, '\0');
  }
  // Taken only after the resize, which may move the string's storage. The checksum covers the
  // original length, not the filler.
  const auto* plain = reinterpret_cast<const uint8_t*>(payload.data());
  record.checksum = peByteSum(plain, len);
  uint8_t* out = buffer.data();
  peStoreBe32(out, serverTime);
  peStoreBe16(out + 4, record.seq);
  peStoreBe16(out + 6, static_cast<uint16_t>(len));
  peStoreBe16(out + 8, record.checksum);
  const bool gcm = family_ == kFamilyAesGcm;
  const size_t tagSize = gcm ? tagSize_ : 0;
  uint8_t nonce[6];
  size_t nonceLen = 0;
  uint8_t tag[kTagSize] = {};
  PacketCipherExtra extra;
  if (gcm) {
    buildNonce(record, nonce, nonceLen);
    extra = PacketCipherExtra{nonce, nonceLen, tag, tagSize_};
  }
  if (buffer.size() < padded + kHeaderSize + tagSize) {
    reportEncryptionError(1, record.tick, kErrorMedia);
    base::log(base::kLogError, "[PacketEncryption:%s] invalid buffer.size[%zu], originLength[%zu]",
              "onSendPacket", buffer.size(), len);
    // Removes the zero filler again, so a failed packet does not come back longer than it was. SM4
    // never extended the payload.
    if (family_ != kFamilySm4) payload.resize(len);
    return -1;
  }
  // SM4 pads by itself: it takes the plain length; the others the zero-padded.
  const size_t inLen = family_ == kFamilySm4 ? len : padded;
  const int written = cipher_->encrypt(plain, inLen, out + kHeaderSize,
                                       buffer.size() - kHeaderSize - tagSize,
                                       gcm ? &extra : nullptr);
  // The receiver recomputes these sizes, so anything but the exact length is an error. In ECB, 20
  // bytes are padded to 32 and must come out as 48.
  if (written <= 0 || static_cast<size_t>(written) != padded + expansion_) {
    base::log(base::kLogError,
              "packet encrypt[%s] error: originLength[%zu] roundUpLength[%u] encryptLength[%u]",
              modeName_.c_str(), len, static_cast<unsigned>(padded), static_cast<unsigned>(written));
    reportEncryptionError(1, record.tick, kErrorMedia);
    if (family_ != kFamilySm4) payload.resize(len);
    return -1;
  }
  // The plaintext is overwritten only here, after the cipher has finished reading it. The tag goes
  // last, where decrypt looks for it behind the ciphertext.
  payload.assign(reinterpret_cast<const char*>(out), kHeaderSize + static_cast<size_t>(written));
  if (gcm) payload.append(reinterpret_cast<const char*>(tag), tagSize_);
  if (record.lengthOut) *record.lengthOut = static_cast<uint16_t>(payload.size());
  return 0;
}

// Undoes onSendPacket. Every check works on the received payload or the work buffer, and the
// payload is replaced only after all have passed, so a rejected packet keeps its received bytes.
int PacketEncryption::decrypt(PacketFilterRecord& record, std::vector<uint8_t>& buffer,
                              uint32_t serverTime) {
  std::string& payload = *record.payload;
  const bool gcm = family_ == kFamilyAesGcm;
  const size_t tagSize = gcm ? kTagSize : 0;
  const size_t block = size_t{1} << blockShift_;
  const bool data = record.kind == kIncomingData;
  const int errType = data ? 3 : 1;
  const int errCode = data ? kErrorDataStream : kErrorMedia;
  // Computed signed, so a payload shorter than header and tag gives a negative length and is
  // refused, where an unsigned one would wrap to a huge value.
  const long cipherLen = static_cast<long>(payload.size()) - static_cast<long>(kHeaderSize) -
                         static_cast<long>(tagSize);
  if (cipherLen <= 0 || static_cast<size_t>(cipherLen) % block != 0) {
    base::log(base::kLogError,
              "packet decrypt[%s], error: payload len[%zu] cipherTextLength[%u] roundUpLength[%u]",
              modeName_.c_str(), payload.size(), static_cast<unsigned>(cipherLen),
              static_cast<unsigned>(block));
    reportEncryptionError(errType, record.reportTick, errCode);
    return 1;
  }
  const size_t c = static_cast<size_t>(cipherLen);
  const auto* in = reinterpret_cast<const uint8_t*>(payload.data());
  const uint32_t headerTime = peLoadBe32(in);
  const uint16_t headerSeq = peLoadBe16(in + 4);
  const uint16_t plainLen = peLoadBe16(in + 6);
  // Read before the nonce is built, because the nonce of a data packet consists of this checksum.
  record.checksum = peLoadBe16(in + 8);
  uint8_t tag[kTagSize] = {};
  uint8_t nonce[6];
  size_t nonceLen = 0;
  PacketCipherExtra extra;
  if (gcm) {
    std::memcpy(tag, in + kHeaderSize + c, kTagSize);
    buildNonce(record, nonce, nonceLen);
    extra = PacketCipherExtra{nonce, nonceLen, tag, kTagSize};
  }
  // For audio, the sequence in the header must equal the one the packet arrived with. Data packets
  // skip this comparison.
  if (!data && headerSeq != record.seq) {
    if (reportEncryptionError(1, record.reportTick, kErrorMedia)) {
      base::log(base::kLogError, "packet decrypt[%s] error: verify failed, seq: %d %d, server ts: %u %u",
                modeName_.c_str(), headerSeq, record.seq, headerTime, serverTime);
    }
    return 1;
  }
  // The plain length comes from the packet, so it is bounded by the ciphertext before it serves as
  // an index or a copy length.
  if (plainLen > c || buffer.size() < c) {
    base::log(base::kLogError,
              "packet decrypt[%s], error: buffer len[%zu] cipherTextLength[%u] payloadLength[%u]",
              modeName_.c_str(), buffer.size(), static_cast<unsigned>(c), plainLen);
    reportEncryptionError(errType, record.reportTick, errCode);
    return 1;
  }
  uint8_t* out = buffer.data();
  const int d = cipher_->decrypt(in + kHeaderSize, c, out, buffer.size(), gcm ? &extra : nullptr);
  // Everything behind the plain length must be zero filler. With a plain length of 20 and 32
  // decrypted bytes, positions 20 to 31 are checked. A failed decrypt gives d <= 0, so the loop
  // does not run and the next check rejects the packet.
  for (int i = plainLen; i < d; ++i) {
    if (out[i] != 0) {
      if (reportEncryptionError(errType, record.reportTick, errCode)) {
        base::log(base::kLogError, "packet decrypt[%s] error: error padding content",
                  modeName_.c_str());
      }
      return 1;
    }
  }
  // SM4 has already removed its padding, so the result must equal the plain length. The other
  // modes must return the ciphertext length less the expansion: 48 bytes in ECB have to give 32.
  const size_t expected = family_ == kFamilySm4 ? plainLen : c;
  if (d <= 0 || expected != static_cast<size_t>(d) + expansion_) {
    if (reportEncryptionError(errType, record.reportTick, errCode)) {
      base::log(base::kLogError,
                "packet decrypt[%s] error: cipherTextLength[%d] decryptLength[%u] "
                "payloadLength[%u] plainTextLength[%u]",
                modeName_.c_str(), static_cast<int>(c), static_cast<unsigned>(d), plainLen,
                static_cast<unsigned>(expected));
    }
    return 1;
  }
  // The AES modes zero-pad the payload to whole blocks, so the length in
  // the clear header must round up to exactly the bytes that decrypted:
  // otherwise it was raised past them (reading bytes no sender wrote) or
  // lowered by whole blocks of zeros. A change within the last block stays
  // unseen: it reads as a payload that ends in zero bytes.
  if (family_ != kFamilySm4) {
    // A plain length of 20 rounds up to 32 and fits 32 decrypted bytes, while 10 rounds up to 16
    // and is refused.
    const size_t implied = (size_t{plainLen} + block - 1) / block * block;
    if (implied != static_cast<size_t>(d)) {
      if (reportEncryptionError(errType, record.reportTick, errCode)) {
        base::log(base::kLogError,
                  "packet decrypt[%s] error: payloadLength[%u] roundUpLength[%zu] "
                  "decryptLength[%d]",
                  modeName_.c_str(), plainLen, implied, d);
      }
      return 1;
    }
  }
  // Last check: the decrypted bytes must add up to the sum the sender stored in the header.
  const uint16_t actual = peByteSum(out, plainLen);
  if (actual != record.checksum) {
    if (reportEncryptionError(errType, record.reportTick, errCode)) {
      base::log(base::kLogError,
                "packet decrypt[%s] error: packet %d len %zu len0/len1 %d/%d checksum exp/act %u/%u",
                modeName_.c_str(), record.seq, payload.size(), static_cast<int>(c),
                static_cast<int>(expected), record.checksum, actual);
    }
    return 1;
  }
  payload.assign(reinterpret_cast<const char*>(out), plainLen);
  if (record.lengthOut) *record.lengthOut = plainLen;
  return 0;
}

// Types 1 and 3 share one time limit, so a run of bad packets does not flood the app. A false
// result means the report was suppressed, and several callers then skip their own log line as
// well. Other types always go out, but without the onError call, so their code is not used.
bool PacketEncryption::reportEncryptionError(int type, uint64_t tick, int code) {
  if (type == 1 || type == 3) {
    const uint64_t last = lastReportTick_.load();
    if (tick - last < kReportIntervalMs) return false;
    host_->onError(code, getZorvaSdkErrorDescription(code));
    // Stored only when a report goes out: the interval runs from the last report, not from the
    // last failure.
    lastReportTick_.store(tick);
  }
  host_->onEncryptionError(type);
  base::log(base::kLogError, "[PacketEncryption::%s] errorType[%d]", "reportEncryptionError", type);
  return true;
}

// Gives back either a filter that can work or null, so a missing master key, an unknown mode and a
// failed key derivation all look the same to the caller. The host is destroyed along with a
// rejected filter.
std::unique_ptr<PacketEncryption> CreatePacketEncryption(std::unique_ptr<PacketEncryptionHost> host) {
  auto filter = std::make_unique<PacketEncryption>(std::move(host));
  if (!filter->enabled() || !filter->cipher() || !filter->cipher()->ready()) {
    base::log(base::kLogInfo, "%s: current communication disable packet encryption",
              "CreatePacketEncryption");
    return nullptr;
  }
  return filter;
}

std::unique_ptr<PacketEncryption> CreatePacketEncryption(CallContext& context) {
  return CreatePacketEncryption(std::make_unique<CallContextEncryptionHost>(context));
}

}  // namespace zorva::rtc
