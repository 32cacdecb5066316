// Media streams: streams that read, from every packet they send, which
// media frame it belongs to (through their MediaFrameSerializer), track each
// frame until enough of its packets are acknowledged to rebuild it, stop
// retransmitting packets of frames that are already recoverable, hold back
// retransmissions of repair-protected frames until a deadline and switch
// the stream's repair mode with the frames that pass.
//
// The media serializer is the stream's own framing: each written frame goes
// out as one serialized packet and each received packet is deserialized
// back into a frame; the packet carries its own sequence number. The writer
// numbers packets locally (32 bits) and these numbers are the packet
// references of the deadline queue.
//
// Thread: the session's, as every stream.
#ifndef ZP_NYT_MEDIA_MEDIA_STREAM_H
#define ZP_NYT_MEDIA_MEDIA_STREAM_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "nyt/media/media_frame_serializer.h"
#include "nyt/media/media_frame_table.h"
#include "nyt/stream/stream_base.h"

namespace zorva::nyt {

// The media option record; an absent value leaves its setting alone.
struct MediaOption {
  std::optional<uint8_t> disabled;  // non-zero switches media handling off
};

// What a media stream is built with besides its identity.
struct MediaStreamSettings {
  uint32_t writer_mode = 0;         // 0 simple, 1 interleaving, 2/3 block coding, 4 bypass
  int32_t retransmit_deadline = 0;  // ms; 0: no deadlines
  uint16_t options = 0;             // the caller's options value
  uint32_t bidi = 0;                // packed pairing: low byte flag, bits 16-31 pair id
};

class MediaStream : public StreamBase {
 public:
  static constexpr int64_t kFrameExpiry = 3000000;  // µs
  static constexpr uint8_t kMaxFramesWithoutRepair = 10;

  // `media` is the stream's frame serializer (not null); `owner` and
  // `clock` outlive the stream. Direction 2 builds an outgoing stream.
  MediaStream(uint16_t id, StreamOwner* owner, std::unique_ptr<MediaFrameSerializer> media,
              uint16_t type, const MetaBytes& meta, const TransportClock* clock, uint8_t direction,
              const MediaStreamSettings& settings);
  ~MediaStream() override;

  // Serializes `frame` into one packet and hands it to the writer with the
  // low two bits of `flags` and `timestamp` as the packet's tag. Answers a
  // write result; 5 (invalid format) when the frame cannot be serialized.
  virtual uint64_t SendFrame(BufferChain&& frame, uint8_t flags, uint32_t timestamp);
  void SetMediaOption(const MediaOption& option);

  // Frame tracking, called by the writer through the stream base; public
  // so that they can be driven directly.
  // `reference`: the writer's number of the packet.
  void OnPacketSent(uint32_t reference, const StreamFrame& packet);
  void OnPacketsAcked(std::vector<StreamFrame>& packets, int64_t now);
  bool ShouldRetransmit(uint32_t reference, const StreamFrame& packet);
  // Now in µs of the stream's clock: frame expiry, then due deadlines.
  void OnTimer(int64_t now) override;

  // StreamBase
  uint64_t DoWrite(BufferChain&& data, uint8_t flags, uint8_t reserved, uint32_t tag) override;
  void OnFrameReceived(uint32_t sequence, StreamFrame& frame) override;
  void OnFrameSent(uint32_t sequence, const StreamFrame& frame, int64_t now) override;
  void OnFramesAckedHook(std::vector<StreamFrame>& frames, int64_t now) override;
  bool ShouldRetransmitHook(uint32_t sequence, const StreamFrame& frame) override;
  void OnRemoteMaxRetransmitTimes(uint8_t times) override;
  void OnRemoteFrameLifetime(int64_t lifetime) override;

  bool repair_mode() const { return repair_mode_; }
  bool repair_retransmission() const { return repair_retransmission_; }
  bool disabled() const { return disabled_; }
  int32_t retransmit_deadline() const { return retransmit_deadline_; }
  uint16_t options_value() const { return options_; }
  uint32_t newest_acked_frame() const { return newest_acked_frame_; }
  size_t pending_deadlines() const { return deadlines_.size(); }
  const MediaFrameState* FindFrame(uint32_t frame_id) { return frames_.Find(frame_id); }
  size_t tracked_frames() const { return frames_.size(); }
  const MediaFrameSerializer& media_serializer() const { return *media_; }

  // Told every retransmission the stream lets through (a true answer or a
  // deadline handed to the writer), with the frame's state at that moment.
  using RetransmitListener = std::function<void(uint32_t frame_id, const MediaFrameState& state)>;
  void SetRetransmitListenerForTest(RetransmitListener listener) {
    retransmit_listener_ = std::move(listener);
  }

 protected:
  // Hands one serialized packet to the writer.
  uint64_t WritePacket(BufferChain&& packet, uint8_t flags, uint32_t timestamp);
  void SetRepairMode(bool on) { repair_mode_ = on; }
  void set_repair_retransmission(bool on) { repair_retransmission_ = on; }

  std::unique_ptr<MediaFrameSerializer> media_;

 private:
  struct Deadline {
    int64_t at_ms;
    uint32_t reference;
    uint32_t frame_id;
  };
  // What the send hook read from a packet, kept until its acknowledgement
  // (acknowledged packets come back without their payload).
  struct SentPacket {
    uint32_t reference = 0;
    uint32_t frame_id = 0;
    uint16_t packet_count = 0;
    uint16_t source_packet_count = 0;
    uint8_t used = 0;  // 0 empty, 1 info unreadable, 2 info read
    uint8_t padding[3] = {};
  };
  static StreamConfig ConfigFor(uint8_t direction, const MediaStreamSettings& settings);
  void RememberSent(uint32_t reference, bool readable, const MediaFrameInfo& info);
  // Null when the reference was never remembered or was overwritten.
  const SentPacket* FindSent(uint32_t reference) const;
  bool SentIsLive(const SentPacket& p) {
    return p.used == 2 && frames_.Find(p.frame_id) != nullptr;
  }
  void GrowSent();
  void RequestTimer();

  MediaFrameTable frames_;
  std::vector<Deadline> deadlines_;  // by due time, ties in arrival order
  std::vector<SentPacket> sent_;     // ring indexed by reference; power-of-two size
  int32_t retransmit_deadline_;
  uint16_t options_;
  uint32_t newest_acked_frame_ = 0;
  bool repair_mode_ = false;
  bool repair_retransmission_ = true;
  bool disabled_ = false;
  uint8_t frames_without_repair_ = 0;
  RetransmitListener retransmit_listener_;

 protected:
  float smoothed_loss_ = 0;
  float last_loss_ = 0;
  int64_t last_loss_update_ = 0;
};

// Classes 3 and 4: the media stream that turns repair retransmission off
// while the path loses moderately and is bandwidth-limited.
class LossAdaptiveMediaStream : public MediaStream {
 public:
  static constexpr float kRepairOffMinLoss = 0.05f;
  static constexpr float kRepairOffMaxLoss = 0.38f;
  static constexpr int64_t kLossRefresh = 500000;  // µs

  using MediaStream::MediaStream;
  void OnTimer(int64_t now) override;

  float smoothed_loss() const { return smoothed_loss_; }

 private:
  bool loss_started_ = false;
};

// Classes 6 and 8: application frames in the 23-byte header form, which
// may hold several packets, go out one packet per frame.
//
//   frame header: 0 u16 length | 2..20 | 21 u16 packet count E | 23 packets
//   packet:       0..10 | 11 u16 payload length l | 13 l payload bytes
class FragmentingMediaStream : public MediaStream {
 public:
  static constexpr uint32_t kFrameHeader = 23;
  static constexpr uint32_t kPacketHeader = 13;

  using MediaStream::MediaStream;
  // 5 (invalid format), and nothing sent, for a frame shorter than its
  // header or whose packets run past its end.
  uint64_t SendFrame(BufferChain&& frame, uint8_t flags, uint32_t timestamp) override;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_MEDIA_MEDIA_STREAM_H
