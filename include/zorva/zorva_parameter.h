// The parameter object the engine hands to applications: typed setters and
// getters of the engine's dotted keys (for example "che.audio.custom_payload_type"
// or the addresses of the application's servers). Each setter applies a
// one-member JSON document at the application's priority; each getter reads
// one key back.
//
// Codes: 0 success; -2 a null or empty key, a null text, a text that is not
// the JSON the operation needs, or a stored value of another JSON type; -7
// the engine behind the object has gone, or the key is not set. Otherwise
// the engine's own non-zero result.
//
// Thread: any thread. The object is counted: the engine hands it out with
// one reference for the caller, which gives it back with releaseRef(). It
// stays safe to call after the engine stopped (every call then answers -7).
#ifndef ZORVA_ZORVA_PARAMETER_H
#define ZORVA_ZORVA_PARAMETER_H

#include "zorva/zorva_string.h"

namespace zorva {

class IParameterAccessor {
 public:
  virtual void addRef() = 0;
  // The count left; the release that brings it to 0 deletes the object.
  virtual int releaseRef() = 0;
  virtual bool hasOneRef() const = 0;

 protected:
  virtual ~IParameterAccessor() = default;

 public:
  // Deletes the object whatever the count; meant for the engine only.
  virtual void release() = 0;

  virtual int setBool(const char* key, bool value) = 0;
  virtual int setInt(const char* key, int value) = 0;
  virtual int setUInt(const char* key, unsigned int value) = 0;
  virtual int setNumber(const char* key, double value) = 0;
  virtual int setString(const char* key, const char* value) = 0;
  // `json` is any JSON value text, applied as {key: value}.
  virtual int setObject(const char* key, const char* json) = 0;
  // -2 unless `json` is a JSON array.
  virtual int setArray(const char* key, const char* json) = 0;

  virtual int getBool(const char* key, bool& value) = 0;
  virtual int getInt(const char* key, int& value) = 0;
  virtual int getUInt(const char* key, unsigned int& value) = 0;
  virtual int getNumber(const char* key, double& value) = 0;
  // `value` receives a new string holding the text.
  virtual int getString(const char* key, util::AString& value) = 0;
  // The member's JSON text when it is an object / an array.
  virtual int getObject(const char* key, util::AString& value) = 0;
  // `args`, when not null or empty, is sent with the key as "key:args".
  virtual int getArray(const char* key, const char* args, util::AString& value) = 0;

  // Applies a whole JSON object text unchanged; -2 for a null or empty text.
  virtual int setParameters(const char* json) = 0;
  // `path` with every backslash turned into a slash, as a new string in
  // `value`; -2 for a null or empty path.
  virtual int convertPath(const char* path, util::AString& value) = 0;
};

}  // namespace zorva

#endif  // ZORVA_ZORVA_PARAMETER_H
