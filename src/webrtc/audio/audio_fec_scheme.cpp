/*
 * Converts between codec payload rate and wire rate for a level, and picks the level with the most
 * redundancy that still leaves the wanted payload. WireBitrate and PayloadBitrate are inverses up
 * to truncation, with separate overheads for packet FEC and RS-FEC. The two Select functions walk
 * sections of one ordered table and take the first entry that fits, so table order is the
 * selection policy.
 */
#include "webrtc/audio/audio_fec_scheme.h"

#include <algorithm>

namespace webrtc {

// Within each section the share m / n never rises from one entry to the next. The index constants
// below depend on these positions and must move with any inserted entry.
const std::array<FecScheme, kFecSchemeCount> kFecSchemeTable = {{
    // Packet-FEC selection order.
    {8, 7}, {7, 6}, {6, 5}, {5, 4}, {4, 3}, {8, 6}, {7, 5}, {3, 2}, {6, 4},
    {8, 5}, {5, 3}, {7, 4}, {2, 1}, {4, 2}, {6, 3}, {8, 4}, {7, 3}, {5, 2},
    {8, 3}, {3, 1}, {6, 2}, {7, 2}, {4, 1}, {8, 2}, {5, 1}, {6, 1}, {7, 1},
    {8, 1}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0},
    // High-loss fallback.
    {5, 4}, {4, 3}, {3, 2}, {2, 1}, {1, 0}, {0, 0},
    // RS-FEC selection.
    {14, 10}, {8, 5}, {8, 4}, {8, 3}, {6, 2}, {8, 2}, {6, 1}, {8, 1}, {1, 0},
}};

namespace {

constexpr size_t kPacketFecEnd = 36;
constexpr size_t kFallbackBegin = 36;
constexpr size_t kFallbackEnd = 40;  // (1, 0) and (0, 0) are never tried
// Starts at (8, 4); the two entries before it in this section are not tried.
constexpr size_t kRsfecBegin = 44;
constexpr size_t kRsfecEnd = 51;

constexpr uint32_t kPacketOverheadBps = 8000;
constexpr uint32_t kBlockOverheadBps = 3200;
constexpr uint32_t kRsfecOverheadBps = 11200;

}  // namespace

bool FecSchemeAllowed(size_t index) {
  return index < kPacketFecEnd && kFecSchemeTable[index].n <= 5;
}

// For example, 16000 bps at (2, 1) needs 51200 on the wire, or 54400 at (8, 4) with RS-FEC.
uint32_t WireBitrate(uint32_t payload_bps, uint32_t n, uint32_t m, bool rsfec) {
  if (n <= m) return 0;
  if (rsfec) return n * (payload_bps + kRsfecOverheadBps) / (n - m);
  return (n * (payload_bps + kPacketOverheadBps) + kBlockOverheadBps) / (n - m);
}

std::optional<uint32_t> PayloadBitrate(uint32_t wire_bps, uint32_t n, uint32_t m, bool rsfec) {
  if (n == 0 || n <= m) return std::nullopt;
  if (rsfec) {
    const uint32_t t = wire_bps * (n - m) / n;
    if (t < kRsfecOverheadBps) return std::nullopt;
    return t - kRsfecOverheadBps;
  }
  const uint32_t t = wire_bps * (n - m);
  if (t <= kBlockOverheadBps) return std::nullopt;
  // Signed 64-bit, because the overhead may exceed `t` and an unsigned difference would wrap.
  const int64_t rest = int64_t{t} - (int64_t{kPacketOverheadBps} * n + kBlockOverheadBps);
  if (rest <= 0) return std::nullopt;
  return static_cast<uint32_t>(rest / n);
}

uint32_t SelectScheme(uint32_t w, uint32_t payload_cap, bool reselect, bool keep,
                      uint32_t* payload, FecScheme* state, float loss_ratio) {
  // A level with n = 1 and a usable payload has no redundancy to give up, so it stays.
  if (reselect && (state->n > 1 || !keep)) {
    *state = FecScheme{1, 0};
    for (size_t i = 0; i < kPacketFecEnd; ++i) {
      if (!FecSchemeAllowed(i)) continue;
      const FecScheme s = kFecSchemeTable[i];
      const uint32_t t = w * (s.n - s.m);
      if (t <= kBlockOverheadBps) continue;
      const int64_t rest = int64_t{t} - (int64_t{kPacketOverheadBps} * s.n + kBlockOverheadBps);
      // With 40000 bps and a wanted payload of 20000, (3, 1) leaves 17600 and is passed over; (4,
      // 1) leaves 21200 and is taken.
      if (rest <= 0 || static_cast<uint64_t>(rest / s.n) < *payload) continue;
      *state = s;
      *payload = std::min<uint32_t>(payload_cap, static_cast<uint32_t>(rest / s.n));
      break;
    }
  }
  // A state with n <= m cannot come out of the table walk; a caller's own
  // state is taken as (1, 0) rather than divided by zero.
  if (state->n <= state->m) *state = FecScheme{1, 0};
  uint32_t r = ((*payload + kPacketOverheadBps) * state->n + kBlockOverheadBps) /
               (state->n - state->m);
  // Under very heavy loss, spare wire rate buys more redundancy at the same payload: 6000 bps at
  // (4, 3) needs 59200, and with 100000 available (5, 4) fits at 73200.
  if (state->n >= 2 && loss_ratio > 0.65f && r < w) {
    *state = FecScheme{1, 0};
    for (size_t i = kFallbackBegin; i < kFallbackEnd; ++i) {
      const FecScheme s = kFecSchemeTable[i];
      r = ((*payload + kPacketOverheadBps) * s.n + kBlockOverheadBps) / (s.n - s.m);
      if (r <= w) {
        *state = s;
        break;
      }
    }
  }
  return r;
}

void SelectRsfecScheme(uint32_t w, uint32_t payload_cap, bool reselect, uint32_t* payload,
                       FecScheme* state) {
  if (state->n == 1 || !reselect) return;
  *state = FecScheme{1, 0};
  for (size_t i = kRsfecBegin; i < kRsfecEnd; ++i) {
    const FecScheme s = kFecSchemeTable[i];
    // With 40000 bps and a wanted payload of 20000, (8, 2) leaves 18800, so (6, 1) with 22133
    // wins.
    const uint32_t t = w * (s.n - s.m) / s.n;
    if (t < kRsfecOverheadBps || t - kRsfecOverheadBps < *payload) continue;
    *state = s;
    *payload = std::min<uint32_t>(payload_cap, t - kRsfecOverheadBps);
    break;
  }
}

// Rises by three eighths of the gap and falls by one eighth: 0 towards 80 gives 30, 80 towards 0
// gives 70.
int SmoothRate(int a, int b) {
  // Wider arithmetic: the inputs may be counters a peer sent.
  const int64_t wa = a;
  const int64_t wb = b;
  return static_cast<int>(wa < wb ? (5 * wa + 3 * wb) / 8 : (7 * wa + wb) / 8);
}

}  // namespace webrtc
