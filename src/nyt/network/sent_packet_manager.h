// The sending end of one path: frames become numbered data packets, built
// inside fresh slots of the unacked packet map, paced, serialised and
// written through the path's route. Frames that cannot leave at once wait in
// a pending queue that the send alarm drains.
#ifndef ZP_NYT_NETWORK_SENT_PACKET_MANAGER_H
#define ZP_NYT_NETWORK_SENT_PACKET_MANAGER_H

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "nyt/base/buffer.h"
#include "nyt/base/packet_number.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/protocol/data_packet.h"

namespace zorva::nyt {

class AckManager;
class PathRoute;
class SendPacer;
class UnackedPacketMap;

class SentPacketManager {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // After each packet was serialised and before it is written.
    virtual void OnPacketSent(int64_t now, const DataPacket& packet) = 0;
    virtual void OnCanWrite(int64_t now) = 0;
    // A packet that failed to serialise: its frames never left and go back
    // to their senders as lost.
    virtual void OnPacketUnsent(int64_t now, const DataPacket& packet) = 0;
  };

  struct Params {
    PacketNumber first_packet_number;
    std::optional<uint64_t> connection_id;
    std::optional<uint8_t> path_id;
    bool header_flag8_off = true;
    uint32_t reserved_header_room = 0;
  };

  // The route is owned; the other references are borrowed from the path.
  SentPacketManager(Delegate* delegate, const TransportClock& clock, std::unique_ptr<PathRoute> route,
                    Alarm& send_alarm, AckManager* ack_source, SendPacer* pacer, UnackedPacketMap& unacked,
                    CrypterPair* protector, const Params& params);

  void SendAckFrame(int64_t now, PendingAckBytes frame) { SendFrame(now, std::move(frame)); }
  // The same for bytes the caller keeps: copied only where the frame has to
  // wait (queued or joining a packet under construction).
  void SendAckBytes(int64_t now, const uint8_t* bytes, size_t length);
  void SendPingFrame(int64_t now) { SendFrame(now, PendingPing{}); }
  void SendCloseFrame(int64_t now, CloseFrame frame) { SendFrame(now, std::move(frame)); }
  void SendCongestionFeedbackFrame(int64_t now, CongestionFeedbackFrame frame) { SendFrame(now, std::move(frame)); }
  void SendControlFrame(int64_t now, ControlFrame frame) { SendFrame(now, std::move(frame)); }
  void SendPathEventFrame(int64_t now, PathEventFrame frame) { SendFrame(now, std::move(frame)); }
  // False (nothing sent) when the queue cannot be emptied or the pacer
  // refuses; in queue mode the frames are queued and the call succeeds.
  bool SendStreamFrames(int64_t now, std::vector<StreamFrame> frames) {
    return SendStreamFrames(now, std::span<StreamFrame>(frames));
  }
  // As above; the frames are moved from, also when refused.
  bool SendStreamFrames(int64_t now, std::span<StreamFrame> frames);
  void OnSendAlarm();
  void SetQueueMode(bool on) { queue_mode_ = on; }
  void SetPacingEnabled(bool on);
  void SetSparseConnectionId(bool on) { sparse_connection_id_ = on; }
  void SetCoalesceInCallback(bool on) { coalesce_in_callback_ = on; }

  PacketNumber next_packet_number() const { return next_packet_number_; }
  size_t pending_count() const { return pending_.size(); }
  // Empties the pending queue, for a closing path to hand its frames back.
  std::deque<PendingFrame> TakePendingFrames() { return std::exchange(pending_, {}); }
  PathRoute& route() { return *route_; }
  const BufferChain& output() const { return output_; }

 private:
  void SendFrame(int64_t now, PendingFrame frame);
  bool CanSend(int64_t now, bool retransmittable);
  bool FlushQueue(int64_t now);
  void SendPacket(int64_t now, DataPacket* packet);
  DataPacket* NewPacket();
  // Frames join the packet under construction only while the delegate
  // writes; a packet the delegate sends while it hears of another (an MTU
  // probe) is built and sent on its own, since the packet under
  // construction may be the very one being reported.
  bool Coalescing() const { return in_callback_ && !reporting_sent_; }

  Delegate* delegate_;
  const TransportClock& clock_;
  std::unique_ptr<PathRoute> route_;
  Alarm& send_alarm_;
  SendPacer* pacer_;
  AckManager* ack_source_;
  UnackedPacketMap& unacked_;
  std::deque<PendingFrame> pending_;
  CrypterPair* protector_;
  uint32_t reserved_header_room_;
  PacketNumber next_packet_number_;
  std::optional<uint64_t> connection_id_;
  std::optional<uint8_t> path_id_;
  BufferChain output_;
  // The block the last packet was sealed into, reused once the route lets go.
  BufferSlice sealed_spare_;
  DataPacket* under_construction_ = nullptr;
  std::vector<uint8_t> ack_scratch_;
  bool sparse_connection_id_ = false;
  bool pacing_enabled_ = true;
  bool queue_mode_ = false;
  bool header_flag8_off_;
  bool coalesce_in_callback_ = false;
  bool in_callback_ = false;
  // Set while the delegate hears of a sent packet whose bytes wait in
  // `output_`.
  bool reporting_sent_ = false;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_SENT_PACKET_MANAGER_H
