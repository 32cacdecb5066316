// Edge-server messages on the receive path: an audio packet (uri 25, 100-byte
// payload) packed, its header read, dispatched by uri and unmarshalled; and a
// keep-alive answer (VosPong1 with its option maps and eight user values)
// unmarshalled. Beside each, protobuf-c doing the same work on a message with
// the same fields: the audio packet packed and unpacked, the pong unpacked
// (it is only received, so packing is outside the loop on both sides).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"
#include "bench/vos_messages.pb-c.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_session_messages.h"

namespace {

using zorva::rtc::protocol::VosAudioPacket;
using zorva::rtc::protocol::VosPong1;

constexpr size_t kVosBenchPayload = 100;
constexpr uint32_t kVosBenchUsers = 8;

VosAudioPacket vosBenchAudio() {
  VosAudioPacket p;
  p.cid = 123456;
  p.uid = 987654321;
  p.seq = 4242;
  p.seq2 = 777;
  p.flags = 0x21;
  p.ts = 160 * 4242;
  p.payload.assign(kVosBenchPayload, '\x5a');
  return p;
}

VosPong1 vosBenchPong() {
  VosPong1 m;
  m.cid = 123456;
  m.uid = 987654321;
  m.seq = 99;
  m.sync = 12;
  m.optionsA = {{28, 1000}, {30, 2000}, {32, 3000}};
  m.optionsB = {{29, 4000}, {31, 5000}, {33, 6000}};
  m.time1 = 1700000000123;
  m.time2 = 1700000000456;
  for (uint32_t i = 0; i < kVosBenchUsers; ++i) m.userValues[1000 + i * 17] = static_cast<uint16_t>(i * 3);
  return m;
}

void BM_VosAudioPacketRoundTrip(benchmark::State& state) {
  const VosAudioPacket sent = vosBenchAudio();
  ::commons::UriHandlerTable table;
  uint64_t delivered = 0;
  table.registerHandler(VosAudioPacket::kUri, ::commons::makePacket<VosAudioPacket>,
                        [&](::commons::packet& p, void*, bool) {
                          delivered += static_cast<VosAudioPacket&>(p).payload.size();
                        });
  ::commons::packer pk;
  for (auto _ : state) {
    pk.reset();
    sent.pack(pk);
    ::commons::unpacker up(pk.message(), pk.length());
    uint16_t service = 0;
    uint16_t uri = 0;
    if (!up.readHeader(service, uri)) state.SkipWithError("header");
    if (!table.dispatch(nullptr, up, service, uri, false)) state.SkipWithError("dispatch");
  }
  benchmark::DoNotOptimize(delivered);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VosAudioPacketRoundTrip);

void BM_ProtobufCAudioPacket(benchmark::State& state) {
  std::string payload(kVosBenchPayload, '\x5a');
  Zpbench__VosAudio m = ZPBENCH__VOS_AUDIO__INIT;
  m.cid = 123456;
  m.uid = 987654321;
  m.seq = 4242;
  m.seq2 = 777;
  m.flags = 0x21;
  m.ts = 160 * 4242;
  m.payload.data = reinterpret_cast<uint8_t*>(payload.data());
  m.payload.len = payload.size();
  std::vector<uint8_t> buf(zpbench__vos_audio__get_packed_size(&m));
  uint64_t delivered = 0;
  for (auto _ : state) {
    const size_t n = zpbench__vos_audio__pack(&m, buf.data());
    Zpbench__VosAudio* got = zpbench__vos_audio__unpack(nullptr, n, buf.data());
    if (got == nullptr) {
      state.SkipWithError("unpack");
      break;
    }
    delivered += got->payload.len;
    zpbench__vos_audio__free_unpacked(got, nullptr);
  }
  benchmark::DoNotOptimize(delivered);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProtobufCAudioPacket);

void BM_VosPong1Unmarshal(benchmark::State& state) {
  ::commons::packer pk;
  vosBenchPong().pack(pk);
  const std::vector<uint8_t> frame(pk.message(), pk.message() + pk.length());
  uint64_t seen = 0;
  for (auto _ : state) {
    ::commons::unpacker up(frame.data(), frame.size());
    up.rewind();
    VosPong1 m;
    m.unmarshall(up);
    if (!up.ok()) state.SkipWithError("unmarshall");
    seen += m.userValues.size();
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VosPong1Unmarshal);

void BM_ProtobufCPong(benchmark::State& state) {
  Zpbench__VosOption a[3];
  Zpbench__VosOption b[3];
  Zpbench__VosOption* ap[3];
  Zpbench__VosOption* bp[3];
  for (int i = 0; i < 3; ++i) {
    a[i] = ZPBENCH__VOS_OPTION__INIT;
    a[i].key = 28 + 2 * i;
    a[i].value = 1000 * (i + 1);
    b[i] = ZPBENCH__VOS_OPTION__INIT;
    b[i].key = 29 + 2 * i;
    b[i].value = 1000 * (i + 4);
    ap[i] = &a[i];
    bp[i] = &b[i];
  }
  Zpbench__VosUserValue users[kVosBenchUsers];
  Zpbench__VosUserValue* up[kVosBenchUsers];
  for (uint32_t i = 0; i < kVosBenchUsers; ++i) {
    users[i] = ZPBENCH__VOS_USER_VALUE__INIT;
    users[i].uid = 1000 + i * 17;
    users[i].value = i * 3;
    up[i] = &users[i];
  }
  Zpbench__VosPong m = ZPBENCH__VOS_PONG__INIT;
  m.cid = 123456;
  m.uid = 987654321;
  m.seq = 99;
  m.sync = 12;
  m.n_options_a = 3;
  m.options_a = ap;
  m.n_options_b = 3;
  m.options_b = bp;
  m.time1 = 1700000000123;
  m.time2 = 1700000000456;
  m.n_user_values = kVosBenchUsers;
  m.user_values = up;
  std::vector<uint8_t> buf(zpbench__vos_pong__get_packed_size(&m));
  const size_t n = zpbench__vos_pong__pack(&m, buf.data());
  uint64_t seen = 0;
  for (auto _ : state) {
    Zpbench__VosPong* got = zpbench__vos_pong__unpack(nullptr, n, buf.data());
    if (got == nullptr) {
      state.SkipWithError("unpack");
      break;
    }
    seen += got->n_user_values;
    zpbench__vos_pong__free_unpacked(got, nullptr);
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProtobufCPong);

}  // namespace

BENCHMARK_MAIN();
