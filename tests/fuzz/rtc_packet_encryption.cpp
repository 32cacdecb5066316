// Arbitrary bytes as the encrypted payload of a received audio packet, audio
// frame or data-stream packet, in every mode (the first byte picks mode and
// kind; the second the claimed sequence). Contracts: a refused payload is
// left as it came and counted; an accepted one shrinks to the header's
// length, with the header's byte sum; a received frame is marked as one that
// passed the filter. With bit 5 of the first byte the bytes also go out as a
// sender's frame and must come back unchanged at the receiver.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/signaling/packet_encryption.h"
#include "rtc/signaling/vos_classic_messages.h"

namespace {

using zorva::fuzz::check;
using zorva::rtc::PacketEncryption;

class FuzzPeHost : public zorva::rtc::PacketEncryptionHost {
 public:
  FuzzPeHost(std::string mode, uint32_t localUid) : mode_(std::move(mode)), localUid_(localUid) {}
  std::string appId() const override { return "app"; }
  std::string channelName() const override { return "room"; }
  std::string readParamString(const char* key) const override {
    const std::string k = key;
    if (k == "rtc.encryption.master_key") return "fuzz key";
    if (k == "rtc.channel.encryption.mode") return mode_;
    return {};
  }
  bool readParamBool(const char* key) const override {
    return std::string(key) == "rtc.use_datastream_encryption_enabled";
  }
  std::vector<uint8_t> kdfSalt() const override { return std::vector<uint8_t>(32, 3); }
  uint64_t lookupServerTimeMs() const override { return 1'000'000; }
  uint64_t lookupAnswerTick() const override { return 10; }
  uint32_t localUid() const override { return localUid_; }
  uint64_t nowMs() const override { return 100'000; }
  void onError(int, const char*) override {}
  void onEncryptionError(int) override {}
  const char* logTag() const override { return "[fuzz]"; }

 private:
  std::string mode_;
  uint32_t localUid_;
};

constexpr uint32_t kFuzzPeSender = 5;

const char* const kFuzzPeModes[] = {"aes-128-gcm", "aes-256-gcm-2", "aes-128-xts",
                                    "aes-256-xts", "aes-128-ecb",   "sm4-128-ecb"};

// The receiver's filter (local uid 1), or with `sender` that of the user
// whose packets it receives (uid 5).
PacketEncryption& fuzzPeFilter(size_t mode, bool sender = false) {
  // Kept past exit: the ciphers wipe their keys through the crypto library,
  // which is gone by the time statics are destroyed.
  static auto& filters = *new std::map<std::pair<size_t, bool>, std::unique_ptr<PacketEncryption>>;
  auto& f = filters[{mode, sender}];
  if (!f) {
    f = zorva::rtc::CreatePacketEncryption(
        std::make_unique<FuzzPeHost>(kFuzzPeModes[mode], sender ? kFuzzPeSender : 1));
  }
  return *f;
}

uint16_t fuzzPeSum(const std::string& s) {
  uint32_t sum = 0;
  for (unsigned char c : s) sum += c;
  return static_cast<uint16_t>(sum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t mode = (data[0] & 0x0F) % (sizeof(kFuzzPeModes) / sizeof(kFuzzPeModes[0]));
  const bool dataStream = (data[0] & 0x80) != 0;
  PacketEncryption& filter = fuzzPeFilter(mode);
  const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string payload;
  int result = 0;
  if (dataStream) {
    zorva::rtc::DataStreamPacket p;
    p.uid = 5;
    p.seq = data[1];
    p.payload = bytes;
    result = filter.decryptDataStreamPacket(p);
    check(result == 0 || result == 1, "a data-stream failure must be exactly 1");
    payload = p.payload;
  } else if ((data[0] & 0x40) != 0) {
    zorva::rtc::SAudioFrame f;
    f.uid = kFuzzPeSender;
    f.sequence = data[1];
    f.payload = bytes;
    result = filter.onFilterAudioFrame(f);
    check((f.flags & PacketEncryption::kEncryptFlag) != 0, "a filtered frame is not marked");
    payload = f.payload;
  } else {
    zorva::rtc::audio_packet_t p;
    p.uid = kFuzzPeSender;
    p.seq = data[1];
    p.flags = PacketEncryption::kEncryptFlag;
    p.payload = bytes;
    result = filter.onFilterAudioPacket(p);
    payload = p.payload;
  }
  if ((data[0] & 0x20) != 0 && !bytes.empty()) {
    // The sender's call encrypts the frame; the receiver's must give back
    // exactly what was sent.
    zorva::rtc::SAudioFrame out;
    out.sequence = data[1];
    out.sendTick = 100'000;
    out.payload = bytes;
    if (fuzzPeFilter(mode, true).onFilterAudioFrame(out) == 0) {
      check(out.payload != bytes, "a frame went out in the clear");
      zorva::rtc::SAudioFrame in;
      in.uid = kFuzzPeSender;
      in.sequence = data[1];
      in.payload = out.payload;
      check(filter.onFilterAudioFrame(in) == 0, "the sender's own frame was refused");
      check(in.payload == bytes, "a frame came back changed");
    } else {
      check(bytes.size() > 1400, "a frame that fits was not encrypted");
    }
  }
  if (result != 0) {
    check(payload == bytes, "a refused payload was changed");
    return 0;
  }
  check(bytes.size() >= 10, "a payload shorter than its header was accepted");
  const auto* h = reinterpret_cast<const uint8_t*>(bytes.data());
  check(payload.size() == static_cast<size_t>((h[6] << 8) | h[7]), "length differs from header");
  check(fuzzPeSum(payload) == static_cast<uint16_t>((h[8] << 8) | h[9]), "byte sum differs");
  return 0;
}
