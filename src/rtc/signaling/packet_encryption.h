// Media payload encryption of a call: every audio packet, audio frame and
// (when switched on) data-stream packet is replaced by a 10-byte clear header
// (server time, sequence, length, checksum, big-endian), the ciphertext and,
// in the GCM modes, a 16-byte tag; incoming payloads are verified and
// replaced by the plain bytes.
//
// The wire format is what the channel's peers speak, and it is weak: the GCM
// modes use one IV per key for every packet and sender, ECB and XTS are
// deterministic with only a 16-bit sum for integrity, and the SM4 key holds
// 64 bits of a string hash. Nothing here calls a packet authenticated.
#ifndef ZP_RTC_SIGNALING_PACKET_ENCRYPTION_H
#define ZP_RTC_SIGNALING_PACKET_ENCRYPTION_H

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtc/call/call_context.h"
#include "rtc/call/data_stream_handler.h"
#include "rtc/signaling/packet_cipher.h"

namespace zorva::rtc {

struct audio_packet_t;
struct DataStreamPacket;
struct SAudioFrame;

// What the filter takes from its call. The call context's adapter is made by
// CreatePacketEncryption; tests give their own.
class PacketEncryptionHost {
 public:
  virtual ~PacketEncryptionHost() = default;
  virtual std::string appId() const = 0;
  virtual std::string channelName() const = 0;
  virtual std::string readParamString(const char* key) const = 0;
  virtual bool readParamBool(const char* key) const = 0;
  virtual std::vector<uint8_t> kdfSalt() const = 0;
  // The server time (ms) the access point reported with the last edge-server
  // list, and the local tick (ms) when that answer arrived.
  virtual uint64_t lookupServerTimeMs() const = 0;
  virtual uint64_t lookupAnswerTick() const = 0;
  virtual uint32_t localUid() const = 0;
  virtual uint64_t nowMs() const = 0;
  // The engine event handler's two reports.
  virtual void onError(int code, const char* description) = 0;
  virtual void onEncryptionError(int type) = 0;
  virtual const char* logTag() const = 0;
};

// The record each entry point hands to the common path.
struct PacketFilterRecord {
  uint16_t seq = 0;
  uint64_t reportTick = 0;
  uint64_t tick = 0;
  std::string* payload = nullptr;
  uint16_t* lengthOut = nullptr;
  uint32_t uid = 0;
  uint16_t checksum = 0;
  int kind = 0;
};

// Also the call's data-stream receiver: outbound (no sender uid) it
// encrypts, inbound it decrypts and consumes (1) what fails.
class PacketEncryption : public IPacketEncryption, public DataStreamReceiver {
 public:
  // Packet kinds: they pick the work buffer and the error reported.
  static constexpr int kOutgoingAudio = 0;
  static constexpr int kIncomingAudio = 1;
  static constexpr int kOutgoingData = 5;
  static constexpr int kIncomingData = 6;
  static constexpr size_t kWorkBufferSize = 1442;
  static constexpr size_t kHeaderSize = 10;
  static constexpr size_t kTagSize = 16;
  static constexpr uint64_t kReportIntervalMs = 2000;
  // Bit 0 of an audio packet's flags asks for encryption, and marks a frame
  // that passed the filter.
  static constexpr uint8_t kEncryptFlag = 0x01;

  struct Statistics {
    uint32_t sentOk = 0;
    uint32_t sentOkMs = 0;
    uint32_t sentFailed = 0;
    uint32_t receivedOk = 0;
    uint32_t receivedOkMs = 0;
    uint32_t receivedFailed = 0;
  };

  explicit PacketEncryption(std::unique_ptr<PacketEncryptionHost> host);
  ~PacketEncryption() override;

  void activate(bool enable) override;
  // True when encryption is off; when on, true only with a ready cipher.
  bool isActive() const override;

  // 0: passed (payload replaced); non-zero: drop the packet.
  int onFilterAudioPacket(audio_packet_t& p);
  int onFilterAudioFrame(SAudioFrame& f);
  int encryptDataStreamPacket(DataStreamPacket& p);
  int decryptDataStreamPacket(DataStreamPacket& p);

  // ---- DataStreamReceiver
  int onDataStreamPacket(DataStreamPacket& p) override { return filterDataStream(p); }
  int onLegacyDataStreamPacket(DataStreamPacket& p) override { return filterDataStream(p); }

  int handleInternalPacket(PacketFilterRecord& record);
  bool reportEncryptionError(int type, uint64_t tick, int code);

  const Statistics& packetStatistics() const { return packetStats_; }
  const Statistics& frameStatistics() const { return frameStats_; }
  // Packets of a kind that failed the filter (consumed, never delivered).
  uint32_t failedCount(int kind) const;
  int modeFamily() const { return family_; }
  bool enabled() const { return active_; }
  PacketCipher* cipher() const { return cipher_.get(); }

 private:
  int filterDataStream(DataStreamPacket& p);
  int onSendPacket(PacketFilterRecord& record, std::vector<uint8_t>& buffer, uint32_t serverTime);
  int decrypt(PacketFilterRecord& record, std::vector<uint8_t>& buffer, uint32_t serverTime);
  std::vector<uint8_t>* workBuffer(int kind);
  void buildNonce(const PacketFilterRecord& record, uint8_t nonce[6], size_t& length) const;
  std::string buildKeyText() const;
  static void countOutcome(Statistics& stats, bool incoming, int result, uint64_t ms);

  std::unique_ptr<PacketEncryptionHost> host_;
  Statistics packetStats_;
  Statistics frameStats_;
  uint8_t tagSize_ = kTagSize;
  uint8_t blockShift_ = 4;
  uint8_t expansion_ = 0;
  bool active_ = false;
  std::atomic<uint64_t> lastReportTick_{0};
  // One buffer per kind, made at construction: kinds are filtered at once
  // from different threads.
  std::array<std::vector<uint8_t>, 4> workBuffers_;
  std::array<std::atomic<uint32_t>, 4> failed_{};
  int family_ = 0;
  std::string modeName_;
  std::string keyText_;
  std::vector<uint8_t> salt_;
  std::unique_ptr<PacketCipher> cipher_;
};

// The filter of a call with a master key; null (with a log line) when the
// filter is not active or its cipher is not ready.
std::unique_ptr<PacketEncryption> CreatePacketEncryption(CallContext& context);
std::unique_ptr<PacketEncryption> CreatePacketEncryption(std::unique_ptr<PacketEncryptionHost> host);

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_PACKET_ENCRYPTION_H
