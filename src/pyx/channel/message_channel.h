// One subscribed message channel: its join on the messaging service (join
// request, its response and time-out on the request tracker), its
// enlistment in presence, locks and channel metadata, the kick-out and the
// leave. Owned by the channel manager.
//
// Thread: main queue only. Completions of presence that arrive after the
// channel is gone do nothing.
#ifndef ZP_PYX_CHANNEL_MESSAGE_CHANNEL_H
#define ZP_PYX_CHANNEL_MESSAGE_CHANNEL_H

#include <cstdint>
#include <memory>
#include <string>

#include "zorva/pyx_client.h"

namespace zorva::pyx {

class IPyxChannelHost;

// The subscribe options' flag word.
uint32_t subscribeFlags(const PyxSubscribeOptions& options);

class PyxMessageChannel {
 public:
  enum State : uint32_t { kInit = 0, kJoining = 1, kJoined = 2, kFailed = 3 };

  // `host` must outlive the channel.
  PyxMessageChannel(IPyxChannelHost& host, std::string name);
  // Stops the join's time-out and leaves; a subscribe still waiting is
  // answered -11034.
  ~PyxMessageChannel();
  PyxMessageChannel(const PyxMessageChannel&) = delete;
  PyxMessageChannel& operator=(const PyxMessageChannel&) = delete;

  // 0 when the one answer follows through the host; -10017 while a join
  // waits for the service, -11032 when presence is not ready.
  int join(const PyxSubscribeOptions& options, uint64_t requestId);
  // Always 0. A subscribe still waiting is answered -11034 first.
  int leave();
  // A join response: taken only when `seq` is this channel's join request
  // and still pending.
  void onJoinResponse(uint64_t seq, uint32_t code);
  void onKickedOut(uint32_t code);
  // After a reconnection: a channel joining or joined with messages asks
  // the service again.
  void rejoin();

  const std::string& name() const { return name_; }
  uint32_t state() const { return state_; }
  uint64_t joinRequestId() const { return joinRequestId_; }
  const PyxSubscribeOptions& options() const { return options_; }

 private:
  void sendJoinRequest(uint64_t seq);
  void sendLeaveRequest();
  void onJoinTimeout();
  void attendPresence();
  void onChannelDataReady(bool ready, uint64_t requestId);
  // Answers a waiting subscribe with -11034 and forgets it.
  void cancelPendingJoin();
  void clearOptions() { options_ = kNoOptions; }

  static constexpr PyxSubscribeOptions kNoOptions{false, false, false, false, false};

  IPyxChannelHost& host_;
  const std::string name_;
  // Main queue only.
  uint32_t state_ = kInit;
  uint64_t joinRequestId_ = 0;
  uint64_t leaveSeq_ = 0;
  PyxSubscribeOptions options_ = kNoOptions;
  // Presence completions hold it weakly; cleared by the destructor.
  std::shared_ptr<PyxMessageChannel*> self_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CHANNEL_MESSAGE_CHANNEL_H
