// The call context as the edge-server lookup client sees it.
//
// Ownership: the call's controller bridge owns one beside its controller;
// the context is borrowed and outlives it.
//
// Threading: main queue only.
#ifndef ZP_RTC_CALL_CALL_VOCS_VIEW_H
#define ZP_RTC_CALL_CALL_VOCS_VIEW_H

#include <cstdint>
#include <string>

#include "rtc/signaling/vocs_client.h"

namespace zorva::rtc {

class CallContext;

class CallVocsView final : public VocsCallView {
 public:
  explicit CallVocsView(CallContext& context) : context_(context) {}

  const char* getLogTag() const override;
  uint32_t getLocalUid() const override;
  std::string getLocalUserAccount() const override;
  std::string channelName() const override;
  std::string token() const override;
  std::string callId() const override;
  int getConnectionId() const override;
  int64_t parameterStore() const override;
  int32_t linkStatus() const override;
  void setLinkStatus(int32_t status) override;
  bool joined() const override;
  int32_t clientRole() const override;
  int32_t audioScenario() const override;
  uint32_t reportBitrate() const override;
  uint32_t vendorId() const override;
  void setVendorId(uint32_t vid) override;
  void setEdgeLookupDone(int32_t value) override;
  void setEdgeLoginText(const std::string& text) override;
  void setServerTime(uint64_t serverTsMs, uint64_t arrivalTickMs) override;
  int elapsedSinceJoin() const override;
  ap::ApServerConfig& apServerConfig() override;
  const signal::VocsEventData* preAllocatedEvent() const override;
  CallSignals& callSignals() override;

 private:
  CallContext& context_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_VOCS_VIEW_H
