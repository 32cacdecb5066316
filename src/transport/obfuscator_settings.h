// The settings record of the datagram obfuscator and the defaults of every
// value the wire format leaves to the program. Everything the obfuscator
// assumes about its settings is set here, in one place.
#ifndef ZP_TRANSPORT_OBFUSCATOR_SETTINGS_H
#define ZP_TRANSPORT_OBFUSCATOR_SETTINGS_H

#include <cstdint>
#include <iterator>
#include <vector>

namespace transport {

// Obfuscator kinds (ObfuscatorSettings::type); any other value: none.
inline constexpr uint32_t kObfuscatorPlain = 0;
inline constexpr uint32_t kObfuscatorUdh = 1;
// The key value that means "no obfuscator".
inline constexpr uint32_t kObfuscatorNoKey = 0xffffffffu;

// Front pattern of the base settings (one byte) and of DefaultSettings
// (three bytes). Peers do not check the front, so these only shape the wire.
inline constexpr uint8_t kObfuscatorBaseFront[] = {0x16};
inline constexpr uint8_t kObfuscatorDefaultFront[] = {0x17, 0x03, 0x03};
// The front on the wire is always this long (zero-filled or cut).
inline constexpr uint32_t kObfuscatorFrontSize = 8;

// Bounds of the pad table an obfuscator accepts; settings outside them give
// no obfuscator. They keep settings that arrive from the network from
// asking for an unbounded table.
inline constexpr uint32_t kObfuscatorMaxPadCount = 65536;
inline constexpr uint32_t kObfuscatorMaxPadLength = 2048;
inline constexpr uint32_t kObfuscatorMaxPadTableBytes = 1u << 20;

// How datagrams are disguised. The key is a shared secret: it is masked in
// every log line.
struct ObfuscatorSettings {
  // kObfuscatorUdh, kObfuscatorPlain, anything else: no obfuscator.
  uint32_t type = kObfuscatorUdh;
  // Shared key; kObfuscatorNoKey means no obfuscator.
  uint32_t key = kObfuscatorNoKey;
  // Pads in the table and bytes per pad.
  uint32_t padCount = 256;
  uint32_t padLength = 8;
  // Put before every obfuscated datagram, resized to kObfuscatorFrontSize.
  std::vector<uint8_t> front{std::begin(kObfuscatorBaseFront), std::end(kObfuscatorBaseFront)};
  // How many of the last front bytes are replaced by random bytes.
  uint8_t frontRandomCount = 0;
  // 1: a random pad index byte follows the front and padding may be added.
  uint8_t randomIndex = 1;
  // Upper bound of the padding length; 0 disables padding and random bytes.
  uint8_t maxPadding = 100;
  // How many padding bytes Restore compares with the data.
  uint8_t paddingCheckSize = 5;
  // Datagrams longer than this get no padding.
  uint32_t maxPaddedLength = 1300;
};

// The deployed form: type Udh, 256 pads of 8 bytes, the three-byte default
// front, frontRandomCount 8 and randomIndex 1; other fields (the key among
// them) are kept.
void DefaultSettings(ObfuscatorSettings& settings);
// Sets only padCount 256 and padLength 8.
void DefaultPadSettings(ObfuscatorSettings& settings);

}  // namespace transport

#endif  // ZP_TRANSPORT_OBFUSCATOR_SETTINGS_H
