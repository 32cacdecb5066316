// Repeats the leave message of a left channel to the media edge servers: the
// links it travels on are unreliable, so each entry is sent at once and then
// every 80 ms, five times in all, unless the servers answer first and the
// entry is removed.
//
// Threading: main queue only; the timer fires there.
#ifndef ZP_BASE_LEAVE_RESENDER_H
#define ZP_BASE_LEAVE_RESENDER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/packet.h"

namespace zorva::base {

class XpalTimer;

// The edge protocol's broadcast message (service 1, uri 97):
//
//   | field     | encoding                                            |
//   |-----------|-----------------------------------------------------|
//   | channelId | u32                                                 |
//   | userId    | u32                                                 |
//   | sequence  | u16                                                 |
//   | timestamp | u16                                                 |
//   | payload   | string: a whole packed inner message, prefix and all |
class VosBroadcastPacket : public ::commons::packet {
 public:
  static constexpr uint16_t kService = 1;
  static constexpr uint16_t kUri = 97;

  VosBroadcastPacket() : ::commons::packet(kService, kUri) {}

  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;

  uint32_t channelId = 0;
  uint32_t userId = 0;
  uint16_t sequence = 0;
  uint16_t timestamp = 0;
  std::string payload;
};

// An edge-server link as the resender sees it.
class ILeaveMessageSender {
 public:
  virtual ~ILeaveMessageSender() = default;
  // Sends one message; `message` is valid during the call only.
  virtual void sendPacket(const ::commons::packet& message) = 0;
};

using LeaveSenderList = std::vector<std::shared_ptr<ILeaveMessageSender>>;

class LeaveResender {
 public:
  // Time between two sends of one entry.
  static constexpr uint32_t kIntervalMs = 80;
  // Sends of one entry, the first included.
  static constexpr int32_t kMaxSends = 5;

  LeaveResender();
  // Drops every entry and stops the timer without sending. May run inside a
  // sender's sendPacket: the pass that called it stops there.
  ~LeaveResender();
  LeaveResender(const LeaveResender&) = delete;
  LeaveResender& operator=(const LeaveResender&) = delete;

  // Stores an entry under "<section>/<channel>/<user>", replacing one of the
  // same key (its sends start again from the new entry). When the entry is
  // the only one, it is sent at once and the 80 ms timer is started;
  // otherwise it is first sent on the next expiry. `firstSequence` is the
  // sequence number of the first send; later sends count up from it.
  // Requires the main loop to be running.
  void add(const std::string& section, uint32_t channelId, uint32_t userId, LeaveSenderList senders,
           LeaveSenderList moreSenders, uint16_t firstSequence);
  // Forgets the entry of that key, if any; the timer stops with the last one.
  void remove(const std::string& section, uint32_t channelId, uint32_t userId);

  size_t entryCountForTest() const { return entries_.size(); }
  bool timerRunningForTest() const { return timer_ != nullptr; }

 private:
  struct Entry {
    uint32_t channelId = 0;
    uint32_t userId = 0;
    LeaveSenderList senders;
    LeaveSenderList moreSenders;
    uint16_t nextSequence = 0;
    int32_t sendsDone = 0;
  };

  static std::string makeKey(const std::string& section, uint32_t channelId, uint32_t userId);
  // Sends every entry once, in key order, and drops the entries that have
  // been sent kMaxSends times; stops the timer when none is left.
  void runPass();
  void stopTimerIfIdle();

  // Shared so that an entry being sent survives its removal from inside a
  // sender.
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::unique_ptr<XpalTimer> timer_;
  // Cleared by the destructor; a pass holding a copy stops when it sees that.
  std::shared_ptr<bool> alive_;
};

}  // namespace zorva::base

#endif  // ZP_BASE_LEAVE_RESENDER_H
