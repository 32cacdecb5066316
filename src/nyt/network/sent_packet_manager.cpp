/*
 * Turns frames into numbered packets and hands their bytes to the route. The send calls queue a
 * frame or place it in a slot taken from the unacked map; SendPacket then numbers it, fills in the
 * header, adds a waiting ack, serialises, reports to the delegate and writes to the route. When
 * the pacer asks for a delay, CanSend sets the alarm, and OnSendAlarm later drains the queue
 * before it lets the delegate write. The delegate may call back in during a report, so state is
 * brought up to date before it is called.
 */
#include "nyt/network/sent_packet_manager.h"

#include "nyt/base/logging.h"
#include "nyt/network/ack_manager.h"
#include "nyt/network/path_route.h"
#include "nyt/network/send_interfaces.h"
#include "nyt/network/unacked_packet_map.h"

namespace zorva::nyt {
namespace {
constexpr uint8_t kSentHeaderFlag8 = 0x08;
constexpr uint8_t kSentHeaderFlagSparse = 0x10;
}  // namespace

SentPacketManager::SentPacketManager(Delegate* delegate, const TransportClock& clock, std::unique_ptr<PathRoute> route,
                                     Alarm& send_alarm, AckManager* ack_source, SendPacer* pacer,
                                     UnackedPacketMap& unacked, CrypterPair* protector, const Params& params)
    : delegate_(delegate),
      clock_(clock),
      route_(std::move(route)),
      send_alarm_(send_alarm),
      pacer_(pacer),
      ack_source_(ack_source),
      unacked_(unacked),
      protector_(protector),
      reserved_header_room_(params.reserved_header_room),
      next_packet_number_(params.first_packet_number),
      connection_id_(params.connection_id),
      path_id_(params.path_id),
      header_flag8_off_(params.header_flag8_off) {
  // The callback holds a bare `this`, so the alarm must not fire after the manager is gone.
  send_alarm_.SetCallback([this] { OnSendAlarm(); });
}

DataPacket* SentPacketManager::NewPacket() { return unacked_.NewPacket(); }

bool SentPacketManager::CanSend(int64_t now, bool retransmittable) {
  if (!pacing_enabled_ || pacer_ == nullptr) return true;
  const int64_t delay = pacer_->TimeUntilSend(now, unacked_.bytes_in_flight(), retransmittable);
  if (delay == 0) return true;
  if (delay == INT64_MAX) {
    // Waiting does not open the window, and now + INT64_MAX would overflow, so no alarm is left
    // running.
    send_alarm_.Cancel();
    return false;
  }
  send_alarm_.Update(now + delay, 1000);
  return false;
}

bool SentPacketManager::FlushQueue(int64_t now) {
  while (!pending_.empty()) {
    // Index 0, the first alternative of PendingFrame, counts as not retransmittable.
    if (!CanSend(now, pending_.front().index() != 0)) return false;
    DataPacket* packet = NewPacket();
    packet->AddFrame(std::move(pending_.front()));
    // Popped before the send, since the delegate may call back in and flush the queue again.
    pending_.pop_front();
    if (!unacked_.DiscardNewPacket(packet)) SendPacket(now, packet);
  }
  return true;
}

void SentPacketManager::SendAckBytes(int64_t now, const uint8_t* bytes, size_t length) {
  if (queue_mode_ || !pending_.empty() || Coalescing()) {
    SendFrame(now, PendingAckBytes{std::vector<uint8_t>(bytes, bytes + length)});
    return;
  }
  DataPacket* packet = NewPacket();
  packet->AddAckBytes(bytes, length);
  if (!unacked_.DiscardNewPacket(packet)) SendPacket(now, packet);
}

void SentPacketManager::SendFrame(int64_t now, PendingFrame frame) {
  if (queue_mode_) {
    pending_.push_back(std::move(frame));
    return;
  }
  const bool retransmittable = frame.index() != 0;
  // Earlier frames go first: the new one joins the tail unless the whole queue drained and the
  // pacer still agrees.
  if (!pending_.empty() && !(FlushQueue(now) && CanSend(now, retransmittable))) {
    pending_.push_back(std::move(frame));
    return;
  }
  if (!Coalescing()) {
    DataPacket* packet = NewPacket();
    packet->AddFrame(std::move(frame));
    if (!unacked_.DiscardNewPacket(packet)) SendPacket(now, packet);
    return;
  }
  if (under_construction_ == nullptr) under_construction_ = NewPacket();
  // Passed without a move, because a refused frame is still needed below.
  if (under_construction_->AddFrame(frame)) return;
  SendPacket(now, under_construction_);
  under_construction_ = nullptr;
  if (!CanSend(now, retransmittable)) {
    pending_.push_back(std::move(frame));
    return;
  }
  under_construction_ = NewPacket();
  under_construction_->AddFrame(std::move(frame));
}

bool SentPacketManager::SendStreamFrames(int64_t now, std::span<StreamFrame> frames) {
  if (queue_mode_) {
    for (StreamFrame& f : frames) pending_.emplace_back(std::move(f));
    return true;
  }
  // The pacer is asked here, before the batch; the packets the loop fills then leave without
  // another question.
  if (!FlushQueue(now) || !CanSend(now, true)) return false;
  const bool coalescing = Coalescing();
  DataPacket* packet = coalescing ? under_construction_ : nullptr;
  for (StreamFrame& f : frames) {
    if (packet == nullptr) packet = NewPacket();
    if (packet->TakeStreamFrame(f)) continue;
    // A frame that does not fit sends off what is collected and tries a fresh packet: if two
    // frames fill one, the third opens the next.
    if (!packet->IsEmpty()) {
      SendPacket(now, packet);
      packet = NewPacket();
    }
    // An empty packet takes even an oversized frame (the packet logs it);
    // only a frame beyond the wire's frame length is refused.
    if (!packet->TakeStreamFrame(f)) {
      NYT_LOG_LIMITED(2) << "Stream frame of " << f.Length() << " bytes exceeds the frame length limit, dropped";
    }
  }
  if (coalescing) {
    under_construction_ = packet;
  } else if (packet != nullptr) {
    // A slot that took no frame is given back, so that no slot of the map
    // stays without a number.
    if (!unacked_.DiscardNewPacket(packet)) SendPacket(now, packet);
  }
  return true;
}

void SentPacketManager::OnSendAlarm() {
  const int64_t now = clock_.Now();
  if ((!pending_.empty() && !FlushQueue(now)) || !CanSend(now, true)) return;
  if (delegate_ == nullptr) return;
  in_callback_ = coalesce_in_callback_;
  delegate_->OnCanWrite(now);
  in_callback_ = false;
  if (under_construction_ != nullptr) {
    DataPacket* packet = under_construction_;
    // Cleared before the send, so that nothing can join a packet that is already leaving.
    under_construction_ = nullptr;
    if (!unacked_.DiscardNewPacket(packet)) SendPacket(clock_.Now(), packet);
  }
}

void SentPacketManager::SetPacingEnabled(bool on) {
  pacing_enabled_ = on;
  if (!on) send_alarm_.Cancel();
  // Tries to write at once, so the delegate's OnCanWrite can run inside this call.
  OnSendAlarm();
}

// The order matters: header fields and the ack have to be in place before Write, and the number
// advances before the delegate runs, so a packet sent from its callback gets the next one.
void SentPacketManager::SendPacket(int64_t now, DataPacket* packet) {
  const PacketNumber number = next_packet_number_;
  packet->SetPacketNumber(number);
  packet->SetCipher(protector_);
  if (connection_id_.has_value()) {
    if (!sparse_connection_id_) {
      packet->SetConnectionId(*connection_id_);
    } else {
      packet->SetFlags(packet->header_flags() | kSentHeaderFlagSparse);
      // Number 10 carries the connection id even without stream frames, number 11 only with them.
      if (!packet->stream_frames().empty() || number.value() % 5 == 0) packet->SetConnectionId(*connection_id_);
    }
  }
  if (path_id_.has_value()) {
    packet->SetFlags(packet->header_flags() | DataPacket::kFlagPathNibble);
    packet->SetPathNibble(*path_id_);
  }
  if (!header_flag8_off_) packet->SetFlags(packet->header_flags() | kSentHeaderFlag8);
  const PacketNumber least = unacked_.least_unacked();
  packet->SetConnectionPacketNumber(least.IsInitialized() ? least : number);
  if (ack_source_ != nullptr && ack_source_->HasPendingAcks() && packet->ack_bytes_buffer().empty() &&
      packet->ack_frames().empty()) {
    // The early deadline holds the ack back until it has passed; 0 or less means no such limit.
    const int64_t not_before = ack_source_->early_deadline();
    // An oversized packet gets room 0; plain unsigned subtraction of 1300 from 1200 would give
    // 4294967196.
    const uint32_t room = packet->max_size() > packet->size() ? packet->max_size() - packet->size() : 0;
    if ((not_before <= 0 || not_before < now) && room >= ack_source_->AckSizeEstimate() &&
        ack_source_->BuildAckForPiggyback(&ack_scratch_, now)) {
      packet->AddAckBytes(ack_scratch_.data(), ack_scratch_.size());
    }
  }
  // The delegate may send a packet of its own while it hears of this one
  // (the MTU prober's probe does): that packet is written into a chain of
  // its own, since `output_` holds this packet's bytes until they are sent.
  BufferChain nested;
  BufferChain& out = reporting_sent_ ? nested : output_;
  out.ClearKeepingRing();
  const bool written = packet->Write(&out, reserved_header_room_, &sealed_spare_);
  // The number advances even when the packet fails, so that the map's slots
  // stay at their numbers; its frames go back to their senders.
  next_packet_number_ = number.Next();
  if (!written) {
    NYT_LOG(2) << "Failed to serialize packet " << number.ToString() << ", frames handed back as lost";
    out.Clear();
    unacked_.OnPacketUnsent(*packet, now);
    if (delegate_ != nullptr) delegate_->OnPacketUnsent(now, *packet);
    return;
  }
  if (delegate_ != nullptr) {
    // Only the outermost report clears the flag; if a nested one did, the next nested packet would
    // overwrite the bytes in `output_`.
    const bool outer = !reporting_sent_;
    reporting_sent_ = true;
    delegate_->OnPacketSent(now, *packet);
    if (outer) reporting_sent_ = false;
  }
  // A duplicate_count of 2 hands the route the same bytes three times: twice here and once below.
  for (uint32_t i = 1; i <= packet->duplicate_count(); ++i) {
    NYT_LOG(0) << "Send duplicate packet, len: " << out.total_length() << ", packet no: " << number.ToString()
               << ", duplicate times: " << i << ", stream frames group size: " << packet->stream_frames().size();
    route_->Send(out, packet->send_flags());
  }
  // The last send takes the bytes: the chain's references go with them.
  route_->Send(std::move(out), packet->send_flags());
}

}  // namespace zorva::nyt
