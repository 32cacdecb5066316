// CPU queries of the media engine: the number of online cores and a probe of
// processor features through the identification instruction.
#ifndef ZP_WEBRTC_SYSTEM_WRAPPERS_CPU_INFO_H
#define ZP_WEBRTC_SYSTEM_WRAPPERS_CPU_INFO_H

#include <cstdint>

namespace webrtc {

// Features that GetCPUInfo answers; any other value answers 0.
enum CPUFeature : uint32_t {
  kSSE2 = 0,              // 1 when present
  kSSE3 = 1,              // 1 when present
  kCpuMaxFrequencyMhz = 2,  // MHz, or -1 when the processor does not report it
  kAVX = 4,               // 1 when AVX is usable (XSAVE, AVX and OSXSAVE set)
};

// Online processors, read from the system on the first call (which logs the
// count once) and cached. Never 0. Any thread.
uint32_t DetectNumberOfCores();
// Forgets the cached count, so that the next call reads and logs again.
void ResetNumberOfCoresForTest();

// The probe, reached through a process-wide pointer so that a test or a
// platform without the instruction can stand in for it. Any thread.
using CPUInfoFunction = int32_t (*)(uint32_t feature);
extern CPUInfoFunction GetCPUInfo;
// What the pointer holds at start: the identification instruction's answer.
int32_t GetCPUInfoByCpuid(uint32_t feature);

}  // namespace webrtc

#endif  // ZP_WEBRTC_SYSTEM_WRAPPERS_CPU_INFO_H
