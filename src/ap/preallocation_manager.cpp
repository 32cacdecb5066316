#include "ap/preallocation_manager.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "ap/access_point_manager.h"
#include "ap/ap_base.h"
#include "ap/ipstack_selector_adapter.h"
#include "ap/predefine_ip_list.h"
#include "ap/service_environment.h"
#include "ap/user_account_client.h"
#include "base/log/log.h"
#include "base/packer.h"
#include "commons/cache_manager.h"
#include "commons/config/config_service.h"
#include "commons/config/config_store.h"
#include "commons/json_value.h"
#include "transport/network_transport.h"
#include "xpal/xpal.h"

namespace zorva::ap {
namespace {

constexpr char kPreallocTag[] = "[pam]";
// The private manager's request kind for pre-allocation.
constexpr uint16_t kPreAllocateLimiterKey = 1;
constexpr uint32_t kVosService = 1;
constexpr uint32_t kNytVosService = 17;
constexpr uint32_t kTdsService = 6;

const char* uidForLog(const std::string& uidText) {
  return uidText.empty() ? "0" : uidText.c_str();
}

const char* serviceName(uint32_t service) {
  switch (service) {
    case kVosService:
      return "voice";
    case kNytVosService:
      return "nyt-voice";
    case kSuaServiceId:
      return "sua";
    case kTdsService:
      return "tds";
    default:
      return "";
  }
}

std::string call(const std::function<std::string()>& f) { return f ? f() : std::string(); }

// Decodes a packed inner message; false when it does not parse whole.
bool decode(const std::string& body, ::commons::packet& message) {
  ::commons::unpacker up(body.data(), body.size());
  uint16_t service = 0;
  uint16_t uri = 0;
  if (!up.readHeader(service, uri)) return false;
  message.unmarshall(up);
  return up.ok();
}

}  // namespace

PreAllocateItem::PreAllocateItem(PreAllocateItem&& other) noexcept { *this = std::move(other); }

PreAllocateItem& PreAllocateItem::operator=(PreAllocateItem&& other) noexcept {
  client = std::move(other.client);
  sessionId = std::move(other.sessionId);
  token = std::move(other.token);
  channelName = std::move(other.channelName);
  uidText = std::move(other.uidText);
  isUserAccount = other.isUserAccount;
  requests = std::move(other.requests);
  intUid = other.intUid;
  configuration = std::move(other.configuration);
  vosEvent = std::move(other.vosEvent);
  startTimeMs = other.startTimeMs;
  requestTimeMs = other.requestTimeMs;
  responseTimeMs = other.responseTimeMs;
  received = other.received;
  expected = other.expected;
  server = other.server;
  completed = other.completed;
  // The event points at the server address of the item that holds it.
  if (vosEvent.server != nullptr) vosEvent.server = &server;
  return *this;
}

PreAllocateEnvironment defaultPreAllocateEnvironment() {
  PreAllocateEnvironment env;
  env.tickNow = [] { return xpal_tick_now(); };
  env.timeMs = [] { return xpal_time_ms(); };
  env.timers = makeQueueTimerFactory();
  ServiceEnvironment* se = getServiceEnvironment();
  if (se == nullptr || se->apTransportCreator() == nullptr) return env;
  // A private stack: its own lists and rate window, no built-in fallback.
  ApManagerConfig config;
  config.sniDomain = getApSniDomain();
  auto manager = std::make_shared<AccessPointManager>(se->apTransportCreator(), config);
  manager->SetLinkType(static_cast<int>(se->getApLinkType()));
  if (commons::getConfigBool("rtc.enable_ap_obf").value_or(false))
    manager->SetObfuscator(ApObfuscatorConfig{});
  ApBaseEnvironment baseEnv;
  if (se->networkMonitor()) baseEnv.networkChanged = &se->networkMonitor()->networkChanged;
  auto base = std::make_shared<ApBase>(*manager, nullptr, std::move(baseEnv));
  env.privateManager = manager;
  env.privateBase = base;
  AccessPointManager* raw = manager.get();
  env.createClient = [se, raw](IAccessPointVisitor* visitor, const std::string& sid) {
    return raw->CreateClient(visitor, se->ipstackSelector(), se->appId(), sid,
                             kPreAllocateLimiterKey);
  };
  env.setRateLimit = [raw](uint64_t windowMs, uint32_t maxRequests) {
    raw->GetRateLimiter()->setLimit(kPreAllocateLimiterKey, windowMs, maxRequests);
  };
  env.takeSessionId = [se] { return se->takeAndRenewSessionId(); };
  env.areaName = [se] { return se->getAreaName(); };
  env.systemText = [se] { return se->osDescription(); };
  env.deviceText = [se] { return se->deviceType(); };
  env.installId = [se] {
    return se->idCache() != nullptr ? se->idCache()->installId() : std::string();
  };
  env.useNytVoice = se->nytVosEnabled();
  env.report = [se](const PreAllocateReportEvent& event) { se->reportEvent(event); };
  if (se->networkMonitor()) env.networkChanged = &se->networkMonitor()->networkChanged;
  return env;
}

PreAllocateApManager::PreAllocateApManager(PreAllocateEnvironment env) : env_(std::move(env)) {
  ratePeriodMs_ = commons::getConfigInt32("rtc.pre_allocate_rate_period").value_or(60000);
  rateLimit_ = commons::getConfigInt32("rtc.pre_allocate_rate_limit").value_or(120);
  if (env_.setRateLimit)
    env_.setRateLimit(static_cast<uint64_t>(std::max(ratePeriodMs_, 0)),
                      static_cast<uint32_t>(std::max(rateLimit_, 0)) * 2u);
  if (env_.networkChanged != nullptr)
    env_.networkChanged->connect(this, [this] { onNetworkChanged(); });
}

PreAllocateApManager::~PreAllocateApManager() {
  if (env_.networkChanged != nullptr) env_.networkChanged->disconnect(this);
  refreshTimer_.reset();
  items_.clear();
}

uint64_t PreAllocateApManager::timeMs() const {
  return env_.timeMs ? env_.timeMs() : xpal_time_ms();
}

const PreAllocateItem* PreAllocateApManager::itemForTest(size_t index) const {
  if (index >= items_.size()) return nullptr;
  auto it = items_.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(index));
  return &*it;
}

int PreAllocateApManager::preAllocate(const std::string& token, const std::string& channelName,
                                      const std::string& uidText, bool isUserAccount) {
  const int32_t hold = commons::getConfigInt32("rtc.pre_allocate_max_hold_number").value_or(20);
  if (hold < 1) {
    base::log(base::kLogError, "%s unable to pre allocate servers", kPreallocTag);
    return kPreAllocateNoHold;
  }
  // Arguments first: a refused call must not cost an existing item.
  if (token.empty()) {
    base::log(base::kLogError, "%s invalid app ID or token to create channel", kPreallocTag);
    return kPreAllocateInvalidToken;
  }
  if (channelName.empty()) {
    base::log(base::kLogError, "%s invalid channel name to create channel", kPreallocTag);
    return kPreAllocateInvalidChannel;
  }
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->channelName != channelName || it->uidText != uidText ||
        it->isUserAccount != isUserAccount)
      continue;
    if (it->token == token) {
      base::log(base::kLogError, "%s repeated pre allocate request, channel_name: %s, uid: %s",
                kPreallocTag, channelName.c_str(), uidForLog(uidText));
      return kPreAllocateRepeated;
    }
    base::log(base::kLogWarning, "%s update token for pre allocate request", kPreallocTag);
    items_.erase(it);
    break;
  }
  while (items_.size() >= static_cast<size_t>(hold)) {
    base::log(base::kLogInfo, "%s pre allocate number exceeds limit %d, will erase the oldest one",
              kPreallocTag, hold);
    items_.pop_front();
  }
  const size_t before = items_.size();
  requestServers(token, channelName, uidText, isUserAccount);
  if (!refreshTimer_ && env_.timers)
    refreshTimer_ = env_.timers([this] { onRefreshTimer(); }, kRefreshTimerMs);
  return items_.size() > before ? 0 : kPreAllocateRateLimited;
}

bool PreAllocateApManager::admitRequest() {
  const uint64_t now = env_.tickNow ? env_.tickNow() : xpal_tick_now();
  while (!sendTimes_.empty() && now - sendTimes_.front() >= static_cast<uint64_t>(ratePeriodMs_))
    sendTimes_.pop_front();
  if (rateLimit_ >= 1 && sendTimes_.size() >= static_cast<size_t>(rateLimit_)) return false;
  sendTimes_.push_back(now);
  return true;
}

void PreAllocateApManager::requestServers(const std::string& token, const std::string& channelName,
                                          const std::string& uidText, bool isUserAccount) {
  base::log(base::kLogInfo, "%s pre allocate server, channel_name: %s, uid: %s", kPreallocTag,
            channelName.c_str(), uidForLog(uidText));
  const std::string sid = call(env_.takeSessionId);

  std::vector<AccessPointGenericRequest> requests;
  uint16_t expected = kPreAllocateVos;
  {
    const uint32_t service = env_.useNytVoice ? kNytVosService : kVosService;
    UniLbsRequest lbs;
    lbs.serviceIds = {service};
    lbs.token = token;
    lbs.channelName = channelName;
    lbs.uid = isUserAccount ? 0 : static_cast<uint32_t>(std::strtoul(uidText.c_str(), nullptr, 10));
    const std::string area = call(env_.areaName);
    if (isUserAccount) lbs.detail[6] = uidText;
    lbs.detail[9] = "2";
    lbs.detail[7] = "0";
    lbs.detail[12] = "1";
    lbs.detail[11] = area;
    lbs.detail[14] = "1";
    lbs.detail[22] = area;
    lbs.detail[16] = "0";
    lbs.detail[17] = "2";
    lbs.detail[24] = "1";
    lbs.detail[29] = call(env_.sdkVersion);
    lbs.detail[30] = call(env_.systemText);
    lbs.detail[31] = call(env_.deviceText);
    const std::string tag = call(env_.customizedTag);
    if (!tag.empty()) lbs.detail[32] = tag;
    requests.push_back(AccessPointGenericRequest{service, lbs.uri(), packApMessage(lbs)});
  }
  if (isUserAccount) {
    SuaRequest sua(false);
    sua.userAccount = uidText;
    requests.push_back(AccessPointGenericRequest{kSuaServiceId, sua.uri(), packApMessage(sua)});
    expected |= kPreAllocateSua;
  }
  if (commons::getConfigBool("rtc.enable_tds_request_on_join").value_or(true)) {
    commons::RemoteConfigRequest tds;
    tds.service_types = {kTdsService};
    tds.trailer = 1;
    if (env_.clientInfo)
      for (auto& [key, value] : env_.clientInfo()) tds.details[key] = value;
    tds.details["session_id"] = sid;
    tds.details["channel_name"] = channelName;
    if (isUserAccount) {
      tds.details["user_account"] = uidText;
      tds.details["uid"] = "0";
    } else {
      tds.details["uid"] = uidText;
    }
    requests.push_back(AccessPointGenericRequest{kTdsService, tds.uri(), packApMessage(tds)});
    expected |= kPreAllocateTds;
  }

  ApClientPtr client = env_.createClient ? env_.createClient(this, sid) : nullptr;
  if (client != nullptr) {
    int32_t strategy[5] = {1, 1, 1, 0, 0};
    if (auto json = commons::getConfigJson("rtc.pre_allocate_req_strategy");
        json && json->isArray() && json->arraySize() == 5) {
      bool allInts = true;
      for (int i = 0; i < 5; ++i) allInts = allInts && json->arrayItem(i).isNumber();
      if (allInts)
        for (int i = 0; i < 5; ++i) strategy[i] = json->getIntAt(i, strategy[i]);
    }
    client->SetRequestPolicy(5);
    client->SetCustomRequestPolicy(strategy[0], strategy[1], strategy[2], strategy[3], strategy[4]);
    std::vector<std::string> list;
    int32_t port = 0;
    ApBase::readConfiguredApList(&list, &port);
    if (auto text = commons::getConfigJson("rtc.pre_allocate_ap_list");
        text && text->isString() && !std::string(text->asString("")).empty()) {
      list = parseIpListJson(text->asString(""));
      port = commons::getConfigInt32("rtc.pre_allocate_ap_port").value_or(0);
    }
    client->SetDnsAddresses(list, static_cast<uint16_t>(port));
  }

  const uint64_t start = timeMs();
  if (!admitRequest()) {
    // Nothing is kept: the client goes now rather than leaking, and the
    // caller hears of the refusal.
    base::log(base::kLogWarning,
              "%s pre allocate request refused by the rate limit, "
              "channel_name: %s, uid: %s",
              kPreallocTag, channelName.c_str(), uidForLog(uidText));
    return;
  }
  if (client != nullptr) client->SendRequest(requests, "", "", -1);
  PreAllocateItem item;
  item.client = std::move(client);
  item.sessionId = sid;
  item.token = token;
  item.channelName = channelName;
  item.uidText = uidText;
  item.isUserAccount = isUserAccount;
  item.requests = std::move(requests);
  item.startTimeMs = start;
  item.requestTimeMs = start;
  item.expected = expected;
  items_.push_back(std::move(item));
}

void PreAllocateApManager::OnPacket(transport::INetworkTransport* transport,
                                    const AccessPointGenericResponse& response, bool* done) {
  const uint64_t now = timeMs();
  auto it = items_.begin();
  while (it != items_.end() && it->sessionId != response.sid) ++it;
  if (it == items_.end() || it->completed) {
    *done = true;
    return;
  }
  PreAllocateItem& item = *it;
  // The server that answered: the remote end of the carrying transport.
  item.server = ip::sockaddr_t{};
  if (transport != nullptr && transport->GetRemoteAddress() != nullptr)
    item.server = *transport->GetRemoteAddress();
  item.responseTimeMs = now;
  *done = false;
  base::log(base::kLogInfo, "%s service %s response from %s, code: %d, channel_name: %s, uid: %s",
            kPreallocTag, serviceName(response.serviceId),
            ip::addressToLogString(item.server).c_str(), static_cast<int>(response.errorCode),
            item.channelName.c_str(), uidForLog(item.uidText));

  int32_t failure = 0;
  const uint32_t code = response.errorCode;
  switch (response.serviceId) {
    case kVosService:
    case kNytVosService: {
      UniLbsResponse lbs;
      if (code != 0 || !decode(response.body, lbs)) {
        failure = -1;
        break;
      }
      if (lbs.servers.empty()) {
        base::log(base::kLogInfo, "%s recv vocs response without vos", kPreallocTag);
        break;
      }
      if (item.received & kPreAllocateVos) break;
      item.received |= kPreAllocateVos;
      PreAllocateVosEvent event;
      for (const auto& s : lbs.servers) {
        std::string text = s.ip;
        ip::mapToNat64AddressString(response.nat64Prefix, text);
        event.addresses.push_back(ip::addressToString(ip::parseAddress(text, s.port)));
      }
      event.ticket = lbs.ticket;
      event.lbsValue = lbs.lbsValue;
      event.uid = (item.isUserAccount && (item.received & kPreAllocateSua)) ? item.intUid : lbs.uid;
      if (auto d = lbs.detail.find(8); d != lbs.detail.end() && !d->second.empty())
        event.vendorId = static_cast<uint32_t>(std::strtoul(d->second.c_str(), nullptr, 10));
      event.errorCode = 0;
      event.responseCode = code;
      event.listUpdateMode = 1;
      event.modeFlag = response.serviceId != kVosService;
      event.furtherMarker = 1;
      event.nat64Prefix = response.nat64Prefix;
      event.server = &item.server;
      item.vosEvent = std::move(event);
      break;
    }
    case kTdsService: {
      if (code != 0) {
        failure = -3;
        break;
      }
      if (item.received & kPreAllocateTds) break;
      commons::TdsResponse tds;
      if (decode(response.body, tds))
        item.configuration.assign(tds.entries.begin(), tds.entries.end());
      item.received |= kPreAllocateTds;
      break;
    }
    case kSuaServiceId: {
      if (code == 1 || code == 2) {
        failure = -2;
        break;
      }
      if (code != 0 || (item.received & kPreAllocateSua)) break;
      item.received |= kPreAllocateSua;
      SuaResponse sua(false);
      if (decode(response.body, sua)) {
        item.intUid = sua.uid;
        item.vosEvent.uid = sua.uid;
        if (env_.cacheUid) env_.cacheUid(sua.appId, sua.userAccount, sua.uid);
      }
      base::log(base::kLogInfo, "%s recv sua response, int uid: %d, string uid: %s", kPreallocTag,
                static_cast<int>(item.intUid), item.uidText.c_str());
      break;
    }
    default:
      break;
  }
  if (failure != 0) {
    report(item, failure);
    items_.erase(it);  // releases the client; it defers its own end past this call
    return;
  }
  if (item.received == item.expected) {
    item.completed = true;
    *done = true;
    report(item, 0);
  }
}

void PreAllocateApManager::report(const PreAllocateItem& item, int32_t code) {
  if (!env_.report) return;
  const uint64_t now = timeMs();
  PreAllocateReportEvent event;
  event.id = PreAllocateReportEvent::kId;
  event.lts = static_cast<int64_t>(now);
  event.vid =
      item.vosEvent.vendorId != 0 ? item.vosEvent.vendorId : (env_.vendorId ? env_.vendorId() : 0);
  event.startTs = static_cast<int64_t>(item.startTimeMs);
  event.elapse = static_cast<int64_t>(now - item.startTimeMs);
  event.sid = item.sessionId;
  event.installId = call(env_.installId);
  event.serviceId = call(env_.serviceIdText);
  event.sdkVer = call(env_.sdkVersion);
  event.uid = item.vosEvent.uid;
  event.cname = item.channelName;
  event.refreshIntervalMs = refreshIntervalMs_;
  event.currentCount = static_cast<int32_t>(items_.size());
  if (item.isUserAccount) event.strUid = item.uidText;
  event.vocsIp = ip::addressToString(item.server);
  event.responseTime = static_cast<int32_t>(item.responseTimeMs - item.requestTimeMs);
  event.errorCode = code;
  env_.report(event);
}

void PreAllocateApManager::resetItem(PreAllocateItem& item) {
  item.completed = false;
  item.received = 0;
  item.vosEvent = PreAllocateVosEvent{};
  item.configuration.clear();
  if (item.client != nullptr) item.client->StopRequest();
  item.requestTimeMs = timeMs();
}

void PreAllocateApManager::onRefreshTimer() {
  if (auto interval = commons::getConfigInt32("rtc.pre_allocate_refresh_time"))
    refreshIntervalMs_ = *interval;
  const uint64_t now = timeMs();
  for (auto& item : items_) {
    if (!item.completed ||
        now - item.responseTimeMs <= static_cast<uint64_t>(std::max(refreshIntervalMs_, 0)))
      continue;
    base::log(base::kLogInfo,
              "%s pre allocate item need refresh, channel_name: %s, uid: %s, refresh interval: %d",
              kPreallocTag, item.channelName.c_str(), uidForLog(item.uidText), refreshIntervalMs_);
    resetItem(item);
    if (admitRequest() && item.client != nullptr)
      item.client->SendRequest(item.requests, "", "", -1);
  }
}

void PreAllocateApManager::onNetworkChanged() {
  base::log(base::kLogInfo, "%s network is changed, will request again", kPreallocTag);
  for (auto& item : items_) {
    resetItem(item);
    if (admitRequest() && item.client != nullptr)
      item.client->SendRequest(item.requests, "", "", -1);
  }
}

bool PreAllocateApManager::getPreAllocateItem(PreAllocateItem* out, const std::string& channelName,
                                              const std::string& uidText, bool isUserAccount) {
  if (out == nullptr) return false;
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (!it->completed || it->channelName != channelName || it->uidText != uidText ||
        it->isUserAccount != isUserAccount)
      continue;
    *out = std::move(*it);
    items_.erase(it);
    base::log(base::kLogInfo,
              "%s get pre allocate item success, will join vos directly, channel_name: %s, uid: %s",
              kPreallocTag, channelName.c_str(), uidForLog(uidText));
    return true;
  }
  base::log(base::kLogInfo, "%s get pre allocate item failed, channel_name: %s, uid: %s",
            kPreallocTag, channelName.c_str(), uidForLog(uidText));
  return false;
}

}  // namespace zorva::ap
