// The edge login request of both edge clients: its two message forms, the
// builder that fills them from the call, and the sources it reads.
//
//   uri  message               body
//   71   VosLoginReq           u32 cid, u32 uid, u32 version (11), u64 ts (wall-clock ms),
//                              map<u32,string> detail, string ticket
//   74   VosEncryptedLoginReq  u32 cid, u32 uid, u32 version, u64 ts,
//                              bytes scrambledDetail, string ticket
//
// scrambledDetail is the detail map packed as a frame of its own (length
// prefix included) and passed through VosCipher. The detail map holds the
// call's token (key 21) and the account registration text (key 49): neither
// the messages nor the builder ever log them.
#ifndef ZP_RTC_SIGNALING_VOS_LOGIN_H
#define ZP_RTC_SIGNALING_VOS_LOGIN_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "rtc/signaling/vos_message.h"

namespace zorva::rtc {

namespace protocol {

inline constexpr uint32_t kVosLoginVersion = 11;

class VosLoginReq : public ::commons::packet {
  ZP_VOS_MESSAGE(VosLoginReq, 71)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t version = 0;
  uint64_t ts = 0;
  std::map<uint32_t, std::string> detail;
  std::string ticket;
};

class VosEncryptedLoginReq : public ::commons::packet {
  ZP_VOS_MESSAGE(VosEncryptedLoginReq, 74)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t version = 0;
  uint64_t ts = 0;
  std::string scrambledDetail;
  std::string ticket;
};

}  // namespace protocol

// The text of a network type code: 0 "DISCONNECTED", 1 "LAN", 2 "WIFI",
// 3 "2G", 4 "3G", 5 "4G", 6 "5G", any other "NETWORK_UNKOWN".
const char* networkTypeName(int type);

// The users-stream state whose version goes out as detail key 18 and whose
// summary, when it offers one, as key 19. The classic client's stream-type
// table and the multipath client's control channel implement it.
class VosStreamStatusSource {
 public:
  virtual ~VosStreamStatusSource() = default;
  virtual uint32_t streamStatusVersion() const = 0;
  // The stream-type summary text (JSON), or nothing.
  virtual std::optional<std::string> streamTypeSummary() const = 0;
};

// What the login reads of its call context, its subscriptions and the
// process's service environment. Read on the main queue while the request is
// built; nothing is kept.
class VosLoginCallView {
 public:
  virtual ~VosLoginCallView() = default;

  // The call context.
  virtual const char* logTag() const = 0;
  // The login strategy: 1 or 2 build a request, anything else refuses.
  virtual int32_t linkStatus() const = 0;
  virtual uint32_t cid() const = 0;
  virtual uint32_t localUid() const = 0;
  virtual int32_t clientRole() const = 0;  // 1 broadcaster, 2 audience
  virtual int32_t channelProfile() const = 0;
  virtual int32_t audioScenario() const = 0;
  virtual int32_t networkType() const = 0;  // -1: unknown, not sent
  virtual bool userAccountMode() const = 0;
  virtual bool suaSwitch() const = 0;
  virtual uint32_t instantAudioPeriod() const = 0;
  virtual std::string callId() const = 0;
  virtual std::string channelName() const = 0;
  virtual std::string info() const = 0;
  virtual std::string token() const = 0;  // a secret
  // The text the edge lookup stored from its answer's detail entry 4.
  virtual std::string edgeLookupText() const = 0;
  virtual std::string localUserAccount() const = 0;
  virtual std::string accountRegistrationText() const = 0;  // a secret
  // The capability-set text; nothing when the call has no capability manager.
  virtual std::optional<std::string> capabilityText() const = 0;
  // The call's parameter store (an xpal object-store handle).
  virtual int64_t parameterStore() const = 0;

  // The subscription manager: the default subscription flags (bit 0 audio,
  // bit 1 low video, bit 2 high video) and the request to subscribe the local
  // user's own audio.
  virtual uint32_t subscribeFlags() const = 0;
  virtual void requestSelfAudioSubscription(uint32_t uid) = 0;

  // The service environment.
  virtual std::string systemInfo() const = 0;
  virtual std::string localAddress() const = 0;
  virtual std::string appConfigText() const = 0;
  virtual std::string processSessionId() const = 0;
  virtual int proxyType() const = 0;
};

enum class VosLoginClient { kClassic, kMultipath };

// The edge client's own part of the request and of its summary line.
struct VosLoginLink {
  int32_t channelIndex = 0;
  std::string ticket;  // a secret: only its size is logged
  int32_t joinRetriesLeft = 0;
  std::string destination;  // address text, masked in the log
  bool obfuscated = false;
};

// The boolean parameter behind capability bit 0x4000 (0x200 when false).
inline constexpr char kVosLoginCapabilitySwitchKey[] = "rtc.vos.login_capability_switch";
// The largest detail size plus capability text plus ticket that still
// carries the capability text (key 30).
inline constexpr uint32_t kVosLoginCapabilityBudget = 1199;

// Builds the login request of `client` into `out` (the packed frame, prefix
// included): uri 74 when "rtc.enable_userinfo_hidden" is true, else uri 71.
// Returns 0, or -20 when the call's login strategy is neither 1 nor 2; `out`
// is then untouched. `detailSize`, when given, receives the detail size the
// summary line logs.
int buildVosLoginRequest(VosLoginClient client, VosLoginCallView& call,
                         const VosStreamStatusSource& streams, const VosLoginLink& link,
                         std::string& out, uint32_t* detailSize = nullptr);

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_LOGIN_H
