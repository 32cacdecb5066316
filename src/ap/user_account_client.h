// UserAccountClient: turns string user accounts into the integer uids by
// which users are known in channels, through the access points' "sua"
// service (10). Answers are cached per (application id, account) for the
// life of the client; callers asking for an account whose lookup is under
// way wait on that one request. Log tag "[UAC]".
//
// Main queue only: calls, answers and the change signals run there. Only the
// random-uid counter is atomic.
#ifndef ZP_AP_USER_ACCOUNT_CLIENT_H
#define ZP_AP_USER_ACCOUNT_CLIENT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ap/ap_client_interfaces.h"
#include "ap/ap_records.h"
#include "base/packet.h"
#include "base/signal.h"

namespace zorva::ap {

inline constexpr uint32_t kSuaServiceId = 10;
inline constexpr uint16_t kSuaV2RequestUri = 18;
inline constexpr uint16_t kSuaV2ResponseUri = 9;
inline constexpr uint16_t kSuaV3RequestUri = 33;
inline constexpr uint16_t kSuaV3ResponseUri = 34;
// Accounts of this many bytes or more are refused.
inline constexpr size_t kMaxUserAccountLength = 256;

// "sua" bodies (service 0; strings length-prefixed):
//   | message        | uri | fields                                          |
//   |----------------|-----|-------------------------------------------------|
//   | v2 request     | 18  | account                                         |
//   | v2 answer      | 9   | appId, account, u32 uid                         |
//   | v3 request     | 33  | account, map u32->string detail                 |
//   | v3 answer      | 34  | appId, account, u32 uid, ticket, map detail     |
class SuaRequest : public ::commons::packet {
 public:
  explicit SuaRequest(bool v3) : packet(0, v3 ? kSuaV3RequestUri : kSuaV2RequestUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;

  std::string userAccount;
  std::map<uint32_t, std::string> detail;  // v3 only; sent empty
};

// Either answer form; a v2 answer leaves ticket and detail empty.
class SuaResponse : public ::commons::packet {
 public:
  explicit SuaResponse(bool v3) : packet(0, v3 ? kSuaV3ResponseUri : kSuaV2ResponseUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;

  std::string appId;
  std::string userAccount;
  uint32_t uid = 0;
  std::string ticket;  // a secret: never logged in clear
  std::map<uint32_t, std::string> detail;
};

// Outcome code of an access-point answer, from the low part of its code.
uint32_t mapApOutcomeCode(uint32_t lowPart);

// What one caller hands to requestUid. Either function may be empty.
struct UserAccountCallbacks {
  int32_t key = 0;
  std::function<void(const std::string& sid, const ApResponse& response)> onOutcome;
  std::function<void(uint32_t uid, const std::string& userAccount, const std::string& appId,
                     const std::string& ticket, uint32_t code)>
      onResult;
};

// What the client takes from the service environment. Defaults come from
// getServiceEnvironment(); tests replace them.
struct UserAccountEnvironment {
  // A request client on the environment's access-point manager (kind 0).
  std::function<ApClientPtr(IAccessPointVisitor* visitor, const std::string& sid)> createClient;
  // Rebuilds the environment's base server list (no force).
  std::function<void()> initializeApList;
  // Borrowed; each may be null or die before the client (receivers
  // disconnect themselves).
  base::Signal<>* networkChanged = nullptr;
  base::Signal<int>* facilityChanged = nullptr;
  std::function<std::string()> installId;
  // Monotonic ms; default xpal_tick_now.
  std::function<uint64_t()> now;
  // The application's private access points (the service environment's
  // local access-point configuration; an empty address list when none),
  // and whether they are reached over TLS. Without a configured access-point
  // list, a request asks them in place of the built-in access points, which
  // a private deployment does not reach.
  std::function<ApServerConfig()> localAccessPoint;
  std::function<bool()> localApCrypto;
};

// The ports of a private access point: TLS, and plain.
inline constexpr uint16_t kLocalApCryptoPort = 8003;
inline constexpr uint16_t kLocalApPlainPort = 8004;
UserAccountEnvironment defaultUserAccountEnvironment();

class UserAccountClient;

// One lookup of one account, under way or finished.
class UserAccountRequest : public IAccessPointVisitor {
 public:
  UserAccountRequest(UserAccountClient& owner, bool v3, std::string userAccount, std::string sid);
  ~UserAccountRequest() override;

  // (Re)creates the client and its server list.
  void initialize();
  void send(const std::string& appId);

  // ---- IAccessPointVisitor ----
  void OnPacket(transport::INetworkTransport* transport, const AccessPointGenericResponse& response,
                bool* done) override;

  std::string userAccount;
  std::string sid;
  uint32_t uid = 0;
  std::string ticket;
  uint32_t code = 0;
  uint64_t requestTime = 0;
  bool responded = false;
  bool v3 = false;
  std::vector<UserAccountCallbacks> callbacks;

 private:
  UserAccountClient& owner_;
  ApClientPtr client_;
};

class UserAccountClient : public base::SignalReceiver {
 public:
  explicit UserAccountClient(UserAccountEnvironment env = defaultUserAccountEnvironment());
  ~UserAccountClient() override;
  UserAccountClient(const UserAccountClient&) = delete;
  UserAccountClient& operator=(const UserAccountClient&) = delete;

  // 0 when the result was delivered (synchronously, before returning) or the
  // request is under way; -2 empty sid; -134 empty account or one of 256
  // bytes or more; -101 empty app id.
  int requestUid(const std::string& sid, const std::string& appId, const std::string& userAccount,
                 UserAccountCallbacks callbacks);
  // A known uid (and its ticket). With "rtc.string_uid_native_random_int_uid"
  // on, a fresh hashed uid instead (never 0 or 0xFFFFFFFF; ticket untouched).
  bool getUid(const std::string& appId, const std::string& userAccount, uint32_t& uid,
              std::string& ticket);
  void insertCache(const std::string& appId, const std::string& userAccount, uint32_t uid,
                   const std::string& ticket);
  // Applies to the next send of every request.
  void SetUseSuaV3Protocol(bool v3);
  // Drops every waiting caller registered under `key`.
  void removeCallbacks(int32_t key);

  const UserAccountEnvironment& environment() const { return env_; }
  UserAccountRequest* findRequestForTest(const std::string& appId, const std::string& account);

 private:
  struct CacheEntry {
    uint32_t uid = 0;
    std::string ticket;
  };
  UserAccountRequest* findRequest(const std::string& appId, const std::string& account,
                                  bool logMissing);
  void resendPending();

  const UserAccountEnvironment env_;
  // appId -> account -> request / cached answer.
  std::unordered_map<std::string,
                     std::unordered_map<std::string, std::unique_ptr<UserAccountRequest>>>
      requests_;
  std::unordered_map<std::string, std::unordered_map<std::string, CacheEntry>> cache_;
  bool v3_ = false;
  std::atomic<int32_t> randomCounter_{0};
};

}  // namespace zorva::ap

#endif  // ZP_AP_USER_ACCOUNT_CLIENT_H
