// The one packet-size limit (MTU, bytes) the media of a call may use. It
// combines a size fixed by configuration, the path MTU the edge client
// probes and whether packet encryption is on, and announces every change
// through its callback.
//
// Threading: main queue only.
#ifndef ZP_RTC_NETWORK_QUALITY_MTU_CONTROLLER_H
#define ZP_RTC_NETWORK_QUALITY_MTU_CONTROLLER_H

#include <cstdint>
#include <functional>
#include <optional>

namespace zorva::rtc {

class MtuController {
 public:
  static constexpr int32_t kDefaultMtu = 1200;
  // Headers a probed path loses to the media's own framing.
  static constexpr int32_t kProbeOverhead = 36;
  static constexpr int32_t kEncryptionOverhead = 41;

  // `fixedMtu` above 0 is used unchanged; `onMtuChanged` may be empty. The
  // first value is announced before the constructor returns.
  MtuController(int32_t fixedMtu, std::function<void(int32_t)> onMtuChanged);

  // The fixed size from the configuration's two keys (the maximum payload
  // size, then the older video key): each one set is logged and the later
  // wins; -1 when neither is set.
  static int32_t fixedMtuFromConfig(std::optional<int32_t> maxPayloadSize,
                                    std::optional<int32_t> maxVideoPayload);

  // Recomputes and announces the value when it changed.
  void update();
  // Encryption off, no probe; then update.
  void reset();
  void setEncrypted(bool encrypted);
  // `mtu` is the probed path MTU; any value is accepted (only one between
  // 37 and 1235 lowers the limit).
  void setProbedMtu(int32_t mtu);
  int32_t computeMtu() const;

  int32_t currentMtu() const { return currentMtu_; }

 private:
  int32_t currentMtu_ = 0;
  int32_t fixedMtu_;
  int32_t probedMtu_ = -1;
  bool encrypted_ = false;
  std::function<void(int32_t)> onMtuChanged_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_NETWORK_QUALITY_MTU_CONTROLLER_H
