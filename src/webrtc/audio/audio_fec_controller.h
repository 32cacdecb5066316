// The audio FEC controllers: for one audio send stream they decide the codec
// bitrate and the redundancy of the audio packets, a level (n, k) of n frames
// per protection group of which k are redundancy (k < n), with or without
// RS-FEC. AudioFecControllerNyt serves streams over the universal transport
// and follows its RTT and bandwidth figures; AudioFecControllerGeneric
// follows loss reports. AudioFecControllerFactory picks one.
//
// Bitrates are bits per second; times are engine monotonic milliseconds
// (rtc::TimeMillis, the xpal clock). A controller belongs to its send stream,
// which serialises every call. Network figures out of their range are
// ignored and the previous value stays.
#ifndef ZP_WEBRTC_AUDIO_AUDIO_FEC_CONTROLLER_H
#define ZP_WEBRTC_AUDIO_AUDIO_FEC_CONTROLLER_H

#include <array>
#include <cstdint>
#include <memory>

#include "webrtc/api/transport/network_types.h"

namespace webrtc {

// The loss report of OnLossReport and the record of OnReceiverReport: seven
// signed words. Loss report: w1 uplink jitter (ms), w6 half the uplink round
// trip (ms), w2..w5 counters of the reporting interval read by the generic
// controller; w0 only kept (-1 marks "no report yet"). Receiver record: w1
// the uplink loss percent, w2 the uplink round trip (ms).
struct AudioFecReport {
  std::array<int32_t, 7> w{};
};

// A level (n, k) packed as n in the low byte, k in the high byte.
constexpr uint16_t AudioFecLevelWord(int n, int k) {
  return static_cast<uint16_t>((n & 0xff) | ((k & 0xff) << 8));
}

class AudioFecController {
 public:
  virtual ~AudioFecController();

  // Stores the range; the codec bitrate becomes the maximum. A maximum
  // below the minimum (a configuration fault) is logged and the minimum
  // taken as the maximum.
  virtual void SetBitrateRange(uint32_t min_bps, uint32_t max_bps);
  // The rate congestion control allows, the peers' loss byte (0..255), the
  // time (ms; below 1 = now) and the controller's network figures.
  virtual void OnAvailableBitrate(uint32_t target_bps, uint8_t peer_loss_byte, int64_t time_ms,
                                  const NetworkParams& params) = 0;
  // Downlink loss (0..99), jitter (< 5000 ms), round trip (< 2000 ms),
  // network loss (0..99), ConL (1..99), stamped with `time_ms`.
  virtual void OnNetworkStats(int dl_loss, int dl_jitter_ms, int dl_rtt_ms, int net_loss,
                              int con_loss, int64_t time_ms);
  virtual void OnLossReport(const AudioFecReport& report) = 0;
  virtual void OnReceiverReport(const AudioFecReport& record);
  virtual uint32_t EncoderBitrate() const { return codec_bps_; }
  virtual uint8_t PacketMark() const { return packet_mark_; }
  // The applied level.
  virtual uint16_t LevelWord() const { return level_word_; }
  // The proposed level.
  virtual uint16_t ParameterWord() const { return parameter_word_; }
  // Packet duration (ms, > 0; others ignored) and the mode flag.
  virtual void SetFecMode(int packet_duration_ms, bool mode);
  // RS-FEC on or off and the strategy word: bit 0 and bit 2 pick the
  // adaptation, bytes 1 and 2 the two redundancy ceilings in quarter steps.
  virtual void SetRsFecStrategy(bool enabled, uint32_t strategy);
  virtual void SetFecFactor(int factor) { fec_factor_ = factor; }
  // 1 universal transport, 0 generic.
  virtual uint8_t ControllerKind() const = 0;
  // The periodic decision. Generic: -1 without a codec bitrate, else 0.
  virtual int Update() = 0;
  // A manual level; ignored unless 1 <= n <= 255 and 0 <= k < n. (1, 0)
  // clears the manual flag.
  virtual void SetFecLevel(int n, int k);
  // The wire bitrate of `codec_bps` at (n, k), and the inverse (0 when the
  // overhead does not fit). Both take a level: 0 <= k < n <= 255; the
  // generic controller stops the process on k >= n (an internal fault).
  virtual uint32_t TotalBitrateFor(uint32_t codec_bps, int n, int k) const = 0;
  virtual uint32_t CodecBitrateFor(uint32_t total_bps, int n, int k) const = 0;

  // Read-only views for the send stream's statistics and for tests.
  uint32_t min_bitrate_bps() const { return min_bps_; }
  uint32_t max_bitrate_bps() const { return max_bps_; }
  uint32_t available_bitrate_bps() const { return available_bps_; }
  float first_ceiling() const { return ceiling_first_; }
  float second_ceiling() const { return ceiling_second_; }
  bool big_header() const { return big_header_; }
  int dl_loss() const { return dl_loss_; }
  int dl_jitter_ms() const { return dl_jitter_ms_; }
  int dl_rtt_ms() const { return dl_rtt_ms_; }
  int net_loss() const { return net_loss_; }
  int con_loss() const { return con_loss_; }
  float con_loss_avg() const { return con_loss_avg_; }

 protected:
  explicit AudioFecController(int frames_per_package_cap);

  // Proposes / applies (n, k) after the frames-per-package cap; ignored
  // unless 1 <= n <= 255 and 0 <= k <= n.
  void ProposeLevel(int n, int k);
  void ApplyLevel(int n, int k);
  // codec = clamp(CodecBitrateFor(available, n, k), minimum, maximum).
  void ApplyCodecRate(int n, int k);
  uint32_t ClampCodec(int64_t bps) const;
  // The shared RS-FEC adaptation; `universal` selects its rules.
  void RsFecAdaptation(bool universal);

  // Generic helper formulas, integer and truncating (0 <= k < n).
  static uint32_t GenericTotal(uint32_t codec_bps, int n, int k, bool rsfec, bool big_header);
  static uint32_t GenericCodec(uint32_t total_bps, int n, int k, bool rsfec, bool big_header);

  static int LevelN(uint16_t word) { return word & 0xff; }
  static int LevelK(uint16_t word) { return word >> 8; }

  // Configuration.
  const int frames_per_package_cap_;
  uint32_t min_bps_ = 0;
  uint32_t max_bps_ = 0;
  bool rsfec_enabled_ = false;
  uint32_t strategy_ = 0;
  float ceiling_first_ = 1.0f;
  float ceiling_second_ = 1.0f;
  int fec_factor_ = -1;
  int packet_duration_ms_ = 20;
  bool mode_flag_ = false;

  // Decision state.
  uint32_t codec_bps_ = 0;
  uint16_t level_word_ = AudioFecLevelWord(1, 0);
  uint16_t parameter_word_ = AudioFecLevelWord(1, 0);
  bool manual_level_ = false;
  bool big_header_ = false;
  uint8_t packet_mark_ = 1;

  // Figures, with the time of their last update.
  uint32_t available_bps_ = 0;
  int64_t available_time_ms_ = 0;
  int dl_loss_ = 0;
  float dl_loss_avg_ = 0;
  int64_t dl_loss_time_ms_ = 0;
  int dl_jitter_ms_ = 0;
  int64_t dl_jitter_time_ms_ = 0;
  int dl_rtt_ms_ = 0;
  int64_t dl_rtt_time_ms_ = 0;
  int net_loss_ = 0;
  int64_t net_loss_time_ms_ = 0;
  int con_loss_ = 0;
  float con_loss_avg_ = 0;
  int64_t con_loss_time_ms_ = 0;
  int ul_loss_ = 0;         // ULoss
  float ul_loss_avg_ = 0;   // UlS
  int ul_rtt_ms_ = 0;       // UR
  float ul_rtt_avg_ms_ = 0;
  int ul_jitter_ms_ = 0;    // Uj
  float long_loss_avg_ = 0;
  int64_t last_stats_print_ms_ = 0;
};

// The controller of streams over the universal transport.
std::unique_ptr<AudioFecController> CreateAudioFecControllerNyt(int frames_per_package_cap);
// The controller driven by loss reports.
std::unique_ptr<AudioFecController> CreateAudioFecControllerGeneric(int frames_per_package_cap);

// Creates the universal-transport controller when `universal_transport` is
// set, else the generic one; both get the frames-per-package cap (<= 0: no
// cap). Shared by the send streams of a configuration; Create is const.
class AudioFecControllerFactory {
 public:
  AudioFecControllerFactory(bool universal_transport, int frames_per_package_cap)
      : universal_transport_(universal_transport), cap_(frames_per_package_cap) {}
  std::unique_ptr<AudioFecController> Create() const;

 private:
  const bool universal_transport_;
  const int cap_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_AUDIO_FEC_CONTROLLER_H
