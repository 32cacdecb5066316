#include "fakes/packet_trace.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

namespace fakes {

namespace {

// Uniform in (0, 1), never 0 (log and division below).
double traceUniform(std::mt19937& rng) { return (static_cast<double>(rng()) + 0.5) / 4294967296.0; }

double traceNormal(std::mt19937& rng) {
  const double u1 = traceUniform(rng);
  const double u2 = traceUniform(rng);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// Marsaglia and Tsang's method; a shape below 1 is boosted by one and
// scaled back with U^(1/shape).
double traceGamma(std::mt19937& rng, double shape) {
  if (shape < 1) return traceGamma(rng, shape + 1) * std::pow(traceUniform(rng), 1 / shape);
  const double d = shape - 1.0 / 3;
  const double c = 1 / std::sqrt(9 * d);
  for (;;) {
    double x = 0;
    double v = 0;
    do {
      x = traceNormal(rng);
      v = 1 + c * x;
    } while (v <= 0);
    v = v * v * v;
    const double u = traceUniform(rng);
    if (u < 1 - 0.0331 * x * x * x * x) return d * v;
    if (std::log(u) < 0.5 * x * x + d * (1 - v + std::log(v))) return d * v;
  }
}

bool tracePercent(std::mt19937& rng, double percent) {
  return percent > 0 && traceUniform(rng) * 100 < percent;
}

template <typename T>
bool traceParseField(std::string_view& line, T* out, bool last) {
  const size_t end = last ? line.size() : line.find(',');
  if (end == std::string_view::npos || end == 0) return false;
  const std::string_view field = line.substr(0, end);
  const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), *out);
  if (ec != std::errc() || ptr != field.data() + field.size()) return false;
  line.remove_prefix(last ? end : end + 1);
  return true;
}

constexpr std::string_view kTraceCsvHeader = "sequence_number,timestamp,arrival_ms,send_index";

}  // namespace

PacketTraceConfig delayStepTraceConfig(uint32_t seed) {
  PacketTraceConfig config;
  config.seed = seed;
  config.packets = 6000;
  config.jitter_mean_ms = 30;
  config.loss_percent = 1;
  config.burst_start_percent = 0.25;
  config.burst_length = 4;
  config.jitter_step_at = 3000;
  config.jitter_step_ms = 120;
  return config;
}

std::vector<TracePacket> makePacketTrace(const PacketTraceConfig& config) {
  std::mt19937 rng(config.seed);
  const uint32_t samples_per_packet =
      static_cast<uint32_t>(config.sample_rate_hz / 1000 * config.packet_ms);
  const double send_step_ms = config.packet_ms / (1 + config.drift_ppm * 1e-6);
  std::vector<TracePacket> out;
  out.reserve(config.packets + config.packets / 16);
  int burst_left = 0;
  auto delay = [&](size_t i) {
    double mean = config.jitter_mean_ms;
    if (config.jitter_step_ms != 0 && i >= config.jitter_step_at) mean += config.jitter_step_ms;
    double d = config.base_delay_ms;
    if (mean > 0) d += traceGamma(rng, config.jitter_shape) * mean / config.jitter_shape;
    return d;
  };
  for (size_t i = 0; i < config.packets; ++i) {
    // Every draw happens for every packet, so that one knob leaves the
    // other draws of the trace where they were.
    const bool random_loss = tracePercent(rng, config.loss_percent);
    const bool burst_start = tracePercent(rng, config.burst_start_percent);
    const bool reordered = tracePercent(rng, config.reorder_percent);
    const bool duplicated = tracePercent(rng, config.duplicate_percent);
    const int hold = 1 + static_cast<int>(rng() % 3);
    const double d = delay(i);
    const double d_duplicate = delay(i);
    if (burst_left == 0 && burst_start) burst_left = std::max(1, config.burst_length);
    const bool lost = random_loss || burst_left > 0;
    if (burst_left > 0) --burst_left;
    if (lost) continue;
    const double send_ms = static_cast<double>(config.first_send_ms) + static_cast<double>(i) * send_step_ms;
    TracePacket p;
    p.sequence_number = static_cast<uint16_t>(config.first_sequence_number + i);
    p.timestamp = config.first_timestamp + static_cast<uint32_t>(i) * samples_per_packet;
    p.send_index = static_cast<uint32_t>(i);
    const double held = reordered ? hold * config.packet_ms + 0.5 : 0;
    p.arrival_ms = static_cast<int64_t>(std::floor(send_ms + d + held));
    out.push_back(p);
    if (duplicated) {
      p.arrival_ms = static_cast<int64_t>(std::floor(send_ms + d_duplicate + held + 1));
      out.push_back(p);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const TracePacket& a, const TracePacket& b) {
    return a.arrival_ms < b.arrival_ms;
  });
  return out;
}

std::string writePacketTraceCsv(const std::vector<TracePacket>& trace) {
  std::ostringstream out;
  out << kTraceCsvHeader << '\n';
  for (const TracePacket& p : trace) {
    out << p.sequence_number << ',' << p.timestamp << ',' << p.arrival_ms << ',' << p.send_index << '\n';
  }
  return out.str();
}

std::optional<std::vector<TracePacket>> readPacketTraceCsv(std::string_view csv) {
  auto next_line = [&csv](std::string_view* line) {
    if (csv.empty()) return false;
    const size_t end = csv.find('\n');
    *line = csv.substr(0, end);
    csv.remove_prefix(end == std::string_view::npos ? csv.size() : end + 1);
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    return true;
  };
  std::string_view line;
  if (!next_line(&line) || line != kTraceCsvHeader) return std::nullopt;
  std::vector<TracePacket> out;
  while (next_line(&line)) {
    if (line.empty()) continue;
    TracePacket p;
    if (!traceParseField(line, &p.sequence_number, false) || !traceParseField(line, &p.timestamp, false) ||
        !traceParseField(line, &p.arrival_ms, false) || !traceParseField(line, &p.send_index, true)) {
      return std::nullopt;
    }
    out.push_back(p);
  }
  return out;
}

bool savePacketTrace(const std::string& path, const std::vector<TracePacket>& trace) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << writePacketTraceCsv(trace);
  return static_cast<bool>(file.flush());
}

std::optional<std::vector<TracePacket>> loadPacketTrace(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return readPacketTraceCsv(text.str());
}

}  // namespace fakes
