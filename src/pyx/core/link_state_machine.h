// The link state of the messaging service and of every stream channel of one
// client.
//
// The machine decides no transition: its callers (the facade, the session,
// the stream channels) choose the new state, the operation and the reason.
// It records the change, ignores a change to the state already held, derives
// the resumed flag, reports the change to the application through the events
// notifier and hands a PyxLinkStateChange to the context's link-state signal.
//
// Thread: the main queue only, for every member. The notifier is called
// before the signal runs; the stored state changes only after both.
#ifndef ZP_PYX_CORE_LINK_STATE_MACHINE_H
#define ZP_PYX_CORE_LINK_STATE_MACHINE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "zorva/pyx_event_handler.h"

namespace zorva::pyx {

class PyxEventNotifier;

// Reasons of a link state change; their texts are linkReasonText's.
inline constexpr uint8_t kPyxLinkReasonUnknown = 0;
inline constexpr uint8_t kPyxLinkReasonReconnectTimeout = 9;
inline constexpr uint8_t kPyxLinkReasonCount = 37;

// The record handed to the context's link-state signal.
struct PyxLinkStateChange {
  int32_t state = 0;
  int32_t previousState = 0;
  // PyxServiceType.
  int32_t serviceType = 0;
  int32_t operation = 0;
  int32_t reason = 0;
  // "" for the messaging service.
  std::string channel;
  // Milliseconds spent in the previous state.
  int64_t timeCostMs = 0;
};

// One stream channel's state; all zero (IDLE, IDLE, tick 0) when made.
struct ChannelLinkState {
  uint8_t state = 0;
  uint8_t previousState = 0;
  int64_t lastChangeMs = 0;
};

// What the machine needs of its context. Main queue only.
class IPyxLinkStateHost {
 public:
  virtual ~IPyxLinkStateHost() = default;
  // Where changes are reported; null reports nothing.
  virtual PyxEventNotifier* eventNotifier() = 0;
  // The service's time, for the event's timestamp.
  virtual uint64_t getServerTime() = 0;
  // The names of the subscribed message channels: the channels a change of
  // the messaging service affects.
  virtual std::vector<std::string> messageChannelNames() = 0;
  // Emits the link-state signal with the record, which no listener keeps.
  virtual void emitLinkStateChange(const PyxLinkStateChange& change) = 0;
};

class PyxLinkStateMachine {
 public:
  // `host` must outlive the machine. Call on the main queue.
  explicit PyxLinkStateMachine(IPyxLinkStateHost& host);
  ~PyxLinkStateMachine();
  PyxLinkStateMachine(const PyxLinkStateMachine&) = delete;
  PyxLinkStateMachine& operator=(const PyxLinkStateMachine&) = delete;

  // A change of the messaging service. States are PyxLinkState values,
  // operations PyxLinkOperation values.
  void changeLinkState(uint8_t state, uint8_t operation, uint8_t reason);
  // A change of a stream channel (its entry is made when missing).
  void changeLinkState(const std::string& channel, uint8_t state, uint8_t operation,
                       uint8_t reason);

  uint8_t getServiceState() const { return serviceState_; }
  // An unknown channel gets an entry and answers IDLE.
  uint8_t getState(const std::string& channel);
  // The channel becomes IDLE (its entry made when missing); its previous
  // state and time stay; nothing is reported.
  void resetChannelState(const std::string& channel);
  // True when the channel had an entry.
  bool removeChannel(const std::string& channel);

  // The description of a reason; "" for an unknown one. Static text, any
  // thread.
  static const char* linkReasonText(uint8_t reason);
  // The reason an error code gives; 0 (logged) for a code without one.
  static uint8_t errorToLinkReason(int32_t errorCode);

 private:
  // Runs the task "changeLinkState" that emits the record, inline when
  // already on the main queue, else marshalled there and waited for.
  void emitChange(const PyxLinkStateChange& change);

  // Fixed after construction.
  IPyxLinkStateHost& host_;
  // Main queue only.
  uint8_t serviceState_ = 0;
  uint8_t servicePreviousState_ = 0;
  std::map<std::string, ChannelLinkState> channels_;
  int64_t serviceLastChangeMs_ = 0;
  // The reference the marshalled task runs under.
  base::XpalRefPtr<base::XpalRefObject> ref_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CORE_LINK_STATE_MACHINE_H
