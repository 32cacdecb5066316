// The join command of a call: built by the connection when the application
// connects, checked and completed (uid) by the call context, then handed to
// the call manager and the edge-server lookup. Kept in memory only.
#ifndef ZP_RTC_CALL_JOIN_COMMAND_H
#define ZP_RTC_CALL_JOIN_COMMAND_H

#include <cstdint>
#include <string>

namespace zorva::rtc::protocol {

struct CmdJoinChannel {
  // Tick (ms) of the connect request: the application's start time when
  // given and positive, else the tick at the request.
  uint64_t joinStartTick = 0;
  // A secret: never logged. The application id when the application gave none.
  std::string token;
  std::string channelName;
  std::string info;
  // The local user id as the application gave it: a string account or a
  // decimal uid.
  std::string userAccount;
  // 0 until known.
  uint32_t uid = 0;
  bool useStringUid = false;
};

}  // namespace zorva::rtc::protocol

#endif  // ZP_RTC_CALL_JOIN_COMMAND_H
