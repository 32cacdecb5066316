// The relay's JSON messages: writing a start to six destinations with its
// masked log copy, and reading a worker response, beside the same work done
// with bare cJSON calls (the anchor).
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <string>

#include "base/xpal_wrappers.h"
#include "rtc/media_relay/media_relay_messages.h"

namespace {

using namespace zorva::rtc;  // NOLINT: benchmark file

struct RelayBenchInput {
  RelayBenchInput() {
    info.channelName = "source-channel";
    info.appId = "0123456789abcdef0123456789abcdef";
    info.sessionId = "0123456789ABCDEF0123456789ABCDEF";
    info.uid = 123456;
    for (int i = 0; i < 6; ++i) {
      const std::string name = "destination-channel-" + std::to_string(i);
      dests[name] = RelayDestination{name, i % 2 ? std::to_string(1000 + i) : "", token(i), 0};
    }
    values.info = &info;
    values.sourceName = "source-channel";
    values.sourceUid = "123456";
    values.sourceToken = token(99);
    values.destinations = &dests;
    values.channelRelayId = 1;
    values.tickMs = 1234567;
  }
  static std::string token(int i) { return "007eJxTYPj" + std::string(100, 'a' + i % 26); }
  RelayConnectionInfo info;
  RelayDestinationMap dests;
  RelayMessageValues values;
};

void BM_RelayStartMessage(benchmark::State& state) {
  RelayBenchInput in;
  for (auto _ : state) {
    RelayMessageText m = buildRelayMessage("StartMediaRelay", in.values, true);
    benchmark::DoNotOptimize(m.text.data());
    benchmark::DoNotOptimize(m.masked.data());
  }
}
BENCHMARK(BM_RelayStartMessage);

const char kRelayResponse[] =
    R"({"command":"serverResponse","appId":"0123456789abcdef","seq":10001,"cname":"source-channel",)"
    R"("code":200,"reason":"success","requestId":10002,)"
    R"("serverResponse":{"command":"StartMediaRelay","result":0}})";

void BM_RelayResponseRead(benchmark::State& state) {
  for (auto _ : state) {
    RelayServerResponse r;
    benchmark::DoNotOptimize(readRelayServerResponse(kRelayResponse, &r));
    benchmark::DoNotOptimize(r.result);
  }
}
BENCHMARK(BM_RelayResponseRead);

// The anchor: the same start object built, printed, masked and printed
// again, and the response parsed, with bare cJSON calls.
void BM_CjsonRawStartMessage(benchmark::State& state) {
  RelayBenchInput in;
  for (auto _ : state) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "appId", in.info.appId.c_str());
    cJSON_AddStringToObject(o, "cname", in.info.channelName.c_str());
    cJSON_AddStringToObject(o, "uid", "123456");
    cJSON_AddStringToObject(o, "sdkVersion", "2.2.2");
    cJSON_AddStringToObject(o, "sid", in.info.sessionId.c_str());
    cJSON_AddNumberToObject(o, "seq", 10000);
    cJSON_AddNumberToObject(o, "ts", 1234567);
    cJSON_AddNumberToObject(o, "requestId", 10001);
    cJSON_AddBoolToObject(o, "allocate", 1);
    cJSON* r = cJSON_AddObjectToObject(o, "clientRequest");
    cJSON_AddStringToObject(r, "command", "StartMediaRelay");
    cJSON_AddStringToObject(r, "type", "multi_channel");
    cJSON_AddStringToObject(r, "channelName", "source-channel");
    cJSON_AddStringToObject(r, "uid", "123456");
    cJSON_AddStringToObject(r, "token", in.values.sourceToken.c_str());
    cJSON_AddStringToObject(r, "robotUid", "0");
    cJSON_AddStringToObject(r, "serviceType", "tele_channel");
    cJSON_AddStringToObject(r, "version", "2.0");
    cJSON_AddNumberToObject(r, "channelRelayId", 1);
    cJSON_AddBoolToObject(r, "hasVideo", 0);
    cJSON_AddNumberToObject(r, "width", 0);
    cJSON_AddNumberToObject(r, "height", 0);
    cJSON* list = cJSON_AddArrayToObject(r, "destChannelInfos");
    for (const auto& [k, d] : in.dests) {
      cJSON* e = cJSON_CreateObject();
      cJSON_AddStringToObject(e, "channelName", d.channelName.c_str());
      cJSON_AddStringToObject(e, "robotUid", d.uidText.empty() ? "123456" : d.uidText.c_str());
      cJSON_AddStringToObject(e, "token", d.token.c_str());
      cJSON_AddItemToArray(list, e);
    }
    char* text = cJSON_Print(o);
    benchmark::DoNotOptimize(text);
    cJSON_ReplaceItemInObject(o, "appId", cJSON_CreateString("0****f"));
    cJSON_ReplaceItemInObject(r, "token", cJSON_CreateString("0****a"));
    cJSON* e = nullptr;
    cJSON_ArrayForEach(e, list) cJSON_ReplaceItemInObject(e, "token", cJSON_CreateString("0****a"));
    char* masked = cJSON_Print(o);
    benchmark::DoNotOptimize(masked);
    cJSON_free(text);
    cJSON_free(masked);
    cJSON_Delete(o);
  }
}
BENCHMARK(BM_CjsonRawStartMessage);

void BM_CjsonRawResponseRead(benchmark::State& state) {
  auto text = [](const cJSON* o, const char* k) {
    const cJSON* i = cJSON_GetObjectItem(o, k);
    return cJSON_IsString(i) ? std::string(i->valuestring) : std::string();
  };
  auto number = [](const cJSON* o, const char* k) {
    const cJSON* i = cJSON_GetObjectItem(o, k);
    return cJSON_IsNumber(i) ? static_cast<int64_t>(i->valuedouble) : 0;
  };
  for (auto _ : state) {
    cJSON* o = cJSON_Parse(kRelayResponse);
    RelayServerResponse r;
    r.command = text(o, "command");
    r.appId = text(o, "appId");
    r.seq = number(o, "seq");
    r.cname = text(o, "cname");
    r.code = number(o, "code");
    r.reason = text(o, "reason");
    r.requestId = number(o, "requestId");
    const cJSON* inner = cJSON_GetObjectItem(o, "serverResponse");
    r.innerCommand = text(inner, "command");
    r.result = number(inner, "result");
    benchmark::DoNotOptimize(r.result);
    cJSON_Delete(o);
  }
}
BENCHMARK(BM_CjsonRawResponseRead);

}  // namespace

BENCHMARK_MAIN();
