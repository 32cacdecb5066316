/*
 * Runs one or more flows through a shared simulated bottleneck and scores how their congestion
 * control behaved. RunCcBench builds the bench, starts the flows and advances virtual time bin by
 * bin, then computes the figures from what the bench recorded. A flow's TrySend asks the pacer for
 * permission and SendOne enters the packet in the map before it goes on the wire; the bench counts
 * it at the receiver and echoes a small ack, which OnAck feeds to the RTT, loss detection and the
 * send algorithm before trying to send again. A loss alarm and a periodic tick cover the cases
 * where no ack comes. Everything runs as events of one SimPlatform, so flows compete for the same
 * link and queue.
 */
#include "fakes/sim_cc_bench.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
#include "nyt/network/path_stats.h"
#include "nyt/congestion/loss_detection.h"
#include "nyt/congestion/pacing_sender.h"
#include "nyt/network/rtt_stats.h"
#include "nyt/network/unacked_packet_map.h"

namespace zorva::nyt::sim {

namespace {

// Stands for "no time": TrySend compares the pacer's answer with it, and send_event_time_ holds it
// while no send is pending.
constexpr int64_t kCcNever = std::numeric_limits<int64_t>::max();
constexpr int64_t kCcTick = 10000;          // µs between retransmission-timeout checks
constexpr int64_t kCcMinRto = 200000;       // µs
constexpr int64_t kCcMapLifetime = 3000000;  // settled slots older than this leave the map

// Datagram layouts (little-endian):
//   data: u8 flow | u32 packet number | i64 send time | padding to size
//   ack:  u8 flow | u32 packet number | i64 receive time
constexpr uint32_t kCcHeaderBytes = 13;

// Needs 13 writable bytes at p. The number and time sit at the unaligned offsets 1 and 5, hence
// memcpy rather than a cast.
void CcPut(uint8_t* p, uint8_t flow, uint32_t number, int64_t time) {
  p[0] = flow;
  std::memcpy(p + 1, &number, 4);
  std::memcpy(p + 5, &time, 8);
}

// Returns false, with the outputs untouched, when the datagram is shorter than the header; padding
// after the header is ignored.
bool CcGet(const std::vector<uint8_t>& v, uint8_t* flow, uint32_t* number, int64_t* time) {
  if (v.size() < kCcHeaderBytes) return false;
  *flow = v[0];
  std::memcpy(number, v.data() + 1, 4);
  std::memcpy(time, v.data() + 5, 8);
  return true;
}

// A size below the header is raised to 13 bytes so that CcPut stays inside the block. The ack uses
// exactly that size.
BufferChain CcDatagram(uint32_t size, uint8_t flow, uint32_t number, int64_t time) {
  BufferBlock* block = BufferBlock::Create(std::max(size, kCcHeaderBytes));
  std::memset(block->bytes(), 0, block->capacity());
  CcPut(block->bytes(), flow, number, time);
  return BufferChain(block);
}

class CcBench;

// One sender with its own RTT, packet map and algorithms. The algorithms and scheduled events keep
// pointers into the object, so it must stay at one address; the bench holds it by unique_ptr for
// that. The state they point to is declared before sender_ and loss_, and so outlives them.
class CcBenchFlow {
 public:
  CcBenchFlow(CcBench& bench, uint8_t id, const CcFlowConfig& config);
  void Start();
  void OnAck(uint32_t number, int64_t receive_time);
  void SampleBin(size_t bin);

  CcFlowResult result;

 private:
  void TrySend();
  void SendOne();
  void ScheduleSend(int64_t at);
  void ArmLossAlarm();
  void OnLossAlarm();
  void OnTick();
  void ReportLosses(uint32_t prior_in_flight, const std::vector<PacketNumber>& numbers);

  CcBench& bench_;
  // Index of this flow in CcBench::flows, carried in each datagram's first byte; that limits a
  // bench to 256 flows.
  uint8_t id_;
  CcFlowConfig config_;
  RttStats rtt_;
  UnackedPacketMap map_{1500};
  PathStats stats_;
  std::unique_ptr<SendAlgorithm> sender_;
  PacingSender pacer_{1000, 10, Bandwidth::FromBitsPerSecond(50000)};
  std::unique_ptr<LossDetectionAlgorithm> loss_;
  BufferSlice payload_;
  PacketNumber next_number_ = PacketNumber::FromWire(1);
  SimPlatform::EventId send_event_ = 0;
  int64_t send_event_time_ = kCcNever;
  SimPlatform::EventId loss_event_ = 0;
  // Start of the current timeout period: moved on by a fresh ack, by a send into an empty pipe and
  // by the timeout itself.
  int64_t last_progress_ = 0;
  // Rate source: bytes the application has offered and not yet sent.
  double app_credit_ = 0;
  int64_t app_credit_at_ = 0;
  std::vector<PacketNumber> lost_scratch_;
  std::vector<LostPacket> lost_packets_;
};

// Owns the simulated world and is the visitor of both hosts. The platform is declared before the
// net and the flows, which use it, so it is constructed first and destroyed last of them.
class CcBench : public PacketVisitor {
 public:
  explicit CcBench(const CcBenchConfig& config)
      : config(config),
        platform(SimPlatformOptions{config.seed, 1000000, false, true, false}),
        net(platform, config.seed),
        sender_ep(Endpoint::FromName(0x5e4d)),
        receiver_ep(Endpoint::FromName(0x7ec7)) {
    start = platform.now();
    // With no size given, the queue holds one bandwidth-delay product: 1,000,000 bit/s with an rtt
    // of 100,000 µs gives 12,500 bytes. Later capacity steps leave this byte count alone.
    queue_bytes = config.queue_bytes != 0
                      ? config.queue_bytes
                      : static_cast<uint32_t>(config.bottleneck_bps * config.rtt / 8000000);
    LinkConfig forward;
    forward.delay = config.rtt / 2;
    forward.loss = config.loss;
    forward.bottleneck_bps = config.bottleneck_bps;
    forward.queue_bytes = queue_bytes;
    LinkConfig backward;
    // The remainder rather than a second half, so that an odd rtt still adds up exactly: 101 µs
    // splits into 50 and 51.
    backward.delay = config.rtt - config.rtt / 2;
    net.SetLink(sender_ep, receiver_ep, forward);
    net.SetLink(receiver_ep, sender_ep, backward);
    sender_host = net.AddHost({sender_ep});
    receiver_host = net.AddHost({receiver_ep});
    sender_host->SetVisitor(this);
    receiver_host->SetVisitor(this);
    // Rounded up, so a partial last bin gets a slot: 2.5 s in 1 s bins makes 3. Flows size their
    // result vectors from this when constructed.
    bins = static_cast<size_t>((config.duration + config.bin - 1) / config.bin);
  }

  int64_t Elapsed() const { return platform.now() - start; }
  // The last listed step already reached wins, so the schedule must be in ascending time order.
  // Times count from the bench's start, not from the platform's zero.
  int64_t CapacityAt(int64_t elapsed) const {
    int64_t bps = config.bottleneck_bps;
    for (const CcCapacityStep& s : config.capacity_schedule) {
      if (s.at <= elapsed) bps = s.bps;
    }
    return bps;
  }
  bool Measuring() const { return Elapsed() >= config.measure_from; }

  // PacketVisitor
  void OnPacketReceived(PacketTransport* transport, const Endpoint&, const Endpoint&, BufferChain packet) override {
    uint8_t flow;
    uint32_t number;
    int64_t time;
    const std::vector<uint8_t> bytes = packet.Flatten();
    if (!CcGet(bytes, &flow, &number, &time) || flow >= flows.size()) return;
    // Both directions arrive here; the receiving host tells data from acks. For data, `time` is
    // the send time, and for an ack it is the receive time.
    if (transport == receiver_host) {
      const int64_t now = platform.now();
      const int64_t elapsed = Elapsed();
      CcFlowResult& r = flows[flow]->result;
      r.bytes_delivered += bytes.size();
      const size_t bin = static_cast<size_t>(elapsed / config.bin);
      // Despite its name the slot accumulates bits per bin; the convergence check scales it to a
      // rate. An arrival at the very end of the run can fall past the last bin and is left out.
      if (bin < r.delivered_bps.size()) r.delivered_bps[bin] += static_cast<double>(bytes.size()) * 8;
      if (Measuring()) {
        delivered_measured += bytes.size();
        // What remains after propagation and serialisation is queueing. A 1,240-byte packet at
        // 1,000,000 bit/s takes 9,920 µs to serialise, so with an rtt of 100,000 µs a one-way time
        // of 70,000 µs means 10,080 µs in the queue. The rate is the one in force on arrival, so
        // the result is clamped at 0.
        const int64_t serialisation = static_cast<int64_t>(bytes.size()) * 8000000 / CapacityAt(elapsed);
        queue_delays.push_back(std::max<int64_t>(0, now - time - config.rtt / 2 - serialisation));
      }
      receiver_host->SendPacket(receiver_ep, sender_ep, CcDatagram(kCcHeaderBytes, flow, number, now));
    } else {
      flows[flow]->OnAck(number, time);
    }
  }
  const Endpoint* LookupEndpoint(PacketTransport*, const Endpoint&, const Endpoint&, const BufferChain&) override {
    return nullptr;
  }

  CcBenchConfig config;
  SimPlatform platform;
  SimNet net;
  Endpoint sender_ep;
  Endpoint receiver_ep;
  SimHost* sender_host = nullptr;
  SimHost* receiver_host = nullptr;
  int64_t start = 0;
  uint32_t queue_bytes = 0;
  size_t bins = 0;
  std::vector<std::unique_ptr<CcBenchFlow>> flows;
  uint64_t delivered_measured = 0;
  std::vector<int64_t> queue_delays;
};

CcBenchFlow::CcBenchFlow(CcBench& bench, uint8_t id, const CcFlowConfig& config)
    : bench_(bench), id_(id), config_(config) {
  uint32_t window = config.initial_window_packets;
  sender_ = CreateSendAlgorithm(bench.platform.now(), &rtt_, &map_, config.type, &bench.platform.random(), &stats_,
                                &window, nullptr);
  if (sender_ != nullptr && config.application) {
    SendAlgorithmConfig c;
    c.application_params = *config.application;
    sender_->SetPaddingLimits(c);
    pacer_.set_max_source(config.application->max_source);
  }
  // Runs once the send algorithm exists and before the loss algorithm is created on the same
  // stats.
  if (config.setup_stats) config.setup_stats(stats_);
  loss_ = CreateLossDetectionAlgorithm(config.loss_type, *bench.platform.GetClock(), nullptr, &stats_);
  pacer_.set_sender(sender_.get());
  pacer_.SetEnabled(config.pacing && sender_ != nullptr && sender_->SupportsPacing());
  std::vector<uint8_t> bytes(config.payload_bytes, 0x5A);
  payload_ = BufferSlice(BufferBlock::CreateFrom(bytes.data(), config.payload_bytes));
  result.delivered_bps.assign(bench.bins, 0);
  result.estimate_bps.assign(bench.bins, 0);
}

void CcBenchFlow::Start() {
  // A flow lacking either algorithm schedules nothing, so its counters stay at zero; the later
  // event handlers rely on this check.
  if (sender_ == nullptr || loss_ == nullptr) return;
  const int64_t at = bench_.start + config_.start_time;
  bench_.platform.Schedule(at, [this] {
    last_progress_ = bench_.platform.now();
    app_credit_at_ = last_progress_;
    TrySend();
    OnTick();
  });
}

void CcBenchFlow::SampleBin(size_t bin) {
  if (sender_ != nullptr && bin < result.estimate_bps.size()) {
    result.estimate_bps[bin] = static_cast<double>(sender_->BandwidthEstimate().ToBitsPerSecond());
  }
}

// Keeps at most one pending send, the earliest asked for. A later request is dropped because
// TrySend works out the next wait afresh when the event fires.
void CcBenchFlow::ScheduleSend(int64_t at) {
  if (send_event_ != 0 && send_event_time_ <= at) return;
  if (send_event_ != 0) bench_.platform.CancelEvent(send_event_);
  send_event_time_ = at;
  send_event_ = bench_.platform.Schedule(at, [this] {
    send_event_ = 0;
    send_event_time_ = kCcNever;
    TrySend();
  });
}

// Sends until the source, the pacer or the window says stop, and leaves a scheduled event behind
// whenever time alone will lift the limit.
void CcBenchFlow::TrySend() {
  const int64_t now = bench_.platform.now();
  const uint32_t packet_bytes = config_.payload_bytes + 40;
  for (int burst = 0; burst < 1000; ++burst) {
    if (config_.rate_source) {
      const double rate = static_cast<double>(sender_->BandwidthEstimate().ToBitsPerSecond());
      // Credit grows at the algorithm's own estimate and is capped at two packets, so a blocked
      // source cannot save up a large burst.
      app_credit_ = std::min(app_credit_ + rate * static_cast<double>(now - app_credit_at_) / 8e6,
                             2.0 * packet_bytes);
      app_credit_at_ = now;
      if (app_credit_ < packet_bytes) {
        if (rate <= 0) return;
        // The wait until the missing credit has accrued. With no credit, 1,240 bytes at 992,000
        // bit/s take 10,000 µs; the extra 1 µs makes up for truncation.
        ScheduleSend(now + 1 + static_cast<int64_t>((packet_bytes - app_credit_) * 8e6 / rate));
        return;
      }
    }
    const int64_t wait = pacer_.TimeUntilSend(now, map_.bytes_in_flight(), true);
    if (wait == kCcNever) return;  // an ack reopens the window
    if (wait > 0) {
      ScheduleSend(now + wait);
      return;
    }
    SendOne();
  }
  // After 1,000 packets at one instant, the rest waits 1 µs so that virtual time can move and
  // other events can run.
  ScheduleSend(now + 1);
}

void CcBenchFlow::SendOne() {
  const int64_t now = bench_.platform.now();
  DataPacket* p = map_.NewPacket();
  StreamFrame frame;
  frame.stream_id = 1;
  frame.payload = BufferChain(payload_);
  p->AddStreamFrame(std::move(frame));
  const PacketNumber number = next_number_;
  next_number_ = next_number_.Next();
  p->SetPacketNumber(number);
  // Read before the map adds this packet: the sender and the pacer are both given the bytes in
  // flight before the send.
  const uint32_t in_flight = map_.bytes_in_flight();
  map_.OnPacketSent(*p, now, 0);
  const uint32_t bytes = p->size();
  // Without this, the first packet after an idle spell would inherit the old progress time and
  // could be timed out at the next tick.
  if (in_flight == 0) last_progress_ = now;
  sender_->OnPacketSent(now, in_flight, number, bytes, true);
  pacer_.OnPacketSent(now, in_flight, bytes, true);
  if (config_.rate_source) app_credit_ -= bytes;
  ++result.packets_sent;
  bench_.sender_host->SendPacket(bench_.sender_ep, bench_.receiver_ep, CcDatagram(bytes, id_, number.raw(), now));
}

// Used by the alarm and the timeout, where nothing was acked. Numbers the map will not mark are
// skipped, and with none left the sender is not told. `prior_in_flight` must be read before the
// call, since marking changes the map.
void CcBenchFlow::ReportLosses(uint32_t prior_in_flight, const std::vector<PacketNumber>& numbers) {
  lost_packets_.clear();
  const int64_t now = bench_.platform.now();
  for (PacketNumber n : numbers) {
    UnackedSlot* slot = map_.MarkLost(n, now);
    if (slot != nullptr) lost_packets_.push_back({n, slot->size});
  }
  result.packets_declared_lost += lost_packets_.size();
  if (lost_packets_.empty()) return;
  sender_->OnCongestionEvent(false, prior_in_flight, now, {}, lost_packets_);
  if (config_.on_event) config_.on_event(bench_.Elapsed(), *sender_);
}

void CcBenchFlow::OnAck(uint32_t raw_number, int64_t receive_time) {
  if (sender_ == nullptr) return;
  const int64_t now = bench_.platform.now();
  const PacketNumber number = PacketNumber::FromRaw(raw_number);
  const uint32_t prior_in_flight = map_.bytes_in_flight();
  UnackedSlot* slot = map_.MarkAcked(number, now, 0, receive_time);
  if (slot == nullptr) return;
  // An ack for a packet already given up shows that the loss was spurious. It goes to the loss
  // detector alone: no RTT sample, no progress and no congestion event.
  if (slot->state == UnackedSlot::kLost) {
    loss_->OnSpuriousLoss(map_, rtt_, now, slot->send_time, number);
    return;
  }
  last_progress_ = now;
  const bool rtt_updated = rtt_.UpdateRtt(now - slot->send_time, 0, now);
  const AckedPacket acked[] = {{number, slot->size, receive_time, 0}};
  lost_scratch_.clear();
  int64_t adaptive = -1;
  loss_->FindLosses(map_, now, rtt_, number, &adaptive, &lost_scratch_);
  lost_packets_.clear();
  for (PacketNumber n : lost_scratch_) {
    UnackedSlot* lost = map_.MarkLost(n, now);
    if (lost != nullptr) lost_packets_.push_back({n, lost->size});
  }
  result.packets_declared_lost += lost_packets_.size();
  // The ack and the losses it revealed go to the sender as one event, which is why ReportLosses is
  // not used here.
  sender_->OnCongestionEvent(rtt_updated, prior_in_flight, now, acked, lost_packets_);
  if (config_.on_event) config_.on_event(bench_.Elapsed(), *sender_);
  ArmLossAlarm();
  TrySend();
}

void CcBenchFlow::ArmLossAlarm() {
  if (loss_event_ != 0) {
    bench_.platform.CancelEvent(loss_event_);
    loss_event_ = 0;
  }
  const int64_t at = loss_->GetLossAlarmTime();
  // Zero means the detector wants no alarm. A deadline already past is moved up to the present
  // below.
  if (at == 0) return;
  loss_event_ = bench_.platform.Schedule(std::max(at, bench_.platform.now()), [this] {
    loss_event_ = 0;
    OnLossAlarm();
  });
}

void CcBenchFlow::OnLossAlarm() {
  lost_scratch_.clear();
  int64_t adaptive = -1;
  const uint32_t prior = map_.bytes_in_flight();
  // Before the first ack there is no largest acked packet, so the largest sent stands in.
  const PacketNumber largest = map_.largest_acked().IsInitialized() ? map_.largest_acked() : map_.largest_sent();
  loss_->FindLosses(map_, bench_.platform.now(), rtt_, largest, &adaptive, &lost_scratch_);
  ReportLosses(prior, lost_scratch_);
  ArmLossAlarm();
  TrySend();
}

// Reschedules itself every 10 ms, so it must be started just once per flow; a timeout is noticed
// up to one tick late.
void CcBenchFlow::OnTick() {
  const int64_t now = bench_.platform.now();
  // With a smoothed RTT of 100 ms and a deviation of 10 ms this is 240 ms; with 50 ms and 5 ms the
  // sum is 120 ms and the 200 ms floor applies.
  const int64_t rto = std::max(kCcMinRto, 2 * rtt_.SmoothedOrInitialRtt() + 4 * rtt_.mean_deviation());
  if (map_.bytes_in_flight() > 0 && now - last_progress_ >= rto) {
    // Everything outstanding is given up; the window restarts.
    lost_scratch_.clear();
    const int64_t all = 0;
    const uint32_t prior = map_.bytes_in_flight();
    loss_->FindLosses(map_, now, rtt_, map_.largest_sent(), &all, &lost_scratch_);
    ReportLosses(prior, lost_scratch_);
    sender_->OnRetransmissionTimeout(true);
    last_progress_ = now;
    TrySend();
  }
  map_.RemoveOld(now, kCcMapLifetime);
  bench_.platform.Schedule(now + kCcTick, [this] { OnTick(); });
}

// Fairness index: 1 when all shares are equal, 1/n when one flow takes everything. Shares 3 and 1
// give 16 / (2 * 10) = 0.8. Empty or all-zero input gives 0.
double CcJain(const std::vector<double>& x) {
  double sum = 0, squares = 0;
  for (double v : x) {
    sum += v;
    squares += v * v;
  }
  return squares > 0 ? sum * sum / (static_cast<double>(x.size()) * squares) : 0;
}

// Reorders v, which is harmless for repeated calls since rank does not depend on order. Ten
// samples give index 5 for p = 0.5 and index 9 for 0.95; an empty vector gives 0.
int64_t CcPercentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

std::string CcBenchResult::ToString() const {
  std::ostringstream os;
  os.setf(std::ios::fixed);
  os.precision(3);
  os << "utilisation " << utilisation << ", queueing delay p50 " << queue_delay_p50 / 1000.0 << " ms p95 "
     << queue_delay_p95 / 1000.0 << " ms (buffer " << buffer_time / 1000.0 << " ms), loss " << loss << ", jain "
     << jain;
  for (size_t i = 0; i < convergence.size(); ++i) {
    // A step that never settled is printed as -1.000 s.
    os << ", step " << i << " converged after " << (convergence[i] < 0 ? -1.0 : convergence[i] / 1e6) << " s";
  }
  for (size_t i = 0; i < flows.size(); ++i) {
    os << "\n  flow " << i << ": sent " << flows[i].packets_sent << ", declared lost "
       << flows[i].packets_declared_lost << ", delivered " << flows[i].bytes_delivered << " bytes; kbit/s per bin:";
    for (double b : flows[i].delivered_bps) os << " " << static_cast<int64_t>(b / 1000);
  }
  return os.str();
}

CcBenchResult RunCcBench(const CcBenchConfig& config) {
  CcBench bench(config);
  for (size_t i = 0; i < config.flows.size(); ++i) {
    bench.flows.push_back(std::make_unique<CcBenchFlow>(bench, static_cast<uint8_t>(i), config.flows[i]));
  }
  for (const CcCapacityStep& s : config.capacity_schedule) {
    // The step is captured by value, and the link is changed in place when its time comes.
    bench.platform.Schedule(bench.start + s.at, [&bench, s] {
      bench.net.Link(bench.sender_ep, bench.receiver_ep).bottleneck_bps = s.bps;
    });
  }
  for (auto& f : bench.flows) f->Start();
  uint64_t offered_at_measure = 0, dropped_at_measure = 0;
  for (size_t bin = 0; bin < bench.bins; ++bin) {
    const int64_t bin_end = std::min(config.duration, static_cast<int64_t>(bin + 1) * config.bin);
    // Splits the bin holding measure_from to note the link counters at that instant: with 1 s bins
    // and 2.5 s, the third bin runs in two halves. If measure_from is 0, the zero starting values
    // already serve.
    if (config.measure_from > bench.Elapsed() && config.measure_from <= bin_end) {
      bench.platform.RunFor(config.measure_from - bench.Elapsed());
      const LinkCounters& c = bench.net.Counters(bench.sender_ep, bench.receiver_ep);
      offered_at_measure = c.offered;
      dropped_at_measure = c.lost + c.queue_drops;
    }
    bench.platform.RunFor(bin_end - bench.Elapsed());
    for (auto& f : bench.flows) f->SampleBin(bin);
  }

  CcBenchResult r;
  for (auto& f : bench.flows) r.flows.push_back(f->result);
  // Capacity integral over the measured span.
  double capacity_bits = 0;
  // Adds up capacity in 1 ms steps, each at the rate in force when it begins; 1,000,000 bit/s
  // contributes 1,000 bits per step.
  for (int64_t t = config.measure_from; t < config.duration; t += 1000) {
    capacity_bits += static_cast<double>(bench.CapacityAt(t)) * 1000 / 1e6;
  }
  r.utilisation = capacity_bits > 0 ? static_cast<double>(bench.delivered_measured) * 8 / capacity_bits : 0;
  r.queue_delay_p50 = CcPercentile(bench.queue_delays, 0.5);
  r.queue_delay_p95 = CcPercentile(bench.queue_delays, 0.95);
  const LinkCounters& c = bench.net.Counters(bench.sender_ep, bench.receiver_ep);
  const uint64_t offered = c.offered - offered_at_measure;
  r.loss = offered > 0 ? static_cast<double>(c.lost + c.queue_drops - dropped_at_measure) / offered : 0;
  // Time in µs to drain a full queue at the starting rate, whatever the later steps do.
  r.buffer_time = static_cast<int64_t>(bench.queue_bytes) * 8000000 / config.bottleneck_bps;

  std::vector<double> totals;
  for (const CcFlowResult& f : r.flows) {
    double sum = 0;
    // A fairness start at or beyond the end of the run falls back to measure_from. The division
    // below rounds down, so the bin containing the start counts whole.
    const int64_t from = config.fairness_from < config.duration ? config.fairness_from : config.measure_from;
    for (size_t bin = static_cast<size_t>(from / config.bin); bin < f.delivered_bps.size(); ++bin) {
      sum += f.delivered_bps[bin];
    }
    totals.push_back(sum);
  }
  r.jain = CcJain(totals);

  for (size_t i = 0; i < config.capacity_schedule.size(); ++i) {
    const CcCapacityStep& s = config.capacity_schedule[i];
    const int64_t end = i + 1 < config.capacity_schedule.size() ? config.capacity_schedule[i + 1].at : config.duration;
    // Rounded up to skip the bin in which the step happens midway, while `last` rounds down to
    // leave out a bin cut by the next step.
    const size_t first = static_cast<size_t>((s.at + config.bin - 1) / config.bin);
    const size_t last = static_cast<size_t>(end / config.bin);  // exclusive
    int64_t converged = -1;
    // Walks back from the last whole bin and stops at the first one outside 80% to 105% of the new
    // rate, so the result is the start of the final unbroken good stretch. For a step at 10 s
    // lasting to 20 s with 1 s bins, if bin 12 is the last bad one, the answer is 3 s. It stays -1
    // if the final bin is bad or no whole bin fits.
    for (size_t b = last; b-- > first;) {
      double total = 0;
      for (const CcFlowResult& f : r.flows) total += f.delivered_bps[b] * 1e6 / static_cast<double>(config.bin);
      const double cap = static_cast<double>(s.bps);
      if (total < 0.8 * cap || total > 1.05 * cap) break;
      converged = static_cast<int64_t>(b) * config.bin - s.at;
    }
    r.convergence.push_back(converged);
  }
  return r;
}

}  // namespace zorva::nyt::sim
