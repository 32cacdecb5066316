// Received telephone events (RFC 4733), kept in playout order. The output
// step asks, per frame, which event (if any) to play at its timestamp.
// Timestamps compare with wrap-around. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DTMF_BUFFER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DTMF_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <list>

namespace webrtc {

struct DtmfEvent {
  uint32_t timestamp = 0;  // RTP timestamp of the event's start
  int event_no = 0;        // 0-15
  int volume = 0;          // 0-63, -dBm0
  int duration = 0;        // 1-65535 timestamp units
  bool end_bit = false;
};

}  // namespace webrtc

namespace webrtc::neteq_shared {

class DtmfBuffer {
 public:
  enum BufferReturnCodes {
    kOK = 0,
    kInvalidPointer = 1,
    kPayloadTooShort = 2,
    kInvalidEventParameters = 3,
    kInvalidSampleRate = 4,
  };

  // `fs_hz` is the jitter buffer's rate (8, 16, 32 or 48 kHz); events are
  // extrapolated by up to 70 ms past their last report.
  explicit DtmfBuffer(int fs_hz);
  virtual ~DtmfBuffer();

  virtual void Flush();
  // Event payload layout (RFC 4733):
  //   | byte | bits | field                   |
  //   | 0    | 0-7  | event number            |
  //   | 1    | 7    | end bit                 |
  //   | 1    | 0-5  | volume                  |
  //   | 2-3  |      | duration, big-endian    |
  // kPayloadTooShort under 4 bytes. Null `payload` or `event` is a fatal
  // check.
  static int ParseEvent(uint32_t rtp_timestamp, const uint8_t* payload, size_t payload_length,
                        DtmfEvent* event);
  // kInvalidEventParameters for values out of range; an event with the
  // number and timestamp of a buffered one updates it instead.
  virtual int InsertEvent(const DtmfEvent& event);
  // Whether an event is to be played at `current_timestamp`; copies it to
  // `event` when given. An event that has run out is removed; the last one
  // is reported once more after its end.
  virtual bool GetEvent(uint32_t current_timestamp, DtmfEvent* event);
  virtual size_t Length() const { return buffer_.size(); }
  virtual bool Empty() const { return buffer_.empty(); }

 private:
  std::list<DtmfEvent> buffer_;
  const uint32_t max_extrapolation_samples_;
  const uint32_t frame_len_samples_;
};

}  // namespace webrtc::neteq_shared

namespace webrtc::neteq0 {
using neteq_shared::DtmfBuffer;
}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DTMF_BUFFER_H
