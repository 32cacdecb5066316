/*
 * Turns a text user account into a numeric uid by asking the access points, and remembers the
 * answers per app id and account. requestUid answers from the cache, joins a request already held
 * for the account, or creates one, which picks its server addresses and sends. The packet handler
 * of the request then stores the result in the owner's cache before it calls the waiters. Requests
 * without an accepted answer are sent again when the network or the transport facility changes.
 * The maps carry no lock, so calls and packets have to arrive on one thread.
 */
#include "ap/user_account_client.h"

#include <cinttypes>
#include <string>
#include <utility>

#include "ap/access_point_manager.h"
#include "ap/ap_base.h"
#include "ap/ipstack_selector_adapter.h"
#include "ap/local_ap_manager.h"
#include "ap/service_environment.h"
#include "base/log/log.h"
#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "commons/cache_manager.h"
#include "commons/config/config_store.h"
#include "transport/network_transport.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"

namespace zorva::ap {
namespace {

constexpr char kUserAccountTag[] = "[UAC]";

// Decides how an answer's link is reported: types 1 and 4 give 't' in the log and link class 2,
// other values, including the 0 used without a transport, give 'u' and class 1.
bool isStreamLink(int linkType) { return linkType == 1 || linkType == 4; }

}  // namespace

// ---- messages ----------------------------------------------------------------

void SuaRequest::marshall(::commons::packer& pk) const {
  // The field order is the wire format and must match unmarshall. The detail map goes last and
  // only under the v3 uri, so a v2 message ends after the account.
  packet::marshall(pk);
  pk.pushString(userAccount);
  if (uri_ == kSuaV3RequestUri) pk.pushMapU32(detail);
}

void SuaRequest::unmarshall(::commons::unpacker& up) {
  packet::unmarshall(up);
  userAccount = up.popString();
  if (uri_ == kSuaV3RequestUri) detail = up.popMapU32();
}

void SuaResponse::marshall(::commons::packer& pk) const {
  packet::marshall(pk);
  pk.pushString(appId);
  pk.pushString(userAccount);
  pk.pushUint32(uid);
  if (uri_ == kSuaV3ResponseUri) {
    pk.pushString(ticket);
    pk.pushMapU32(detail);
  }
}

void SuaResponse::unmarshall(::commons::unpacker& up) {
  packet::unmarshall(up);
  appId = up.popString();
  userAccount = up.popString();
  uid = up.popUint32();
  // uri_ has to be right before this call, since it alone tells whether a ticket and a map follow.
  // Under the v2 uri both keep the values they had.
  if (uri_ == kSuaV3ResponseUri) {
    ticket = up.popString();
    detail = up.popMapU32();
  }
}

// Translates an answer's bare error code, not the full code that includes the service type, into
// the event code reported to waiters. For example 0 gives 0, 5 gives 101, 7 gives 102 and 9 gives
// 110; 14 and above fall outside the table and give 105.
uint32_t mapApOutcomeCode(uint32_t lowPart) {
  static constexpr uint32_t kTable[14] = {0,   105, 105, 105, 105, 101, 105,
                                          102, 105, 110, 109, 101, 110, 109};
  return lowPart < 14 ? kTable[lowPart] : 105;
}

// Binds the client to the process's service environment. The lambdas keep a raw pointer to it and
// look its members up on each call, so a manager or cache that appears later is picked up, but the
// environment must outlive the result.
UserAccountEnvironment defaultUserAccountEnvironment() {
  UserAccountEnvironment env;
  ServiceEnvironment* se = getServiceEnvironment();
  // Set before the null check, so the clock works even without a service environment.
  env.now = [] { return xpal_tick_now(); };
  if (se == nullptr) return env;
  env.createClient = [se](IAccessPointVisitor* visitor, const std::string& sid) -> ApClientPtr {
    if (se->apManager() == nullptr) return nullptr;
    return se->apManager()->CreateClient(visitor, se->ipstackSelector(), se->appId(), sid, 0);
  };
  env.initializeApList = [se] {
    if (se->apBase() != nullptr) se->apBase()->initializeApList(false);
  };
  // Unlike the lambdas, the two signals are resolved once, here. One whose owner does not exist
  // yet stays null, and the client then never connects to it.
  if (se->networkMonitor()) env.networkChanged = &se->networkMonitor()->networkChanged;
  if (se->transportFacility() != nullptr)
    env.facilityChanged = &se->transportFacility()->changeSignal;
  env.installId = [se] {
    return se->idCache() != nullptr ? se->idCache()->installId() : std::string();
  };
  env.localAccessPoint = [se] {
    ILocalApManager* local = se->localApManager();
    return local != nullptr && local->isLocalApEnabled() ? local->getApServerConfig()
                                                         : ApServerConfig();
  };
  // Read on each call; an absent key counts as false, so private access points are reached without
  // crypto unless the configuration turns it on.
  env.localApCrypto = [] { return commons::getConfigBool(kEnableCryptoAccessKey).value_or(false); };
  return env;
}

// ---- UserAccountRequest ----------------------------------------------------------

UserAccountRequest::UserAccountRequest(UserAccountClient& owner, bool v3In, std::string account,
                                       std::string sidIn)
    : userAccount(std::move(account)), sid(std::move(sidIn)), v3(v3In), owner_(owner) {}

UserAccountRequest::~UserAccountRequest() = default;

// Creates the access-point client and gives it addresses from the first source that has some: the
// configured list, then the private access points, then the general list, which is only started
// here. Every use of the client is guarded, because the environment may have no factory or the
// factory may return null.
void UserAccountRequest::initialize() {
  client_.reset();
  const UserAccountEnvironment& env = owner_.environment();
  if (env.createClient) client_ = env.createClient(this, sid);
  if (client_ != nullptr) client_->SetRequestPolicy(2);
  base::log(base::kLogInfo, "%s initialized ap list", kUserAccountTag);
  std::vector<std::string> list;
  int32_t port = 0;
  ApBase::readConfiguredApList(&list, &port);
  // A configured list wins outright: the private access points are not consulted and the link
  // settings stay as the client was created.
  if (!list.empty()) {
    if (client_ != nullptr) client_->SetDnsAddresses(list, static_cast<uint16_t>(port));
    return;
  }
  const ApServerConfig local = env.localAccessPoint ? env.localAccessPoint() : ApServerConfig();
  if (local.entryList.empty()) {
    if (env.initializeApList) env.initializeApList();
    return;
  }
  // The private access points, reached as the edge lookup reaches them.
  const bool crypto = env.localApCrypto && env.localApCrypto();
  // The port must follow the link settings: the crypto port is used only when the client has been
  // switched to link type 3, TCP only, with the domain to verify. Otherwise the plain port stays.
  uint16_t localPort = kLocalApPlainPort;
  if (client_ != nullptr && crypto) {
    client_->SetLinkType(3);
    client_->SetTcpOnly(true);
    client_->SetSniDomain(local.verifyDomain);
    client_->SetVerifyDomain(local.verifyDomain);
    localPort = kLocalApCryptoPort;
  }
  if (client_ != nullptr) client_->SetDnsAddresses(local.entryList, localPort);
  base::log(base::kLogInfo, "%s[local-ap] ap local, use crypto: %s, port: %u, server size: %zu",
            kUserAccountTag, crypto ? "true" : "false", static_cast<unsigned>(localPort),
            local.entryList.size());
}

// Builds the message anew on each call from the current v3 flag, so a resend after a protocol
// switch goes out in the new format. Without a client nothing is sent and the request stays
// unanswered.
void UserAccountRequest::send(const std::string& appId) {
  SuaRequest request(v3);
  request.userAccount = userAccount;
  base::log(base::kLogInfo, "%s Send AP Request %s, user_account: %s", kUserAccountTag,
            v3 ? "v3" : "v2", userAccount.c_str());
  if (client_ == nullptr) return;
  client_->SendRequest(request.uri(), kSuaServiceId, packApMessage(request), appId, sid, -1);
}

// Handles one answer in two rounds of callbacks: onResult once, for the first accepted answer, and
// onOutcome for each answer that parses, including refused and repeated ones.
void UserAccountRequest::OnPacket(transport::INetworkTransport* transport,
                                  const AccessPointGenericResponse& response, bool* done) {
  if (response.body.empty() || response.serviceId != kSuaServiceId) return;
  if (response.uri != kSuaV3ResponseUri && response.uri != kSuaV2ResponseUri) return;
  // The version comes from the uri of the answer, not from the request's own flag, which may have
  // been switched since the request was sent.
  SuaResponse answer(response.uri == kSuaV3ResponseUri);
  ::commons::unpacker up(response.body.data(), response.body.size());
  uint16_t service = 0;
  uint16_t uri = 0;
  // The header has to be consumed first, because unmarshall starts at the body fields. The pops
  // are not checked one by one; the single ok() test afterwards rejects a truncated body before
  // any state changes.
  if (!up.readHeader(service, uri)) return;
  answer.unmarshall(up);
  if (!up.ok()) return;

  const int linkType = transport != nullptr ? transport->GetLinkType() : 0;
  // Puts the service type in front of the error code: type 3 with code 2 gives 30002. Codes up to
  // 2 are accepted as the final answer; a higher one leaves the request pending, with its waiters
  // kept for a later answer or resend.
  const uint32_t fullCode = response.errorServiceType * 10000 + response.errorCode;
  // Callbacks run over a copy: a callback may add or remove waiters. The
  // request itself lives as long as its owner.
  if (response.errorCode <= 2 && !responded) {
    // The flag, the result fields and the cache entry are all set before the callbacks run, so a
    // callback that asks for the same account again is answered at once instead of joining a
    // finished request.
    responded = true;
    uid = answer.uid;
    ticket = answer.ticket;
    // Error code 0 is reported as plain 0 whatever the service type, so waiters can test for
    // success with a comparison to 0.
    code = response.errorCode == 0 ? 0 : fullCode;
    base::log(base::kLogInfo, "%s-%c: UserAccount responsed, user %s[%u] with code %u",
              kUserAccountTag, isStreamLink(linkType) ? 't' : 'u', userAccount.c_str(), uid, code);
    // Filed under the app id named in the answer, which need not be the one the request is stored
    // under.
    owner_.insertCache(answer.appId, userAccount, uid, ticket);
    const std::vector<UserAccountCallbacks> waiting = callbacks;
    for (const UserAccountCallbacks& cb : waiting) {
      if (cb.onResult) cb.onResult(uid, userAccount, answer.appId, ticket, code);
    }
    if (done != nullptr) *done = true;
  } else if (done != nullptr) {
    *done = false;
  }

  if (sid.empty()) {
    base::log(base::kLogInfo, "%s: UserAccount responsed, to report ap event, but sid is empty",
              kUserAccountTag);
  }
  ApResponse event;
  event.uid = answer.uid;
  event.extraText1 = answer.appId;
  event.extraText2 = answer.userAccount;
  if (transport != nullptr && transport->GetRemoteAddress() != nullptr)
    event.server = *transport->GetRemoteAddress();
  event.serviceId = response.serviceId;
  event.serverTs = response.serverTs;
  event.errorCode = fullCode;
  event.eventCode = static_cast<int32_t>(mapApOutcomeCode(response.errorCode));
  event.linkClass = isStreamLink(linkType) ? 2 : 1;
  event.apDomain = response.apDomain;
  event.domainKind = response.isKnownApDomain ? 1 : 2;
  event.successMark = 1;
  // Copied afresh after the onResult round: a waiter removed there gets no outcome, and one added
  // there does.
  const std::vector<UserAccountCallbacks> waiting = callbacks;
  for (const UserAccountCallbacks& cb : waiting) {
    if (cb.onOutcome) cb.onOutcome(sid, event);
  }
}

// ---- UserAccountClient -----------------------------------------------------------

UserAccountClient::UserAccountClient(UserAccountEnvironment env) : env_(std::move(env)) {
  // Signals are optional and are borrowed by pointer. They must outlive this object, since the
  // destructor disconnects through the same pointers.
  if (env_.networkChanged != nullptr)
    env_.networkChanged->connect(this, [this] { resendPending(); });
  if (env_.facilityChanged != nullptr)
    env_.facilityChanged->connect(this, [this](int) { resendPending(); });
  // Without the configuration key v3_ keeps its initial value.
  if (const std::optional<bool> v3 = commons::getConfigBool("rtc.use_sua_ticket"))
    SetUseSuaV3Protocol(*v3);
}

UserAccountClient::~UserAccountClient() {
  if (env_.networkChanged != nullptr) env_.networkChanged->disconnect(this);
  if (env_.facilityChanged != nullptr) env_.facilityChanged->disconnect(this);
}

// Returns a borrowed pointer, or null when either the app id or the account is unknown. The
// request stays owned by the map, and no method here erases one.
UserAccountRequest* UserAccountClient::findRequest(const std::string& appId,
                                                   const std::string& account, bool logMissing) {
  const auto app = requests_.find(appId);
  if (app == requests_.end()) {
    if (logMissing)
      base::log(base::kLogInfo, "%s: appid:%s is not found for user account:%s", kUserAccountTag,
                appId.c_str(), account.c_str());
    return nullptr;
  }
  const auto it = app->second.find(account);
  if (it == app->second.end()) {
    if (logMissing)
      base::log(base::kLogInfo, "%s: user id is not found for user account:%s", kUserAccountTag,
                account.c_str());
    return nullptr;
  }
  return it->second.get();
}

UserAccountRequest* UserAccountClient::findRequestForTest(const std::string& appId,
                                                          const std::string& account) {
  return findRequest(appId, account, false);
}

// Returns a negative code for bad arguments and otherwise 0, which means only that the call was
// accepted. The uid arrives through onResult, which may run before this returns when the answer is
// already known.
int UserAccountClient::requestUid(const std::string& sid, const std::string& appId,
                                  const std::string& userAccount, UserAccountCallbacks callbacks) {
  if (sid.empty()) {
    base::log(base::kLogError, "%s: sid is empty for user account: %s", kUserAccountTag,
              userAccount.c_str());
    return -2;
  }
  // The limit is exclusive: the longest accepted account has kMaxUserAccountLength - 1 bytes.
  if (userAccount.empty() || userAccount.size() >= kMaxUserAccountLength) {
    base::log(base::kLogError, "%s: invalid account: %s", kUserAccountTag, userAccount.c_str());
    return -134;
  }
  if (appId.empty()) {
    base::log(base::kLogError, "%s: invalid appid:%s for user account: %s", kUserAccountTag,
              appId.c_str(), userAccount.c_str());
    return -101;
  }
  if (const auto app = cache_.find(appId); app != cache_.end()) {
    if (const auto it = app->second.find(userAccount); it != app->second.end()) {
      // Copied so that a callback which changes the cache cannot alter the values it is being
      // handed.
      const CacheEntry entry = it->second;
      if (callbacks.onResult) callbacks.onResult(entry.uid, userAccount, appId, entry.ticket, 0);
      return 0;
    }
  }
  // Reached when the cache has no entry, for instance because the request is pending or its answer
  // named another app id. The joining caller shares the first caller's request, and that request
  // keeps the first sid.
  if (UserAccountRequest* existing = findRequest(appId, userAccount, true)) {
    if (!existing->responded) {
      existing->callbacks.push_back(std::move(callbacks));
      base::log(base::kLogError, "%s: requesting already launched for user:%s", kUserAccountTag,
                userAccount.c_str());
    } else if (callbacks.onResult) {
      callbacks.onResult(existing->uid, userAccount, appId, existing->ticket, existing->code);
    }
    return 0;
  }
  auto request = std::make_unique<UserAccountRequest>(*this, v3_, userAccount, sid);
  request->requestTime = env_.now ? env_.now() : 0;
  request->callbacks.push_back(std::move(callbacks));
  UserAccountRequest* raw = request.get();
  // The request is stored and has its waiter before it is sent, so an answer arriving during send
  // finds both. The raw pointer stays valid after the move because the map owns the same object.
  requests_[appId][userAccount] = std::move(request);
  raw->initialize();
  base::log(base::kLogDebug, "%s: requesting uid for user: %s", kUserAccountTag,
            userAccount.c_str());
  raw->send(appId);
  return 0;
}

// Looks the uid up without sending anything or waiting. On false the output arguments are left
// untouched.
bool UserAccountClient::getUid(const std::string& appId, const std::string& userAccount,
                               uint32_t& uid, std::string& ticket) {
  // In this mode the account plays no part and ticket is not written: each call makes a new
  // number. The counter keeps two calls within one clock tick apart, as with install id "abc" at
  // time 1000, which hashes "abc10000" and then "abc10001".
  if (commons::getConfigBool("rtc.string_uid_native_random_int_uid").value_or(false)) {
    const std::string text = (env_.installId ? env_.installId() : std::string()) +
                             std::to_string(env_.now ? env_.now() : 0) +
                             std::to_string(randomCounter_.fetch_add(1));
    uint32_t hash = 2166136261u;
    for (const char c : text) {
      // This is 32-bit FNV-1a. The cast matters: a negative char would be sign-extended and flip
      // the upper 24 bits too.
      hash ^= static_cast<uint8_t>(c);
      hash *= 16777619u;
    }
    // The two extreme values are never handed out as uids; both become 1.
    uid = (hash == 0 || hash == 0xFFFFFFFFu) ? 1 : hash;
    return true;
  }
  if (const auto app = cache_.find(appId); app != cache_.end()) {
    if (const auto it = app->second.find(userAccount); it != app->second.end()) {
      uid = it->second.uid;
      ticket = it->second.ticket;
      return true;
    }
  }
  UserAccountRequest* request = findRequest(appId, userAccount, false);
  if (request == nullptr) {
    base::log(base::kLogInfo, "%s: user id is not found", kUserAccountTag);
    return false;
  }
  // A uid of 0 counts as no result even after an answer, so callers never receive 0 from a
  // finished request.
  if (!request->responded || request->uid == 0) {
    base::log(base::kLogError,
              "%s: user id is not ready for user account:%s, uid:%d, error code:%d",
              kUserAccountTag, userAccount.c_str(), static_cast<int>(request->uid),
              static_cast<int>(request->code));
    return false;
  }
  uid = request->uid;
  ticket = request->ticket;
  return true;
}

void UserAccountClient::insertCache(const std::string& appId, const std::string& userAccount,
                                    uint32_t uid, const std::string& ticket) {
  auto& app = cache_[appId];
  // A duplicate is logged with the old uid, then overwritten: the latest answer wins.
  if (const auto it = app.find(userAccount); it != app.end()) {
    base::log(base::kLogError, "%s: duplicate uid[%u] of user_account[%s], last one is %u",
              kUserAccountTag, uid, userAccount.c_str(), it->second.uid);
  }
  app[userAccount] = CacheEntry{uid, ticket};
}

void UserAccountClient::SetUseSuaV3Protocol(bool v3) {
  if (v3 == v3_) return;
  v3_ = v3;
  base::log(base::kLogInfo, "%s SetUseSuaV3Protocol: %s", kUserAccountTag, v3 ? "true" : "false");
  // Pending requests switch as well, but nothing is sent here; they use the new format at their
  // next resend.
  for (auto& app : requests_)
    for (auto& entry : app.second) entry.second->v3 = v3;
}

// Drops all waiters with this key from every request. The requests themselves stay, so an answer
// still reaches the cache. A waiter removed from inside a callback round is still called in that
// round, which runs over a copy.
void UserAccountClient::removeCallbacks(int32_t key) {
  for (auto& app : requests_) {
    for (auto& entry : app.second) {
      auto& list = entry.second->callbacks;
      std::erase_if(list, [key](const UserAccountCallbacks& cb) { return cb.key == key; });
    }
  }
}

// Sends each unanswered request again through the client it already has; the address choice made
// in initialize is not repeated. Answered requests are skipped, and the request time restarts with
// the new attempt.
void UserAccountClient::resendPending() {
  for (auto& app : requests_) {
    for (auto& entry : app.second) {
      UserAccountRequest& request = *entry.second;
      if (request.responded) continue;
      request.requestTime = env_.now ? env_.now() : 0;
      request.send(app.first);
    }
  }
}

}  // namespace zorva::ap
