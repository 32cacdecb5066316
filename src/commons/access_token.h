// Reading of access tokens, as far as the library needs them: which
// application id a token was issued for. Tokens are not verified here (the
// service does that); a token for another application is refused before any
// request goes out.
//
// Recognised versions (first three characters):
//
//   "003"  113 characters at fixed positions (0-based):
//            0-2 "003" | 3-42 leading text (not checked) | 43-74 application id |
//            75-84 decimal | 85-92 hexadecimal | 93-102 decimal | 103-112 decimal
//   "004"  103 characters: as "003" without the last decimal field
//   "005"  "005" + base64 of: u16, text, application id (text), u32, u32, u32
//   "006"  "006" + 32-character application id + base64 of: text, u32, u32,
//          embedded byte string (a text); the embedded bytes hold u32, u32, map
//   "007"  "007" + base64 of a zlib stream whose inflated bytes hold: text,
//          application id (text), u32, u32, u32, then the service list:
//          u16 count and per service u16 type, map, the type's texts
//
// Inside decoded bytes numbers are little-endian; a text is a u16 length and
// that many bytes; a map is a u16 count and that many (u16 key, u32 value)
// pairs, a repeated key overwriting the earlier value. Number fields of "003"
// and "004" hold only digits of their base and values below 2^32.
//
// Every function here is stateless apart from constant tables and may be
// called from any thread.
#ifndef ZP_COMMONS_ACCESS_TOKEN_H
#define ZP_COMMONS_ACCESS_TOKEN_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commons {
class packer;
}

namespace zorva::commons {

// Length of an application id.
inline constexpr size_t kAppIdLength = 32;

// A token's key/value map.
using TokenValueMap = std::map<uint16_t, uint32_t>;

// Fields of a "003" or "004" token.
struct FixedToken {
  std::string version;  // "003" or "004"
  std::string leading;  // positions 3-42, not checked
  std::string appId;
  uint32_t decimal1 = 0;
  uint32_t hex = 0;
  uint32_t decimal2 = 0;
  std::optional<uint32_t> decimal3;  // "003" only
};

// Fields of a "005" token.
struct TokenV5 {
  uint16_t value = 0;
  std::string text;
  std::string appId;
  std::array<uint32_t, 3> numbers{};
};

// Fields of a "006" token.
struct TokenV6 {
  std::string appId;
  std::string text;
  std::array<uint32_t, 2> numbers{};
  std::string embedded;  // the embedded byte string as it was carried
  std::array<uint32_t, 2> embeddedNumbers{};
  TokenValueMap values;
};

// One service entry of a "007" token: its type, its map and as many texts as
// its type carries (type 1: two, 2: one, 3: two, 4: none, 5: one).
struct TokenService {
  uint16_t type = 0;
  TokenValueMap values;
  std::vector<std::string> texts;

  // Appends u16 type, the map (count in the length form, then u16 key and
  // u32 value per entry) and the texts (length form and bytes) to `out`, as
  // body fields without any length prefix of their own.
  void marshall(::commons::packer& out) const;

  bool operator==(const TokenService&) const = default;
};

// An empty service of `type` with its texts sized for the type; nullopt for a
// type the library does not know.
std::optional<TokenService> createTokenService(uint16_t type);

// Fields of a "007" token.
struct TokenV7 {
  std::string text;
  std::string appId;
  std::array<uint32_t, 3> numbers{};
  std::map<uint16_t, TokenService> services;  // by type; a later entry of a type wins
};

// Parsers of one version each. False for a token of another version or any
// malformation; `out` is then in an unspecified state.
bool parseFixedToken(std::string_view token, FixedToken& out);
bool parseTokenV5(std::string_view token, TokenV5& out);
bool parseTokenV6(std::string_view token, TokenV6& out);
// With `withServices` false the parse stops after the three numbers (the
// service list is neither read nor checked).
bool parseTokenV7(std::string_view token, TokenV7& out, bool withServices = true);

// True when `text` is not null and has at least kAppIdLength characters.
bool isValidAppIdLength(const char* text);
bool isValidAppIdLength(const std::string& text);

// The application id a token was issued for. A text of exactly 32
// characters is an application id itself (whatever it begins with, so that
// this and isTokenForAppId read it alike); otherwise the versions are tried
// in the order "006", "007", "005", "004", "003", and "" when none parses. A
// null pointer counts as the empty text.
std::string extractAppId(const std::string& token);
std::string extractAppId(const char* token);

// Whether `token` may be used with `appId`:
// - a 32-character token only when it equals appId;
// - a token whose first three characters compare above "007" (as strncmp
//   does) is accepted unchecked, so that newer versions pass;
// - else when extractAppId(token) equals appId (an unreadable token is
//   refused).
bool isTokenForAppId(const std::string& appId, const std::string& token);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_ACCESS_TOKEN_H
