/*
 * Serves packets from per-SSRC heaps, while stream_priorities_ holds one entry for each stream
 * with work, keyed by priority and then bytes sent. Push files a packet and may move its stream
 * forward. BeginPop lifts the top packet out of the first stream but leaves the schedule entry,
 * the counts and the waiting time untouched; FinalizePop settles those and reschedules the stream,
 * while CancelPop just refills the heap. Push and SetPauseState bring the time up to date first,
 * because the elapsed span is charged with the old packet count and pause flag.
 */
#include "webrtc/modules/pacing/round_robin_packet_queue.h"

#include <algorithm>
#include <utility>

#include "webrtc/rtc_base/checks.h"
#include "webrtc/system_wrappers/clock.h"

namespace webrtc {

namespace {

// Whether `a` is served after `b` inside a stream: the better (lower)
// priority first, then retransmissions, then the older packet.
bool roundRobinComesAfter(const RoundRobinPacketQueue::Packet& a,
                          const RoundRobinPacketQueue::Packet& b) {
  if (a.priority != b.priority) return a.priority > b.priority;
  if (a.retransmission != b.retransmission) return b.retransmission;
  return a.enqueue_order > b.enqueue_order;
}

// std::*_heap keep the "largest" element on top: the packet every other one
// comes after ranks lowest.
struct RoundRobinHeapLess {
  bool operator()(const RoundRobinPacketQueue::Packet& a,
                  const RoundRobinPacketQueue::Packet& b) const {
    return roundRobinComesAfter(a, b);
  }
};

}  // namespace

RoundRobinPacketQueue::RoundRobinPacketQueue(const Clock* clock)
    : clock_(clock), time_last_updated_(clock->TimeInMilliseconds()) {}

RoundRobinPacketQueue::~RoundRobinPacketQueue() = default;

// A multimap puts a new entry behind those with an equal key, so a rescheduled stream waits behind
// others of the same priority and byte count.
void RoundRobinPacketQueue::schedule(Stream& stream, StreamPrioKey key,
                                     PriorityMap::node_type node) {
  if (node) {
    node.key() = key;
    node.mapped() = stream.ssrc;
    stream.priority_it = stream_priorities_.insert(std::move(node));
  } else {
    stream.priority_it = stream_priorities_.emplace(key, stream.ssrc);
  }
}

void RoundRobinPacketQueue::Push(const Packet& packet_in) {
  auto stream_it = streams_.find(packet_in.ssrc);
  if (stream_it == streams_.end()) {
    stream_it = streams_.emplace(packet_in.ssrc, Stream{}).first;
    stream_it->second.ssrc = packet_in.ssrc;
    // A default-constructed iterator may not be compared with end(), so the idle mark is set
    // explicitly.
    stream_it->second.priority_it = stream_priorities_.end();
  }
  Stream& stream = stream_it->second;

  if (stream.priority_it == stream_priorities_.end()) {
    RTC_CHECK(!IsSsrcScheduled(stream.ssrc));
    schedule(stream, {packet_in.priority, stream.bytes}, std::move(stream.spare_node));
  } else if (packet_in.priority < stream.priority_it->first.priority) {
    // A key cannot change in place, so the node is taken out, rekeyed and put back.
    schedule(stream, {packet_in.priority, stream.bytes},
             stream_priorities_.extract(stream.priority_it));
  }
  RTC_CHECK(stream.priority_it != stream_priorities_.end());

  Packet packet = packet_in;
  packet.enqueue_time_it = enqueue_times_.insert(packet.enqueue_time_ms);
  // Must precede the subtraction below, since in a pause it first adds the time up to now to the
  // pause sum. It also precedes the count increase, so the newcomer is not charged for time before
  // its arrival.
  UpdateQueueTime(packet.enqueue_time_ms);
  // Pushed at 1000 after 40 ms of pauses, a packet stores 960; finalized at 1100 with the pause
  // sum at 70, it has waited 1100 - 960 - 70 = 70 ms.
  packet.enqueue_time_ms -= pause_time_sum_ms_;

  stream.packet_queue.push_back(packet);
  std::push_heap(stream.packet_queue.begin(), stream.packet_queue.end(), RoundRobinHeapLess{});
  size_packets_ += 1;
  size_bytes_ += packet.bytes;
}

const RoundRobinPacketQueue::Packet& RoundRobinPacketQueue::BeginPop() {
  RTC_CHECK(!pop_packet_ && !pop_stream_);
  Stream* stream = GetHighestPriorityStream();
  std::pop_heap(stream->packet_queue.begin(), stream->packet_queue.end(), RoundRobinHeapLess{});
  pop_packet_.emplace(stream->packet_queue.back());
  stream->packet_queue.pop_back();
  pop_stream_ = stream;
  return *pop_packet_;
}

void RoundRobinPacketQueue::CancelPop(const Packet& /*packet*/) {
  RTC_CHECK(pop_packet_ && pop_stream_);
  // The copy keeps its priority and enqueue_order, so the heap ranks it as before, even against
  // packets pushed in the meantime.
  pop_stream_->packet_queue.push_back(*pop_packet_);
  std::push_heap(pop_stream_->packet_queue.begin(), pop_stream_->packet_queue.end(),
                 RoundRobinHeapLess{});
  pop_packet_.reset();
  pop_stream_ = nullptr;
}

void RoundRobinPacketQueue::FinalizePop(const Packet& /*packet*/) {
  if (Empty()) return;
  RTC_CHECK(pop_packet_ && pop_stream_);
  Stream* stream = pop_stream_;
  // The key holds the byte count that changes below, so the entry leaves the map first and returns
  // under a new key.
  PriorityMap::node_type node = stream_priorities_.extract(stream->priority_it);
  stream->priority_it = stream_priorities_.end();
  const Packet& popped = *pop_packet_;

  // The popped packet's wait outside pauses.
  queue_time_sum_ms_ -= time_last_updated_ - popped.enqueue_time_ms - pause_time_sum_ms_;

  RTC_CHECK(popped.enqueue_time_it != enqueue_times_.end());
  enqueue_times_.erase(popped.enqueue_time_it);

  // A stream that was idle may not claim more than kMaxLeadingBytes of
  // catch-up: its count is lifted to trail the leader by that much at most.
  const uint64_t floor = max_bytes_ > kMaxLeadingBytes ? max_bytes_ - kMaxLeadingBytes : 0;
  // With max_bytes_ at 10000, a stream at 200 that sends 500 goes to 8600, not 700.
  stream->bytes = std::max<uint64_t>(stream->bytes + popped.bytes, floor);
  max_bytes_ = std::max(max_bytes_, stream->bytes);

  size_bytes_ -= popped.bytes;
  size_packets_ -= 1;
  // Each packet's wait is taken off in full, so an emptied queue must leave a sum of exactly zero.
  RTC_CHECK(size_packets_ > 0 || queue_time_sum_ms_ == 0);

  RTC_CHECK(!IsSsrcScheduled(stream->ssrc));
  if (!stream->packet_queue.empty()) {
    schedule(*stream, {stream->packet_queue.front().priority, stream->bytes}, std::move(node));
  } else {
    stream->spare_node = std::move(node);
  }
  pop_packet_.reset();
  pop_stream_ = nullptr;
}

bool RoundRobinPacketQueue::Empty() const {
  RTC_CHECK((!stream_priorities_.empty() && size_packets_ > 0) ||
            (stream_priorities_.empty() && size_packets_ == 0));
  return stream_priorities_.empty();
}

int64_t RoundRobinPacketQueue::OldestEnqueueTimeMs() const {
  if (Empty()) return 0;
  RTC_CHECK(!enqueue_times_.empty());
  // These are unadjusted insertion times, and a packet between BeginPop and FinalizePop is still
  // among them.
  return *enqueue_times_.begin();
}

void RoundRobinPacketQueue::UpdateQueueTime(int64_t timestamp_ms) {
  RTC_CHECK(timestamp_ms >= time_last_updated_);
  if (timestamp_ms == time_last_updated_) return;
  const int64_t delta_ms = timestamp_ms - time_last_updated_;
  if (paused_) {
    pause_time_sum_ms_ += delta_ms;
  } else {
    // A packet being popped still counts here, which matches the wait FinalizePop subtracts.
    queue_time_sum_ms_ += delta_ms * static_cast<int64_t>(size_packets_);
  }
  time_last_updated_ = timestamp_ms;
}

void RoundRobinPacketQueue::SetPauseState(bool paused, int64_t timestamp_ms) {
  if (paused_ == paused) return;
  UpdateQueueTime(timestamp_ms);
  paused_ = paused;
}

int64_t RoundRobinPacketQueue::AverageQueueTimeMs() const {
  if (Empty()) return 0;
  return static_cast<int64_t>(static_cast<uint64_t>(queue_time_sum_ms_) / size_packets_);
}

RoundRobinPacketQueue::Stream* RoundRobinPacketQueue::GetHighestPriorityStream() {
  RTC_CHECK(!stream_priorities_.empty());
  const uint32_t ssrc = stream_priorities_.begin()->second;
  auto stream_info_it = streams_.find(ssrc);
  RTC_CHECK(stream_info_it != streams_.end());
  RTC_CHECK(stream_info_it->second.priority_it == stream_priorities_.begin());
  RTC_CHECK(!stream_info_it->second.packet_queue.empty());
  return &stream_info_it->second;
}

// Scans linearly because the schedule is ordered by priority, not by SSRC.
bool RoundRobinPacketQueue::IsSsrcScheduled(uint32_t ssrc) const {
  for (const auto& entry : stream_priorities_) {
    if (entry.second == ssrc) return true;
  }
  return false;
}

}  // namespace webrtc
