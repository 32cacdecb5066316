// Helpers shared by the files of the log; not for use elsewhere.
#ifndef ZP_BASE_LOG_LOG_INTERNAL_H
#define ZP_BASE_LOG_LOG_INTERNAL_H

#include <cstdint>

namespace zorva::base {

// Stores the process-wide last error of the log service.
void setLastLogError(int code);
// The xpal thread id of the caller (cached per thread).
int64_t currentLogThreadId();
// Wall-clock microseconds since 1970 on the xpal clock.
int64_t currentLogTimeUs();
// Mirror of the started service's filter (0 when stopped) for the log
// call's first check.
void publishLogFilter(uint32_t filter);
// Lines the log queue refused so far.
uint64_t logRefusedLineCount();

}  // namespace zorva::base

#endif  // ZP_BASE_LOG_LOG_INTERNAL_H
