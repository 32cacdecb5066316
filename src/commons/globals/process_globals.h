// Process-wide start-up helpers that every subsystem may reach: the
// application event queue and the open-file limit.
#ifndef ZP_COMMONS_GLOBALS_PROCESS_GLOBALS_H
#define ZP_COMMONS_GLOBALS_PROCESS_GLOBALS_H

#include <cstdint>
#include <functional>
#include <optional>

namespace zorva::commons {

// The object-store path and value under which the service object publishes
// the id of its "ZorvaEvent" queue.
inline constexpr char kEventQueuePath[] = "/uw/pyx/event";
inline constexpr char kEventQueueValue[] = "qid";

// The queue every producer of application callbacks posts to: the "qid"
// value of kEventQueuePath; 0 before the service object created the queue
// (or when the value is absent). Any thread.
int getEventQueueId();

// The soft open-file limit the process is raised to.
inline constexpr uint64_t kWantedOpenFiles = 4096;

// The new soft limit for the given limits: min(hard, kWantedOpenFiles) when
// the soft limit is below kWantedOpenFiles; nothing otherwise.
std::optional<uint64_t> openFileSoftLimitTarget(uint64_t soft, uint64_t hard);

// How the limit is read and written; the defaults are getrlimit and
// setrlimit on RLIMIT_NOFILE. Each returns 0 on success.
struct OpenFileLimitOps {
  std::function<int(uint64_t* soft, uint64_t* hard)> get;
  std::function<int(uint64_t soft, uint64_t hard)> set;
};

// Raises the soft open-file limit towards kWantedOpenFiles and logs the
// attempt. A failed read leaves the limit alone; a failed write is only
// logged. Returns the new soft limit when one was set successfully.
std::optional<uint64_t> raiseOpenFileLimit(const OpenFileLimitOps& ops = {});

}  // namespace zorva::commons

#endif  // ZP_COMMONS_GLOBALS_PROCESS_GLOBALS_H
