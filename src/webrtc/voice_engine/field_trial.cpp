/*
 * Looks a name up by scanning a constant text of name and value pairs from the front; the first
 * match wins.
 */
#include "webrtc/voice_engine/field_trial.h"

namespace webrtc {

namespace {
// "Name/Value/Name/Value/" pairs; empty for the life of the process.
constexpr std::string_view kFieldTrialText = "";
}  // namespace

std::string FieldTrial::FindFullName(std::string_view name) {
  std::string_view rest = kFieldTrialText;
  while (!rest.empty()) {
    const size_t name_end = rest.find('/');
    if (name_end == std::string_view::npos) break;
    const size_t value_end = rest.find('/', name_end + 1);
    // A name or value without its closing slash ends the scan as not found.
    if (value_end == std::string_view::npos) break;
    if (rest.substr(0, name_end) == name) {
      return std::string(rest.substr(name_end + 1, value_end - name_end - 1));
    }
    // In "A/1/B/2/", looking for B skips "A/1/" and then returns "2".
    rest.remove_prefix(value_end + 1);
  }
  return std::string();
}

bool FieldTrial::IsEnabled(std::string_view name) {
  // Only the prefix counts, so "Enabled-50" is on as well.
  return FindFullName(name).starts_with("Enabled");
}

}  // namespace webrtc
