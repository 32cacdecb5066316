#include "base/log/log_setup.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/log/log.h"
#include "base/log/log_service.h"

namespace zorva::base {

namespace {

std::mutex g_reader_mu;
LogConfigReader g_reader;  // guarded by g_reader_mu

LogConfigReader currentReader() {
  std::lock_guard<std::mutex> lk(g_reader_mu);
  return g_reader;
}

std::optional<bool> readBool(const LogConfigReader& r, std::string_view key) {
  return r.read_bool ? r.read_bool(key) : std::nullopt;
}
std::optional<int64_t> readInt(const LogConfigReader& r, std::string_view key) {
  return r.read_int ? r.read_int(key) : std::nullopt;
}
std::optional<std::string> readString(const LogConfigReader& r, std::string_view key) {
  return r.read_string ? r.read_string(key) : std::nullopt;
}

// Log encryption keeps secrets out of files that users hand around, so the
// remote configuration may ask for it but never switch it off; only the local
// key can.
bool encryptionWanted(const LogConfigReader& r) {
  if (auto local = readBool(r, kLogKeyEncryptLocal)) return *local;
  return true;
}

}  // namespace

void setLogConfigReader(LogConfigReader reader) {
  std::lock_guard<std::mutex> lk(g_reader_mu);
  g_reader = std::move(reader);
}

LogSetupParameters computeLogSetup(const LogSetupOptions& options) {
  const LogConfigReader reader = currentReader();
  LogSetupParameters p;
  p.file_path =
      options.log_file_path.empty() ? getDefaultLogDirectory() + "/" : options.log_file_path;
  if (p.file_path.back() == '/') p.file_path += kDefaultLogFileName;
  // The log service splits the path into a directory and a file name, and a
  // bare name has no directory to write in: a relative path is the
  // application's, taken from its working directory now.
  if (p.file_path.front() != '/') {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(p.file_path, ec);
    if (!ec) p.file_path = absolute.lexically_normal().string();
  }
  const uint64_t size = static_cast<uint64_t>(options.size_kb > 0 ? options.size_kb : 0) * 1024;
  p.size_bytes = size == 0 ? kDefaultLogFileSize
                           : static_cast<uint32_t>(size > UINT32_MAX ? UINT32_MAX : size);
  p.filter = levelToFilter(options.level);
  p.encrypt = encryptionWanted(reader);
  p.salt = readString(reader, kLogKeySalt).value_or(std::string());
  const int64_t mode = readInt(reader, kLogKeyMode).value_or(0);
  p.mode = mode >= 0 && mode <= 2 ? static_cast<int>(mode) : 0;
  return p;
}

void applyLogSetup(const LogSetupOptions& options) {
  const LogSetupParameters p = computeLogSetup(options);
  configureLogService(p.file_path, p.size_bytes, p.filter, p.encrypt, p.salt, p.mode);
}

void applyLogKeyChanges() {
  const LogConfigReader reader = currentReader();
  if (auto local = readBool(reader, kLogKeyEncryptLocal)) {
    setLogEncrypt(*local);
  } else if (auto remote = readBool(reader, kLogKeyEncryptRemote); remote && *remote) {
    setLogEncrypt(true);
  }
  if (auto mode = readInt(reader, kLogKeyMode)) {
    if (*mode >= 0 && *mode <= 2) setLogEncryptMode(static_cast<int>(*mode));
  }
  if (auto salt = readString(reader, kLogKeySalt); salt && !salt->empty()) {
    setLogEncryptSalt(*salt);
  }
}

}  // namespace zorva::base
