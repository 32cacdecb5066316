// The engine's service object as applications see it, and the exported
// engine functions.
//
// Codes of the service: 0 success, -1 a task cannot be posted or bound, -2
// invalid argument, -3 initialisation in progress or the environment not
// ready, -4 not supported, -7 not initialised, -8 refused.
//
// Thread: every operation may be called from any thread; most of them run
// their work on the engine's main queue and wait for it.
#ifndef ZORVA_ZORVA_SERVICE_H
#define ZORVA_ZORVA_SERVICE_H

#include <cstdint>

#include "zorva/zorva_export.h"

namespace zorva::ap {
struct ZorvaServiceConfiguration;
struct ZorvaServiceConfigEx;
}  // namespace zorva::ap

namespace zorva {

class IZorvaService {
 public:
  // Initialises the engine once; later calls return 0 and change nothing.
  // -3 while another initialisation runs or when the environment does not
  // become ready; a failed initialisation leaves nothing behind and may be
  // retried.
  virtual int initialize(const ap::ZorvaServiceConfiguration& config) = 0;
  virtual int initializeEx(const ap::ZorvaServiceConfigEx& config) = 0;
  // Drops the caller's use of the service. 0 when this was the last user and
  // the service is gone; -1 otherwise.
  virtual int release() = 0;
  // `path` non-null and `sizeKb` non-zero, else -2. `ares` below 1: nobody
  // waits; otherwise the asynchronous result is completed with the outcome.
  virtual int setLogFile(const char* path, unsigned int sizeKb, int64_t ares) = 0;
  virtual int setLogFilter(unsigned int filter, int64_t ares) = 0;
  // -2 for a null path.
  virtual int setAudioDumpPath(const char* path) = 0;
  virtual void setUseStringUid(bool enabled) = 0;
  virtual bool getUseStringUid() = 0;

 protected:
  virtual ~IZorvaService() = default;
};

}  // namespace zorva

// The process's service object with one more user, or null when the engine
// cannot start. Each successful call is matched by one release().
ZORVA_API zorva::IZorvaService* createZorvaService();
// "2.2.2"; writes the build number through `build` when it is not null. The
// text is static.
ZORVA_API const char* getZorvaSdkVersion(int* build);
// The text of an engine error code; the empty text for an unknown code. The
// text is static.
ZORVA_API const char* getZorvaSdkErrorDescription(int code);
// The engine's clock in milliseconds; -1 when the engine has no clock or is
// not running.
ZORVA_API int64_t getZorvaCurrentMonotonicTimeInMs();
// Not supported: always -4.
ZORVA_API int setZorvaSdkExternalSymbolLoader(void* (*loader)(const char* symbol));

#endif  // ZORVA_ZORVA_SERVICE_H
