// The anchor of the congestion-control benchmark: ns-3's CUBIC and Linux
// Reno window updates per ack, in the steady state of nyt_cc.cpp. Its
// headers need C++17, so it is a translation unit of its own.
#include <benchmark/benchmark.h>

#include <ns3/core-module.h>
#include <ns3/tcp-cubic.h>
#include <ns3/tcp-linux-reno.h>
#include <ns3/tcp-socket-state.h>

namespace {

// Congestion avoidance at 100 segments, one ack at a time, with a cutback
// every 2000 acks.
template <typename Algo>
void Ns3PerAck(benchmark::State& state) {
  ns3::Ptr<Algo> algo = ns3::CreateObject<Algo>();
  ns3::Ptr<ns3::TcpSocketState> tcb = ns3::CreateObject<ns3::TcpSocketState>();
  tcb->m_segmentSize = 1460;
  tcb->m_cWnd = 100 * 1460;
  tcb->m_ssThresh = 50 * 1460;
  tcb->m_congState = ns3::TcpSocketState::CA_OPEN;
  const ns3::Time rtt = ns3::MilliSeconds(40);
  uint64_t n = 0;
  for (auto _ : state) {
    algo->PktsAcked(tcb, 1, rtt);
    algo->IncreaseWindow(tcb, 1);
    if (++n % 2000 == 0) {
      tcb->m_ssThresh = algo->GetSsThresh(tcb, tcb->m_cWnd);
      tcb->m_cWnd = tcb->m_ssThresh.Get();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["window"] = tcb->m_cWnd.Get();
}

void BM_Ns3TcpCubicPerAck(benchmark::State& state) { Ns3PerAck<ns3::TcpCubic>(state); }
void BM_Ns3TcpLinuxRenoPerAck(benchmark::State& state) { Ns3PerAck<ns3::TcpLinuxReno>(state); }
BENCHMARK(BM_Ns3TcpCubicPerAck);
BENCHMARK(BM_Ns3TcpLinuxRenoPerAck);

}  // namespace
