// Packing one engine report: a `Vocs` message with eight strings and a
// three-address server list, then its envelope, three ways: through the
// message wrapper (strings set by name, as the report events fill their
// messages), from a structure filled directly with protobuf-c, and with the
// C++ protobuf library (when the bench build found it). All three give the
// same bytes; the first run of each checks that.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "commons/proto/message.pb-c.h"
#include "commons/proto/vosdk.pb-c.h"
#include "commons/protobuf_message.h"
#include "report/report_envelope.h"

#ifdef ZP_BENCH_CPP_PROTOBUF
#include "message.pb.h"
#include "vosdk.pb.h"
#endif

namespace {

constexpr int32_t kReportPackVocsId = 5;

struct ReportPackText {
  const char* name;
  const char* value;
};

// The eight string fields of the message, as the fill sets them.
const ReportPackText kReportPackTexts[8] = {
    {"sid", "4f2c9a1e0b7d4c3a9e8f7a6b5c4d3e2f"},
    {"cname", "bench-channel"},
    {"ip", "198.51.100.23"},
    {"serverIp", "203.0.113.7"},
    {"ssid", "office"},
    {"bssid", "02:00:5e:10:00:01"},
    {"localWanIp", "192.0.2.44"},
    {"ispName", "example-isp"},
};
const char* const kReportPackServers[3] = {"203.0.113.7", "203.0.113.8", "203.0.113.9"};

void reportPackNumbers(Zorva__Pb__Vosdk__Vocs& m) {
  m.cid = 1234567;
  m.lts = 1765000000123;
  m.uid = 4242;
  m.success = 1;
  m.elapse = 87;
  m.ec = -11016;
  m.sc = 200;
  m.firstsuccess = 1;
  m.responsetime = 35;
}

std::string reportPackWrapper(zorva::commons::ProtobufMessage& vocs, const char** servers) {
  vocs.clear();
  auto& m = vocs.record<Zorva__Pb__Vosdk__Vocs>();
  reportPackNumbers(m);
  for (const ReportPackText& t : kReportPackTexts) vocs.setField(t.name, t.value);
  // The list stays the caller's: the wrapper never frees into its record.
  m.n_serveriplist = 3;
  m.serveriplist = const_cast<char**>(servers);
  std::string body = zorva::report::packReport(kReportPackVocsId, vocs);
  m.n_serveriplist = 0;
  m.serveriplist = nullptr;
  return body;
}

std::string reportPackProtobufc() {
  Zorva__Pb__Vosdk__Vocs m = ZORVA__PB__VOSDK__VOCS__INIT;
  reportPackNumbers(m);
  m.sid = const_cast<char*>(kReportPackTexts[0].value);
  m.cname = const_cast<char*>(kReportPackTexts[1].value);
  m.ip = const_cast<char*>(kReportPackTexts[2].value);
  m.serverip = const_cast<char*>(kReportPackTexts[3].value);
  m.ssid = const_cast<char*>(kReportPackTexts[4].value);
  m.bssid = const_cast<char*>(kReportPackTexts[5].value);
  m.localwanip = const_cast<char*>(kReportPackTexts[6].value);
  m.ispname = const_cast<char*>(kReportPackTexts[7].value);
  m.n_serveriplist = 3;
  m.serveriplist = const_cast<char**>(kReportPackServers);
  std::string inner(zorva__pb__vosdk__vocs__get_packed_size(&m), '\0');
  zorva__pb__vosdk__vocs__pack(&m, reinterpret_cast<uint8_t*>(inner.data()));
  Zorva__Pb__Message__Message envelope = ZORVA__PB__MESSAGE__MESSAGE__INIT;
  envelope.id = kReportPackVocsId;
  envelope.msg.len = inner.size();
  envelope.msg.data = reinterpret_cast<uint8_t*>(inner.data());
  std::string body(zorva__pb__message__message__get_packed_size(&envelope), '\0');
  zorva__pb__message__message__pack(&envelope, reinterpret_cast<uint8_t*>(body.data()));
  return body;
}

void reportPackSame(benchmark::State& state, const std::string& body) {
  if (body != reportPackProtobufc()) state.SkipWithError("the bytes differ from protobuf-c's");
}

void BM_WrapperPackVocs(benchmark::State& state) {
  zorva::commons::ProtobufMessage vocs(zorva__pb__vosdk__vocs__descriptor);
  const char* servers[3] = {kReportPackServers[0], kReportPackServers[1], kReportPackServers[2]};
  reportPackSame(state, reportPackWrapper(vocs, servers));
  for (auto _ : state) {
    std::string body = reportPackWrapper(vocs, servers);
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_WrapperPackVocs);

// As above with a new wrapper per report, as a report event makes one.
void BM_WrapperPackVocsFresh(benchmark::State& state) {
  const char* servers[3] = {kReportPackServers[0], kReportPackServers[1], kReportPackServers[2]};
  for (auto _ : state) {
    zorva::commons::ProtobufMessage vocs(zorva__pb__vosdk__vocs__descriptor);
    std::string body = reportPackWrapper(vocs, servers);
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_WrapperPackVocsFresh);

void BM_ProtobufcPackVocs(benchmark::State& state) {
  for (auto _ : state) {
    std::string body = reportPackProtobufc();
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_ProtobufcPackVocs);

#ifdef ZP_BENCH_CPP_PROTOBUF
std::string reportPackCpp() {
  zorva::pb::vosdk::Vocs m;
  m.set_sid(kReportPackTexts[0].value);
  m.set_cname(kReportPackTexts[1].value);
  m.set_cid(1234567);
  m.set_lts(1765000000123);
  m.set_ip(kReportPackTexts[2].value);
  m.set_uid(4242);
  m.set_success(true);
  m.set_elapse(87);
  m.set_ec(-11016);
  m.set_sc(200);
  m.set_serverip(kReportPackTexts[3].value);
  m.set_firstsuccess(true);
  m.set_responsetime(35);
  for (const char* s : kReportPackServers) m.add_serveriplist(s);
  m.set_ssid(kReportPackTexts[4].value);
  m.set_bssid(kReportPackTexts[5].value);
  m.set_localwanip(kReportPackTexts[6].value);
  m.set_ispname(kReportPackTexts[7].value);
  zorva::pb::message::Message envelope;
  envelope.set_id(kReportPackVocsId);
  envelope.set_msg(m.SerializeAsString());
  return envelope.SerializeAsString();
}

void BM_CppProtobufPackVocs(benchmark::State& state) {
  reportPackSame(state, reportPackCpp());
  for (auto _ : state) {
    std::string body = reportPackCpp();
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_CppProtobufPackVocs);
#endif

}  // namespace

BENCHMARK_MAIN();
