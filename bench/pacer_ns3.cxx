// The anchor of the pacer's queue benchmark: ns-3's FQ-CoDel queue disc,
// whose flow queues are served round robin, with the same standing queue
// and packet sizes as BM_RoundRobinQueuePushPop in pacer.cpp: each operation
// dequeues one packet and enqueues it again. Its headers need C++17, so it
// is a translation unit of its own.
#include <benchmark/benchmark.h>

#include <ns3/core-module.h>
#include <ns3/fq-codel-queue-disc.h>
#include <ns3/packet.h>
#include <ns3/queue-item.h>

namespace {

// A queue-disc item whose flow is given: FQ-CoDel without packet filters
// classifies by the item's hash.
class PacerNs3Item : public ns3::QueueDiscItem {
 public:
  PacerNs3Item(ns3::Ptr<ns3::Packet> packet, uint32_t flow)
      : ns3::QueueDiscItem(packet, ns3::Address(), 0), flow_(flow) {}
  void AddHeader() override {}
  bool Mark() override { return false; }
  uint32_t Hash(uint32_t) const override { return flow_; }

 private:
  uint32_t flow_;
};

void BM_Ns3FqCoDelQueueDisc(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  ns3::Ptr<ns3::FqCoDelQueueDisc> disc = ns3::CreateObject<ns3::FqCoDelQueueDisc>();
  disc->SetQuantum(1500);
  disc->Initialize();
  for (int i = 0; i < 8; ++i) {
    for (int s = 0; s < streams; ++s) {
      const uint32_t size = 200 + static_cast<uint32_t>(s % 4) * 300;
      disc->Enqueue(ns3::Create<PacerNs3Item>(ns3::Create<ns3::Packet>(size), s));
    }
  }
  for (auto _ : state) {
    ns3::Ptr<ns3::QueueDiscItem> item = disc->Dequeue();
    disc->Enqueue(item);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["queued"] = static_cast<double>(disc->GetNPackets());
}
BENCHMARK(BM_Ns3FqCoDelQueueDisc)->Arg(1)->Arg(4)->Arg(16);

}  // namespace
