// Named experiment switches. This system configures no trial, so every
// lookup reads the empty value and every switch is off; callers still go
// through these calls so that the paths they select stay explicit.
#ifndef ZP_WEBRTC_VOICE_ENGINE_FIELD_TRIAL_H
#define ZP_WEBRTC_VOICE_ENGINE_FIELD_TRIAL_H

#include <string>
#include <string_view>

namespace webrtc {

class FieldTrial {
 public:
  // The value configured for `name`; empty when the trial is not configured.
  static std::string FindFullName(std::string_view name);
  // Whether the trial's value starts with "Enabled".
  static bool IsEnabled(std::string_view name);
  // As above for a C text; a null name reads as the empty name.
  static std::string FindFullName(const char* name) { return FindFullName(textOrEmpty(name)); }
  static bool IsEnabled(const char* name) { return IsEnabled(textOrEmpty(name)); }

 private:
  static std::string_view textOrEmpty(const char* name) {
    return name ? std::string_view(name) : std::string_view();
  }
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_VOICE_ENGINE_FIELD_TRIAL_H
