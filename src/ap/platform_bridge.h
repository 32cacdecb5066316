// The bridge to the host platform's audio side, kept by the service
// environment: it starts with the environment (the platform's own start-up
// steps, then the platform's session settings in the process-wide audio
// session record) and stops with it, and it tells the vendor and product
// ids of the recording and playout devices in use, from which the
// peripheral processing policy picks its settings. A platform may supply
// its own bridge; without one the environment keeps the generic bridge,
// which knows of no device.
//
// Threading: main queue.
#ifndef ZP_AP_PLATFORM_BRIDGE_H
#define ZP_AP_PLATFORM_BRIDGE_H

#include <cstdint>
#include <string>

namespace zorva::ap {

// An audio device as its maker names it.
struct PlatformDeviceVendorInfo {
  std::string vendorId;
  std::string productId;
};

// What the environment hands the bridge when it starts: the switches of
// its configuration that describe the session.
struct PlatformBridgeData {
  bool audioProcessor = true;
  bool audioDevice = true;
  bool video = false;
  bool remoteConfig = true;
  bool domainLimit = false;
};

class PlatformBridge {
 public:
  // What initialize writes into the process-wide audio session record:
  // flag slots 0-4 take the data's five switches in their order, real slot
  // 0 the platform's session value, integer slot 1 (the record's last) -1.
  // The audio route and the other slots keep what they hold.
  static constexpr int kSessionValueKey = 2;
  static constexpr int32_t kLastSessionField = -1;

  PlatformBridge() = default;
  virtual ~PlatformBridge();
  PlatformBridge(const PlatformBridge&) = delete;
  PlatformBridge& operator=(const PlatformBridge&) = delete;

  // Runs the platform's three start-up steps in order, then fills the audio
  // session record. A running bridge is stopped first.
  void initialize(const PlatformBridgeData& data);
  // Runs the platform's three stop steps in order; nothing when not running.
  void uninitialize();
  bool running() const { return running_; }

  // 0 with `out` filled; negative, `out` untouched, when the platform cannot
  // tell.
  virtual int getRecordDeviceVendorInfo(PlatformDeviceVendorInfo& out) = 0;
  virtual int getPlayoutDeviceVendorInfo(PlatformDeviceVendorInfo& out) = 0;

 protected:
  // Step 1, 2, 3 of the platform's start-up; step 1 needs the data.
  virtual int initializeStep(int step, const PlatformBridgeData& data) = 0;
  // Undoes the start-up step of the same number.
  virtual int uninitializeStep(int step) = 0;
  // The platform's answer to a session query.
  virtual int32_t sessionValue(int key) = 0;

 private:
  bool running_ = false;
};

// The bridge of a platform that supplies none: its steps do nothing, its
// session value is 0 and it knows of no device (-4, not supported).
class ZorvaGenericBridge final : public PlatformBridge {
 public:
  static constexpr int kNotSupported = -4;

  int getRecordDeviceVendorInfo(PlatformDeviceVendorInfo& out) override;
  int getPlayoutDeviceVendorInfo(PlatformDeviceVendorInfo& out) override;

 protected:
  int initializeStep(int, const PlatformBridgeData&) override { return 0; }
  int uninitializeStep(int) override { return 0; }
  int32_t sessionValue(int) override { return 0; }
};

}  // namespace zorva::ap

#endif  // ZP_AP_PLATFORM_BRIDGE_H
