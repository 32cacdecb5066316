// Conversions between the speech payload bitrate and the wire bitrate of an
// audio stream protected by packet FEC or RS-FEC, and the choice of a
// protection scheme that fits a target wire bitrate.
//
// A scheme (n, m) sends n packets per block, m of them parity. Bitrates are
// bits per second in unsigned 32-bit arithmetic; divisions truncate. All
// functions are pure and thread-safe.
#ifndef ZP_WEBRTC_AUDIO_AUDIO_FEC_SCHEME_H
#define ZP_WEBRTC_AUDIO_AUDIO_FEC_SCHEME_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace webrtc {

struct FecScheme {
  uint32_t n = 1;  // packets per block; 1 = no FEC
  uint32_t m = 0;  // parity packets among them

  bool operator==(const FecScheme&) const = default;
};

// The scheme table: [0, 36) the packet-FEC selection order, [36, 42) the
// high-loss fallback, [42, 51) the RS-FEC selection.
inline constexpr size_t kFecSchemeCount = 51;
extern const std::array<FecScheme, kFecSchemeCount> kFecSchemeTable;

// Whether the packet-FEC selection may choose table entry `index` (exactly
// the entries of [0, 36) with n <= 5).
bool FecSchemeAllowed(size_t index);

// Wire bitrate of payload `p` under (n, m):
//   packet FEC: (n * (p + 8000) + 3200) / (n - m)
//   RS-FEC:      n * (p + 11200) / (n - m)
// 0 when n <= m (no such scheme).
uint32_t WireBitrate(uint32_t payload_bps, uint32_t n, uint32_t m, bool rsfec);

// The payload bitrate that wire bitrate `w` carries under (n, m); none when
// the overhead alone does not fit (or n <= m, or n == 0).
std::optional<uint32_t> PayloadBitrate(uint32_t wire_bps, uint32_t n, uint32_t m, bool rsfec);

// Packet-FEC scheme choice for target wire bitrate `w`. With `reselect` (and
// a scheme in use or `keep` false) the first allowed entry that carries
// `*payload` is taken and `*payload` becomes min(cap, what it carries). Under
// heavy loss (`loss_ratio` > 0.65) a scheme that overshoots `w` falls back to
// the first fallback entry that fits. Returns the wire bitrate of the result.
uint32_t SelectScheme(uint32_t w, uint32_t payload_cap, bool reselect, bool keep,
                      uint32_t* payload, FecScheme* state, float loss_ratio);

// RS-FEC scheme choice: only when `reselect` and a scheme is in use; takes
// the first RS-FEC entry (from (8, 4) on) whose payload share of `w` carries
// `*payload`, else leaves (1, 0).
void SelectRsfecScheme(uint32_t w, uint32_t payload_cap, bool reselect, uint32_t* payload,
                       FecScheme* state);

// Rises by 3/8 and falls by 1/8 of the step towards `b`.
int SmoothRate(int a, int b);

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_AUDIO_FEC_SCHEME_H
