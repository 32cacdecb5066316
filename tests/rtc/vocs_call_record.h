// The lookup client's call as a plain record: what the lookup client reads
// and writes of its call, as public fields. Shared by its tests, its fuzz
// target and its benchmark.
#ifndef ZP_TESTS_RTC_VOCS_CALL_RECORD_H
#define ZP_TESTS_RTC_VOCS_CALL_RECORD_H

#include <cstdint>
#include <optional>
#include <string>

#include "ap/ap_records.h"
#include "rtc/call/call_signals.h"
#include "rtc/signaling/vocs_client.h"

namespace zorva::rtc::vocs_test {

// `store` is the parameter store handle; -1 reads every key as absent.
class VocsCallRecord : public VocsCallView {
 public:
  // The handle is fixed for the life of the record, while the public fields may be changed by a
  // test at any time between two calls of the client.
  explicit VocsCallRecord(int64_t store) : store_(store) {}
  const char* getLogTag() const override { return "[CONN-1]"; }
  uint32_t getLocalUid() const override { return uid; }
  std::string getLocalUserAccount() const override { return account; }
  std::string channelName() const override { return channel; }
  std::string token() const override { return key; }
  std::string callId() const override { return "call-1"; }
  int getConnectionId() const override { return 1; }
  // Hands out the handle alone; the record neither opens nor closes the store.
  int64_t parameterStore() const override { return store_; }
  int32_t linkStatus() const override { return link; }
  void setLinkStatus(int32_t status) override { link = status; }
  bool joined() const override { return isJoined; }
  int32_t clientRole() const override { return role; }
  int32_t audioScenario() const override { return scenario; }
  uint32_t reportBitrate() const override { return bitrate; }
  uint32_t vendorId() const override { return vid; }
  void setVendorId(uint32_t v) override { vid = v; }
  void setEdgeLookupDone(int32_t value) override { edgeLookupDone = value; }
  void setEdgeLoginText(const std::string& text) override { loginText = text; }
  // Keeps the server time and drops the second argument.
  void setServerTime(uint64_t serverTsMs, uint64_t) override { serverTs = serverTsMs; }
  int elapsedSinceJoin() const override { return 5; }
  // Returns the record's own configuration by reference, so a change a test makes to `local` is
  // seen at the client's next read.
  ap::ApServerConfig& apServerConfig() override { return local; }
  // The pointer leads into the record and holds as long as `preAllocated` keeps its value. Null
  // stands for a call without a stored event.
  const signal::VocsEventData* preAllocatedEvent() const override {
    return preAllocated ? &*preAllocated : nullptr;
  }
  CallSignals& callSignals() override { return bank; }

  uint32_t uid = 1234;
  std::string account;
  std::string channel = "room";
  std::string key = "token-1";
  // The tests use 2 as the status that lets a lookup go out and 3 as the aborted one, which the
  // client also writes here through setLinkStatus().
  int32_t link = 2;
  bool isJoined = false;
  int32_t role = 1;
  int32_t scenario = 0;
  uint32_t bitrate = 48;
  uint32_t vid = 0;
  // Starts at -1, so that the 1 written after an answer can be told from a value that was not set.
  int32_t edgeLookupDone = -1;
  std::string loginText;
  uint64_t serverTs = 0;
  ap::ApServerConfig local;
  std::optional<signal::VocsEventData> preAllocated;
  CallSignals bank;

 private:
  int64_t store_;
};

}  // namespace zorva::rtc::vocs_test

#endif  // ZP_TESTS_RTC_VOCS_CALL_RECORD_H
