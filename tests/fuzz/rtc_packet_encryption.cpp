// Arbitrary bytes as the encrypted payload of a received audio packet or
// data-stream packet, in every mode (the first byte picks mode and kind; the
// second the claimed sequence). Contracts: a refused payload is left as it
// came and counted; an accepted one shrinks to the header's length, with the
// header's byte sum.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/signaling/packet_encryption.h"
#include "rtc/signaling/vos_classic_messages.h"

namespace {

using zorva::fuzz::check;
using zorva::rtc::PacketEncryption;

class FuzzPeHost : public zorva::rtc::PacketEncryptionHost {
 public:
  explicit FuzzPeHost(std::string mode) : mode_(std::move(mode)) {}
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
  uint32_t localUid() const override { return 1; }
  uint64_t nowMs() const override { return 100'000; }
  void onError(int, const char*) override {}
  void onEncryptionError(int) override {}
  const char* logTag() const override { return "[fuzz]"; }

 private:
  std::string mode_;
};

const char* const kFuzzPeModes[] = {"aes-128-gcm", "aes-256-gcm-2", "aes-128-xts",
                                    "aes-256-xts", "aes-128-ecb",   "sm4-128-ecb"};

PacketEncryption& fuzzPeFilter(size_t mode) {
  // Kept past exit: the ciphers wipe their keys through the crypto library,
  // which is gone by the time statics are destroyed.
  static auto& filters = *new std::map<size_t, std::unique_ptr<PacketEncryption>>;
  auto& f = filters[mode];
  if (!f) f = zorva::rtc::CreatePacketEncryption(std::make_unique<FuzzPeHost>(kFuzzPeModes[mode]));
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
  } else {
    zorva::rtc::audio_packet_t p;
    p.uid = 5;
    p.seq = data[1];
    p.flags = PacketEncryption::kEncryptFlag;
    p.payload = bytes;
    result = filter.onFilterAudioPacket(p);
    payload = p.payload;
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
