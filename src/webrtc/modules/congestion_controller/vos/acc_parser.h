// Reader of the acc feedback messages that the media edge server (the vos)
// sends back about the local uplink: loss and network reports (type 4) and
// good/bad frame reports (type 8). The parser keeps the little state that
// spans messages: the frames of the current report, the send times of recent
// frames, the smoothed loss after FEC and the last round-trip sample.
// Not thread-safe: its owner (the vos network controller) calls it from one
// queue. Parse never allocates.
//
// Framing (every message):
//   bytes 0-1  0xAA 0xAA
//   byte  2    type in the low 7 bits (4: loss report, 8: frame report)
//   bytes 3-4  body length L, least significant byte first
//   bytes 5..  body; reads stop at L and at the end of the message
// Type 4 body: bytes 0-1 receive rate in kbps (big-endian), then items, each
//   led by a byte whose value >> 1 is the kind:
//   kind  size  content
//    5     3    loss fraction
//    6     4    three single-byte values
//    7     9    bytes 5-8: v, the delay sample is 2^31 - v (signed 32-bit)
//   13     2    client role
//   15     3    loss fraction after FEC
//   16     3    burst loss fraction
//   17     7    three fractions: loss, loss after retransmission, after FEC
//   18     7    16-bit retransfer delay, 16-bit round trip, loss fraction
//   21     3    skipped
//   Fractions are 16-bit big-endian values over 32768.
// Type 8 body: byte 0 N frames, bytes 1-4 F first frame (big-endian), then a
//   bit string (most significant bit first): N good/bad bits, redundancy bits
//   to the end of byte floor((N + 14) / 8) - 1 of the string, and a 16-bit
//   hold time at string byte floor((N + 14) / 8).
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_VOS_ACC_PARSER_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_VOS_ACC_PARSER_H

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace webrtc {

// One parsed message. A field is present only when the message carried it.
struct AccFeedbackInfo {
  std::optional<int32_t> rtt_ms;
  std::optional<double> loss_rate;
  std::optional<double> burst_loss_rate;
  std::optional<int32_t> loss_br_1;
  std::optional<int32_t> loss_br_2;
  std::optional<int32_t> loss_br_3;
  std::optional<int32_t> receive_bitrate_kbps;
  std::optional<int32_t> delay_sample_ms;
  std::optional<bool> good_bad_report;
  std::optional<bool> reset;
  std::optional<double> lr;
  std::optional<double> lr_arq;
  std::optional<double> lr_fec;
  std::optional<bool> acc_feedback_param;  // set by the vos network controller
  std::optional<int32_t> dl_rexfer_delay_ms;
  std::optional<int32_t> dl_rtt_ms;
  std::optional<double> dl_loss;
};

class AccParser {
 public:
  static constexpr uint8_t kMagic = 0xAA;
  static constexpr size_t kHeaderSize = 5;
  static constexpr uint8_t kTypeLossReport = 4;
  static constexpr uint8_t kTypeFrameReport = 8;
  static constexpr size_t kFrameBufferSize = 1024;
  static constexpr size_t kSendTimeSlots = 256;
  // A report this many frames behind the last one restarts the frame state.
  static constexpr int64_t kMaxFramesBehind = 45;

  using SendTimes = std::array<int64_t, kSendTimeSlots>;

  AccParser();
  virtual ~AccParser();
  AccParser(const AccParser&) = delete;
  AccParser& operator=(const AccParser&) = delete;

  // Parses one message received at `now_ms`. A wrong magic, a message under
  // 5 bytes, an unknown type or a body too short for its fixed header gives
  // an empty record; a short item ends the item list with an error line,
  // keeping the items read before it.
  virtual AccFeedbackInfo Parse(std::span<const uint8_t> message, int64_t now_ms);
  // Time of the last type 4 message, and of the last parse (ms).
  virtual int64_t GetLastLossReportTime() const { return last_loss_report_ms_; }
  virtual int64_t GetLastParseTime() const { return last_parse_ms_; }
  // Records when frame `frame_number` went out; always true.
  virtual bool OnFrameSent(int32_t frame_number, int64_t send_time_ms);
  // Replaces the whole send-time table (slot = frame number mod 256).
  virtual void SetFrameSendTimes(const SendTimes& times, int32_t latest_frame);

  // Parser state that other parts of the engine read.
  int32_t client_role() const { return client_role_; }
  double loss_after_fec() const { return loss_after_fec_; }
  double smoothed_loss_after_fec() const { return smoothed_loss_after_fec_; }
  double lr() const { return lr_; }
  double lr_arq() const { return lr_arq_; }
  double lr_fec() const { return lr_fec_; }
  int32_t receive_bitrate_kbps() const { return receive_bitrate_kbps_; }
  int32_t last_rtt_ms() const { return last_rtt_ms_; }
  int64_t last_frame() const { return last_frame_; }
  int32_t latest_sent_frame() const { return latest_sent_frame_; }
  // Whether frame `frame` was marked received by the last stored report
  // (false outside it). For tests.
  bool FrameReceivedForTest(int64_t frame) const;

 private:
  void ParseLossReport(std::span<const uint8_t> body, AccFeedbackInfo& info);
  void ParseFrameReport(std::span<const uint8_t> body, int64_t now_ms, AccFeedbackInfo& info);
  void ApplyRedundancy(std::span<const uint8_t> body, int64_t n_frames, int64_t first_frame);
  void ResetFrameState();

  // Frame state. Frame numbers arrive as 32-bit values; they are held in 64
  // bits so that sums and differences near 2^32 cannot overflow.
  std::array<int32_t, kFrameBufferSize> frames_{};
  int64_t count_ = 0;
  int64_t start_frame_ = 0;
  int64_t last_frame_ = 0;
  // The last report's window, kept for FrameReceivedForTest.
  int64_t stored_start_ = 0;
  int64_t stored_count_ = 0;

  int32_t latest_sent_frame_ = -1;
  SendTimes send_times_ms_{};

  int32_t receive_bitrate_kbps_ = 0;
  double loss_after_fec_ = 0;
  double smoothed_loss_after_fec_ = 0;
  double lr_ = 0;
  double lr_arq_ = 0;
  double lr_fec_ = 0;
  int32_t client_role_ = 0;
  int32_t last_rtt_ms_ = 0;
  int64_t last_loss_report_ms_ = 0;
  int64_t last_parse_ms_ = 0;
};

// A 16-bit wire fraction (value / 32768) as a ratio.
double AccFractionToRatio(uint16_t wire);
// The delay sample carried as v = 2^31 - delay, modulo 2^32.
int32_t AccDelaySampleFromWire(uint32_t wire);

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_VOS_ACC_PARSER_H
