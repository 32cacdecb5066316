/*
 * Turns log text into encrypted records and files of such records back into text. When writing,
 * appendEncryptedLogText cuts a line into pieces, lets refreshLogKey bring the caller's state up
 * to the shared settings, then writes a header and has XxteaCodec append the block. When reading,
 * decodeLogData walks the bytes with findNextRecord, which carries the key of a salted record on
 * to the unsalted ones behind it, so records must be decoded in file order. Both directions derive
 * keys through deriveLogKey and workingKey and must agree on base key, salt, mode and block
 * length. One mutex guards the settings; a LogEncryptionState has no lock.
 */
#include "base/log/log_encryption.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>

namespace zorva::base {

namespace {

constexpr uint32_t kXxteaDelta = 0x9E3779B9u;

// The built-in pair. Kept here and nowhere else; deployments that need other
// values set them with LogEncryptionSettings::setSecrets before logging.
constexpr LogKey kBuiltInLogKey = {0x34, 0x58, 0xd0, 0x16, 0xa3, 0xce, 0xcb, 0xba,
                                   0x41, 0xc5, 0x7d, 0x0f, 0x25, 0x34, 0x5b, 0xce};
constexpr char kBuiltInDefaultSalt[] = "qu47r93I";

// Assembles the word byte by byte, so the result is the same on any host byte order and p needs no
// alignment. The casts come before the shifts because a byte promoted to int could overflow when
// shifted by 24.
uint32_t loadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The block key: each key byte XOR the low byte of the block length, and
// every byte after the first zero byte cleared (the format was defined by
// code that treated the key as a C string).
std::array<uint32_t, 4> workingKey(const LogKey& key, size_t block_length) {
  // Encoder and decoder must pass the same block length here, because it changes the key. Only the
  // low byte counts: a block of 260 bytes (0x104) XORs each key byte with 0x04.
  uint8_t k[16];
  bool cleared = false;
  for (size_t i = 0; i < 16; ++i) {
    k[i] = cleared ? 0 : static_cast<uint8_t>(key[i] ^ (block_length & 0xFF));
    if (k[i] == 0) cleared = true;
  }
  return {loadLe32(k), loadLe32(k + 4), loadLe32(k + 8), loadLe32(k + 12)};
}

uint32_t mix(uint32_t y, uint32_t z, uint32_t sum, size_t p, uint32_t e,
             const std::array<uint32_t, 4>& k) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

// Corrected Block TEA (Wheeler and Needham), n >= 2 words.
void xxteaEncode(uint32_t* v, size_t n, const std::array<uint32_t, 4>& k) {
  // Short blocks get more rounds: 2 words give 6 + 26 = 32, 65 words give 6 + 0 = 6. The decoder
  // computes the same number from n, so the two formulas must stay equal.
  uint32_t rounds = static_cast<uint32_t>(6 + 52 / n);
  uint32_t sum = 0;
  uint32_t z = v[n - 1];
  while (rounds-- > 0) {
    sum += kXxteaDelta;
    const uint32_t e = (sum >> 2) & 3;
    // p is declared outside the inner loop because the last word, handled after it, needs p == n -
    // 1 to select its key word.
    size_t p = 0;
    for (; p < n - 1; ++p) {
      const uint32_t y = v[p + 1];
      z = v[p] += mix(y, z, sum, p, e, k);
    }
    // The last word wraps round to v[0], which this round has already changed. The decoder relies
    // on that order and undoes v[0] last.
    const uint32_t y = v[0];
    z = v[n - 1] += mix(y, z, sum, p, e, k);
  }
}

// Runs xxteaEncode backwards: sum starts at its final value (modulo 2^32) and falls by the delta,
// and words are restored from the last down to the first. Each subtraction thus sees the same
// neighbours that the matching addition saw.
void xxteaDecode(uint32_t* v, size_t n, const std::array<uint32_t, 4>& k) {
  uint32_t rounds = static_cast<uint32_t>(6 + 52 / n);
  uint32_t sum = rounds * kXxteaDelta;
  uint32_t y = v[0];
  while (rounds-- > 0) {
    const uint32_t e = (sum >> 2) & 3;
    size_t p = n - 1;
    for (; p > 0; --p) {
      const uint32_t z = v[p - 1];
      y = v[p] -= mix(y, z, sum, p, e, k);
    }
    // The loop has left p at 0, and v[n - 1] already holds its value from before this round, which
    // is what the encoder used as z for the first word.
    const uint32_t z = v[n - 1];
    y = v[0] -= mix(y, z, sum, p, e, k);
    sum -= kXxteaDelta;
  }
}

// Declared separately because GCC does not accept a trailing attribute on a function definition.
// The attribute lets the compiler check the arguments against the format.
void diagf(std::FILE* diag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void diagf(std::FILE* diag, const char* format, ...) {
  if (diag == nullptr) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(diag, format, ap);
  va_end(ap);
}

}  // namespace

LogCipherSecrets defaultLogCipherSecrets() {
  return LogCipherSecrets{kBuiltInLogKey, std::string(kBuiltInDefaultSalt)};
}

// ---- XxteaCodec ---------------------------------------------------------------

bool XxteaCodec::encrypt(std::span<const uint8_t> piece, const LogKey& key, std::string& out) {
  if (piece.empty() || piece.size() > kLogRecordMaxPiece) return false;
  // Data words rounded up, plus one for the length. One byte gives n = 2 and a block of 8; 254
  // bytes give n = 65 and a block of 260. n is never below the two words the cipher needs.
  const size_t n = (piece.size() + 3) / 4 + 1;
  // Holds exactly the 65 words of the largest piece. The zero fill gives the padding bytes a fixed
  // value, and the big-endian branch ORs into it.
  uint32_t words[kLogRecordMaxPiece / 4 + 2] = {};
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(words, piece.data(), piece.size());
  } else {
    for (size_t i = 0; i < piece.size(); ++i) {
      words[i / 4] |= static_cast<uint32_t>(piece[i]) << (8 * (i % 4));
    }
  }
  words[n - 1] = static_cast<uint32_t>(piece.size());
  xxteaEncode(words, n, workingKey(key, 4 * n));
  const size_t block = 4 * n;
  // Only the offset is kept across the resize, since growing the string may move its storage; the
  // pointer is taken afterwards.
  const size_t at = out.size();
  out.resize(at + 2 + block);
  char* dst = out.data() + at;
  dst[0] = static_cast<char>((block >> 8) & 0xFF);
  dst[1] = static_cast<char>(block & 0xFF);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst + 2, words, block);
  } else {
    for (size_t i = 0; i < block; ++i) {
      dst[2 + i] = static_cast<char>((words[i / 4] >> (8 * (i % 4))) & 0xFF);
    }
  }
  return true;
}

std::optional<std::string> XxteaCodec::decrypt(std::span<const uint8_t> prefixed,
                                               const LogKey& key) {
  if (prefixed.size() < 2) return std::nullopt;
  const size_t block = static_cast<size_t>(prefixed[0]) << 8 | prefixed[1];
  if (block == 0 || prefixed.size() - 2 < block) return std::nullopt;
  const uint8_t* data = prefixed.data() + 2;
  // Rounds up, so a block length that is not a multiple of 4 still fits; the absent high bytes of
  // the last word stay zero.
  const size_t n = (block + 3) / 4;
  words_.assign(n, 0);
  for (size_t i = 0; i < block; ++i) {
    words_[i / 4] |= static_cast<uint32_t>(data[i]) << (8 * (i % 4));
  }
  // A single word cannot go through the cipher and is left as read. It then passes the check below
  // only if it is 0, which yields an empty text.
  if (n > 1) xxteaDecode(words_.data(), n, workingKey(key, block));
  // The length word must fit the word count: for n = 13 (52 bytes) only 45 to 48 are accepted, the
  // sizes that fill 12 data words. A wrong key or damaged block nearly always fails here. Signed
  // 64-bit arithmetic keeps the lower bound correct when n is 1, where it is -3.
  const int64_t m = words_[n - 1];
  const int64_t words_bytes = static_cast<int64_t>(4 * n);
  if (m < words_bytes - 7 || m > words_bytes - 4) return std::nullopt;
  std::string plain(static_cast<size_t>(m), '\0');
  for (size_t i = 0; i < plain.size(); ++i) {
    plain[i] = static_cast<char>((words_[i / 4] >> (8 * (i % 4))) & 0xFF);
  }
  return plain;
}

// ---- LogEncryptionSettings ----------------------------------------------------

LogEncryptionSettings::LogEncryptionSettings() {
  const LogCipherSecrets s = defaultLogCipherSecrets();
  key_ = s.key;
  default_salt_ = s.default_salt;
  salt_ = s.default_salt;
}

LogEncryptionSettings& LogEncryptionSettings::instance() {
  // Never destroyed: writers may still encrypt while the process exits.
  static LogEncryptionSettings* settings = new LogEncryptionSettings();
  return *settings;
}

void LogEncryptionSettings::setSalt(const std::string& salt) {
  if (salt.empty() || salt.size() > kLogSaltMaxLength) return;
  std::lock_guard<std::mutex> lk(mu_);
  salt_ = salt;
}

void LogEncryptionSettings::setMode(int mode) {
  // The cast turns negative values into large ones, so one comparison rejects both ends of the
  // range.
  if (static_cast<unsigned>(mode) > 2) return;
  std::lock_guard<std::mutex> lk(mu_);
  mode_ = mode;
}

int LogEncryptionSettings::currentMode() const {
  std::lock_guard<std::mutex> lk(mu_);
  return mode_;
}

std::string LogEncryptionSettings::currentSalt() const {
  std::lock_guard<std::mutex> lk(mu_);
  return salt_;
}

std::string LogEncryptionSettings::defaultSalt() const {
  std::lock_guard<std::mutex> lk(mu_);
  return default_salt_;
}

LogKey LogEncryptionSettings::builtInKey() const {
  std::lock_guard<std::mutex> lk(mu_);
  return key_;
}

bool LogEncryptionSettings::setSecrets(const LogCipherSecrets& secrets) {
  if (secrets.default_salt.empty() || secrets.default_salt.size() > kLogSaltMaxLength) {
    return false;
  }
  std::lock_guard<std::mutex> lk(mu_);
  // Must run before default_salt_ is overwritten. The comparison is by value, so a salt that was
  // set explicitly but equals the old default is replaced too.
  if (salt_ == default_salt_) salt_ = secrets.default_salt;
  default_salt_ = secrets.default_salt;
  key_ = secrets.key;
  return true;
}

void LogEncryptionSettings::resetForTest() {
  const LogCipherSecrets s = defaultLogCipherSecrets();
  std::lock_guard<std::mutex> lk(mu_);
  key_ = s.key;
  default_salt_ = s.default_salt;
  salt_ = s.default_salt;
  mode_ = 0;
}

// ---- keys and records -------------------------------------------------------

int deriveLogKey(const LogKey& base, std::string_view salt, int mode, LogKey& out) {
  if (mode == 0) {
    // The salt is appended to the raw 16 key bytes with no separator or length, and the digest
    // becomes the key unchanged.
    std::string input(reinterpret_cast<const char*>(base.data()), base.size());
    input.append(salt);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (EVP_Digest(input.data(), input.size(), md, &md_len, EVP_md5(), nullptr) != 1 ||
        md_len != out.size()) {
      return -1;
    }
    std::memcpy(out.data(), md, out.size());
    return 0;
  }
  // Both modes give the same key. The salt repeats over the 16 bytes, so bytes past the sixteenth
  // have no effect. A key byte 0x10 with salt byte 0x61 becomes 0x71, then 0xF1. With an empty
  // salt the base key is returned without the 0x80 step.
  if (mode == 1 || mode == 2) {
    LogKey k = base;
    if (!salt.empty()) {
      for (size_t i = 0; i < k.size(); ++i) {
        k[i] = static_cast<uint8_t>((k[i] ^ static_cast<uint8_t>(salt[i % salt.size()])) ^ 0x80);
      }
    }
    out = k;
    return 0;
  }
  return -1;
}

int deriveLogKey(std::string_view salt, int mode, LogKey& out) {
  // builtInKey takes the settings mutex, so this overload must not be called while that mutex is
  // held.
  return deriveLogKey(LogEncryptionSettings::instance().builtInKey(), salt, mode, out);
}

bool refreshLogKey(LogEncryptionState& state) {
  auto& settings = LogEncryptionSettings::instance();
  LogKey base;
  {
    // Mode, salt and base key are copied under one lock so that they belong together. The fields
    // are read directly because the getters would lock the same non-recursive mutex again. The
    // derivation itself runs after the lock is released.
    std::lock_guard<std::mutex> lk(settings.mu_);
    if (state.mode == settings.mode_ && state.salt == settings.salt_) return false;
    state.mode = settings.mode_;
    state.salt = settings.salt_;
    base = settings.key_;
  }
  deriveLogKey(base, state.salt, state.mode, state.key);
  return true;
}

namespace {

void appendLogRecordHeader(std::string& out, int mode, bool with_salt, std::string_view salt) {
  out.push_back(static_cast<char>(kLogRecordMarker));
  uint8_t flags =
      static_cast<uint8_t>(kLogRecordVersion << 4 | (mode & 3) << 2 | (with_salt ? 2 : 0));
  // Makes the number of set bits even. Mode 0 with salt gives 0x12, which has two bits and stays;
  // without salt 0x10 becomes 0x11.
  if (std::popcount(flags) % 2 != 0) flags |= 1;
  out.push_back(static_cast<char>(flags));
  if (with_salt) {
    // The length field is a single byte, so no more than 255 salt bytes can be written.
    const size_t len = salt.size() > kLogSaltMaxLength ? kLogSaltMaxLength : salt.size();
    out.push_back(static_cast<char>(len));
    out.append(salt.substr(0, len));
  }
}

}  // namespace

std::string makeLogRecordHeader(int mode, bool with_salt, std::string_view salt) {
  std::string header;
  appendLogRecordHeader(header, mode, with_salt, salt);
  return header;
}

std::string encryptLogText(std::string_view text, LogEncryptionState& state, bool force,
                           std::vector<size_t>* record_ends) {
  std::string out;
  appendEncryptedLogText(text, state, force, out, record_ends);
  return out;
}

void appendEncryptedLogText(std::string_view text, LogEncryptionState& state, bool force,
                            std::string& out, std::vector<size_t>* record_ends) {
  if (text.empty()) return;
  out.reserve(out.size() + text.size() + text.size() / 32 + 32);
  XxteaCodec codec;
  // A 300-byte line becomes pieces of 254 and 46 bytes with blocks of 260 and 52. Without salt the
  // records take 264 and 56 bytes, so with an empty out the record ends are 264 and 320.
  for (size_t pos = 0; pos < text.size(); pos += kLogRecordMaxPiece) {
    const size_t len = std::min(kLogRecordMaxPiece, text.size() - pos);
    // Checked before every piece, so a settings change can take effect in the middle of a line. It
    // must precede the header, which has to announce the mode and salt the block is encrypted
    // with.
    const bool changed = refreshLogKey(state);
    appendLogRecordHeader(out, state.mode, force || changed, state.salt);
    codec.encrypt(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()) + pos, len),
        state.key, out);
    if (record_ends) record_ends->push_back(out.size());
  }
}

ptrdiff_t findNextRecord(std::span<const uint8_t> data, size_t* record_length,
                         size_t* header_length, LogKey& key, const LogKey& base, int look_ahead,
                         std::FILE* diag) {
  const uint8_t* d = data.data();
  const size_t size = data.size();
  for (size_t p = 0; p + 2 <= size; ++p) {
    if (d[p] != kLogRecordMarker) continue;
    const uint8_t flags = d[p + 1];
    size_t header = 2;
    // A candidate's salt only counts once the candidate is taken: a damaged
    // header must not change the key of the records after it.
    LogKey candidate_key = key;
    if ((flags >> 4) != kLogRecordVersion) {
      diagf(diag, "Error: Abnormal not ver %d!\n", flags >> 4);
    } else if (flags & 2) {
      if (p + 3 > size) continue;
      const size_t salt_len = d[p + 2];
      if (p + 3 + salt_len > size) continue;
      const std::string_view salt(reinterpret_cast<const char*>(d + p + 3), salt_len);
      const int mode = (flags >> 2) & 3;
      if (deriveLogKey(base, salt, mode, candidate_key) != 0) {
        diagf(diag, "Error: Abnormal not mode %d!\n", mode);
      }
      header = salt_len + 3;
    }
    if (p + header + 2 > size) continue;
    // The length sits right behind the header. With an 8-byte salt the header is 11 bytes, so a
    // block of 52 makes a record of 11 + 2 + 52 = 65 bytes.
    const size_t block = static_cast<size_t>(d[p + header]) << 8 | d[p + header + 1];
    if (block == 0 || block > kLogRecordMaxBlock) {
      diagf(diag, "Error: Abnormal line length %u!\n", static_cast<unsigned>(block));
      continue;
    }
    const size_t total = block + header + 2;
    const size_t end = p + total;
    if (end > size) {
      diagf(diag, "Error: Abnormal line length %d! > buffer size %zu\n", static_cast<int>(end),
            size);
      continue;
    }
    // A missing marker behind the record does not reject it, since plain text may follow. The
    // further search only chooses the message and works on a scratch key, so it cannot alter the
    // caller's key.
    if (end != size && d[end] != kLogRecordMarker) {
      diagf(diag, "--##valid header not find next valid header\n");
      if (look_ahead > 0) {
        LogKey scratch = key;
        size_t rl = 0;
        size_t hl = 0;
        // One level only: each search would otherwise start another one for
        // every later record.
        if (findNextRecord(data.subspan(end), &rl, &hl, scratch, base, look_ahead - 1, diag) >= 0) {
          diagf(diag, "--##Possible next not encrypted before next encrypted data\n");
        } else {
          diagf(diag, "--##Possible after file not encrypted data\n");
        }
      }
    }
    // For a record without salt this is the key that came in, so it keeps using the key of the
    // last salted record.
    key = candidate_key;
    *record_length = total;
    *header_length = header;
    return static_cast<ptrdiff_t>(p);
  }
  return -1;
}

void decodeLogData(std::span<const uint8_t> data, std::string& out, const LogCipherSecrets& secrets,
                   std::FILE* diag) {
  LogKey key{};
  // Starting key for records that appear before any salted one: default salt, mode 0.
  deriveLogKey(secrets.key, secrets.default_salt, 0, key);
  XxteaCodec codec;
  size_t pos = 0;
  int loop = 1;
  // The smallest candidate is 5 bytes: a 2-byte header, a 2-byte length and at least one block
  // byte.
  while (data.size() - pos > 4) {
    const auto rest = data.subspan(pos);
    size_t record_length = 0;
    size_t header_length = 0;
    const ptrdiff_t r =
        findNextRecord(rest, &record_length, &header_length, key, secrets.key, 1, diag);
    if (r < 0) {
      diagf(diag, "Warning: This is invalid encryption pattern, directly copy it!\n");
      out.append(reinterpret_cast<const char*>(rest.data()), rest.size());
      pos = data.size();
      break;
    }
    // Only the plain run is consumed here. The next pass finds the same record at offset 0 and
    // decrypts it; deriving its key a second time gives the same result.
    if (r > 0) {
      out.append(reinterpret_cast<const char*>(rest.data()), static_cast<size_t>(r));
      out.push_back('\n');
      pos += static_cast<size_t>(r);
    } else {
      auto plain = codec.decrypt(rest.subspan(header_length, record_length - header_length), key);
      if (plain) {
        out += *plain;
      } else {
        diagf(diag, "loop %d size %zu err!! \n", loop, record_length);
      }
      // Advances even when decryption failed, so a damaged record is passed over and the loop
      // always moves on.
      pos += record_length;
    }
    ++loop;
  }
  // A tail too short to be a record is plain text.
  if (pos < data.size()) {
    out.append(reinterpret_cast<const char*>(data.data()) + pos, data.size() - pos);
  }
}

int decodeLogFile(const std::string& input_path, const std::string& output_path) {
  std::ifstream in(input_path, std::ios::binary);
  // The decoded copy holds the log in clear: readable by its owner only.
  const int out_fd =
      in.is_open() ? ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                   : -1;
  // The output is opened only once the input is open, so a missing input leaves an existing output
  // file untouched.
  if (out_fd < 0) {
    std::printf("open file failed %s!\n", input_path.c_str());
    return -1;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  // tellg reports failure as -1, which is turned into an empty buffer here.
  std::vector<uint8_t> data(size > 0 ? static_cast<size_t>(size) : 0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  const size_t got = static_cast<size_t>(in.gcount());
  std::printf("from_file size=%zu\n", data.size());
  if (got == data.size()) {
    std::printf("all characters read successfully.\n");
  } else {
    std::printf("error: only %zu could be read\n", got);
    data.resize(got);
  }
  auto& settings = LogEncryptionSettings::instance();
  std::string text;
  decodeLogData(data, text, LogCipherSecrets{settings.builtInKey(), settings.defaultSalt()},
                stdout);
  size_t written = 0;
  // write may accept only part of the data, so the loop resumes at the first unwritten byte, and a
  // call interrupted by a signal is repeated.
  while (written < text.size()) {
    const ssize_t n = ::write(out_fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(out_fd);
  return 0;
}

}  // namespace zorva::base
