// The record the edge-server lookup client emits for every answer, waiting
// time-out and certificate failure, and the codes it carries.
//
// A value built on the main queue and read by the slots of the emission;
// the two address pointers are borrowed from the emitter and valid only
// while the record is being emitted.
#ifndef ZP_RTC_SIGNALING_VOCS_EVENT_DATA_H
#define ZP_RTC_SIGNALING_VOCS_EVENT_DATA_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/address.h"
#include "rtc/call/call_signal.h"
#include "rtc/signaling/vos_address.h"

namespace zorva::rtc {

namespace signal {

struct VocsEventData {
  // The call's vendor id when the answer was handled; 0 in refresh answers,
  // time-outs and certificate events.
  uint32_t vid = 0;
  // 0xFFFFFFFF in refresh answers.
  uint32_t cid = 0;
  uint32_t uid = 0;
  // The access point that answered, or the one whose certificate failed.
  const ip::sockaddr_t* serverAddress = nullptr;
  // The addresses tried without an answer (waiting time-out only).
  const std::vector<ip::sockaddr_t>* serverList = nullptr;
  protocol::vos_address_list vosList;
  protocol::vos_address_list cellularVosList;
  // A secret: never logged in clear.
  std::string ticket;
  // Counts after this answer; 0 when it was not counted. The selector
  // replaces its list when cycleAnswers is 1 and merges otherwise.
  uint32_t totalAnswers = 0;
  uint32_t cycleAnswers = 0;
  uint32_t responseTime = 0;  // ms
  int32_t code = 0;           // vocs_code::
  int32_t serverCode = 0;     // the access point's own code (below 10000)
  std::string localWanIp;
  std::string ispName;
  // This answer left the client with more than one public address.
  bool minorIsp = false;
  uint32_t connectType = 0;  // 2 over a TCP link, else 1 (lookup answers)
  std::string apDetailText;
  uint32_t apClientVersion = 0;
  uint32_t apServerType = 0;  // 1 known access-point text, else 2
  // 0 from the public access points; from the local one, its answer count
  // in this cycle.
  uint32_t localAp = 0;
  std::vector<std::string> localAddresses;
  std::vector<std::string> secondLocalAddresses;
  bool mark = true;
  std::string nat64Prefix;
  // Cleared by answers on service 1: the controller makes the classic
  // client for them.
  bool clientKindFlag = true;
  // First lookup answer of the call: 1 when the remote configuration had
  // answered already, 2 when not; 0 afterwards.
  int32_t receiveChannelTds = 0;
  std::string advancedAreaName;
  uint32_t longConnection = 0;
  uint32_t preAllocate = 0;
};

}  // namespace signal

// The signal type that carries the record.
using VocsEventSignal = CallSignal<const signal::VocsEventData&>;

// Event codes of VocsEventData.
namespace vocs_code {
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kApCode14 = 101;
inline constexpr int32_t kApCode7 = 102;
// No edge server, access-point code 19, or a retry asked by detail 14.
inline constexpr int32_t kNoServer = 103;
inline constexpr int32_t kWaitingTimeout = 104;
inline constexpr int32_t kApOther = 105;
inline constexpr int32_t kApCodes10And13 = 109;
inline constexpr int32_t kApKeyCodes = 110;  // access-point codes 5, 9, 11, 12, 15
inline constexpr int32_t kApCode23 = 65541;
// Certificate verify results 1..11 give 66000..66010.
inline constexpr int32_t kCertFailedBase = 65999;
}  // namespace vocs_code

// The event code of an answer with the access point's own code (the part
// below 10000, not 0).
int32_t vocsEventCodeForApCode(uint32_t apCode);

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOCS_EVENT_DATA_H
