#include "commons/config/config_service.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/address.h"
#include "base/event_bus.h"
#include "base/log/log.h"
#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_internal.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/config/remote_config.h"
#include "commons/kv_store.h"

namespace zorva::commons {

namespace {

constexpr char kTag[] = "[CS]";
constexpr char kRequestedKey[] = "tdsRequested";
constexpr char kCustomizedTagKey[] = "customizedTag";
constexpr uint64_t kRequestedTtlMs = 86400000;
constexpr int kRequestTimeoutMs = 6000;
constexpr uint8_t kRequestStrategy = 4;
constexpr int kRequestOption = 1;
constexpr int kTdsLinkType = 3;
// Retry intervals outside this range (seconds) are brought into it: a zero
// or negative one would resend without pause.
constexpr int32_t kMinBackoffSeconds = 1;
constexpr int32_t kMaxBackoffSeconds = 86400;

void replacePortList(const char* key, std::vector<uint16_t>& ports) {
  if (auto value = getConfigJson(key); value && value->isArray()) ports = portListOfJson(*value);
}

std::vector<std::string> domainList(const std::string& domain) {
  return domain.empty() ? std::vector<std::string>{} : std::vector<std::string>{domain};
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// ---- messages ------------------------------------------------------------------------

void RemoteConfigRequest::marshall(::commons::packer& pk) const {
  packet::marshall(pk);
  pk.pushUint32Vector(service_types);
  pk.pushStringMap(details);
  pk.pushUint16(trailer);
}

void RemoteConfigRequest::unmarshall(::commons::unpacker& up) {
  packet::unmarshall(up);
  service_types = up.popUint32Vector();
  details = up.popStringMap();
  trailer = up.popUint16();
}

void TdsResponse::marshall(::commons::packer& pk) const {
  packet::marshall(pk);
  pk.pushStringMap(entries);
}

void TdsResponse::unmarshall(::commons::unpacker& up) {
  packet::unmarshall(up);
  entries = up.popStringMap();
}

// ---- document ---------------------------------------------------------------------------

void unscrambleTdsText(std::string& text, const std::string& key) {
  if (key.empty()) return;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<uint8_t>(static_cast<uint8_t>(text[i]) - 128);
    text[i] = static_cast<char>(byte ^ static_cast<uint8_t>(key[i % key.size()]));
  }
}

JsonValue buildTdsJson(const std::unordered_map<std::string, std::string>& map, bool scrambled,
                       const std::string& scramble_key) {
  JsonValue doc;
  doc.setObject();
  for (const auto& [scrambled_tag, scrambled_value] : map) {
    if (scrambled_tag.empty() || scrambled_value.empty()) continue;
    std::string tag = scrambled_tag;
    std::string text = scrambled_value;
    if (scrambled) {
      unscrambleTdsText(tag, scramble_key);
      unscrambleTdsText(text, scramble_key);
    }
    JsonValue group(text);
    if (!group.isArray() || group.arraySize() <= 1 || !group.arrayItem(0).isString() ||
        !group.arrayItem(1).isObject()) {
      continue;
    }
    JsonValue entries = group.arrayItem(1);
    std::vector<std::string> denied;
    for (JsonValue item = entries.children(); item.isValid(); item = item.next()) {
      if (item.rawString() != nullptr && isRemoteDeniedKey(item.rawString())) {
        denied.emplace_back(item.rawString());
      }
    }
    for (const std::string& name : denied) {
      base::log(base::kLogWarning, "%s: remote configuration may not set %s, ignored", kTag,
                name.c_str());
      entries.removeItem(name.c_str());
    }
    doc.setValue(tag.c_str(), group);
  }
  return doc;
}

void parseTdsGroups(std::vector<TdsGroup>& groups, const JsonValue& doc) {
  groups.clear();
  for (JsonValue member = doc.children(); member.isValid(); member = member.next()) {
    TdsGroup group;
    if (member.rawString() != nullptr) group.tag = member.rawString();
    group.in_call = startsWith(group.tag, "_in_call");
    group.store = startsWith(group.tag, "_store");
    if (member.isArray() && member.arraySize() > 1 && member.arrayItem(0).isString() &&
        member.arrayItem(1).isObject()) {
      group.category = member.arrayItem(0).toString();
      group.entries = member.arrayItem(1).toString();
      const JsonValue options = member.arrayItem(2);
      if (!group.entries.empty() && member.arraySize() == 3 && options.isObject()) {
        options.tryGetBool("in_call", group.in_call);
        options.tryGetBool("store", group.store);
        if (options.hasNumber("priority")) {
          group.priority = options.getInt("priority", group.priority);
        }
      }
    }
    if (!group.tag.empty() && !group.category.empty() && !group.entries.empty()) {
      groups.push_back(std::move(group));
    }
  }
}

// ---- ConfigService ------------------------------------------------------------------------

ConfigService::ConfigService(const ApRequestDetail& detail, IConfigServiceHost& host, bool enabled,
                             ConfigServiceSettings settings)
    : host_(host), settings_(std::move(settings)), enabled_(enabled), detail_(detail) {
  manager_ = host_.createApManager();
  if (!manager_) {
    base::log(base::kLogError, "%s: no access-point manager", kTag);
    return;
  }
  manager_->setLinkType(kTdsLinkType);
  if (auto link_type = getConfigInt32("rtc.tds_link_type")) manager_->setLinkType(*link_type);
  if (getConfigBool("rtc.enable_tds_obf").value_or(false)) manager_->enableDefaultObfuscation();
  if (auto use_default = getConfigBool("rtc.tds_enable_default_ap")) {
    use_default_aps_ = *use_default;
  }
  manager_->setPerManagerFlag(host_.perManagerFlag());
  manager_->setSniDomain(host_.sniDomain());

  client_ = manager_->createClient(this, detail_.vendor, detail_.session_id);
  if (client_) {
    client_->SetRequestStrategy(kRequestStrategy);
    client_->SetRequestTimeout(kRequestTimeoutMs);
    client_->SetRequestOption(kRequestOption);
    if (auto strategy = getConfigJson("rtc.tds_req_strategy");
        strategy && strategy->isArray() && strategy->arraySize() == 5) {
      std::array<int, 5> values{};
      bool numbers = true;
      for (int i = 0; i < 5; ++i) {
        const JsonValue item = strategy->arrayItem(i);
        numbers = numbers && item.isNumber();
        values[i] = item.asInt(0);
      }
      if (numbers) client_->SetCustomStrategy(values);
    }
  }
  if (auto backoffs = getConfigJson("rtc.tds_retry_backoffs"); backoffs && backoffs->isArray()) {
    for (JsonValue item = backoffs->children(); item.isValid() && item.isNumber();
         item = item.next()) {
      backoffs_.push_back(std::clamp(item.asInt(0), kMinBackoffSeconds, kMaxBackoffSeconds));
    }
  }

  server_record_ = host_.defaultServerRecord();
  replacePortList("rtc.tds_nyt_ports", server_record_.nyt_ports);
  replacePortList("rtc.tds_tls_ports", server_record_.tls_ports);
  replacePortList("rtc.tds_default_ports", server_record_.default_ports);
  replacePortList("rtc.tds_udpobf_ports", server_record_.udpobf_ports);
  replacePortList("rtc.tds_nytobf_ports", server_record_.nytobf_ports);
  server_record_.domains1 = domainList(host_.predefinedDomain(8));
  server_record_.domains2 = domainList(host_.predefinedDomain(10));
  server_record_.domains3 = domainList(host_.predefinedDomain(9));
  server_record_.ips1 = host_.predefinedIpList(4);
  server_record_.ips2 = host_.predefinedIpList(5);
  server_list_ = manager_->createServerList(server_record_);
  initializeApList();

  if (base::Signal<int, int>* changed = host_.networkChangeSignal()) {
    changed->connect(this,
                     [this](int old_type, int new_type) { OnNetworkChanged(old_type, new_type); });
  }
  const std::string section = cacheSection();
  tds_cache_ = std::make_unique<KvCache>(section + "/tds", host_.keyValueStore());
  tag_cache_ = std::make_unique<KvCache>(section + "/customized_tag", host_.keyValueStore());

  if (getConfigBool("rtc.tds_requested_cache").value_or(false) && isRecentlyRequested()) {
    base::log(base::kLogInfo, "%s: tds already requested, no need to send req", kTag);
  } else if (!sendRequest(detail_)) {
    base::log(base::kLogInfo, "%s: failed to send req in ctor", kTag);
  }
}

ConfigService::~ConfigService() {
  *alive_ = false;
  retry_timer_.reset();
  tag_cache_.reset();
  tds_cache_.reset();
  client_.reset();
  server_list_.reset();
  manager_.reset();
  disconnectAllSignals();
}

std::string ConfigService::cacheSection() const {
  const std::string name = host_.cacheSectionName();
  return name.empty() ? std::string("global") : name;
}

void ConfigService::initializeApList() {
  base::log(base::kLogInfo, "%s: initialized ap list", kTag);
  std::vector<std::string> addresses;
  uint16_t port = 0;
  host_.readConfiguredApList(addresses, port);
  if (!addresses.empty()) {
    if (client_) client_->SetServerList(addresses, port);
  } else if (server_list_) {
    server_list_->initializeApList(false);
  }
}

void ConfigService::startRetryTimer(int32_t seconds) {
  retry_timer_.reset();
  retry_timer_ = std::make_unique<base::XpalTimer>(
      [this](uint64_t) {
        // Ends the timer inside its own callback, which the timer allows.
        retry_timer_.reset();
        sendRequest(detail_);
      },
      static_cast<uint32_t>(seconds) * 1000u, xpal_mpq_main(), true);
}

bool ConfigService::sendRequest(const ApRequestDetail& detail) {
  if (!enabled_ || detail.vendor.empty() || !client_) return false;
  if (use_default_aps_ && attempts_ >= 1 && server_list_) {
    server_list_->setServerRecord(attempts_ % 2 == 1 ? host_.defaultServerRecord()
                                                     : server_record_);
  }
  if (attempts_ > 0) client_->StopRequest();
  if (!backoffs_.empty()) {
    const size_t index = std::min(static_cast<size_t>(attempts_), backoffs_.size() - 1);
    startRetryTimer(backoffs_[index]);
    ++attempts_;
  }

  RemoteConfigRequest request;
  request.service_types = {kTdsServiceType};
  request.details = {
      {"device", detail.device},
      {"system", detail.system},
      {"version", detail.version},
      {"detail", detail.detail},
      {"vendor", detail.vendor},
      {"install_id", detail.install_id},
      {"session_id", detail.session_id},
      {"arguments_supported", detail.arguments_supported ? "true" : "false"},
      {"real_wan_ip", host_.realWanIp()},
      {"customized_tag", getCustomizedTag()},
  };
  request.trailer = 1;
  // The caller may hand in detail_ itself.
  if (&detail != &detail_) detail_ = detail;

  ::commons::packer pk;
  request.pack(pk);
  if (!pk.ok() || pk.length() == 0) {
    base::log(base::kLogError, "%s: request does not fit a message", kTag);
    return false;
  }
  const std::vector<uint8_t> body(pk.message(), pk.message() + pk.length());
  client_->SendRequest(request.uri(), kTdsServiceType, body, detail_.vendor, detail_.session_id);
  base::log(base::kLogInfo, "%s: Send AP Request, service_id = %u", kTag, kTdsServiceType);
  return true;
}

void ConfigService::onApPacket(const ConfigApLink& link, const ConfigApResponse& response,
                               bool& handled, bool from_other_path, uint32_t request_id) {
  if (response.body.empty() || response.service_id != kTdsServiceType ||
      response.uri != kTdsResponseUri) {
    base::log(base::kLogError,
              "%s: AP tds data response invalid, payload len: %zu, service id: %d, uri: %d", kTag,
              response.body.size(), static_cast<int>(response.service_id),
              static_cast<int>(response.uri));
    return;
  }
  if (other_path_) {
    if (!from_other_path || handled_ids_.count(request_id) != 0) return;
    handled_ids_.insert(request_id);
  } else if (from_other_path) {
    other_path_ = true;
    handled_ids_.insert(request_id);
  }
  const std::string server = ip::addressToLogString(link.server_address);
  base::log(base::kLogInfo, "%s:%c, ap %s returns ", kTag,
            isTcpLinkType(link.link_type) ? 't' : 'u', server.c_str());

  std::string config;
  if (response.code != 0) {
    base::log(base::kLogError, "%s: AP tds data response has error.", kTag);
    handled = false;
  } else {
    TdsResponse message;
    ::commons::unpacker up(response.body.data(), response.body.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    bool read = up.readHeader(service, uri);
    if (read) {
      message.unmarshall(up);
      read = up.ok();
    }
    if (!read) {
      // A damaged answer must not count as the document: the retries go on.
      base::log(base::kLogError, "%s: AP tds data response malformed, payload len: %zu", kTag,
                response.body.size());
      handled = false;
    } else {
      retry_timer_.reset();
      attempts_ = 0;
      const JsonValue doc = buildTdsJson(message.entries, true, settings_.scramble_key);
      config = doc.toString();
      base::log(base::kLogInfo, "%s: AP Tds success with config: %s, size: %zu", kTag,
                configTextForLog(doc).c_str(), message.entries.size());
      handled = true;
      const std::shared_ptr<bool> alive = alive_;
      if (from_other_path) {
        std::vector<TdsGroup> groups;
        parseTdsGroups(groups, doc);
        groups_signal_.emit(groups, true, request_id);
        if (!*alive) return;
        postFetchConfigEvent(FetchConfigEvent::kSuccess, FetchConfigEvent::kOtherPath, config);
      } else {
        markRequested(true);
        parseTdsGroups(groups_, doc);
        const std::vector<TdsGroup> groups = groups_;
        groups_signal_.emit(groups, false, 0);
        if (!*alive) return;
        if (!applied_) {
          applied_ = true;
          applyTdsConfig(config);
          postFetchConfigEvent(FetchConfigEvent::kSuccess, FetchConfigEvent::kOwnRequest, config);
        }
      }
    }
  }
  ConfigApEvent event;
  event.service_type = static_cast<int>(kTdsServiceType);
  event.server_code = response.code / 10000;
  event.code = response.code % 10000;
  event.config = config;
  event.server_address = link.server_address;
  event.link_type = link.link_type;
  host_.reportApEvent(event);
}

void ConfigService::addHandledRequestId(uint32_t id) { handled_ids_.insert(id); }

void ConfigService::markRequested(bool requested) {
  if (tds_cache_) tds_cache_->set(kRequestedKey, requested ? "1" : "0", kRequestedTtlMs);
}

bool ConfigService::isRecentlyRequested() {
  std::string value;
  return tds_cache_ && tds_cache_->get(kRequestedKey, value) && value == "1";
}

std::string ConfigService::getCustomizedTag() {
  std::string value;
  if (!tag_cache_ || !tag_cache_->get(kCustomizedTagKey, value)) return {};
  return value;
}

void ConfigService::OnNetworkChanged(int old_type, int new_type) {
  if (old_type == new_type) return;
  if (client_) client_->StopRequest();
  retry_timer_.reset();
  attempts_ = 0;
  if (!sendRequest(detail_)) {
    base::log(base::kLogError, "%s: failed to send req in OnNetworkChanged()", kTag);
  }
}

void ConfigService::postFetchConfigEvent(int32_t code, int32_t source, const std::string& config) {
  base::EventBus* bus = host_.eventBus();
  if (bus == nullptr) return;
  FetchConfigEvent event;
  event.code = code;
  event.source = source;
  event.config = config;
  bus->post(event);
}

// IConfigApVisitor

void ConfigService::OnPacket(const ConfigApLink& link, const ConfigApResponse& response,
                             bool& done) {
  onApPacket(link, response, done, false, 0);
}

void ConfigService::OnRequestTimeout() {
  postFetchConfigEvent(FetchConfigEvent::kTimeout, FetchConfigEvent::kOwnRequest, "");
}

void ConfigService::OnWaitingTimeout(const std::vector<std::string>& addresses) {
  base::log(base::kLogError, "%s waiting for response timeout, size %zu", kTag, addresses.size());
  ConfigApEvent event;
  event.service_type = static_cast<int>(kTdsServiceType);
  event.link_type = manager_ ? manager_->linkType() : 0;
  host_.reportApEvent(event);
}

// ---- helpers --------------------------------------------------------------------------------

std::unordered_map<std::string, std::string> makeClientInfoDetail(const ConfigService& service) {
  const ApRequestDetail& d = service.detail();
  return {
      {"device", d.device},
      {"system", d.system},
      {"version", d.version},
      {"detail", d.detail},
      {"vendor", d.vendor},
      {"install_id", d.install_id},
      {"real_wan_ip", service.host().realWanIp()},
  };
}

Bookkeeping::Bookkeeping(std::shared_ptr<IKeyValueStore> store) : store_(std::move(store)) {}

int64_t Bookkeeping::countServiceInit() {
  if (!store_) return 0;
  int64_t count = 0;
  readInt64(*store_, "global/bookkeeping", "service_init", count);
  ++count;
  writeInt64(*store_, "global/bookkeeping", "service_init", count, 0);
  return count;
}

}  // namespace zorva::commons
