/*
 * Turns each incoming compound RTCP packet into updated receiver state and then into observer
 * calls. IncomingPacket parses under lock_: one handler per block type updates the long-lived
 * tables and fills a per-packet record, and TriggerCallbacks then reads that record with lock_
 * released. The tables keyed by remote ssrc hold at most kMaxRemoteSsrcs entries, the least recent
 * making room for a newcomer, and a sweep drops senders that fell silent. TMMBR requests are held
 * twice, under their sender and in an ordered candidate index, and both must change together.
 * feedback_lock_ guards the statistics callback and may be taken while lock_ is held, so never
 * take lock_ while holding it.
 */
#include "webrtc/modules/rtp_rtcp/rtcp_receiver.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/app.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/bye.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/fir.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/nack.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/pli.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/remb.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sdes.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/tmmbr.h"
#include "webrtc/modules/rtp_rtcp/tmmbr_help.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"

namespace webrtc {
namespace {

// The middle 32 bits of an NTP time: 1/65536 s units.
uint32_t rtcpRecvCompactNtp(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

// Drops the entry of `table` whose `updated_ms` is the oldest. A linear
// walk: it runs only when a full table meets a new sender, over at most
// kMaxRemoteSsrcs entries.
template <typename Map, typename UpdatedMs>
typename Map::iterator rtcpRecvLeastRecent(Map& table, UpdatedMs updated_ms) {
  // Returns end() for an empty table, since the loop body never runs. The strict comparison keeps
  // the entry met first when several share the oldest time.
  auto oldest = table.begin();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (updated_ms(it->second) < updated_ms(oldest->second)) oldest = it;
  }
  return oldest;
}

template <typename Map, typename UpdatedMs>
void rtcpRecvEvictLeastRecent(Map& table, UpdatedMs updated_ms) {
  // The search gives end() for an empty table, and erasing end() is undefined, hence the check.
  auto oldest = rtcpRecvLeastRecent(table, updated_ms);
  if (oldest != table.end()) table.erase(oldest);
}

// Erases the entries updated at or before `cutoff_ms`, telling `on_erase`
// of each first; lowers `oldest_ms` to the oldest update time of those left.
template <typename Map, typename UpdatedMs, typename OnErase>
void rtcpRecvEraseSilent(Map& table, int64_t cutoff_ms, int64_t& oldest_ms, UpdatedMs updated_ms,
                         OnErase on_erase) {
  // erase returns the next iterator, so the walk survives removals. With a cutoff of 1000, an
  // entry updated at 1000 goes and one updated at 1001 stays, lowering oldest_ms to 1001 if it was
  // higher. on_erase runs while the entry still exists, because it may have to undo references
  // held elsewhere.
  for (auto it = table.begin(); it != table.end();) {
    const int64_t updated = updated_ms(it->second);
    if (updated <= cutoff_ms) {
      on_erase(*it);
      it = table.erase(it);
    } else {
      oldest_ms = std::min(oldest_ms, updated);
      ++it;
    }
  }
}

// For tables whose entries need no clean-up elsewhere when they go.
template <typename Map, typename UpdatedMs>
void rtcpRecvEraseSilent(Map& table, int64_t cutoff_ms, int64_t& oldest_ms, UpdatedMs updated_ms) {
  rtcpRecvEraseSilent(table, cutoff_ms, oldest_ms, updated_ms, [](const auto&) {});
}

}  // namespace

// The clock is read here, so it must not be null; owner may be, and each use of it checks.
// Starting the warning time at now delays the first skipped-blocks warning by at least one full
// interval.
RtcpReceiver::RtcpReceiver(Clock* clock, bool receiver_only, const Observers& observers, RtcpReceiverOwner* owner)
    : clock_(clock),
      receiver_only_(receiver_only),
      owner_(owner),
      observers_(observers),
      last_skipped_blocks_warning_ms_(clock->TimeInMilliseconds()) {}

void RtcpReceiver::IncomingPacket(const uint8_t* data, size_t size) {
  if (size == 0) {
    RTC_LOG(Warning, "Incoming empty RTCP packet");
    return;
  }
  // The fallback record, used when info_scratch_ is taken: by another thread's packet, or by a
  // callback that feeds in a packet while an outer call is still delivering.
  RtcpPacketInformation local;
  RtcpPacketInformation* info = &local;
  uint32_t main_ssrc = 0;
  RtcpPacketTypeCounter counter;
  {
    rtc::CritScope lock(&lock_);
    // Claiming the scratch record lets its containers be reused from packet to packet. Each field
    // that a handler writes has to be reset below, or a value from an earlier packet would be
    // delivered again with this one.
    if (!info_in_use_) {
      info_in_use_ = true;
      info = &info_scratch_;
      info->packet_type_flags = 0;
      info->remote_ssrc = 0;
      info->nack_sequence_numbers.clear();
      info->report_blocks.clear();
      info->rtt_ms = 0;
      info->receiver_estimated_max_bitrate_bps = 0;
      info->transport_feedback.reset();
      info->app_data.clear();
      info->app_sub_type = 0;
    }
    // On failure no block was handled, so there is nothing to deliver. The claim on the scratch
    // record must still be given back, or later packets would all use the local one.
    if (!ParseCompoundPacket(data, size, info)) {
      if (info == &info_scratch_) info_in_use_ = false;
      return;
    }
    // Copied while locked, because the observers below are called without lock_ and the members
    // may change meanwhile.
    main_ssrc = main_ssrc_;
    counter = packet_type_counter_;
  }
  if (observers_.packet_type_counter) observers_.packet_type_counter->RtcpPacketTypesCounterUpdated(main_ssrc, counter);
  TriggerCallbacks(*info);
  // Given back only after the callbacks, which read the record without a lock; doing so earlier
  // would let another packet overwrite it under them. A call that used the local record must leave
  // the flag alone.
  if (info == &info_scratch_) {
    rtc::CritScope lock(&lock_);
    info_in_use_ = false;
  }
}

// Runs with lock_ held. Returns false only when the very first header is unreadable. A bad header
// further on ends the walk but keeps what came before: with a good 28-byte block followed by
// garbage, the first block is handled, one skip is counted and the result is true.
bool RtcpReceiver::ParseCompoundPacket(const uint8_t* data, size_t size, RtcpPacketInformation* info) {
  const uint8_t* const end = data + size;
  // Runs before the blocks are handled, so whatever they store is at least as new as everything
  // the sweep has looked at, which its next due time relies on.
  ExpireSilentSenders(clock_->TimeInMilliseconds());
  rtcp::RtcpCommonHeader header;
  for (const uint8_t* next = data; next != end; next = header.NextPacket()) {
    // Parse gets only the bytes that remain, so a block claiming more than that must be refused
    // here; the loop ends only when next lands exactly on end.
    if (!header.Parse(next, static_cast<size_t>(end - next))) {
      if (next == data) {
        RTC_LOG(Warning, "Incoming invalid RTCP packet");
        return false;
      }
      ++num_skipped_blocks_;
      break;
    }
    // -1 stands for no packet yet. The time is set at the first readable header, even if that
    // block is then skipped.
    if (packet_type_counter_.first_packet_time_ms == -1) {
      packet_type_counter_.first_packet_time_ms = clock_->TimeInMilliseconds();
    }
    switch (header.type()) {
      case rtcp::SenderReport::kPacketType:
        HandleSenderReport(header, info);
        break;
      case rtcp::ReceiverReport::kPacketType:
        HandleReceiverReport(header, info);
        break;
      case rtcp::Sdes::kPacketType:
        HandleSdes(header, info);
        break;
      case rtcp::Bye::kPacketType:
        HandleBye(header);
        break;
      case rtcp::App::kPacketType:
        HandleApp(header, info);
        break;
      case rtcp::ExtendedReports::kPacketType:
        HandleXr(header, info);
        break;
      // Five kinds of message share this packet type and are told apart by the FMT field alone. An
      // unknown FMT is counted as skipped and the walk goes on to the next block.
      case rtcp::Nack::kPacketType:  // RTPFB
        switch (header.fmt()) {
          case rtcp::Nack::kFeedbackMessageType:
            HandleNack(header, info);
            break;
          case rtcp::Tmmbr::kFeedbackMessageType:
            HandleTmmbr(header, info);
            break;
          case rtcp::Tmmbn::kFeedbackMessageType:
            HandleTmmbn(header, info);
            break;
          case rtcp::RapidResyncRequest::kFeedbackMessageType:
            HandleSrReq(header, info);
            break;
          case rtcp::TransportFeedback::kFeedbackMessageType:
            HandleTransportFeedback(header, info);
            break;
          default:
            ++num_skipped_blocks_;
            break;
        }
        break;
      case rtcp::Pli::kPacketType:  // PSFB
        switch (header.fmt()) {
          case rtcp::Pli::kFeedbackMessageType:
            HandlePli(header, info);
            break;
          case rtcp::Fir::kFeedbackMessageType:
            HandleFir(header, info);
            break;
          case rtcp::Remb::kFeedbackMessageType:
            HandleRemb(header, info);
            break;
          default:
            ++num_skipped_blocks_;
            break;
        }
        break;
      default:
        ++num_skipped_blocks_;
        break;
    }
  }

  const int64_t now_ms = clock_->TimeInMilliseconds();
  // Limits the log to one warning per interval. The test runs only when a packet is parsed, so a
  // quiet connection logs nothing.
  if (now_ms - last_skipped_blocks_warning_ms_ >= kSkippedBlocksWarningIntervalMs && num_skipped_blocks_ > 0) {
    last_skipped_blocks_warning_ms_ = now_ms;
    RTC_LOG(Warning, num_skipped_blocks_,
            " RTCP blocks were skipped due to being malformed or of unrecognized/unsupported type, during the past ",
            kSkippedBlocksWarningIntervalMs / 1000, " second period.");
  }
  return true;
}

// sr_scratch_ is shared by all calls and relies on lock_ being held. A sender report from an ssrc
// other than remote_ssrc_ is flagged as a receiver report: its report blocks count, but its clock
// values must not replace those of the remote stream.
void RtcpReceiver::HandleSenderReport(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info) {
  rtcp::SenderReport& sr = sr_scratch_;
  if (!sr.Parse(header)) {
    ++num_skipped_blocks_;
    return;
  }
  const uint32_t remote_ssrc = sr.sender_ssrc();
  info->remote_ssrc = remote_ssrc;
  // A report shows that the sender is alive, so its TMMBR entry must not time out, even though the
  // report carries no TMMBR.
  RefreshTmmbrLiveness(remote_ssrc);
  if (remote_ssrc == remote_ssrc_) {
    info->packet_type_flags |= kRtcpSr;
    remote_sender_ntp_time_ = sr.ntp();
    remote_sender_rtp_time_ = sr.rtp_timestamp();
    // Besides being the arrival time, a nonzero value here tells NTP() that the two fields above
    // are filled.
    last_received_sr_ntp_ = clock_->CurrentNtpTime();
  } else {
    info->packet_type_flags |= kRtcpRr;
  }
  for (const rtcp::ReportBlock& block : sr.report_blocks()) HandleReportBlock(block, info, remote_ssrc);
}

// Any sender is accepted, not just remote_ssrc_; HandleReportBlock then drops blocks that concern
// streams that are not ours.
void RtcpReceiver::HandleReceiverReport(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info) {
  rtcp::ReceiverReport& rr = rr_scratch_;
  if (!rr.Parse(header)) {
    ++num_skipped_blocks_;
    return;
  }
  const uint32_t remote_ssrc = rr.sender_ssrc();
  info->remote_ssrc = remote_ssrc;
  RefreshTmmbrLiveness(remote_ssrc);
  info->packet_type_flags |= kRtcpRr;
  for (const rtcp::ReportBlock& block : rr.report_blocks()) HandleReportBlock(block, info, remote_ssrc);
}

void RtcpReceiver::HandleReportBlock(const rtcp::ReportBlock& block, RtcpPacketInformation* info,
                                     uint32_t remote_ssrc) {
  // The table is keyed by our own ssrc first and by the reporting sender second. This test must
  // come before operator[] below, which would otherwise add an inner map for whatever ssrc a
  // packet names.
  if (registered_ssrcs_.count(block.source_ssrc()) == 0) return;
  std::map<uint32_t, ReportBlockWithRtt>& per_remote = received_report_blocks_[block.source_ssrc()];
  auto it = per_remote.find(remote_ssrc);
  if (it == per_remote.end()) {
    if (per_remote.size() >= kMaxRemoteSsrcs) {
      rtcpRecvEvictLeastRecent(per_remote, [](const ReportBlockWithRtt& b) { return b.last_updated_ms; });
    }
    it = per_remote.emplace(remote_ssrc, ReportBlockWithRtt{}).first;
  }
  const int64_t now_ms = clock_->TimeInMilliseconds();
  last_received_rb_ms_ = now_ms;

  ReportBlockWithRtt& stored = it->second;
  stored.last_updated_ms = now_ms;
  RtcpReportBlockData& data = stored.report_block;
  data.sender_ssrc = remote_ssrc;
  data.source_ssrc = block.source_ssrc();
  data.fraction_lost = block.fraction_lost();
  data.packets_lost = block.cumulative_lost_signed();
  // Has to be compared before the stored value is overwritten below. The extended number carries
  // the wrap count in its upper 16 bits, so going from 65535 to 65536 counts as an increase.
  // RtcpRrSequenceNumberTimeout depends on this time.
  if (block.extended_high_seq_num() > data.extended_highest_sequence_number) {
    last_increased_sequence_number_ms_ = now_ms;
  }
  data.extended_highest_sequence_number = block.extended_high_seq_num();
  data.jitter = block.jitter();
  data.last_sender_report_timestamp = block.last_sr();
  data.delay_since_last_sender_report = block.delay_since_last_sr();

  // A last_sr of 0 means that the remote side has not yet received a sender report, so there is
  // nothing to measure from.
  if (!receiver_only_ && block.last_sr() != 0) {
    // Round trip is now, less the time the remote held our report, less the time we sent it, in
    // 1/65536 s. With now 0x00050000 (5 s), delay 0x00028000 (2.5 s) and last_sr 0x00020000 (2 s),
    // 0x00008000 is left, half a second. Unsigned arithmetic keeps this right when the compact
    // clock wraps between sending and now.
    const uint32_t rtt_ntp =
        rtcpRecvCompactNtp(clock_->CurrentNtpTime()) - block.delay_since_last_sr() - block.last_sr();
    const int64_t rtt_ms = CompactNtpToMs(rtt_ntp);
    if (rtt_ms > stored.max_rtt_ms) stored.max_rtt_ms = rtt_ms;
    // The first sample always sets the minimum, whatever value the field started with.
    if (stored.num_rtts == 0 || rtt_ms < stored.min_rtt_ms) stored.min_rtt_ms = rtt_ms;
    stored.last_rtt_ms = rtt_ms;
    stored.sum_rtt_ms += rtt_ms;
    ++stored.num_rtts;
    // One value per compound packet: a later block with a round trip replaces it, while each
    // block's own figures stay in the table.
    info->rtt_ms = rtt_ms;
  }
  info->report_blocks.push_back(data);
}

void RtcpReceiver::HandleSdes(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info) {
  rtcp::Sdes sdes;
  if (!sdes.Parse(header)) {
    ++num_skipped_blocks_;
    return;
  }
  const int64_t now_ms = clock_->TimeInMilliseconds();
  for (const rtcp::Sdes::Chunk& chunk : sdes.chunks()) {
    // The lookup comes first so that a known ssrc is refreshed in place; only a new one can push
    // out the least recent entry of a full table.
    auto it = received_cnames_.find(chunk.ssrc);
    if (it == received_cnames_.end()) {
      if (received_cnames_.size() >= kMaxRemoteSsrcs) {
        rtcpRecvEvictLeastRecent(received_cnames_, [](const Cname& c) { return c.last_updated_ms; });
      }
      it = received_cnames_.emplace(chunk.ssrc, Cname{}).first;
    }
    it->second.text = chunk.cname;
    it->second.last_updated_ms = now_ms;
    // Taken while lock_ is held, which fixes the lock order for the class. CNameChanged therefore
    // runs with both locks held.
    rtc::CritScope feedback(&feedback_lock_);
    if (stats_callback_) stats_callback_->CNameChanged(chunk.cname, chunk.ssrc);
  }
  info->packet_type_flags |= kRtcpSdes;
}

void RtcpReceiver::HandleBye(const rtcp::RtcpCommonHeader& header) {
  rtcp::Bye bye;
  if (!bye.Parse(header)) {
    ++num_skipped_blocks_;
    return;
  }
  const uint32_t ssrc = bye.sender_ssrc();
  // Only the inner entries go. A source left without any reporters keeps its empty map until
  // ExpireSilentSenders removes it.
  for (auto& [source, per_remote] : received_report_blocks_) per_remote.erase(ssrc);
  auto tmmbr = tmmbr_infos_.find(ssrc);
  // Marked rather than erased: the requests stay in force until they time out, and
  // UpdateTmmbrTimers erases the entry on a pass after that.
  if (tmmbr != tmmbr_infos_.end()) tmmbr->second.ready_for_delete = true;
  last_fir_.erase(ssrc);
  received_cnames_.erase(ssrc);
  auto rrtr = received_rrtrs_by_ssrc_.find(ssrc);
  if (rrtr != received_rrtrs_by_ssrc_.end()) {
    // The index holds the position in the list, so the list entry must be erased first, while that
    // position can still be read.
    received_rrtrs_.erase(rrtr->second);
    received_rrtrs_by_ssrc_.erase(rrtr);
  }
  // Zero means that no value is pending, so GetAndResetXrRrRtt returns false until another DLRR
  // arrives. This happens for a BYE from any sender.
  xr_rr_rtt_ms_ = 0;
}

void RtcpReceiver::HandleApp(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info) {
  rtcp::App app;
  if (!app.Parse(header)) {
    ++num_skipped_blocks_;
    return;
  }
  // Blocks from other senders or with a nonzero name are dropped without counting as skipped. A
  // second accepted APP in the same compound replaces the first, and no packet type flag is set:
  // TriggerCallbacks looks at the data itself.
  if (app.ssrc() != remote_ssrc_ || app.name() != 0) return;
  info->app_data = app.data();
  info->app_sub_type = app.sub_type();
}

void RtcpReceiver::HandleNack(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info) {
  rtcp::Nack nack;
  if (!nack.Parse(header)) {
    ++num_skipped_blocks_;
    return;
  }
  // A receive-only instance has nothing to resend, and requests for other streams are not ours to
  // answer. Such blocks are well formed, so they are not counted as skipped.
  if (receiver_only_ || nack.media_ssrc() != main_ssrc_) return;
  // Appends, so several NACK blocks in one compound reach the owner as a single list.
  for (uint16_t sequence_number : nack.packet_ids()) {
    info->nack_sequence_numbers.push_back(sequence_number);
    nack_stats_.ReportRequest(sequence_number);
  }
  if (!nack.packet_ids().empty()) {
    info->packet_type_flags |= kRtcpNack;
    ++packet_type_counter_.nack_packets;
    // Totals are copied from nack_stats_, not added, so the counter always matches it after a
    // NACK.
    packet_type_counter_.nack_requests = nack_stats_.requests();
    packet_type_counter_.unique_nack_requests = nack_stats_.unique_requests();
  }
}

// The returned pointer holds only until the entry is erased, which a later call for another ssrc
// may do when the table is full. Callers stamp the entry's times straight away, so a fresh entry
// is not taken for the oldest.
RtcpReceiver::TmmbrInformation* RtcpReceiver::FindOrCreateTmmbrInfo(uint32_t remote_ssrc) {
  auto it = tmmbr_infos_.find(remote_ssrc);
  if (it != tmmbr_infos_.end()) return &it->second;
  if (tmmbr_infos_.size() >= kMaxRemoteSsrcs) {
    auto oldest = rtcpRecvLeastRecent(tmmbr_infos_, [](const TmmbrInformation& t) { return t.last_heard_ms; });
    // The requests must leave the candidate index before their owner goes, or they would go on
    // shaping the bounding set with nothing left to expire them.
    ClearTmmbrRequests(oldest->first, oldest->second);
    tmmbr_infos_.erase(oldest);
  }
  return &tmmbr_infos_[remote_ssrc];
}

void RtcpReceiver::IndexTmmbrRequest(uint32_t sender_ssrc, const rtcp::TmmbItem& item) {
  const auto [it, inserted] = tmmbr_candidates_.insert(
      TmmbrCandidate{item.packet_overhead(), item.bitrate_bps(), sender_ssrc, item.ssrc()});
  // The bounding set is built from the first candidate of each overhead, so the cached set is
  // outdated only if the new one became first. With 100 kbps at overhead 40 present, 200 kbps at
  // 40 sorts behind it and changes nothing, while 50 kbps sorts in front and marks the set stale.
  if (inserted && (it == tmmbr_candidates_.begin() || std::prev(it)->overhead != it->overhead)) {
    tmmbr_bounding_set_stale_ = true;
  }
}

// `item` must hold exactly the values that were indexed, since they form the key. A caller that
// changes a request therefore has to call this before overwriting it.
void RtcpReceiver::UnindexTmmbrRequest(uint32_t sender_ssrc, const rtcp::TmmbItem& item) {
  const auto it =
      tmmbr_candidates_.find(TmmbrCandidate{item.packet_overhead(), item.bitrate_bps(), sender_ssrc, item.ssrc()});
  if (it == tmmbr_candidates_.end()) return;
  // Tested before the erase, because afterwards the candidate's neighbours no longer show whether
  // it was the first of its overhead.
  if (it == tmmbr_candidates_.begin() || std::prev(it)->overhead != it->overhead) tmmbr_bounding_set_stale_ = true;
  tmmbr_candidates_.erase(it);
}

// Empties the list only; the sender's entry, its times and its TMMBN stay.
void RtcpReceiver::ClearTmmbrRequests(uint32_t sender_ssrc, TmmbrInformation& info) {
  for (const auto& [requesting, request] : info.tmmbr) UnindexTmmbrRequest(sender_ssrc, request.item);
  info.tmmbr.clear();
}

// Never creates an entry, so ordinary reports cannot fill the TMMBR table. Only the sender is kept
// alive: each request still expires by its own last_updated_ms.
void RtcpReceiver::RefreshTmmbrLiveness(uint32_t remote_ssrc) {
  auto it = tmmbr_infos_.find(remote_ssrc);
  if (it == tmmbr_infos_.end()) return;
  it->second.last_time_received_ms = clock_->TimeInMilliseconds();
  it->second.last_heard_ms = it->second.last_time_received_ms;
}

void RtcpReceiver::HandleTmmbr(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info) {
  rtcp::Tmmbr tmmbr;
  if (!tmmbr.Parse(header)) {
    ++num_skipped_blocks_;
    return;
  }
  const uint32_t sender_ssrc = tmmbr.sender_ssrc();
  // A media ssrc of 0 makes the sender itself the requester; otherwise the media ssrc names the
  // requester and the sender only carries the request.
  const uint32_t requesting_ssrc = tmmbr.media_ssrc() != 0 ? tmmbr.media_ssrc() : sender_ssrc;
  for (const rtcp::TmmbItem& request : tmmbr.requests()) {
    // Items aimed at other streams or with a bitrate of 0 are passed over before the lookup, so
    // they create no entry and push nobody out.
    if (request.ssrc() != main_ssrc_ || request.bitrate_bps() == 0) continue;
    TmmbrInformation* tmmbr_info = FindOrCreateTmmbrInfo(sender_ssrc);
    const int64_t now_ms = clock_->TimeInMilliseconds();
    tmmbr_info->last_time_received_ms = now_ms;
    tmmbr_info->last_heard_ms = now_ms;
    // The stored item names who asked, not the stream that is limited, because the bounding set
    // lists the owners of the limits.
    const rtcp::TmmbItem item(requesting_ssrc, request.bitrate_bps(), request.packet_overhead());
    auto entry = tmmbr_info->tmmbr.find(requesting_ssrc);
    if (entry == tmmbr_info->tmmbr.end()) {
      if (tmmbr_info->tmmbr.size() >= kMaxRemoteSsrcs) {
        auto oldest = rtcpRecvLeastRecent(tmmbr_info->tmmbr,
                                          [](const TmmbrInformation::Request& r) { return r.last_updated_ms; });
        // Removed from the index before the list, as the erase destroys the item that the lookup
        // needs.
        UnindexTmmbrRequest(sender_ssrc, oldest->second.item);
        tmmbr_info->tmmbr.erase(oldest);
      }
      entry = tmmbr_info->tmmbr.emplace(requesting_ssrc, TmmbrInformation::Request{item, now_ms}).first;
      IndexTmmbrRequest(sender_ssrc, item);
    } else if (entry->second.item.bitrate_bps() != item.bitrate_bps() ||
               entry->second.item.packet_overhead() != item.packet_overhead()) {
      // The key is built from the values, so the old one comes out before the item changes and the
      // new one goes in after. An unchanged repeat skips all this and only renews the time.
      UnindexTmmbrRequest(sender_ssrc, entry->second.item);
      entry->second.item = item;
      IndexTmmbrRequest(sender_ssrc, item);
    }
    entry->second.last_updated_ms = now_ms;
    // Negative means that no request is known. Renewing a request does not raise the value, so it
    // may be older than the true oldest; ExpireTmmbrRequests then walks once for nothing and
    // corrects it.
    if (oldest_tmmbr_request_ms_ < 0 || now_ms < oldest_tmmbr_request_ms_) oldest_tmmbr_request_ms_ = now_ms;
    info->packet_type_flags |= kRtcpTmmbr;
    // Only the first usable item of a block is taken.
    break;
  }
}

void RtcpReceiver::HandleTmmbn(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info) {
  rtcp::Tmmbn tmmbn;
  if (!tmmbn.Parse(header)) {
    ++num_skipped_blocks_;
    return;
  }
  TmmbrInformation* tmmbr_info = FindOrCreateTmmbrInfo(tmmbn.sender_ssrc());
  tmmbr_info->last_time_received_ms = clock_->TimeInMilliseconds();
  tmmbr_info->last_heard_ms = tmmbr_info->last_time_received_ms;
  // Replaces the whole earlier set, also with an empty one. BoundingSet hands it out.
  tmmbr_info->tmmbn = tmmbn.items();
  info->packet_type_flags |= kRtcpTmmbn;
}

void RtcpReceiver::HandleSrReq(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info) {
  rtcp::RapidResyncRequest request;
  if (!request.Parse(header)) {
    ++num_skipped_blocks_;
    return;
  }
  info->packet_type_flags |= kRtcpSrReq;
}

void RtcpReceiver::HandleTransportFeedback(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info) {
  // Allocated separately because the record takes ownership and outlives this call. A second
  // feedback block in the same compound replaces the first.
  auto feedback = std::make_unique<rtcp::TransportFeedback>();
  if (!feedback->Parse(header)) {
    ++num_skipped_blocks_;
    return;
  }
  // Counted only for main_ssrc_, whereas TriggerCallbacks also delivers feedback for the other
  // registered ssrcs.
  if (feedback->media_ssrc() == main_ssrc_) ++packet_type_counter_.transport_feedback_packets;
  info->packet_type_flags |= kRtcpTransportFeedback;
  info->transport_feedback = std::move(feedback);
}

void RtcpReceiver::HandlePli(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info) {
  rtcp::Pli pli;
  if (!pli.Parse(header)) {
    ++num_skipped_blocks_;
    return;
  }
  if (pli.media_ssrc() != main_ssrc_) return;
  // Each PLI is counted, but the flag is all that TriggerCallbacks sees, so several in one
  // compound ask for a single key frame.
  ++packet_type_counter_.pli_packets;
  info->packet_type_flags |= kRtcpPli;
}

void RtcpReceiver::HandleFir(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info) {
  rtcp::Fir fir;
  if (!fir.Parse(header)) {
    ++num_skipped_blocks_;
    return;
  }
  const int64_t now_ms = clock_->TimeInMilliseconds();
  for (const rtcp::Fir::Request& request : fir.requests()) {
    if (request.ssrc != main_ssrc_) continue;
    ++packet_type_counter_.fir_packets;
    auto it = last_fir_.find(fir.sender_ssrc());
    if (it == last_fir_.end()) {
      if (last_fir_.size() >= kMaxRemoteSsrcs) {
        rtcpRecvEvictLeastRecent(last_fir_, [](const LastFir& f) { return f.last_heard_ms; });
      }
      last_fir_.emplace(fir.sender_ssrc(), LastFir{now_ms, request.seq_nr, now_ms});
      info->packet_type_flags |= kRtcpFir;
    } else {
      // Renewed even for ignored requests, so a sender that keeps repeating itself is not the
      // first to be evicted or swept; request_ms moves only when a request is accepted.
      it->second.last_heard_ms = now_ms;
      // A repeated number is a retransmission and a new one too soon is held back. After number 7
      // is accepted at 1000, another 7 is ignored, and so is an 8 up to and including 1000 +
      // kMinFirIntervalMs. The stored number stays 7 meanwhile, so a later repeat of 8 still gets
      // through.
      if (request.seq_nr != it->second.sequence_number && now_ms - it->second.request_ms > kMinFirIntervalMs) {
        it->second = LastFir{now_ms, request.seq_nr, now_ms};
        info->packet_type_flags |= kRtcpFir;
      }
    }
  }
}

void RtcpReceiver::HandleRemb(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info) {
  rtcp::Remb remb;
  if (!remb.Parse(header)) {
    ++num_skipped_blocks_;
    return;
  }
  info->packet_type_flags |= kRtcpRemb;
  // The last REMB of a compound wins.
  info->receiver_estimated_max_bitrate_bps = static_cast<uint32_t>(remb.bitrate_bps());
}

void RtcpReceiver::HandleXr(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* /*info*/) {
  rtcp::ExtendedReports xr;
  if (!xr.Parse(header)) {
    ++num_skipped_blocks_;
    return;
  }
  if (xr.rrtr()) {
    const uint32_t ssrc = xr.sender_ssrc();
    // Keeps the sender's own time together with our arrival time, from which
    // ConsumeReceivedXrReferenceTimeInfo later works out the delay to report back.
    const Rrtr entry{ssrc, rtcpRecvCompactNtp(xr.rrtr()->ntp()), rtcpRecvCompactNtp(clock_->CurrentNtpTime())};
    // A known sender's entry is overwritten where it stands and keeps its place in the queue. The
    // index stores iterators into received_rrtrs_, so that container must keep them valid while
    // others are added or removed, as a linked list does. When it is full, newcomers are discarded
    // rather than older entries evicted.
    auto it = received_rrtrs_by_ssrc_.find(ssrc);
    if (it != received_rrtrs_by_ssrc_.end()) {
      *it->second = entry;
    } else if (received_rrtrs_.size() < kMaxStoredRrtrs) {
      received_rrtrs_.push_back(entry);
      received_rrtrs_by_ssrc_[ssrc] = std::prev(received_rrtrs_.end());
    } else {
      RTC_LOG(Warning, "Discarding received RRTR for ssrc ", ssrc, ", reached maximum number of stored RRTRs.");
    }
  }
  for (const rtcp::ReceiveTimeInfo& item : xr.dlrr().sub_blocks()) HandleXrDlrr(item);
}

void RtcpReceiver::HandleXrDlrr(const rtcp::ReceiveTimeInfo& item) {
  // The remote's echo counts only for our own streams and while reference time reports are
  // enabled; a last_rr of 0 means it has received none yet.
  if (registered_ssrcs_.count(item.ssrc) == 0 || !xr_rrtr_status_ || item.last_rr == 0) return;
  // The same wrapping subtraction as in HandleReportBlock, here measured from our reference time
  // report instead of a sender report.
  const uint32_t rtt_ntp = rtcpRecvCompactNtp(clock_->CurrentNtpTime()) - item.delay_since_last_rr - item.last_rr;
  xr_rr_rtt_ms_ = CompactNtpToMs(rtt_ntp);
}

// Must be called without lock_: NotifyTmmbrUpdated and the block below take it, and observers may
// call back into this object.
void RtcpReceiver::TriggerCallbacks(RtcpPacketInformation& info) {
  if (info.packet_type_flags & kRtcpTmmbr) NotifyTmmbrUpdated();

  uint32_t main_ssrc = 0;
  bool feedback_is_ours = false;
  {
    rtc::CritScope lock(&lock_);
    main_ssrc = main_ssrc_;
    if (info.transport_feedback) {
      const uint32_t media_ssrc = info.transport_feedback->media_ssrc();
      // Decided here in one short locked step, since the ssrcs may be changed by SetSsrcs while
      // the callbacks run.
      feedback_is_ours = media_ssrc == main_ssrc_ || registered_ssrcs_.count(media_ssrc) != 0;
    }
  }

  if (!receiver_only_ && owner_) {
    if (info.packet_type_flags & kRtcpSrReq) owner_->RequestSenderReport();
    if ((info.packet_type_flags & kRtcpNack) && !info.nack_sequence_numbers.empty()) {
      RTC_LOG(Verbose, "Incoming NACK length: ", info.nack_sequence_numbers.size());
      owner_->HandleNack(info.nack_sequence_numbers);
    }
  }
  // PLI and FIR together still give one request; the PLI only decides which line is logged.
  if (observers_.intra_frame && (info.packet_type_flags & (kRtcpPli | kRtcpFir))) {
    if (info.packet_type_flags & kRtcpPli) {
      RTC_LOG(Verbose, "Incoming PLI from SSRC ", info.remote_ssrc);
    } else {
      RTC_LOG(Verbose, "Incoming FIR from SSRC ", info.remote_ssrc);
    }
    observers_.intra_frame->OnReceivedIntraFrameRequest(main_ssrc);
  }
  if (observers_.bandwidth) {
    if (info.packet_type_flags & kRtcpRemb) {
      RTC_LOG(Verbose, "Incoming REMB: ", info.receiver_estimated_max_bitrate_bps);
      observers_.bandwidth->OnReceivedEstimatedBitrate(info.receiver_estimated_max_bitrate_bps);
    }
    // Also called when no block concerned our streams: the list is then empty and rtt_ms is 0.
    if (info.packet_type_flags & (kRtcpSr | kRtcpRr)) {
      observers_.bandwidth->OnReceivedRtcpReceiverReport(info.report_blocks, info.rtt_ms,
                                                         clock_->TimeInMilliseconds());
    }
  }
  if (owner_ && (info.packet_type_flags & (kRtcpSr | kRtcpRr))) owner_->HandleReportBlocks(info.report_blocks);
  if (observers_.transport_feedback && (info.packet_type_flags & kRtcpTransportFeedback) &&
      info.transport_feedback) {
    // The reference lasts only for this call, because the record is cleared or destroyed
    // afterwards; an observer that needs the feedback later has to copy it.
    if (feedback_is_ours) observers_.transport_feedback->OnTransportFeedback(*info.transport_feedback);
  }
  // An APP of sub type 2 shorter than a pts report carries none.
  if (observers_.pts && info.app_sub_type == rtcp::PtsReport::kAppSubType && !info.app_data.empty()) {
    rtcp::PtsReport report;
    if (report.Read(info.app_data.data(), info.app_data.size())) {
      observers_.pts->OnRemotePts(report.stream_id, report.presentation_time, report.rtp_timestamp);
    }
  }
  if (!receiver_only_) {
    rtc::CritScope feedback(&feedback_lock_);
    if (stats_callback_) {
      for (const RtcpReportBlockData& block : info.report_blocks) {
        RtcpStatistics stats;
        stats.fraction_lost = block.fraction_lost;
        stats.packets_lost = static_cast<uint32_t>(block.packets_lost);
        stats.extended_highest_sequence_number = block.extended_highest_sequence_number;
        stats.jitter = block.jitter;
        stats_callback_->StatisticsUpdated(stats, block.source_ssrc);
      }
    }
  }
}

// Both values change under one lock, so no packet is judged by a new main ssrc and an old set. RTT
// looks up main_ssrc_ in a table filled only for registered ssrcs, so it finds new values only if
// main_ssrc is in the set too.
void RtcpReceiver::SetSsrcs(uint32_t main_ssrc, const std::set<uint32_t>& registered_ssrcs) {
  rtc::CritScope lock(&lock_);
  main_ssrc_ = main_ssrc;
  registered_ssrcs_ = registered_ssrcs;
}

void RtcpReceiver::SetRemoteSSRC(uint32_t ssrc) {
  rtc::CritScope lock(&lock_);
  // Makes NTP() return false until the new remote sends a sender report, instead of giving the
  // previous one's times.
  last_received_sr_ntp_ = 0;
  remote_ssrc_ = ssrc;
}

uint32_t RtcpReceiver::RemoteSSRC() const {
  rtc::CritScope lock(&lock_);
  return remote_ssrc_;
}

// Each output pointer may be null. The upper 32 bits of an NTP time are seconds and the lower ones
// a fraction: 0x0000000580000000 gives 5 and 0x80000000, that is 5.5 s. On false nothing is
// written.
bool RtcpReceiver::NTP(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac, uint32_t* arrival_secs,
                       uint32_t* arrival_frac, uint32_t* rtp_timestamp) const {
  rtc::CritScope lock(&lock_);
  if (last_received_sr_ntp_ == 0) return false;
  if (received_ntp_secs) *received_ntp_secs = static_cast<uint32_t>(remote_sender_ntp_time_ >> 32);
  if (received_ntp_frac) *received_ntp_frac = static_cast<uint32_t>(remote_sender_ntp_time_);
  if (arrival_secs) *arrival_secs = static_cast<uint32_t>(last_received_sr_ntp_ >> 32);
  if (arrival_frac) *arrival_frac = static_cast<uint32_t>(last_received_sr_ntp_);
  if (rtp_timestamp) *rtp_timestamp = remote_sender_rtp_time_;
  return true;
}

int32_t RtcpReceiver::RTT(uint32_t remote_ssrc, int64_t* last_rtt_ms, int64_t* avg_rtt_ms, int64_t* min_rtt_ms,
                          int64_t* max_rtt_ms) const {
  rtc::CritScope lock(&lock_);
  auto source = received_report_blocks_.find(main_ssrc_);
  if (source == received_report_blocks_.end()) return -1;
  auto it = source->second.find(remote_ssrc);
  // An entry can exist without a round trip, when its reports had a last_sr of 0. Checking
  // num_rtts also keeps the average below from dividing by zero.
  if (it == source->second.end() || it->second.num_rtts == 0) return -1;
  const ReportBlockWithRtt& b = it->second;
  if (last_rtt_ms) *last_rtt_ms = b.last_rtt_ms;
  if (avg_rtt_ms) *avg_rtt_ms = b.sum_rtt_ms / b.num_rtts;
  if (min_rtt_ms) *min_rtt_ms = b.min_rtt_ms;
  if (max_rtt_ms) *max_rtt_ms = b.max_rtt_ms;
  return 0;
}

// Appends to `out` without clearing it, one item for each pair of our ssrc and reporting sender.
void RtcpReceiver::StatisticsReceived(std::vector<RtcpReportBlockData>* out) const {
  rtc::CritScope lock(&lock_);
  for (const auto& [source, per_remote] : received_report_blocks_) {
    for (const auto& [remote, block] : per_remote) out->push_back(block.report_block);
  }
}

int32_t RtcpReceiver::CNAME(uint32_t remote_ssrc, char cname[256]) const {
  rtc::CritScope lock(&lock_);
  auto it = received_cnames_.find(remote_ssrc);
  if (it == received_cnames_.end()) return -1;
  // Leaves room for the terminator: a longer name is cut to 255 bytes, and the terminator then
  // fills the last of the 256.
  const size_t n = std::min<size_t>(it->second.text.size(), 255);
  std::memcpy(cname, it->second.text.data(), n);
  cname[n] = '\0';
  return 0;
}

void RtcpReceiver::RegisterRtcpStatisticsCallback(RtcpStatisticsCallback* callback) {
  // The callback is invoked with this lock held, so once this returns no other thread is still
  // inside the previous callback and its owner may destroy it.
  rtc::CritScope feedback(&feedback_lock_);
  stats_callback_ = callback;
}

RtcpStatisticsCallback* RtcpReceiver::GetRtcpStatisticsCallback() {
  rtc::CritScope feedback(&feedback_lock_);
  return stats_callback_;
}

void RtcpReceiver::SetRtcpXrRrtrStatus(bool enable) {
  rtc::CritScope lock(&lock_);
  xr_rrtr_status_ = enable;
}

// Each value is handed out once, with 0 standing for none. On false, `rtt_ms` is left untouched.
bool RtcpReceiver::GetAndResetXrRrRtt(int64_t* rtt_ms) {
  rtc::CritScope lock(&lock_);
  if (xr_rr_rtt_ms_ == 0) return false;
  *rtt_ms = xr_rr_rtt_ms_;
  xr_rr_rtt_ms_ = 0;
  return true;
}

std::vector<rtcp::ReceiveTimeInfo> RtcpReceiver::ConsumeReceivedXrReferenceTimeInfo() {
  rtc::CritScope lock(&lock_);
  const uint32_t now_compact = rtcpRecvCompactNtp(clock_->CurrentNtpTime());
  std::vector<rtcp::ReceiveTimeInfo> infos;
  // Takes the oldest entries first; what exceeds the limit waits for the next call.
  const size_t n = std::min(received_rrtrs_.size(), kMaxXrInfosPerConsume);
  infos.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Rrtr& r = received_rrtrs_.front();
    // The last field is how long we held the report, in 1/65536 s: received at 0x00010000 and
    // consumed at 0x00018000 gives 0x00008000, half a second. The subtraction wraps correctly with
    // the compact clock.
    infos.push_back(rtcp::ReceiveTimeInfo{r.ssrc, r.received_remote_compact_ntp,
                                          now_compact - r.local_receive_compact_ntp});
    // `r` refers to the front entry, so its ssrc must be used before pop_front destroys it.
    received_rrtrs_by_ssrc_.erase(r.ssrc);
    received_rrtrs_.pop_front();
  }
  return infos;
}

int64_t RtcpReceiver::LastReceivedReportBlockMs() const {
  rtc::CritScope lock(&lock_);
  return last_received_rb_ms_;
}

// Reports a silence once. With an interval of 1000 and the last block at 5000, the first call
// after 8000 returns true and resets the time to 0; further calls return false until another block
// arrives.
bool RtcpReceiver::RtcpRrTimeout(int64_t interval_ms) {
  rtc::CritScope lock(&lock_);
  if (last_received_rb_ms_ == 0) return false;
  if (clock_->TimeInMilliseconds() > last_received_rb_ms_ + 3 * interval_ms) {
    last_received_rb_ms_ = 0;
    return true;
  }
  return false;
}

// Works like RtcpRrTimeout, but for reports that keep coming without their highest sequence number
// rising, a sign that our media no longer gets through.
bool RtcpReceiver::RtcpRrSequenceNumberTimeout(int64_t interval_ms) {
  rtc::CritScope lock(&lock_);
  if (last_increased_sequence_number_ms_ == 0) return false;
  if (clock_->TimeInMilliseconds() > last_increased_sequence_number_ms_ + 3 * interval_ms) {
    last_increased_sequence_number_ms_ = 0;
    return true;
  }
  return false;
}

bool RtcpReceiver::UpdateTmmbrTimers() {
  rtc::CritScope lock(&lock_);
  const int64_t now_ms = clock_->TimeInMilliseconds();
  const int64_t timeout_ms = now_ms - kTmmbrTimeoutMs;
  // Entries stamped after the last walk are newer than the remembered oldest, so while that one is
  // within the timeout nothing can have expired and the walk is skipped.
  if (oldest_tmmbr_info_ms_ >= timeout_ms) return false;
  bool updated = false;
  oldest_tmmbr_info_ms_ = -1;
  for (auto it = tmmbr_infos_.begin(); it != tmmbr_infos_.end();) {
    TmmbrInformation& info = it->second;
    if (info.last_time_received_ms > 0) {
      if (info.last_time_received_ms < timeout_ms) {
        ClearTmmbrRequests(it->first, info);
        // Zero marks the sender as timed out, so it is not reported again. last_heard_ms is kept,
        // since ExpireSilentSenders still needs it to drop the entry.
        info.last_time_received_ms = 0;
        updated = true;
      } else if (oldest_tmmbr_info_ms_ == -1 || info.last_time_received_ms < oldest_tmmbr_info_ms_) {
        oldest_tmmbr_info_ms_ = info.last_time_received_ms;
      }
      ++it;
    } else if (info.ready_for_delete) {
      ClearTmmbrRequests(it->first, info);
      it = tmmbr_infos_.erase(it);
    } else {
      ++it;
    }
  }
  return updated;
}

// Returns the set that the remote last announced by TMMBN, not the one computed here. The flag
// tells whether main_ssrc_ is among the owners of its limits; without an entry for the remote it
// is false and the set empty.
std::vector<rtcp::TmmbItem> RtcpReceiver::BoundingSet(bool* tmmbr_owner) {
  rtc::CritScope lock(&lock_);
  *tmmbr_owner = false;
  auto it = tmmbr_infos_.find(remote_ssrc_);
  if (it == tmmbr_infos_.end()) return {};
  *tmmbr_owner = ContainsSsrc(it->second.tmmbn, main_ssrc_);
  return it->second.tmmbn;
}

void RtcpReceiver::ExpireTmmbrRequests(int64_t now_ms) {
  const int64_t timeout_ms = now_ms - kTmmbrTimeoutMs;
  // Skips the walk while even the oldest request is in time. The limit is strict: a request
  // exactly kTmmbrTimeoutMs old is kept.
  if (oldest_tmmbr_request_ms_ < 0 || oldest_tmmbr_request_ms_ >= timeout_ms) return;
  // Worked out afresh from the requests that survive; it stays -1 if none do.
  oldest_tmmbr_request_ms_ = -1;
  for (auto& [sender, info] : tmmbr_infos_) {
    for (auto it = info.tmmbr.begin(); it != info.tmmbr.end();) {
      if (it->second.last_updated_ms < timeout_ms) {
        UnindexTmmbrRequest(sender, it->second.item);
        it = info.tmmbr.erase(it);
      } else {
        if (oldest_tmmbr_request_ms_ < 0 || it->second.last_updated_ms < oldest_tmmbr_request_ms_) {
          oldest_tmmbr_request_ms_ = it->second.last_updated_ms;
        }
        ++it;
      }
    }
  }
}

// Call with lock_ held and copy the result before releasing it, since the reference is to the
// cached member.
const std::vector<rtcp::TmmbItem>& RtcpReceiver::TmmbrBoundingSet() {
  if (!tmmbr_bounding_set_stale_) return tmmbr_bounding_set_;
  // The first request of each overhead, in ascending overhead: what the
  // bounding set keeps of all of them before it looks at the lines.
  std::vector<rtcp::TmmbItem> firsts;
  // The largest possible key for an overhead makes upper_bound jump past the rest of its group.
  // From 300 and 500 kbps at overhead 20 and 100 kbps at 40, the loop takes 300 at 20 and 100 at
  // 40.
  for (auto it = tmmbr_candidates_.begin(); it != tmmbr_candidates_.end();
       it = tmmbr_candidates_.upper_bound(TmmbrCandidate{it->overhead, UINT64_MAX, UINT32_MAX, UINT32_MAX})) {
    firsts.emplace_back(it->requesting_ssrc, it->bitrate_bps, it->overhead);
  }
  tmmbr_bounding_set_ = BoundingSetOf(std::move(firsts));
  tmmbr_bounding_set_stale_ = false;
  return tmmbr_bounding_set_;
}

void RtcpReceiver::NotifyTmmbrUpdated() {
  std::vector<rtcp::TmmbItem> bounding;
  {
    rtc::CritScope lock(&lock_);
    // Expiry comes first, because dropping a request may mark the cached set stale and so change
    // what the next line returns.
    ExpireTmmbrRequests(clock_->TimeInMilliseconds());
    bounding = TmmbrBoundingSet();
  }
  if (!bounding.empty() && observers_.bandwidth) {
    const uint64_t min_bitrate = MinBitrateOf(bounding);
    // The observer takes 32 bits, so a larger limit is not passed on rather than being cut to a
    // wrong small number.
    if (min_bitrate <= std::numeric_limits<uint32_t>::max()) {
      observers_.bandwidth->OnReceivedEstimatedBitrate(static_cast<uint32_t>(min_bitrate));
    }
  }
  // Unlike the estimate above, an empty set is passed on as well.
  if (owner_) owner_->SetTmmbnSet(bounding);
}

void RtcpReceiver::ExpireSilentSenders(int64_t now_ms) {
  // A cheap exit for nearly each packet: the walk over the tables happens only once an entry may
  // have reached the silence limit.
  if (now_ms < next_silent_sweep_ms_) return;
  const int64_t cutoff_ms = now_ms - kSilentSsrcTimeoutMs;
  // What is stored later is newer than everything here: the oldest entry
  // left says when the next one falls silent.
  int64_t oldest_ms = now_ms;
  for (auto source = received_report_blocks_.begin(); source != received_report_blocks_.end();) {
    rtcpRecvEraseSilent(source->second, cutoff_ms, oldest_ms,
                        [](const ReportBlockWithRtt& b) { return b.last_updated_ms; });
    // Also removes the maps that HandleBye left empty.
    source = source->second.empty() ? received_report_blocks_.erase(source) : std::next(source);
  }
  rtcpRecvEraseSilent(received_cnames_, cutoff_ms, oldest_ms, [](const Cname& c) { return c.last_updated_ms; });
  rtcpRecvEraseSilent(last_fir_, cutoff_ms, oldest_ms, [](const LastFir& f) { return f.last_heard_ms; });
  // Their requests are past the TMMBR timeout already.
  rtcpRecvEraseSilent(
      tmmbr_infos_, cutoff_ms, oldest_ms, [](const TmmbrInformation& t) { return t.last_heard_ms; },
      [this](std::pair<const uint32_t, TmmbrInformation>& entry) { ClearTmmbrRequests(entry.first, entry.second); });
  // If the oldest entry left was updated at 70000, the next sweep is due at 70000 plus the
  // timeout. If that entry is renewed meanwhile, the sweep merely finds nothing and sets a later
  // time. With empty tables oldest_ms is still now, so a full timeout passes.
  next_silent_sweep_ms_ = oldest_ms + kSilentSsrcTimeoutMs;
}

RtcpReceiver::SsrcTableSizes RtcpReceiver::SsrcTableSizesForTest() const {
  rtc::CritScope lock(&lock_);
  SsrcTableSizes sizes;
  sizes.report_block_sources = received_report_blocks_.size();
  for (const auto& [source, per_remote] : received_report_blocks_) {
    sizes.report_blocks += per_remote.size();
    sizes.largest_report_block_source = std::max(sizes.largest_report_block_source, per_remote.size());
  }
  sizes.cnames = received_cnames_.size();
  sizes.tmmbr_senders = tmmbr_infos_.size();
  for (const auto& [ssrc, info] : tmmbr_infos_) {
    sizes.largest_tmmbr_request_list = std::max(sizes.largest_tmmbr_request_list, info.tmmbr.size());
  }
  sizes.firs = last_fir_.size();
  return sizes;
}

// Searches by the ssrc that asked for the limit, which may differ from the sender that keys the
// outer table, so each sender's list is tried.
bool RtcpReceiver::HasTmmbrRequestForTest(uint32_t requesting_ssrc) const {
  rtc::CritScope lock(&lock_);
  for (const auto& [ssrc, info] : tmmbr_infos_) {
    if (info.tmmbr.count(requesting_ssrc) != 0) return true;
  }
  return false;
}

bool RtcpReceiver::HasFirFromForTest(uint32_t sender_ssrc) const {
  rtc::CritScope lock(&lock_);
  return last_fir_.count(sender_ssrc) != 0;
}

int64_t RtcpReceiver::NumSkippedBlocksForTest() const {
  rtc::CritScope lock(&lock_);
  return num_skipped_blocks_;
}

RtcpPacketTypeCounter RtcpReceiver::PacketTypeCounterForTest() const {
  rtc::CritScope lock(&lock_);
  return packet_type_counter_;
}

}  // namespace webrtc
