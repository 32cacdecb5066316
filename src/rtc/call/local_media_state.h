// Watches why the local audio may be silent (switched off, paused, uplink
// muted) and tells the call once when it first goes silent, with the
// reasons; announces each change of the local audio device's activity.
//
// Flags text, in bit order: "Disabled;" (che.audio.enabled false),
// "Paused;" (che.audio.paused true), "Mute-Self;" (uplink disabled).
//
// Threading: the call's queue. Created when a call begins, deleted when it
// ends; the call context must outlive it.
#ifndef ZP_RTC_CALL_LOCAL_MEDIA_STATE_H
#define ZP_RTC_CALL_LOCAL_MEDIA_STATE_H

#include <bitset>
#include <memory>
#include <string>

#include "base/signal.h"
#include "rtc/call/call_context_view.h"

namespace zorva::rtc {

class LocalMediaState : public base::SignalReceiver {
 public:
  // Connects to the call's device, mute and uplink signals, then runs init.
  explicit LocalMediaState(CallContextView& call);
  ~LocalMediaState() override { *alive_ = false; }

  // refresh; takes the device activity from the parameters without a
  // signal; emits the call's default stream flags.
  void init();
  // Recomputes the flags; emits the problem text when the audio goes from
  // no reason to at least one.
  void refresh();
  // The flags text into `out`; true when some flag is set.
  bool describe(std::string& out) const;
  void onAudioDeviceChanged(bool enabled);

  bool active() const { return active_; }

 private:
  CallContextView& call_;
  bool active_ = false;
  std::bitset<3> flags_;
  // Cleared on destruction: a slot of a signal we emit may delete us.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_LOCAL_MEDIA_STATE_H
