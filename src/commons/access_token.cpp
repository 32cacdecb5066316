#include "commons/access_token.h"

#include "commons/base64.h"

#include <zlib.h>

#include <climits>
#include <cstring>

#include "base/packer.h"

namespace zorva::commons {
namespace {

constexpr std::string_view kV3 = "003";
constexpr std::string_view kV4 = "004";
constexpr std::string_view kV5 = "005";
constexpr std::string_view kV6 = "006";
constexpr std::string_view kV7 = "007";
constexpr size_t kVersionLength = 3;

constexpr size_t kV3Length = 113;
constexpr size_t kV4Length = 103;

// Inflated "007" content grows by this much per inflate step.
constexpr size_t kInflateStep = 3000;

// Service types a "007" token may carry, each with the number of texts that
// follow its map.
struct ServiceKind {
  uint16_t type;
  int texts;
};
constexpr ServiceKind kServiceKinds[] = {{1, 2}, {2, 1}, {3, 2}, {4, 0}, {5, 1}};

bool hasVersion(std::string_view token, std::string_view version) {
  return token.size() >= kVersionLength && token.substr(0, kVersionLength) == version;
}

// A token is a few hundred bytes; its inflated content can never be near this,
// so a stream that inflates further is refused rather than followed.
constexpr size_t kMaxInflatedToken = 64 * 1024;

// Inflates a complete zlib stream (header included). False when the stream is
// corrupt, does not end, inflates to nothing or beyond kMaxInflatedToken.
bool inflateAll(const std::string& in, std::string& out) {
  out.clear();
  if (in.size() > UINT_MAX) return false;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  unsigned char chunk[kInflateStep];
  int rc = Z_OK;
  do {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - zs.avail_out);
    if (out.size() > kMaxInflatedToken) {
      inflateEnd(&zs);
      return false;
    }
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END && !out.empty();
}

// Reads the fields of decoded token bytes. Every read checks the bytes left
// before it consumes or allocates anything; a failed read leaves its output
// in the state described per read and the caller gives the token up.
class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size() - pos_; }

  bool u16(uint16_t& v) {
    if (remaining() < 2) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + pos_);
    v = static_cast<uint16_t>(p[0] | (p[1] << 8));
    pos_ += 2;
    return true;
  }

  bool u32(uint32_t& v) {
    if (remaining() < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + pos_);
    v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
        (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    pos_ += 4;
    return true;
  }

  // Empties `out` first.
  bool text(std::string& out) {
    out.clear();
    uint16_t len = 0;
    if (!u16(len)) return false;
    if (remaining() < len) return false;
    out.assign(bytes_.data() + pos_, len);
    pos_ += len;
    return true;
  }

  // Empties `out` first. A repeated key overwrites the earlier value.
  bool map(TokenValueMap& out) {
    out.clear();
    uint16_t count = 0;
    if (!u16(count)) return false;
    constexpr size_t kPairSize = 6;
    if (remaining() / kPairSize < count) return false;
    for (uint16_t i = 0; i < count; ++i) {
      uint16_t key = 0;
      uint32_t value = 0;
      if (!u16(key) || !u32(value)) return false;
      out[key] = value;
    }
    return true;
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// A fixed-width number field: only digits of `base`, at most 10 of them, and
// a value below 2^32.
bool parseNumberField(std::string_view field, int base, uint32_t& out) {
  if (field.empty() || field.size() > 10) return false;
  uint64_t value = 0;
  for (const char c : field) {
    int digit = -1;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    }
    if (digit < 0 || digit >= base) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (value > UINT32_MAX) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

bool readV7Head(FieldReader& r, TokenV7& out) {
  return r.text(out.text) && r.text(out.appId) && r.u32(out.numbers[0]) && r.u32(out.numbers[1]) &&
         r.u32(out.numbers[2]);
}

bool readServices(FieldReader& r, std::map<uint16_t, TokenService>& out) {
  out.clear();
  uint16_t count = 0;
  if (!r.u16(count)) return false;
  // Each service needs at least its type and its map count.
  constexpr size_t kMinServiceSize = 4;
  if (r.remaining() / kMinServiceSize < count) return false;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t type = 0;
    if (!r.u16(type)) return false;
    std::optional<TokenService> service = createTokenService(type);
    if (!service || !r.map(service->values)) return false;
    for (std::string& t : service->texts) {
      if (!r.text(t)) return false;
    }
    out[type] = std::move(*service);
  }
  return true;
}

}  // namespace

void TokenService::marshall(::commons::packer& out) const {
  out.pushUint16(type);
  out.pushLength(static_cast<uint32_t>(values.size()));
  for (const auto& [key, value] : values) {
    out.pushUint16(key);
    out.pushUint32(value);
  }
  for (const std::string& t : texts) out.pushString(t);
}

std::optional<TokenService> createTokenService(uint16_t type) {
  for (const ServiceKind& kind : kServiceKinds) {
    if (kind.type == type) {
      TokenService s;
      s.type = type;
      s.texts.resize(static_cast<size_t>(kind.texts));
      return s;
    }
  }
  return std::nullopt;
}

bool parseFixedToken(std::string_view token, FixedToken& out) {
  const bool v3 = hasVersion(token, kV3);
  if (!v3 && !hasVersion(token, kV4)) return false;
  if (token.size() != (v3 ? kV3Length : kV4Length)) return false;
  out.version = std::string(token.substr(0, kVersionLength));
  out.leading = std::string(token.substr(3, 40));
  out.appId = std::string(token.substr(43, kAppIdLength));
  if (!parseNumberField(token.substr(75, 10), 10, out.decimal1) ||
      !parseNumberField(token.substr(85, 8), 16, out.hex) ||
      !parseNumberField(token.substr(93, 10), 10, out.decimal2)) {
    return false;
  }
  out.decimal3.reset();
  if (v3) {
    uint32_t last = 0;
    if (!parseNumberField(token.substr(103, 10), 10, last)) return false;
    out.decimal3 = last;
  }
  return true;
}

bool parseTokenV5(std::string_view token, TokenV5& out) {
  if (!hasVersion(token, kV5)) return false;
  const std::string bytes = base64DecodeToString(token.substr(kVersionLength));
  if (bytes.empty()) return false;
  FieldReader r(bytes);
  return r.u16(out.value) && r.text(out.text) && r.text(out.appId) && r.u32(out.numbers[0]) &&
         r.u32(out.numbers[1]) && r.u32(out.numbers[2]);
}

bool parseTokenV6(std::string_view token, TokenV6& out) {
  if (!hasVersion(token, kV6)) return false;
  const std::string_view rest = token.substr(kVersionLength);
  if (rest.size() <= kAppIdLength) return false;
  out.appId = std::string(rest.substr(0, kAppIdLength));
  const std::string bytes = base64DecodeToString(rest.substr(kAppIdLength));
  if (bytes.empty()) return false;
  FieldReader r(bytes);
  if (!r.text(out.text) || !r.u32(out.numbers[0]) || !r.u32(out.numbers[1]) ||
      !r.text(out.embedded)) {
    return false;
  }
  FieldReader inner(out.embedded);
  return inner.u32(out.embeddedNumbers[0]) && inner.u32(out.embeddedNumbers[1]) &&
         inner.map(out.values);
}

bool parseTokenV7(std::string_view token, TokenV7& out, bool withServices) {
  if (!hasVersion(token, kV7)) return false;
  const std::string compressed = base64DecodeToString(token.substr(kVersionLength));
  if (compressed.empty()) return false;
  std::string bytes;
  if (!inflateAll(compressed, bytes)) return false;
  FieldReader r(bytes);
  if (!readV7Head(r, out)) return false;
  out.services.clear();
  return !withServices || readServices(r, out.services);
}

bool isValidAppIdLength(const char* text) {
  return text != nullptr && std::strlen(text) >= kAppIdLength;
}

bool isValidAppIdLength(const std::string& text) { return text.size() >= kAppIdLength; }

std::string extractAppId(const std::string& token) {
  // A text of an app id's length is an app id, as isTokenForAppId reads it:
  // no token form can carry a whole app id in so few characters, and an app
  // id that happens to begin with a version must stay itself.
  if (token.size() == kAppIdLength) return token;
  if (TokenV6 v6; parseTokenV6(token, v6)) return v6.appId;
  if (TokenV7 v7; parseTokenV7(token, v7, false)) return v7.appId;
  if (TokenV5 v5; parseTokenV5(token, v5)) return v5.appId;
  if (FixedToken fixed; parseFixedToken(token, fixed)) return fixed.appId;
  return std::string();
}

std::string extractAppId(const char* token) {
  return extractAppId(token != nullptr ? std::string(token) : std::string());
}

bool isTokenForAppId(const std::string& appId, const std::string& token) {
  if (token.size() == kAppIdLength) return token == appId;
  if (std::strncmp(token.c_str(), kV7.data(), kVersionLength) > 0) return true;
  // An unreadable token yields no id and is refused, even for an empty appId.
  const std::string id = extractAppId(token);
  return !id.empty() && id == appId;
}

}  // namespace zorva::commons
