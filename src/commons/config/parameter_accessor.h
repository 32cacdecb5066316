// The reference-counted parameter object handed to the application: each
// typed setter becomes a one-member JSON document applied through the owner
// at priority 50, each getter a one-key request read back through it.
//
// Codes: 0 success; -2 a bad argument or a value of another JSON type; -7 no
// owner (never had one, or it has gone), or the key is not there. Otherwise
// the owner's own non-zero result.
//
// The application may hold an accessor longer than its owner lives: the
// owner detaches its accessors when it goes, and later calls answer -7.
//
// Thread: calls run on the caller's thread; the owner decides where the work
// happens. The count is atomic; the owner pointer is guarded by ownerMu_,
// held shared while a call is inside the owner.
#ifndef ZP_COMMONS_CONFIG_PARAMETER_ACCESSOR_H
#define ZP_COMMONS_CONFIG_PARAMETER_ACCESSOR_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "zorva/zorva_parameter.h"
#include "zorva/zorva_string.h"

namespace zorva::commons {

class JsonValue;

// The backend of a ParameterAccessor. Outlives the accessors built on it.
class IParameterOwner {
 public:
  // Applies a JSON object document at `priority`; 0 or a negative code.
  virtual int applyParameters(const char* json, int priority) = 0;
  // Fills `out` with the values of the keys named by the JSON array
  // `keys_json` (see ConfigUtil::getParameters); 0 or a negative code.
  virtual int readParameters(const char* keys_json, JsonValue& out) = 0;

 protected:
  virtual ~IParameterOwner() = default;
};

class ParameterAccessor : public IParameterAccessor {
 public:
  // `owner` may be null: every call then returns -7 (after the argument
  // checks).
  explicit ParameterAccessor(IParameterOwner* owner);

  // Reference counting; the count starts at 0 and the release that brings it
  // back to 0 deletes the object.
  void addRef() override;
  int releaseRef() override;
  bool hasOneRef() const override;

 protected:
  ~ParameterAccessor() override;

 public:
  // Deletes the object whatever the count.
  void release() override;

  int setBool(const char* key, bool value) override;
  int setInt(const char* key, int value) override;
  int setUInt(const char* key, unsigned int value) override;
  int setNumber(const char* key, double value) override;
  int setString(const char* key, const char* value) override;
  // `json` is any JSON value text, applied as {key: value}; -2 when it does
  // not parse.
  int setObject(const char* key, const char* json) override;
  // -2 unless `json` is a JSON array.
  int setArray(const char* key, const char* json) override;

  int getBool(const char* key, bool& value) override;
  int getInt(const char* key, int& value) override;
  int getUInt(const char* key, unsigned int& value) override;
  int getNumber(const char* key, double& value) override;
  // `value` is reset to a new string holding the text.
  int getString(const char* key, util::AString& value) override;
  // The member's JSON text when it is an object / an array.
  int getObject(const char* key, util::AString& value) override;
  // `args`, when not null or empty, is sent as "key:args".
  int getArray(const char* key, const char* args, util::AString& value) override;

  // Applies a whole JSON object text unchanged.
  int setParameters(const char* json) override;
  // `path` with every backslash turned into a slash, as a new string in
  // `value`; -2 for a null or empty path.
  int convertPath(const char* path, util::AString& value) override;

  // Called by the owner when it goes: waits for calls that are inside the
  // owner, and every later call answers -7. The owner's calls must not wait
  // for the thread that detaches. Idempotent.
  void detachOwner();

  ParameterAccessor(const ParameterAccessor&) = delete;
  ParameterAccessor& operator=(const ParameterAccessor&) = delete;

 private:
  // Applies {key: node}, taking the node (a cJSON tree in a JsonValue).
  int applyMember(const char* key, JsonValue&& value);
  // Reads `key` (sent as `request`) into `out`: a view of the member in
  // `holder`. 0, -7 or the owner's code.
  int readMember(const char* key, const char* request, JsonValue& holder, JsonValue& out);

  // Runs fn with the owner held; -7 without one.
  template <typename Fn>
  int withOwner(Fn&& fn) {
    std::shared_lock<std::shared_mutex> lock(ownerMu_);
    return owner_ == nullptr ? -7 : fn(*owner_);
  }

  std::atomic<int32_t> refs_{0};
  std::shared_mutex ownerMu_;
  IParameterOwner* owner_;  // guarded by ownerMu_; null once detached
};

}  // namespace zorva::commons

#endif  // ZP_COMMONS_CONFIG_PARAMETER_ACCESSOR_H
