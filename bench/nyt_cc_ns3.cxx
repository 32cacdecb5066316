// The anchor of the congestion-control benchmark: ns-3's CUBIC, Linux Reno,
// LEDBAT and BBR updates per ack, in the steady state of nyt_cc.cpp. Its
// headers need C++17, so it is a translation unit of its own.
#include <benchmark/benchmark.h>

#include <ns3/core-module.h>
#include <ns3/tcp-bbr.h>
#include <ns3/tcp-cubic.h>
#include <ns3/tcp-ledbat.h>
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
void BM_Ns3TcpLedbatPerAck(benchmark::State& state) { Ns3PerAck<ns3::TcpLedbat>(state); }
BENCHMARK(BM_Ns3TcpLedbatPerAck);

// ns-3's BBR per ack: its rate sample handed in, then the model update
// (CongControl) and the window update.
void BM_Ns3TcpBbrPerAck(benchmark::State& state) {
  ns3::Ptr<ns3::TcpBbr> bbr = ns3::CreateObject<ns3::TcpBbr>();
  ns3::Ptr<ns3::TcpSocketState> tcb = ns3::CreateObject<ns3::TcpSocketState>();
  tcb->m_segmentSize = 1460;
  tcb->m_cWnd = 100 * 1460;
  tcb->m_ssThresh = 50 * 1460;
  tcb->m_congState = ns3::TcpSocketState::CA_OPEN;
  tcb->m_minRtt = ns3::MilliSeconds(40);
  tcb->m_lastRtt = ns3::MilliSeconds(40);
  tcb->m_pacing = true;
  bbr->Init(tcb);
  ns3::TcpRateOps::TcpRateConnection rc;
  ns3::TcpRateOps::TcpRateSample rs;
  rs.m_deliveryRate = ns3::DataRate("10Mbps");
  rs.m_delivered = 1460;
  rs.m_ackedSacked = 1460;
  rs.m_interval = ns3::MilliSeconds(40);
  rs.m_priorDelivered = 0;
  for (auto _ : state) {
    rc.m_delivered += 1460;
    rs.m_priorDelivered = rc.m_delivered - 146000;
    bbr->PktsAcked(tcb, 1, ns3::MilliSeconds(40));
    bbr->CongControl(tcb, rc, rs);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["window"] = tcb->m_cWnd.Get();
}
BENCHMARK(BM_Ns3TcpBbrPerAck);

}  // namespace
