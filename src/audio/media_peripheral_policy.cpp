#include "audio/media_peripheral_policy.h"

#include "audio/audio_engine.h"
#include "audio/options/audio_options_manager.h"
#include "base/log/log.h"
#include "commons/json_value.h"

namespace zorva::audio {
namespace {

// "VID" or "PID" as text: the string when non-empty, else the number in
// decimal (0 when absent or of another type).
std::string idText(const commons::JsonValue& object, const char* name) {
  std::string text;
  object.tryGetString(name, text);
  if (!text.empty()) return text;
  return std::to_string(object.getUint(name, 0));
}

}  // namespace

int MediaPeripheralPolicy::load(MediaPeripheralPolicyHolder* holder, const std::string& text, bool skip) {
  if (!holder) return -1;
  if (!holder->policy) holder->policy = std::make_shared<MediaPeripheralPolicy>();
  if (skip) return 0;
  holder->policy->parse(text);
  holder->policy->texts_.push_back(text);
  return 0;
}

void MediaPeripheralPolicy::parse(const std::string& text) {
  const commons::JsonValue root(text);
  if (!root.isObject()) return;
  if (root.hasNumber("enable")) enable_ = root.getInt("enable", 0) == 1;
  const commons::JsonValue list = root.getArray("value");
  // Walk siblings: indexing a long list would rescan it for every element.
  for (commons::JsonValue item = list.children(); item.isValid(); item = item.next()) {
    if (!item.isObject()) continue;
    std::string vendor;
    item.tryGetString("VID", vendor);
    if (vendor.empty()) {
      const uint32_t number = item.getUint("VID", 0);
      if (number == 0) continue;
      vendor = std::to_string(number);
    }
    Entry entry;
    entry.how = item.getInt("How", 0);
    const commons::JsonValue apm = item.getObject("APMPolicy");
    entry.aec = apm.getInt("AEC", 1);
    entry.agc = apm.getInt("AGC", 1);
    entry.ans = apm.getInt("ANS", 1);
    entries_[vendor + "_" + idText(item, "PID")] = entry;
  }
}

int MediaPeripheralPolicy::reset(IAudioEngine* engine, const DeviceVendorInfo& rec, const DeviceVendorInfo& play) {
  if (!enable_ || !engine) return -1;
  std::shared_ptr<AudioOptionsManager> manager = engine->GetAudioOptionsManager();
  if (!manager) return 0;
  AudioOptions options = manager->getAudioOptions();

  const std::string key = keyOf(rec);
  const auto found = entries_.find(key);
  base::log(base::kLogInfo, "%s search-Key = %s, result = %s", kTag, key.c_str(),
            found != entries_.end() ? "success" : "failed");
  bool apply = found != entries_.end();
  if (apply && found->second.how == 1) {
    const auto playFound = entries_.find(keyOf(play));
    apply = playFound == found;
  }

  if (apply) {
    const Entry& entry = found->second;
    if (applied_ == 0) {
      applied_ = 1;
      if (options.apm_enable_aec) {
        saved_aec_ = *options.apm_enable_aec ? 1 : 0;
      } else {
        base::log(base::kLogInfo, "%s apm_enable_aec no value", kTag);
      }
      if (options.apm_enable_agc) {
        saved_agc_ = *options.apm_enable_agc ? 1 : 0;
      } else {
        base::log(base::kLogInfo, "%s apm_enable_agc no value", kTag);
      }
      if (options.apm_enable_ns) {
        saved_ns_ = *options.apm_enable_ns ? 1 : 0;
      } else {
        base::log(base::kLogInfo, "%s apm_enable_ns no value", kTag);
      }
    }
    options.apm_enable_aec = (entry.aec & 1) != 0;
    options.apm_enable_agc = (entry.agc & 1) != 0;
    options.apm_enable_ns = (entry.ans & 1) != 0;
    base::log(base::kLogInfo, "%s Setting apm plolicy for %s: aec=%d, agc=%d, ans=%d", kTag, key.c_str(),
              entry.aec & 1, entry.agc & 1, entry.ans & 1);
    base::log(base::kLogInfo, "%s Saved Old plolicy: aec=%u, agc=%u, ans=%u", kTag, saved_aec_, saved_agc_,
              saved_ns_);
    manager->setAudioOptions(options, 90);
    current_ = entry;
    return 0;
  }

  if (applied_ == 1) {
    applied_ = 0;
    // Only what still holds the policy's value goes back: a switch changed
    // since belongs to whoever changed it.
    const auto restore = [](std::optional<bool>& option, int32_t policy, uint32_t saved) {
      if (option && *option == ((policy & 1) != 0)) option = (saved & 1) != 0;
    };
    restore(options.apm_enable_aec, current_.aec, saved_aec_);
    restore(options.apm_enable_agc, current_.agc, saved_agc_);
    restore(options.apm_enable_ns, current_.ans, saved_ns_);
    const auto valueOf = [](const std::optional<bool>& option) { return option ? (*option ? 1 : 0) : -1; };
    base::log(base::kLogInfo, "%s Reset apm plolicy: aec=%d, agc=%d, ans=%d", kTag,
              valueOf(options.apm_enable_aec), valueOf(options.apm_enable_agc), valueOf(options.apm_enable_ns));
    manager->setAudioOptions(options, 90);
  }
  return 0;
}

}  // namespace zorva::audio
