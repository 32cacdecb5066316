// The peripheral APM policy: which of the engine's three processing
// functions (echo cancellation, gain control, noise suppression) to switch
// while a listed peripheral is the recording device. Devices are keyed by
// vendor id "_" product id; the table comes from the configuration's policy
// texts, and the device manager asks for it to be applied or withdrawn at
// every device or route change.
//
// Threading: load runs during service start-up, reset on the main queue;
// the two are not used at the same time. The options manager locks its own
// layer write.
#ifndef ZP_AUDIO_MEDIA_PERIPHERAL_POLICY_H
#define ZP_AUDIO_MEDIA_PERIPHERAL_POLICY_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zorva::audio {

class IAudioEngine;
class MediaPeripheralPolicy;

// What the device manager knows of a device.
struct DeviceVendorInfo {
  std::string vendorId;
  std::string productId;
};

// The shared holder through which the policy is reached; the media engine
// manager keeps it from its first start until it goes.
struct MediaPeripheralPolicyHolder {
  std::shared_ptr<MediaPeripheralPolicy> policy;
};

class MediaPeripheralPolicy {
 public:
  static constexpr char kTag[] = "[USB]";

  // One device's switches; bit 0 of each counts.
  struct Entry {
    int32_t how = 1;  // 1: only while the playout device maps to the same entry
    int32_t aec = 0;
    int32_t agc = 0;
    int32_t ans = 0;
    bool operator==(const Entry&) const = default;
  };

  // Puts an empty policy into `holder` when it has none, then (unless
  // `skip`) reads `text` into it and keeps the text. 0; -1 without a holder.
  // A text that is not a JSON object changes nothing but is kept.
  static int load(MediaPeripheralPolicyHolder* holder, const std::string& text, bool skip);

  // Applies the entry of `rec`'s key to the engine's options (layer 90), or
  // withdraws an applied one. -1 when the policy is disabled or there is no
  // engine; 0 otherwise, also when the engine has no options manager.
  int reset(IAudioEngine* engine, const DeviceVendorInfo& rec, const DeviceVendorInfo& play);

  static std::string keyOf(const DeviceVendorInfo& info) { return info.vendorId + "_" + info.productId; }

  bool enabled() const { return enable_; }
  bool applied() const { return applied_ != 0; }
  const std::vector<std::string>& texts() const { return texts_; }
  const std::map<std::string, Entry>& entries() const { return entries_; }

 private:
  void parse(const std::string& text);

  std::vector<std::string> texts_;
  std::map<std::string, Entry> entries_;
  bool enable_ = true;
  uint32_t applied_ = 0;
  uint32_t saved_aec_ = 0;
  uint32_t saved_agc_ = 0;
  uint32_t saved_ns_ = 0;
  Entry current_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_MEDIA_PERIPHERAL_POLICY_H
