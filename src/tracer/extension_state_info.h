// The state sample of one audio or video extension, as the metadata reports
// gather it from their sources.
#ifndef ZP_TRACER_EXTENSION_STATE_INFO_H
#define ZP_TRACER_EXTENSION_STATE_INFO_H

#include <cstdint>
#include <string>

namespace zorva::tracer {

// Constructed empty: featureId 0 means "no sample".
struct ExtensionStateInfo {
  int64_t ts = 0;         // wall-clock ms since 1970
  int32_t featureId = 0;  // kind of the feature
  std::string provider;   // provider name, empty for built-in filters
  bool enabled = false;
  // JSON members without the enclosing braces: "key":value, separated by ", ".
  std::string param;
  std::string name;  // the feature's name as the source reports it
};

}  // namespace zorva::tracer

#endif  // ZP_TRACER_EXTENSION_STATE_INFO_H
