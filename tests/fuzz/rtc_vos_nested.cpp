// The frames that edge-server messages carry inside their fields, read from
// arbitrary bytes (the first byte picks the reader): the scrambled detail map
// of the encrypted login answer, the option-1 uid list and the option-3
// fall-back records of the option sync answer, and the audio packet of a
// resend response entry. Contracts: whatever reads packs back to the same
// bytes, and a refusal leaves the output untouched or empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/packer.h"
#include "fuzz/fuzz_support.h"
#include "rtc/signaling/vos_cipher.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_media_control_messages.h"
#include "rtc/signaling/vos_session_messages.h"

namespace {

using zorva::fuzz::check;
namespace vos = zorva::rtc::protocol;

std::string vosPacked(const ::commons::packet& p) {
  ::commons::packer pk;
  p.pack(pk);
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

void vosLoginAnswer(const std::string& bytes) {
  vos::VosEncryptedLoginRes res;
  res.result = 7;
  res.scrambledDetail = bytes;
  vos::VosLoginRes out;
  out.result = 99;
  if (!res.toLoginRes(out)) {
    check(out.result == 99 && out.detail.empty(), "a refused answer changed the output");
    return;
  }
  check(out.result == 7, "answer fields not carried");
  ::commons::packer pk;
  pk.pushMapU32(out.detail);
  check(pk.pack(), "read map does not pack");
  std::string plain(reinterpret_cast<const char*>(pk.message()), pk.length());
  std::string scrambled;
  check(zorva::rtc::VosCipher::encrypt(plain.data(), static_cast<int>(plain.size()), scrambled) == 0,
        "scramble failed");
  // Keys may have come unsorted or repeated; the read map packs canonically,
  // so only its size is bounded by the input.
  check(scrambled.size() <= bytes.size(), "read map is larger than its frame");
}

void vosVipUids(const std::string& bytes) {
  std::vector<uint32_t> uids;
  if (!vos::unpackVosVipUids(bytes, uids)) {
    check(uids.empty(), "a refused frame left uids");
    return;
  }
  check(vos::packVosVipUids(uids) == bytes, "uid frame does not pack back");
}

void vosFallbackRecords(const std::string& bytes) {
  std::vector<vos::FallbackStatusRecord> records;
  if (!vos::unpackFallbackStatusRecords(bytes, records)) {
    check(records.empty(), "a refused frame left records");
    return;
  }
  check(vos::packFallbackStatusRecords(records) == bytes, "record frame does not pack back");
}

void vosResendEntry(const std::string& bytes) {
  vos::VosAudioResendEntry entry{1, bytes};
  vos::VosAudioPacket packet;
  if (!entry.readPacket(packet)) return;
  std::string again = vosPacked(packet);
  // The entry may carry uri 27; the layout is that of uri 25 either way.
  check(again.size() == bytes.size(), "resent audio packet does not pack to its size");
  const size_t prefix = (static_cast<uint8_t>(bytes[1]) & 0x80) != 0 ? 3 : 2;
  check(again.compare(0, prefix, bytes, 0, prefix) == 0 &&
            again.compare(prefix + 4, std::string::npos, bytes, prefix + 4) == 0,
        "resent audio packet does not pack back to its bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      // The input is the plain frame; scramble it as the server would.
      std::string scrambled;
      if (!bytes.empty()) {
        zorva::rtc::VosCipher::encrypt(bytes.data(), static_cast<int>(bytes.size()), scrambled);
      }
      vosLoginAnswer(scrambled);
      break;
    }
    case 1:
      vosVipUids(bytes);
      break;
    case 2:
      vosFallbackRecords(bytes);
      break;
    default:
      vosResendEntry(bytes);
      break;
  }
  return 0;
}
