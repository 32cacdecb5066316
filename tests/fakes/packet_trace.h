// Seeded, deterministic RTP packet traces for the jitter buffer's tests and
// benchmarks: sequence numbers, RTP timestamps and arrival times of one
// audio stream, with gamma-distributed network jitter, random and burst
// loss, reordering, duplicates and sender clock drift, starting wherever the
// caller likes (by default just before the 16- and 32-bit wraps). The same
// configuration gives the same trace on every run and every machine: the
// generator uses its own distributions over a fixed 32-bit engine, never the
// standard library's implementation-defined ones. A trace round-trips
// through a small CSV file so that a test and a benchmark replay identical
// arrivals.
#ifndef ZP_TESTS_FAKES_PACKET_TRACE_H
#define ZP_TESTS_FAKES_PACKET_TRACE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakes {

struct PacketTraceConfig {
  uint32_t seed = 1;
  size_t packets = 1000;  // sent, before loss and duplication
  int sample_rate_hz = 16000;
  int packet_ms = 20;
  uint16_t first_sequence_number = 0xFF00;
  uint32_t first_timestamp = 0xFFFF0000u;
  int64_t first_send_ms = 0;
  // Every packet's delay is base + a gamma-distributed jitter of this mean
  // (0: none) and shape (2: the skewed, long-tailed spread of access links).
  double base_delay_ms = 40;
  double jitter_mean_ms = 0;
  double jitter_shape = 2;
  // From packet `jitter_step_at` on, the jitter mean grows by this much.
  size_t jitter_step_at = 0;
  double jitter_step_ms = 0;
  // Each packet is lost on its own with `loss_percent`; with
  // `burst_start_percent` a burst of `burst_length` consecutive losses starts.
  double loss_percent = 0;
  double burst_start_percent = 0;
  int burst_length = 4;
  // A reordered packet is held 1 to 3 packet times longer, so that it
  // arrives after its successors; a duplicate arrives again with its own
  // delay.
  double reorder_percent = 0;
  double duplicate_percent = 0;
  // The sender's clock runs fast by this many parts per million: the RTP
  // timestamps step as usual, the real send times come closer together.
  double drift_ppm = 0;
};

struct TracePacket {
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  int64_t arrival_ms = 0;
  // Index of the packet in sending order (0 for the first packet sent).
  uint32_t send_index = 0;
};

// The jitter buffer's delay-estimation trace: 120 s of 20 ms packets at
// 16 kHz, gamma jitter of a 30 ms mean, 2 % loss (half of it in bursts of
// 4), and 120 ms more mean jitter from the 60th second on.
PacketTraceConfig delayStepTraceConfig(uint32_t seed);

// Packets in arrival order (ties in sending order). Arrival times never go
// backwards.
std::vector<TracePacket> makePacketTrace(const PacketTraceConfig& config);

// "sequence_number,timestamp,arrival_ms,send_index" then one line per
// packet; readPacketTraceCsv returns nullopt for anything else (a bad
// header, a field out of range, a short line).
std::string writePacketTraceCsv(const std::vector<TracePacket>& trace);
std::optional<std::vector<TracePacket>> readPacketTraceCsv(std::string_view csv);
bool savePacketTrace(const std::string& path, const std::vector<TracePacket>& trace);
std::optional<std::vector<TracePacket>> loadPacketTrace(const std::string& path);

}  // namespace fakes

#endif  // ZP_TESTS_FAKES_PACKET_TRACE_H
