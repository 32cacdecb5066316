#include "rtc/media_relay/media_relay_messages.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cmath>
#include <memory>

#include "base/xpal_wrappers.h"

namespace zorva::rtc {
namespace {

std::atomic<uint32_t> g_relayRequestId{10000};
std::atomic<uint32_t> g_relaySeq{10000};

struct RelayJsonDeleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using RelayJsonPtr = std::unique_ptr<cJSON, RelayJsonDeleter>;

std::string printRelayJson(cJSON* root) {
  char* p = cJSON_Print(root);
  if (p == nullptr) return {};
  std::string out(p);
  cJSON_free(p);
  return out;
}

void addRelayString(cJSON* o, const char* key, const std::string& value) {
  cJSON_AddItemToObject(o, key, cJSON_CreateString(value.c_str()));
}
void addRelayNumber(cJSON* o, const char* key, double value) {
  cJSON_AddItemToObject(o, key, cJSON_CreateNumber(value));
}

// The top-level keys every command shares, up to "requestId".
uint32_t addRelayCommandHead(cJSON* o, const RelayMessageValues& v) {
  const RelayConnectionInfo& info = *v.info;
  addRelayString(o, "appId", info.appId);
  addRelayString(o, "cname", info.channelName);
  addRelayString(o, "uid", std::to_string(info.uid));
  addRelayString(o, "sdkVersion", kRelaySdkVersion);
  addRelayString(o, "sid", info.sessionId);
  addRelayNumber(o, "seq", takeRelaySeq());
  addRelayNumber(o, "ts", static_cast<double>(v.tickMs));
  const uint32_t requestId = takeRelayRequestId();
  addRelayNumber(o, "requestId", requestId);
  return requestId;
}

void maskRelayItem(cJSON* o, const char* key) {
  cJSON* item = cJSON_GetObjectItemCaseSensitive(o, key);
  if (!cJSON_IsString(item)) return;
  const std::string masked = base::maskString(item->valuestring);
  cJSON_ReplaceItemInObjectCaseSensitive(o, key, cJSON_CreateString(masked.c_str()));
}

std::string readRelayText(const cJSON* o, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(o, key);
  return cJSON_IsString(item) && item->valuestring != nullptr ? std::string(item->valuestring)
                                                              : std::string();
}
// Non-finite and out-of-range numbers read as 0: a peer's value must never
// reach an undefined conversion.
int64_t readRelayNumber(const cJSON* o, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(o, key);
  if (!cJSON_IsNumber(item)) return 0;
  const double d = item->valuedouble;
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
  return static_cast<int64_t>(d);
}

RelayJsonPtr parseRelayObject(std::string_view body) {
  RelayJsonPtr root(cJSON_ParseWithLength(body.data(), body.size()));
  if (!root || !cJSON_IsObject(root.get())) return nullptr;
  return root;
}

template <typename T>
void readRelayOuter(const cJSON* o, T* out) {
  out->command = readRelayText(o, "command");
  out->appId = readRelayText(o, "appId");
  out->seq = readRelayNumber(o, "seq");
  out->cname = readRelayText(o, "cname");
  out->code = readRelayNumber(o, "code");
  out->reason = readRelayText(o, "reason");
  out->requestId = readRelayNumber(o, "requestId");
}

}  // namespace

uint32_t takeRelayRequestId() { return g_relayRequestId.fetch_add(1, std::memory_order_relaxed); }
uint32_t takeRelaySeq() { return g_relaySeq.fetch_add(1, std::memory_order_relaxed); }

RelayMessageText buildRelayMessage(std::string_view name, const RelayMessageValues& v,
                                   bool withMaskedCopy) {
  RelayMessageText out;
  const RelayConnectionInfo& info = *v.info;
  RelayJsonPtr root(cJSON_CreateObject());
  cJSON* o = root.get();
  const std::string nameText(name);
  if (name == "convergeAllocateEdge" || name == "allocateEdge") {
    addRelayString(o, "command", nameText);
    addRelayString(o, "sid", info.sessionId);
    addRelayString(o, "appId", info.appId);
    addRelayString(o, "uid", std::to_string(info.uid));
    addRelayString(o, "appToken", "");
    addRelayString(o, "cname", info.channelName);
    addRelayNumber(o, "ts", static_cast<double>(v.tickMs));
    addRelayNumber(o, "seq", 0);
    addRelayNumber(o, "requestId", 0);
    out.text = printRelayJson(o);
    return out;
  }
  if (name == "ping") {
    addRelayString(o, "appId", info.appId);
    addRelayString(o, "cname", info.channelName);
    addRelayString(o, "uid", std::to_string(info.uid));
    addRelayString(o, "command", "ping");
    addRelayString(o, "sid", info.sessionId);
    addRelayNumber(o, "ts", static_cast<double>(v.tickMs));
    out.requestId = takeRelayRequestId();
    addRelayNumber(o, "requestId", out.requestId);
    out.text = printRelayJson(o);
    return out;
  }
  const bool start = name == "StartMediaRelay";
  const bool withChannels = start || name == "UpdateMediaRelay";
  if (!withChannels && name != "ReconnectMediaRelay" && name != "PauseMediaRelay" &&
      name != "ResumeMediaRelay" && name != "StopMediaRelay") {
    return out;
  }
  out.requestId = addRelayCommandHead(o, v);
  cJSON_AddItemToObject(o, "allocate", cJSON_CreateBool(start));
  cJSON* request = cJSON_CreateObject();
  cJSON_AddItemToObject(o, "clientRequest", request);
  addRelayString(request, "command", nameText);
  if (withChannels) {
    addRelayString(request, "type", "multi_channel");
    addRelayString(request, "channelName", v.sourceName);
    addRelayString(request, "uid", v.sourceUid);
    addRelayString(request, "token", v.sourceToken);
    addRelayString(request, "robotUid", "0");
  }
  addRelayString(request, "serviceType", kRelayServiceType);
  addRelayString(request, "version", "2.0");
  addRelayNumber(request, "channelRelayId", v.channelRelayId);
  if (withChannels) {
    cJSON_AddItemToObject(request, "hasVideo", cJSON_CreateBool(false));
    addRelayNumber(request, "width", info.videoWidth);
    addRelayNumber(request, "height", info.videoHeight);
    cJSON* list = cJSON_CreateArray();
    cJSON_AddItemToObject(request, "destChannelInfos", list);
    const std::string topUid = std::to_string(info.uid);
    if (v.destinations != nullptr) {
      for (const auto& [key, dest] : *v.destinations) {
        cJSON* d = cJSON_CreateObject();
        addRelayString(d, "channelName", dest.channelName);
        addRelayString(d, "robotUid",
                  dest.uidText.empty() || dest.uidText == "0" ? topUid : dest.uidText);
        addRelayString(d, "token", dest.token);
        cJSON_AddItemToArray(list, d);
      }
    }
  }
  out.text = printRelayJson(o);
  if (withMaskedCopy) {
    // The tree is no longer needed as it stands: mask it in place.
    maskRelayItem(o, "appId");
    if (withChannels) {
      maskRelayItem(request, "token");
      cJSON* list = cJSON_GetObjectItemCaseSensitive(request, "destChannelInfos");
      cJSON* d = nullptr;
      cJSON_ArrayForEach(d, list) maskRelayItem(d, "token");
    }
    out.masked = printRelayJson(o);
  }
  return out;
}

bool readRelayServerResponse(std::string_view body, RelayServerResponse* out) {
  *out = RelayServerResponse{};
  RelayJsonPtr root = parseRelayObject(body);
  if (!root) return false;
  readRelayOuter(root.get(), out);
  const cJSON* inner = cJSON_GetObjectItemCaseSensitive(root.get(), "serverResponse");
  if (cJSON_IsObject(inner)) {
    out->innerCommand = readRelayText(inner, "command");
    out->result = readRelayNumber(inner, "result");
  }
  return true;
}

bool readRelayServerStatus(std::string_view body, RelayServerStatus* out) {
  *out = RelayServerStatus{};
  RelayJsonPtr root = parseRelayObject(body);
  if (!root) return false;
  readRelayOuter(root.get(), out);
  const cJSON* inner = cJSON_GetObjectItemCaseSensitive(root.get(), "serverStatus");
  if (cJSON_IsObject(inner)) {
    out->innerCommand = readRelayText(inner, "command");
    out->state = readRelayNumber(inner, "state");
    out->channelName = readRelayText(inner, "channelName");
  }
  return true;
}

bool readRelayPong(std::string_view body, RelayPong* out) {
  *out = RelayPong{};
  RelayJsonPtr root = parseRelayObject(body);
  if (!root) return false;
  const cJSON* o = root.get();
  out->command = readRelayText(o, "command");
  out->sid = readRelayText(o, "sid");
  out->appId = readRelayText(o, "appId");
  out->cname = readRelayText(o, "cname");
  out->requestId = readRelayNumber(o, "requestId");
  out->uid = readRelayText(o, "uid");
  return true;
}

}  // namespace zorva::rtc
