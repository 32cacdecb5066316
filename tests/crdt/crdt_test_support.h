// Shared helpers of the engine's tests: a recorder of the CRDT log hook,
// hex literals, and chunks framed around hand-written bodies.
#ifndef ZP_TESTS_CRDT_CRDT_TEST_SUPPORT_H
#define ZP_TESTS_CRDT_CRDT_TEST_SUPPORT_H

#include <openssl/sha.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log/log.h"

namespace crdt_test {

using Bytes = std::vector<uint8_t>;

// Records every line the engine hands to its log hook while alive.
class LogRecorder {
 public:
  LogRecorder() { zorva::base::setCrdtLogHook(&LogRecorder::hook, this); }
  ~LogRecorder() { zorva::base::setCrdtLogHook(nullptr, nullptr); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  // The lines without the "[CRDT]" prefix; lines without it are kept whole.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      out.push_back(l.rfind("[CRDT]", 0) == 0 ? l.substr(6) : "<unprefixed>" + l);
    }
    return out;
  }
  void clear() {
    lines.clear();
    levels.clear();
  }

  std::vector<std::string> lines;
  std::vector<int> levels;

 private:
  static void hook(int level, const char* format, va_list ap, void* context) {
    auto* self = static_cast<LogRecorder*>(context);
    char buf[1024];
    std::vsnprintf(buf, sizeof(buf), format, ap);
    self->lines.emplace_back(buf);
    self->levels.push_back(level);
  }
};

// "85 6F 4A" -> bytes; spaces are ignored.
inline Bytes hex(const std::string& text) {
  Bytes out;
  int high = -1;
  for (char ch : text) {
    int v;
    if (ch >= '0' && ch <= '9') {
      v = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      v = ch - 'a' + 10;
    } else if (ch >= 'A' && ch <= 'F') {
      v = ch - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string toHex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A chunk around body, framed and checksummed with OpenSSL directly (not
// through the code under test). Body lengths below 2^14 only.
inline Bytes frameChunk(const Bytes& body, uint8_t type = 1) {
  Bytes chunk = {0x85, 0x6F, 0x4A, 0x83, 0, 0, 0, 0, type};
  if (body.size() < 128) {
    chunk.push_back(static_cast<uint8_t>(body.size()));
  } else {
    chunk.push_back(static_cast<uint8_t>((body.size() & 0x7F) | 0x80));
    chunk.push_back(static_cast<uint8_t>(body.size() >> 7));
  }
  chunk.insert(chunk.end(), body.begin(), body.end());
  uint8_t digest[32];
  SHA256(chunk.data() + 8, chunk.size() - 8, digest);
  for (int i = 0; i < 4; ++i) chunk[4 + i] = digest[i];
  return chunk;
}

// Rewrites the checksum of a framed chunk after its bytes were changed.
inline void refreshChecksum(Bytes& chunk, size_t headerPlusBody) {
  uint8_t digest[32];
  SHA256(chunk.data() + 8, headerPlusBody - 8, digest);
  for (int i = 0; i < 4; ++i) chunk[4 + i] = digest[i];
}

}  // namespace crdt_test

#endif  // ZP_TESTS_CRDT_CRDT_TEST_SUPPORT_H
