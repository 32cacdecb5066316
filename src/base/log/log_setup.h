// How the service object turns its log configuration and the configuration
// keys into the log service's settings. The configuration readers are
// injected: until one is set, every key reads as unset and defaults apply.
#ifndef ZP_BASE_LOG_LOG_SETUP_H
#define ZP_BASE_LOG_LOG_SETUP_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::base {

// Local key: encrypt log lines (wins over the remote key).
inline constexpr char kLogKeyEncryptLocal[] = "pyx.log.encrypt_log";
// Remote keys.
inline constexpr char kLogKeyEncryptRemote[] = "rtc.log_encryption";
inline constexpr char kLogKeySalt[] = "rtc.log_encryption_salt";
inline constexpr char kLogKeyMode[] = "rtc.log_encryption_mode";

inline constexpr char kDefaultLogFileName[] = "zorvapyxsdk.log";
inline constexpr uint32_t kDefaultLogFileSize = 0x200000;

// Typed readers of the configuration; an empty member or an empty result
// means "not set".
struct LogConfigReader {
  std::function<std::optional<bool>(std::string_view key)> read_bool;
  std::function<std::optional<int64_t>(std::string_view key)> read_int;
  std::function<std::optional<std::string>(std::string_view key)> read_string;
};

// Installs the readers (thread-safe); a default-constructed reader restores
// "nothing set".
void setLogConfigReader(LogConfigReader reader);

// The service object's log configuration.
struct LogSetupOptions {
  std::string log_file_path;  // empty: the default directory
  int size_kb = 0;            // 0 or less: 2 MiB
  int level = 0x0001;         // a log level bit, turned into the filter
};

// The arguments of configureLogService.
struct LogSetupParameters {
  std::string file_path;
  uint32_t size_bytes = 0;
  uint32_t filter = 0;
  bool encrypt = true;
  std::string salt;
  int mode = 0;
};

LogSetupParameters computeLogSetup(const LogSetupOptions& options);
// configureLogService with computeLogSetup(options).
void applyLogSetup(const LogSetupOptions& options);
// After a change of the remote keys: passes each key that is set on to the
// service. The remote key can switch encryption on, never off.
void applyLogKeyChanges();

}  // namespace zorva::base

#endif  // ZP_BASE_LOG_LOG_SETUP_H
