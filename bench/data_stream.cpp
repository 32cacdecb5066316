// Delivering a received data-stream packet: its header parsed and the packet
// offered to four receivers, beside the same parse and a signal-library emit
// to four slots. A delivery must not allocate.
//
// Run: scripts/setup-bench, then bench_data_stream
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rtc/call/data_stream_handler.h"
#include "rtc/media_transport/stream_packet_info.h"
#include "service/engine_event_handler.h"

#ifdef ZP_HAVE_SIGCXX3
#include <sigc++/sigc++.h>
#endif

namespace {

// Payload bytes behind the header. It sizes the wire and also the reserve in both benchmarks, so
// the two stay in step when it changes.
constexpr size_t kBenchPayload = 200;

class BenchPass : public zorva::rtc::DataStreamReceiver {
 public:
  int onDataStreamPacket(zorva::rtc::DataStreamPacket& p) override {
    benchmark::DoNotOptimize(p.payload.size());
    return 0;
  }
};

class BenchEvents : public zorva::rtc::IEngineEventHandler {
 public:
  const char* eventHandlerTypeName() const override { return "bench"; }
  void onDataStreamMessage(zorva::rtc::uid_t, uint16_t, const char* data, size_t length,
                           uint64_t) override {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(length);
  }
};

// Hands the handler pointers and references to its own members, so it has to outlive the handler.
// The benchmark therefore declares it first.
class BenchCall : public zorva::rtc::DataStreamCallView {
 public:
  zorva::rtc::DataStreamReceiver* packetEncryptionReceiver() override { return nullptr; }
  zorva::rtc::DataStreamReceiver* localUserReceiver() override { return nullptr; }
  zorva::rtc::IEngineEventHandler* engineEventHandler() override { return &events; }
  zorva::rtc::LocalDataStreamTable* localDataStreams() override { return nullptr; }
  int32_t elapsedSinceJoinMs() const override { return 0; }
  zorva::base::Signal<uint16_t>& firstLocalDataStreamSignal() override { return first; }
  BenchEvents events;
  zorva::base::Signal<uint16_t> first;
};

// A kind-2 header and a 200-byte payload.
std::vector<uint8_t> benchWire() {
  zorva::rtc::StreamPacketInfo info;
  info.setKind(2);
  zorva::rtc::StreamPacketHeader header;
  header.sequence = 7;
  // The length counts header and payload together, and the wire is sized from it. The sum must fit
  // 16 bits, or the cast would cut the buffer short.
  header.length = static_cast<uint16_t>(info.headerLength() + kBenchPayload);
  // Everything starts as payload filler; the header is then written over the front.
  std::vector<uint8_t> wire(header.length, 'p');
  zorva::rtc::DataWriter writer(wire);
  info.write(writer, header);
  return wire;
}

void BM_DataStreamDeliver(benchmark::State& state) {
  BenchCall call;
  zorva::rtc::DataStreamHandler handler(call, {});
  BenchPass receivers[3];
  // Bound by reference because the handler is given the address: a by-value loop variable would be
  // gone after its pass.
  for (auto& r : receivers) handler.addReceiver(&r, 1);  // with the internal-uri handler: 4
  zorva::rtc::StreamPacketInfo info;
  info.setKind(2);
  const std::vector<uint8_t> wire = benchWire();
  zorva::rtc::DataStreamPacket packet;
  // The packet lives outside the loop and has its room up front, so the assign in each pass reuses
  // the same storage instead of allocating.
  packet.payload.reserve(kBenchPayload);
  zorva::rtc::StreamPacketHeader header;
  for (auto _ : state) {
    zorva::rtc::DataReader reader(wire);
    // The parse result is the payload's offset: a wire of n + 200 bytes leaves 200 to copy.
    const int n = info.parse(reader, header);
    packet.seq = header.sequence;
    packet.payload.assign(reinterpret_cast<const char*>(wire.data()) + n, wire.size() - n);
    handler.deliver(packet);
  }
}
BENCHMARK(BM_DataStreamDeliver);

#ifdef ZP_HAVE_SIGCXX3
void BM_SigcEmitParse(benchmark::State& state) {
  sigc::signal<int(zorva::rtc::DataStreamPacket&)> signal;
  // Four slots match the three receivers plus the internal handler on the other side.
  for (int i = 0; i < 4; ++i) {
    signal.connect([](zorva::rtc::DataStreamPacket& p) {
      benchmark::DoNotOptimize(p.payload.size());
      return 0;
    });
  }
  zorva::rtc::StreamPacketInfo info;
  info.setKind(2);
  const std::vector<uint8_t> wire = benchWire();
  zorva::rtc::DataStreamPacket packet;
  packet.payload.reserve(kBenchPayload);
  zorva::rtc::StreamPacketHeader header;
  for (auto _ : state) {
    zorva::rtc::DataReader reader(wire);
    const int n = info.parse(reader, header);
    packet.seq = header.sequence;
    packet.payload.assign(reinterpret_cast<const char*>(wire.data()) + n, wire.size() - n);
    // With no accumulator, emit returns the last slot's value; consuming it keeps the call from
    // being optimized away.
    benchmark::DoNotOptimize(signal.emit(packet));
  }
}
BENCHMARK(BM_SigcEmitParse);
#endif

}  // namespace

// Expands to main, so it must stand outside the unnamed namespace.
BENCHMARK_MAIN();
