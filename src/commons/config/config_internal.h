// Helpers shared by the configuration sources; not for other components.
#ifndef ZP_COMMONS_CONFIG_CONFIG_INTERNAL_H
#define ZP_COMMONS_CONFIG_CONFIG_INTERNAL_H

#include <cstdint>
#include <string>

#include "xpal/xpal.h"

namespace zorva::commons {

class JsonValue;

// An object-store handle closed when the holder goes.
class KobjHandle {
 public:
  // Opens `path`; with `create` the object (and its parents) is made when
  // missing.
  KobjHandle(const char* path, bool create);
  ~KobjHandle();
  KobjHandle(const KobjHandle&) = delete;
  KobjHandle& operator=(const KobjHandle&) = delete;

  bool ok() const { return handle_ > 0; }
  int64_t get() const { return handle_; }

 private:
  int64_t handle_ = 0;
};

// The string value of `key` in the object; false when the key is empty,
// absent or holds a value of another type.
bool readStringValue(int64_t handle, const std::string& key, std::string& out);

// The key-value store's "expired" number of a value kept for `ttl_ms` from
// now on the xpal_tick_now clock.
int64_t expiryFromNow(int64_t ttl_ms);

// A copy of `value` for log lines, every member whose name marks a secret
// (keys, salts, proxy credentials) masked, at any depth, printed compactly.
std::string configTextForLog(const JsonValue& value);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_CONFIG_CONFIG_INTERNAL_H
