/*
 * Answers two kinds of processor query. The core count comes from sysconf and is cached in an
 * atomic, with a mutex around the slow path; features go through the GetCPUInfo pointer, which
 * starts at the CPUID probe. On processors other than x86 the probe compiles to fixed answers.
 */
#include "webrtc/system_wrappers/cpu_info.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define ZP_HAVE_CPUID 1
#endif

#include "webrtc/rtc_base/logging.h"

namespace webrtc {
namespace {

std::atomic<uint32_t> g_number_of_cores{0};  // 0 until read
std::mutex g_number_of_cores_mutex;          // one reader (and one log line) at a time

}  // namespace

uint32_t DetectNumberOfCores() {
  uint32_t cores = g_number_of_cores.load(std::memory_order_acquire);
  if (cores != 0) return cores;
  std::lock_guard<std::mutex> lock(g_number_of_cores_mutex);
  // Another thread may have filled the cache while this one waited for the mutex. Relaxed is
  // enough here because the mutex already orders the two threads.
  cores = g_number_of_cores.load(std::memory_order_relaxed);
  if (cores != 0) return cores;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // A failed query (-1) must not read as four billion cores.
  cores = online > 0 ? static_cast<uint32_t>(online) : 1;
  RTC_LOG(Info, "Available number of cores: ", cores);
  g_number_of_cores.store(cores, std::memory_order_release);
  return cores;
}

void ResetNumberOfCoresForTest() {
  std::lock_guard<std::mutex> lock(g_number_of_cores_mutex);
  g_number_of_cores.store(0, std::memory_order_release);
}

int32_t GetCPUInfoByCpuid(uint32_t feature) {
#ifdef ZP_HAVE_CPUID
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (feature == kCpuMaxFrequencyMhz) {
    // Leaf 0x16 (frequency information) exists only from that highest leaf on.
    if (__get_cpuid_max(0, nullptr) < 0x16) return -1;
    // __cpuid does not check that the leaf exists, hence the test above. EBX returns the maximum
    // frequency in MHz.
    __cpuid(0x16, eax, ebx, ecx, edx);
    return static_cast<int32_t>(ebx);
  }
  if (feature != kSSE2 && feature != kSSE3 && feature != kAVX) return 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
  switch (feature) {
    case kSSE2:
      return (edx >> 26) & 1;
    case kSSE3:
      return ecx & 1;
    case kAVX: {
      // All three bits must be set: with AVX present but OSXSAVE clear, the operating system has
      // not enabled XSAVE and the answer is 0.
      constexpr unsigned kXsave = 1u << 26, kOsXsave = 1u << 27, kAvx = 1u << 28;
      return (ecx & (kXsave | kOsXsave | kAvx)) == (kXsave | kOsXsave | kAvx) ? 1 : 0;
    }
    default:
      return 0;
  }
#else
  return feature == kCpuMaxFrequencyMhz ? -1 : 0;
#endif
}

CPUInfoFunction GetCPUInfo = &GetCPUInfoByCpuid;

}  // namespace webrtc
