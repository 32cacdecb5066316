// Capability sets exchanged with the media server: the local client's
// optional features by type, packed as bitsets; the negotiated set is the
// local capabilities the remote side also has.
//
// Packed set (the packer framing):
//
//   | bytes | field                                                     |
//   |-------|-----------------------------------------------------------|
//   | 2     | length prefix, the whole message                          |
//   | 2     | entry count (length form)                                 |
//   | ...   | per type, ascending: type byte, bitset as a string        |
//
// Bitset byte i, bit j (least significant first) stands for id 8i + j;
// trailing zero bytes are dropped (1 to 32 bytes); empty types are not sent.
// Labels never leave the process.
//
// Threading: the main queue; nothing here locks.
#ifndef ZP_RTC_CALL_CAPABILITY_SET_H
#define ZP_RTC_CALL_CAPABILITY_SET_H

#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "rtc/call/call_timer.h"

namespace zorva::rtc {

// type -> id -> local label
using CapabilityMap = std::map<uint8_t, std::map<uint8_t, std::string>>;
using CapabilityBits = std::bitset<256>;

class CapabilitySetManager {
 public:
  using QueryFunction = std::function<void(CapabilityMap&)>;
  using ChangedFunction = std::function<void(const CapabilityMap&)>;

  CapabilitySetManager(QueryFunction query, ChangedFunction changed);
  virtual ~CapabilitySetManager() = default;

  // Applies the remote side's packed set and hands the negotiated map to
  // the changed function (also when it is empty or the set unreadable).
  virtual void onRemoteCapabilitySetChanged(const std::string& packed);
  // Collects the local capabilities afresh; empty when none are declared.
  virtual std::string packLocalCapabilities();

  const CapabilityMap& localCapabilities() const { return local_; }

 private:
  QueryFunction query_;
  ChangedFunction changed_;
  std::map<uint8_t, CapabilityBits> local_bits_;
  CapabilityMap local_;
};

// One per media-server client: sends the local set with a sequence number
// and resends it every 200 ms until the server acknowledges that number;
// acknowledges the server's sets and ignores stale ones.
class CapabilitySetSync {
 public:
  using TimerFunction =
      std::function<std::unique_ptr<CallTimer>(std::function<void()> callback, uint64_t period_ms)>;
  using AckFunction = std::function<void(uint64_t seq, int value)>;
  using SendFunction = std::function<void(uint64_t seq, const std::string& packed)>;

  static constexpr uint64_t kResendMs = 200;

  // `manager` must outlive the sync object.
  CapabilitySetSync(CapabilitySetManager* manager, TimerFunction timer, AckFunction ack,
                    SendFunction send);

  void setCapabilitySet(const std::string& packed);
  void onCapabilitySet(uint64_t seq, const std::string& packed);
  void onCapabilitySetAck(uint64_t seq);
  // The connection ended: forgets the remote side and the current set; the
  // local sequence keeps counting.
  void reset();

  uint64_t localSeq() const { return local_seq_; }
  bool resending() const { return resend_timer_ != nullptr; }

 private:
  void synchronise();

  CapabilitySetManager* manager_;
  TimerFunction timer_function_;
  AckFunction ack_function_;
  SendFunction send_function_;
  uint64_t local_seq_ = 0;
  uint64_t latest_remote_seq_ = 0;
  std::string current_;
  std::unique_ptr<CallTimer> resend_timer_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CAPABILITY_SET_H
