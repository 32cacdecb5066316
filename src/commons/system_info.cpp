#include "commons/system_info.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commons/clock.h"

namespace zorva::commons {
namespace {

constexpr char kUuidFile[] = "/proc/sys/kernel/random/uuid";
constexpr char kVersionFile[] = "/proc/version";
constexpr char kStatFile[] = "/proc/stat";
constexpr char kSelfStatFile[] = "/proc/self/stat";
constexpr char kSelfStatusFile[] = "/proc/self/status";
constexpr size_t kUuidLength = 32;
constexpr size_t kVersionMaxBytes = 256;
constexpr size_t kProcReadMaxBytes = 4096;
constexpr uint64_t kStatusCacheMs = 1000;
constexpr char kProbePrefix[] = "/zudireru_";
constexpr char kFallbackDirectory[] = "/tmp";

// Set once the file could not be opened; the file is never tried again.
std::atomic<bool> g_statGivenUp{false};
std::atomic<bool> g_selfStatGivenUp{false};

// Up to `maxBytes` of the file; nullopt when it cannot be opened.
std::optional<std::string> readFilePrefix(const char* path, size_t maxBytes) {
  FILE* file = fopen(path, "r");
  if (file == nullptr) return std::nullopt;
  std::string text(maxBytes, '\0');
  const size_t n = fread(text.data(), 1, maxBytes, file);
  fclose(file);
  text.resize(n);
  return text;
}

std::optional<std::string> readOnceGivenUp(const char* path, std::atomic<bool>& givenUp) {
  if (givenUp.load()) return std::nullopt;
  auto text = readFilePrefix(path, kProcReadMaxBytes);
  if (!text) givenUp.store(true);
  return text;
}

std::string firstLine(std::string_view text) {
  const size_t end = text.find('\n');
  return std::string(end == std::string_view::npos ? text : text.substr(0, end));
}

// strerror_r comes in two flavours; both end up as text here.
[[maybe_unused]] std::string strerrorResult(int rc, const char* buffer) {
  return rc == 0 ? std::string(buffer) : std::string();
}
[[maybe_unused]] std::string strerrorResult(const char* text, const char*) {
  return text != nullptr ? std::string(text) : std::string();
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// ---- identity and platform texts ----

std::string uuidFromText(std::string_view fileText) {
  // The file's first word, at most 128 characters.
  size_t begin = 0;
  while (begin < fileText.size() && isSpace(fileText[begin])) ++begin;
  size_t end = begin;
  while (end < fileText.size() && end - begin < 128 && !isSpace(fileText[end])) ++end;

  std::string id;
  for (char c : fileText.substr(begin, end - begin)) {
    if (c == '-') continue;
    id.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  bool hex = id.size() == kUuidLength;
  for (char c : id) hex = hex && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
  if (hex) return id;

  // A stack address stands in for a per-process value. The id is cut or
  // padded in a fixed buffer: moving out a string resized in place trips a
  // false bounds warning of the optimiser.
  const int stackMarker = 0;
  const std::string seed = std::to_string(tickNowMs()) + "F" + std::to_string(currentTimeMs()) +
                           "F" + std::to_string(reinterpret_cast<uintptr_t>(&stackMarker));
  char padded[kUuidLength];
  std::memset(padded, 'F', sizeof padded);
  std::memcpy(padded, seed.data(), std::min(seed.size(), sizeof padded));
  return std::string(padded, sizeof padded);
}

std::string generateUuid() {
  const auto text = readFilePrefix(kUuidFile, 256);
  return uuidFromText(text ? std::string_view(*text) : std::string_view());
}

std::string getOsVersionText() {
  auto text = readFilePrefix(kVersionFile, kVersionMaxBytes);
  if (!text || text->empty()) return "Linux";
  return *text;
}

std::string getMachineName() {
  struct utsname names {};
  if (uname(&names) != 0) return {};
  return names.machine;
}

std::string getOsReleaseText() {
  struct utsname names {};
  if (uname(&names) != 0) return "Linux/";
  return std::string("Linux/") + names.release;
}

std::string getCpuName() { return "CPU_NA"; }

int getOsType() { return 6; }

int unavailableDeviceMetric() { return 255; }

int getConfiguredProcessorCount() {
  const long n = sysconf(_SC_NPROCESSORS_CONF);
  return n > 0 ? static_cast<int>(n) : 0;
}

int getOnlineProcessorCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 0;
}

uint64_t getAllocatedBytes() { return 0; }

int getErrno() { return errno; }

std::string errorText(int code) {
  char buffer[256] = {};
  return strerrorResult(strerror_r(code, buffer, sizeof(buffer)), buffer);
}

// ---- CPU ----

void clearSample(CpuTimes* sample) {
  if (sample != nullptr) *sample = CpuTimes{};
}

bool parseProcStat(std::string_view text, CpuTimes& out) {
  const std::string line = firstLine(text);
  unsigned long v[10] = {};
  const int n = sscanf(line.c_str(), "cpu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu", &v[0], &v[1],
                       &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
  if (n != 10) return false;
  const unsigned long user = v[0], nice = v[1], system = v[2], idle = v[3], iowait = v[4],
                      irq = v[5], softirq = v[6], steal = v[7], guest = v[8], guestNice = v[9];
  out.userTicks = user + nice;
  out.busyTicks = system + iowait + irq + softirq + steal + guest + guestNice;
  out.idleTicks = idle;
  return true;
}

bool parseProcSelfStat(std::string_view text, uint64_t& processTicks) {
  // The command name sits in parentheses and may itself hold spaces and
  // parentheses; the fields after its last ")" are unambiguous.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  const std::string rest(text.substr(close + 1));
  unsigned long utime = 0, stime = 0;
  long cutime = 0, cstime = 0;
  const int n = sscanf(rest.c_str(), " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %ld %ld",
                       &utime, &stime, &cutime, &cstime);
  if (n != 4) return false;
  processTicks = static_cast<uint64_t>(utime) + static_cast<uint64_t>(stime) +
                 static_cast<uint64_t>(cutime) + static_cast<uint64_t>(cstime);
  return true;
}

namespace {

bool readSystemCpuTimes(CpuTimes& out) {
  const auto text = readOnceGivenUp(kStatFile, g_statGivenUp);
  return text && parseProcStat(*text, out);
}

bool readProcessTicks(uint64_t& out) {
  const auto text = readOnceGivenUp(kSelfStatFile, g_selfStatGivenUp);
  return text && parseProcSelfStat(*text, out);
}

}  // namespace

bool sampleCpuTimes(CpuTimes* out) {
  if (out == nullptr) return false;
  clearSample(out);
  readSystemCpuTimes(*out);
  return readProcessTicks(out->processTicks);
}

bool CpuUsageSampler::sample(uint32_t& systemUsage, uint32_t& processUsage) {
  CpuTimes system;
  const bool haveSystem = readSystemCpuTimes(system);
  uint64_t processTicks = 0;
  const bool haveProcess = haveSystem && readProcessTicks(processTicks);
  return sampleFrom(haveSystem ? &system : nullptr, haveProcess ? &processTicks : nullptr,
                    systemUsage, processUsage);
}

bool CpuUsageSampler::sampleFrom(const CpuTimes* system, const uint64_t* processTicks,
                                 uint32_t& systemUsage, uint32_t& processUsage) {
  systemUsage = 0;
  processUsage = 0;
  if (system == nullptr) return true;

  const uint64_t user = system->userTicks;
  const uint64_t busy = system->busyTicks;
  const uint64_t idle = system->idleTicks;
  if (user >= userTicks_ && busy >= busyTicks_ && idle >= idleTicks_) {
    const uint64_t du = user - userTicks_;
    const uint64_t db = busy - busyTicks_;
    const uint64_t di = idle - idleTicks_;
    const uint64_t all = du + db + di;
    if (all != 0) systemUsage = static_cast<uint32_t>((du + db) * 10000 / all);
  }

  if (processTicks == nullptr) return false;
  const uint64_t total = user + busy + idle;
  const uint64_t previousTotal = userTicks_ + busyTicks_ + idleTicks_;
  if (total != 0 && total > previousTotal && *processTicks >= processTicks_) {
    processUsage =
        static_cast<uint32_t>((*processTicks - processTicks_) * 10000 / (total - previousTotal));
  }
  processTicks_ = *processTicks;
  userTicks_ = user;
  busyTicks_ = busy;
  idleTicks_ = idle;
  return true;
}

std::pair<uint32_t, uint32_t> getCpuUsage() {
  static CpuUsageSampler sampler;
  uint32_t systemUsage = 0;
  uint32_t processUsage = 0;
  if (!sampler.sample(systemUsage, processUsage)) return {0, 0};
  return {systemUsage / 100, systemUsage % 100};
}

// ---- memory ----

uint64_t parseStatusField(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);

    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (line.substr(0, colon).substr(0, name.size()) != name) continue;

    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
    value = value.substr(0, value.find(' '));
    // Leading digits as atoll reads them; a negative or missing figure is 0,
    // a figure too large for the result saturates.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    uint64_t kb = 0;
    for (char c : value) {
      if (c < '0' || c > '9') break;
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      if (kb > (UINT64_MAX / 1024 - digit) / 10) return UINT64_MAX;
      kb = kb * 10 + digit;
    }
    return kb * 1024;
  }
  return 0;
}

StatusFieldCache::Entry* StatusFieldCache::entryFor(std::string_view name) {
  if (name == "VmSize") return &vmSize_;
  if (name == "VmRSS") return &vmRss_;
  return nullptr;
}

uint64_t StatusFieldCache::read(std::string_view name, const Loader& load) {
  Entry* entry = entryFor(name);
  const uint64_t now = tickNowMs();
  if (entry != nullptr && entry->valid.load() && now - entry->tickMs.load() < kStatusCacheMs) {
    return entry->value.load();
  }
  const auto text = load ? load() : std::nullopt;
  if (!text) return 0;
  const uint64_t value = parseStatusField(*text, name);
  if (entry != nullptr) {
    entry->value.store(value);
    entry->tickMs.store(now);
    entry->valid.store(true);
  }
  return value;
}

namespace {

StatusFieldCache& processStatusCache() {
  static StatusFieldCache cache;
  return cache;
}

std::optional<std::string> loadSelfStatus() {
  return readFilePrefix(kSelfStatusFile, kProcReadMaxBytes);
}

}  // namespace

uint64_t getVirtualMemoryBytes() { return processStatusCache().read("VmSize", loadSelfStatus); }

uint64_t getResidentMemoryBytes() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  }
  return processStatusCache().read("VmRSS", loadSelfStatus);
}

// ---- files and paths ----

std::string getCurrentDirectory() {
  char* dir = get_current_dir_name();
  if (dir == nullptr) return {};
  std::string text(dir);
  free(dir);
  return text;
}

std::string selectWritableDirectory() {
  const std::string current = getCurrentDirectory();
  // Without a current directory there is nothing to offer but the fallback.
  if (current.empty()) return kFallbackDirectory;
  const std::string probe = current + kProbePrefix + generateUuid();
  // Exclusive creation: never truncates or follows an existing file.
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return kFallbackDirectory;
  close(fd);
  unlink(probe.c_str());
  return current;
}

bool isFileReadable(const std::string& path) {
  if (path.empty()) return false;
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  fclose(file);
  return true;
}

void assignTruncatedAtNul(std::string& out, const char* data, size_t length) {
  if (data == nullptr) {
    out.clear();
    return;
  }
  out.assign(data, length);
  const size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
}

std::string stripTrailingSeparators(std::string_view path) {
  if (path.size() <= 1 || path == "//") return std::string(path);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string pathParent(std::string_view path) {
  std::string p = stripTrailingSeparators(path);
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  if (slash == 1 && p[0] == '/') return "//";
  p = stripTrailingSeparators(std::string_view(p).substr(0, slash));
  return p.empty() ? "." : p;
}

std::string pathFileName(std::string_view path) {
  const std::string p = stripTrailingSeparators(path);
  const size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash + 1 < p.size()) return p.substr(slash + 1);
  return p;
}

std::string pathAppend(std::string_view directory, std::string_view name) {
  name = name.substr(0, name.find('\0'));
  if (directory == "." && !name.empty()) return std::string(name);
  std::string result = stripTrailingSeparators(directory);
  if (!name.empty() && directory != "." && !result.empty() && result.back() != '/') {
    result.push_back('/');
  }
  result.append(name);
  return result;
}

size_t findExtensionDot(std::string_view name) {
  if (name == "." || name == "..") return std::string_view::npos;
  return name.rfind('.');
}

std::string pathExtension(std::string_view path) {
  const std::string name = pathFileName(path);
  const size_t dot = findExtensionDot(name);
  if (dot == std::string::npos) return {};
  return name.substr(dot);
}

std::string pathWithoutExtension(std::string_view path) {
  if (pathExtension(path).empty()) return std::string(path);
  return std::string(path.substr(0, path.rfind('.')));
}

}  // namespace zorva::commons
