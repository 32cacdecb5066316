// An access-point answer to the edge-server lookup (8 edge addresses, 12
// details) through the lookup client's OnPacket to an emitted event, beside
// protobuf-c unpacking a message with the same fields.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ap/ap_protocol.h"
#include "bench/vocs.pb-c.h"
#include "rtc/signaling/vocs_client.h"
#include "rtc/vocs_call_record.h"

namespace {

const char* const kVocsBenchDetails[12] = {"198.51.100.7", "isp-a", "CN",  "login", "",   "",
                                           "", "", "", "", "eu", "{}"};
const uint32_t kVocsBenchKeys[12] = {1, 2, 3, 4, 10, 11, 12, 13, 15, 16, 23, 36};

zorva::ap::UniLbsResponse vocsBenchAnswer() {
  zorva::ap::UniLbsResponse lbs;
  lbs.lbsValue = 77;
  lbs.uid = 1234;
  lbs.lbsText = "text";
  lbs.lbsFlag = 1;
  lbs.ticket = std::string(96, 't');
  for (uint8_t i = 0; i < 8; ++i) {
    lbs.servers.push_back({std::string{10, 0, 0, static_cast<char>(i + 1)},
                           static_cast<uint16_t>(4000 + i)});
  }
  for (int i = 0; i < 12; ++i) lbs.detail[kVocsBenchKeys[i]] = kVocsBenchDetails[i];
  return lbs;
}

void BM_LookupAnswer(benchmark::State& state) {
  zorva::rtc::vocs_test::VocsCallRecord call(-1);
  call.vid = 5;
  zorva::rtc::VocsEventSignal events;
  size_t servers = 0;
  events.connect(nullptr,
                 [&servers](const zorva::rtc::signal::VocsEventData& e) { servers += e.vosList.size(); });
  zorva::rtc::VocsClient::Context context;
  context.vocsEvent = &events;
  zorva::rtc::VocsClient client(call, context, nullptr, zorva::rtc::VocsEnvironment{});
  zorva::ap::AccessPointGenericResponse response;
  response.serviceId = 17;
  response.uri = 2;
  response.body = zorva::ap::packApMessage(vocsBenchAnswer());
  for (auto _ : state) {
    bool done = false;
    client.OnPacket(nullptr, response, &done);
    benchmark::DoNotOptimize(done);
  }
  if (servers != 8 * static_cast<size_t>(state.iterations())) state.SkipWithError("no event");
}
BENCHMARK(BM_LookupAnswer);

void BM_ProtobufCLookupAnswer(benchmark::State& state) {
  const zorva::ap::UniLbsResponse lbs = vocsBenchAnswer();
  Zpbench__LookupAnswer msg = ZPBENCH__LOOKUP_ANSWER__INIT;
  msg.cid = lbs.lbsValue;
  msg.uid = lbs.uid;
  msg.text = const_cast<char*>(lbs.lbsText.c_str());
  msg.flag = lbs.lbsFlag;
  msg.ticket = const_cast<char*>(lbs.ticket.c_str());
  std::vector<Zpbench__LookupServer> servers(lbs.servers.size());
  std::vector<Zpbench__LookupServer*> serverPtrs;
  for (size_t i = 0; i < servers.size(); ++i) {
    zpbench__lookup_server__init(&servers[i]);
    servers[i].ip.data = reinterpret_cast<uint8_t*>(const_cast<char*>(lbs.servers[i].ip.data()));
    servers[i].ip.len = lbs.servers[i].ip.size();
    servers[i].port = lbs.servers[i].port;
    serverPtrs.push_back(&servers[i]);
  }
  std::vector<Zpbench__LookupDetail> details(lbs.detail.size());
  std::vector<Zpbench__LookupDetail*> detailPtrs;
  size_t i = 0;
  for (const auto& [key, value] : lbs.detail) {
    zpbench__lookup_detail__init(&details[i]);
    details[i].key = key;
    details[i].value = const_cast<char*>(value.c_str());
    detailPtrs.push_back(&details[i]);
    ++i;
  }
  msg.n_servers = serverPtrs.size();
  msg.servers = serverPtrs.data();
  msg.n_details = detailPtrs.size();
  msg.details = detailPtrs.data();
  std::vector<uint8_t> buf(zpbench__lookup_answer__get_packed_size(&msg));
  const size_t n = zpbench__lookup_answer__pack(&msg, buf.data());
  size_t seen = 0;
  for (auto _ : state) {
    Zpbench__LookupAnswer* got = zpbench__lookup_answer__unpack(nullptr, n, buf.data());
    seen += got->n_servers;
    benchmark::DoNotOptimize(got->ticket);
    zpbench__lookup_answer__free_unpacked(got, nullptr);
  }
  benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_ProtobufCLookupAnswer);

}  // namespace

BENCHMARK_MAIN();
