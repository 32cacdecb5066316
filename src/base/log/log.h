// The one log call of the library, its levels and filter, the process-wide
// reference to the log service, the entry points through which other parts
// configure logging, and the hooks of the libraries that log through us.
//
// `log` may be called from any thread, before the log service exists and
// after it is gone (the line is then dropped). The caller formats; the writers
// run on the log queue, so no caller ever waits for the disk.
#ifndef ZP_BASE_LOG_LOG_H
#define ZP_BASE_LOG_LOG_H

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zorva::commons {
class ILogWriter;
}

namespace zorva::base {

class LogService;

// Level bits; a line carries exactly one.
enum LogLevel : int {
  kLogInfo = 0x0001,
  kLogWarning = 0x0002,
  kLogError = 0x0004,
  kLogCritical = 0x0008,
  kLogApi = 0x0010,
  kLogDebug = 0x0800,
  kLogUserApi = 0x1000,
};

// Filter of a stopped service; api and userapi always pass a started one.
inline constexpr uint32_t kLogDefaultFilter = 0x000F;
inline constexpr uint32_t kLogAlwaysOnBits = 0x1010;

// Service codes: 0, kLogNotStarted (also: the service does not exist, or
// Start on a started service), kLogBadArgument.
inline constexpr int kLogNotStarted = -7;
inline constexpr int kLogBadArgument = -2;

void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// False when a line of `level` would be dropped before formatting (a filter
// without its bits, or no started service): callers that build a line
// before logging it skip the work.
bool mayLog(int level);
void logv(int level, const char* format, va_list ap);
// A line the caller has already formatted, written as it stands (no format
// pass, so '%' in it is plain text); dropped as `log` drops it.
void logLine(int level, std::string_view line);

// True only while the service is started, for a level with exactly one bit
// that the filter lets through.
bool isLogLevelEnabled(int level);
// The filter of a configured level: info 0x0F, warning 0x0E, error 0x0C,
// critical 0x08, anything else 0 (logging off).
uint32_t levelToFilter(int level);
// The level an application writer sees: 16 api/userapi, 8, 4, 2, 1; 0 for
// debug and trace.
int levelToWriterLevel(int level);
// The level number of the file writer and its letter: userapi 7 "U", api 6
// "A", critical 5 "C", error 4 "E", warning 3 "W", info 2 "I", debug 1 "D",
// anything else 0 "T" (first matching bit in that order).
int levelToFileLevel(int level);
char levelLetter(int level);

// The service reference. acquire: creates the service on first use and
// counts a user; 0, or -1 when the reference cannot be made. release: the last
// user destroys the service; always 0.
int acquireLogServiceRef();
int releaseLogServiceRef();
// Runs fn with the service on the calling thread while its reference is held.
// 0 when fn ran, kLogNotStarted when there is no service (fn not run).
int withLogService(const std::function<void(LogService&)>& fn);

// Entry points (see LogService for each operation). Codes: kLogNotStarted
// when the service is gone, else the operation's code.
void configureLogService(const std::string& file_path, uint32_t size_bytes, uint32_t filter,
                         bool encrypt, const std::string& salt, int mode);
// Logs the counters, then stops the service.
void log_stat_count();
bool isLogFilterAtLeast(int level);
int setLogFilter(uint32_t filter);
int setLogFile(const std::string& path, uint32_t size_bytes);
int setLogFileSizeKb(uint32_t size_kb);
std::string getLogFileName();
std::string getLogDirectory();
int flushLogWriters();
bool dumpLog(const std::string& path, size_t lines);
void setExternalLogWriter(commons::ILogWriter* writer);
void setInternalLogWriter(std::function<void(const std::string&)> writer);
// The log service's external-input switch: whether lines reach the
// application's log writer. -7 when the service is gone or not started.
int setLogExternalInput(bool on);
int storeAudioDumpPath(const std::string& path);
std::string getAudioDumpPath();
int setLogEncrypt(bool encrypt);
int setLogEncryptSalt(const std::string& salt);
int setLogEncryptMode(int mode);

// Counters of the log call: every call, and every line that was formatted
// and handed to the service. Lines the log queue refused are counted apart.
uint64_t logRequestCount();
uint64_t logFormattedCount();
uint64_t logDroppedCount();

// ---- library logging ---------------------------------------------------------

// Library levels: 0 debug, 1 info, 2 warning, 3 error, 4 fatal.
struct LibraryLogHook {
  using Callback = void (*)(int level, const char* format, va_list ap, void* context);
  // Statements are built only for levels at or above the threshold (1).
  static bool isLevelEnabled(int level);
};

// Replace the hook of the transport libraries and of the document engine;
// a null callback switches the hook off.
void setLibraryLogHook(LibraryLogHook::Callback callback, void* context);
void setCrdtLogHook(LibraryLogHook::Callback callback, void* context);
void libraryLogPrint(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void crdtLogPrint(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The callback both hooks get from their installers: library levels 0 to 3
// become debug, info, warning, error; other levels (fatal) are dropped.
void forwardLibraryLog(int level, const char* format, va_list ap, void* context);

}  // namespace zorva::base

#endif  // ZP_BASE_LOG_LOG_H
