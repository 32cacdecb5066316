// Log line encryption: the process-wide cipher settings, the key derivation,
// the record format and the decoder that turns an encrypted log file back
// into text.
//
// Record layout (a log file is a concatenation of records and plain-text
// runs, without separators):
//
//   offset  size  field
//   0       1     marker 0xFE
//   1       1     flags: bits 7-4 version (1), bits 3-2 mode (0..2),
//                 bit 1 salt present, bit 0 parity (set bits of the byte even)
//   2       1     salt length S            (only with the salt bit)
//   3       S     salt bytes               (only with the salt bit)
//   h       2     L, big-endian: encrypted block length (h = 2, or S + 3)
//   h + 2   L     L/4 32-bit words, little-endian (XXTEA; the last word
//                 before encryption is the plaintext length)
//
// A record carries at most 254 plaintext bytes, so L is 8..260.
#ifndef ZP_BASE_LOG_LOG_ENCRYPTION_H
#define ZP_BASE_LOG_LOG_ENCRYPTION_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::base {

inline constexpr uint8_t kLogRecordMarker = 0xFE;
inline constexpr int kLogRecordVersion = 1;
inline constexpr size_t kLogRecordMaxPiece = 254;
inline constexpr size_t kLogSaltMaxLength = 255;
// Blocks longer than this are not taken as records by the decoder.
inline constexpr size_t kLogRecordMaxBlock = 512;

using LogKey = std::array<uint8_t, 16>;

// The cipher's base key and the salt used until another one is configured.
// Logs written with one pair can be read only with the same pair.
struct LogCipherSecrets {
  LogKey key{};
  std::string default_salt;
};

// The built-in pair: the one place where the default values live.
LogCipherSecrets defaultLogCipherSecrets();

// One user's view of the settings (the log file has one, each external writer
// one). A state whose mode is -1 is refreshed at its next use. Touched only by
// its owner (the log queue for the writers).
struct LogEncryptionState {
  int mode = -1;
  std::string salt;
  LogKey key{};
};

// XXTEA over one record block.
class XxteaCodec {
 public:
  // Appends the length prefix and the encrypted block of `piece` (1 to 254
  // bytes) to `out`. Returns false (nothing appended) for another length.
  bool encrypt(std::span<const uint8_t> piece, const LogKey& key, std::string& out);
  // `prefixed` starts at the 2-byte length prefix. The plaintext, or nothing
  // when the block is shorter than its prefix says or its length word is out
  // of range.
  std::optional<std::string> decrypt(std::span<const uint8_t> prefixed, const LogKey& key);

 private:
  std::vector<uint32_t> words_;
};

// The process-wide settings: the base key, the default salt, and the current
// mode and salt that the writers follow. Thread-safe; the current mode and
// salt are changed by the log queue's tasks.
class LogEncryptionSettings {
 public:
  static LogEncryptionSettings& instance();

  int version() const { return kLogRecordVersion; }
  // A non-empty salt of at most 255 bytes becomes current; others are ignored
  // (a longer salt could not be carried in a record header).
  void setSalt(const std::string& salt);
  // 0, 1 or 2 becomes current; other values are ignored.
  void setMode(int mode);
  int currentMode() const;
  std::string currentSalt() const;
  std::string defaultSalt() const;
  LogKey builtInKey() const;

  // Replaces the base key and the default salt (a salt of 1 to 255 bytes;
  // false and nothing changed otherwise). The current salt follows when it
  // was the default one.
  bool setSecrets(const LogCipherSecrets& secrets);
  // Back to the built-in pair, mode 0 and the default salt.
  void resetForTest();

 private:
  LogEncryptionSettings();
  friend bool refreshLogKey(LogEncryptionState& state);

  mutable std::mutex mu_;
  int mode_ = 0;
  std::string salt_;
  std::string default_salt_;
  LogKey key_{};
};

// The record key for a salt and a mode from `base`: mode 0 is MD5 of the base
// key followed by the salt; modes 1 and 2 XOR the base key with the salt and
// 0x80. 0, or -1 for another mode (`out` unchanged).
int deriveLogKey(const LogKey& base, std::string_view salt, int mode, LogKey& out);
// The same with the settings' base key.
int deriveLogKey(std::string_view salt, int mode, LogKey& out);

// Brings the state to the settings' current mode and salt. True when it
// changed (the key was derived again).
bool refreshLogKey(LogEncryptionState& state);

// The header of one record.
std::string makeLogRecordHeader(int mode, bool with_salt, std::string_view salt);

// The records of one log line, pieces of at most 254 bytes in order. A piece
// carries the salt when `force` is set or the state changed right before it.
// An empty text gives no records. When `record_ends` is given, the end offset
// of each record in the result is appended to it.
std::string encryptLogText(std::string_view text, LogEncryptionState& state, bool force,
                           std::vector<size_t>* record_ends = nullptr);
// The same records appended to `out`, whose storage a caller can reuse from
// line to line.
void appendEncryptedLogText(std::string_view text, LogEncryptionState& state, bool force,
                            std::string& out, std::vector<size_t>* record_ends = nullptr);

// Searches `data` for the next record. Returns its offset, or -1. On success
// `record_length` and `header_length` are set, and `key` becomes the key of a
// record that carries its salt (derived from `base`). Messages about
// abnormal candidates go to `diag` (no messages when null). With `look_ahead`
// above 0, a record not followed by another one triggers one further search
// whose result is only reported.
ptrdiff_t findNextRecord(std::span<const uint8_t> data, size_t* record_length,
                         size_t* header_length, LogKey& key, const LogKey& base, int look_ahead,
                         std::FILE* diag);

// Decodes a whole file image: plain runs are copied (each followed by "\n"),
// records are decrypted, damaged records are reported on `diag` and skipped.
void decodeLogData(std::span<const uint8_t> data, std::string& out, const LogCipherSecrets& secrets,
                   std::FILE* diag);

// Decodes `input_path` into `output_path` (truncated) with the settings'
// secrets, reporting on standard output. 0, or -1 when a file cannot be
// opened.
int decodeLogFile(const std::string& input_path, const std::string& output_path);

}  // namespace zorva::base

#endif  // ZP_BASE_LOG_LOG_ENCRYPTION_H
