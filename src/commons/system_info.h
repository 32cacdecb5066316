// What the rest of the system learns about the machine and the process:
// unique ids, operating-system texts, CPU and memory figures, a writable
// directory and path texts. The readers of /proc call parsers that take text,
// so that the parsing can be tested on fixed input.
//
// Unless stated otherwise every function is safe from any thread.
#ifndef ZP_COMMONS_SYSTEM_INFO_H
#define ZP_COMMONS_SYSTEM_INFO_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorva::commons {

// ---- identity and platform texts ------------------------------------------------

// A fresh 32-character upper-case hexadecimal id from the kernel's random
// uuid; a time-based id of the same shape when that cannot be read.
std::string generateUuid();
// The id made from the text of the kernel's uuid file (empty when it could not
// be read): its first word without "-", upper-cased, when that is 32 hex
// digits; otherwise the decimal tick, "F", the decimal wall time, "F" and a
// number that differs between simultaneous callers, cut or padded with "F" to
// 32 characters.
std::string uuidFromText(std::string_view fileText);

// Up to 256 bytes of /proc/version as read (new line included); "Linux" when
// the file cannot be opened or is empty.
std::string getOsVersionText();
// The machine field of uname (e.g. "x86_64"); empty when uname fails.
std::string getMachineName();
// "Linux/" followed by the release field of uname.
std::string getOsReleaseText();
// "CPU_NA".
std::string getCpuName();
// The operating-system code sent as "os" in log uploads and reports.
int getOsType();
// Tells the statistics code that an optional device figure is unavailable.
int unavailableDeviceMetric();
// sysconf of the configured / online processors; 0 when not positive.
int getConfiguredProcessorCount();
int getOnlineProcessorCount();
// The platform keeps no allocator statistics: always 0.
uint64_t getAllocatedBytes();
// errno, and the system's text for an error code.
int getErrno();
std::string errorText(int code);

// ---- CPU ---------------------------------------------------------------------------

// One sample of CPU times, in clock ticks. Seven u64 in this order.
struct CpuTimes {
  uint64_t processTicks = 0;  // utime + stime + cutime + cstime of this process
  uint64_t userTicks = 0;     // user + nice
  uint64_t busyTicks = 0;     // system + iowait + irq + softirq + steal + guest + guest_nice
  uint64_t idleTicks = 0;
  uint64_t reserved[3] = {0, 0, 0};  // stay zero
};
static_assert(sizeof(CpuTimes) == 56, "CpuTimes is seven 64-bit values");

// Zero-fills the record. Null is ignored.
void clearSample(CpuTimes* sample);

// Parses the first line of /proc/stat into the user, busy and idle ticks of
// `out` (other fields untouched). False when the line is not a full "cpu" line.
bool parseProcStat(std::string_view text, CpuTimes& out);
// Parses /proc/self/stat into the process ticks (utime + stime + cutime +
// cstime). False when the fields are not there.
bool parseProcSelfStat(std::string_view text, uint64_t& processTicks);

// Zero-fills `out`, reads the system figures from /proc/stat and the process
// ticks from /proc/self/stat. Returns whether the process ticks were read.
// A file that could not be opened once is never tried again.
bool sampleCpuTimes(CpuTimes* out);

// Turns successive samples into usage, in hundredths of a percent (1234 is
// 12.34 %). Not synchronised: one queue at a time.
class CpuUsageSampler {
 public:
  // Reads both files and calls sampleFrom().
  bool sample(uint32_t& systemUsage, uint32_t& processUsage);
  // One step with the figures given: `system` null when /proc/stat could not be
  // read (both outputs 0, true); `processTicks` null when /proc/self/stat could
  // not be read (false, the system usage written, nothing remembered).
  // Otherwise both usages since the previous sample (since boot for the
  // first), and the figures become the previous sample.
  bool sampleFrom(const CpuTimes* system, const uint64_t* processTicks, uint32_t& systemUsage,
                  uint32_t& processUsage);

 private:
  uint64_t processTicks_ = 0;
  uint64_t userTicks_ = 0;
  uint64_t busyTicks_ = 0;
  uint64_t idleTicks_ = 0;
};

// The process-wide sampler's system usage as (whole percent, hundredths);
// (0, 0) when sampling failed. Called on one queue at a time.
std::pair<uint32_t, uint32_t> getCpuUsage();

// ---- memory ------------------------------------------------------------------------

// The value of the first line of a /proc/self/status text whose name begins
// with `name`, times 1024 (the file counts kB); 0 when absent.
uint64_t parseStatusField(std::string_view text, std::string_view name);

// Caches /proc/self/status figures for 1000 ms of tick per field. The cache is
// made of atomics: any thread may read; two concurrent refreshes both read the
// file and the later store wins. Only "VmSize" and "VmRSS" are cached.
class StatusFieldCache {
 public:
  // Loads the file text; nullopt when it cannot be read (then 0, nothing
  // remembered).
  using Loader = std::function<std::optional<std::string>()>;
  uint64_t read(std::string_view name, const Loader& load);

 private:
  struct Entry {
    std::atomic<bool> valid{false};
    std::atomic<uint64_t> value{0};
    std::atomic<uint64_t> tickMs{0};
  };
  Entry* entryFor(std::string_view name);
  Entry vmSize_;
  Entry vmRss_;
};

// "VmSize" of /proc/self/status in bytes; 0 when unavailable.
uint64_t getVirtualMemoryBytes();
// Peak resident set size from getrusage in bytes; "VmRSS" of /proc/self/status
// when getrusage fails.
uint64_t getResidentMemoryBytes();

// ---- files and paths (separator "/") -----------------------------------------------

// The current directory; empty when it cannot be read.
std::string getCurrentDirectory();
// The current directory when a probe file can be created in it (the probe is
// removed again); otherwise "/tmp".
std::string selectWritableDirectory();
// False for an empty path; otherwise whether the file opens for reading.
bool isFileReadable(const std::string& path);
// Assigns `length` bytes of `data` to `out` and cuts at the first zero byte.
void assignTruncatedAtNul(std::string& out, const char* data, size_t length);

// Removes trailing "/"; a one-character text and exactly "//" stay.
std::string stripTrailingSeparators(std::string_view path);
// The directory part: "." for a bare name, "/" under the root, "//" under a
// leading "//".
std::string pathParent(std::string_view path);
// The last component (trailing "/" ignored).
std::string pathFileName(std::string_view path);
// Joins with one "/"; the name is cut at its first zero byte; "." as the
// directory of a non-empty name gives the name alone.
std::string pathAppend(std::string_view directory, std::string_view name);
// The position of the last "." of `name`; npos when none, and for "." and "..".
size_t findExtensionDot(std::string_view name);
// The extension of pathFileName(path), dot included; empty when none.
std::string pathExtension(std::string_view path);
// The path up to its last "." when it has an extension; otherwise unchanged.
std::string pathWithoutExtension(std::string_view path);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_SYSTEM_INFO_H
