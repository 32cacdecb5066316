#include "webrtc/call/rtp_demuxer.h"

#include <algorithm>
#include <cstring>

#include "commons/diag/trace_event.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc {
namespace {

// A text extension up to its first zero byte, never past the element: a
// sender may fill the element to its end with no terminator.
std::string_view demuxerExtensionText(const RtpPacketReceived& packet, HeaderExtensionType type) {
  const std::span<const uint8_t> element = packet.FindExtension(type);
  const auto* text = reinterpret_cast<const char*>(element.data());
  const void* zero = element.empty() ? nullptr : std::memchr(text, 0, element.size());
  const size_t length = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - text)
                                        : element.size();
  return {text, length};
}

template <typename Map>
bool demuxerEraseSink(Map& map, const RtpPacketSinkInterface* sink) {
  return std::erase_if(map, [sink](const auto& entry) { return entry.second == sink; }) > 0;
}

}  // namespace

bool RtpDemuxer::AddSink(const RtpDemuxerCriteria& criteria, RtpPacketSinkInterface* sink) {
  if (CriteriaWouldConflict(criteria)) return false;
  if (!criteria.mid.empty()) {
    if (criteria.rsid.empty()) {
      sinks_by_mid_[criteria.mid] = sink;
    } else {
      sinks_by_mid_rsid_[{criteria.mid, criteria.rsid}] = sink;
    }
  } else if (!criteria.rsid.empty()) {
    sinks_by_rsid_[criteria.rsid] = sink;
  }
  for (const uint32_t ssrc : criteria.ssrcs) sinks_by_ssrc_[ssrc] = sink;
  for (const uint8_t payload_type : criteria.payload_types) {
    sinks_by_payload_type_.emplace(payload_type, sink);
  }
  RefreshKnownMids();
  return true;
}

bool RtpDemuxer::AddSink(uint32_t ssrc, RtpPacketSinkInterface* sink) {
  RtpDemuxerCriteria criteria;
  criteria.ssrcs.insert(ssrc);
  return AddSink(criteria, sink);
}

bool RtpDemuxer::CriteriaWouldConflict(const RtpDemuxerCriteria& criteria) const {
  if (!criteria.mid.empty()) {
    if (!criteria.rsid.empty()) {
      if (sinks_by_mid_rsid_.contains(std::make_pair(criteria.mid, criteria.rsid)) ||
          sinks_by_mid_.contains(criteria.mid)) {
        return true;
      }
    } else if (known_mids_.contains(criteria.mid)) {
      return true;
    }
  }
  return std::any_of(criteria.ssrcs.begin(), criteria.ssrcs.end(),
                     [this](uint32_t ssrc) { return sinks_by_ssrc_.contains(ssrc); });
}

bool RtpDemuxer::RemoveSink(const RtpPacketSinkInterface* sink) {
  bool removed = demuxerEraseSink(sinks_by_mid_, sink);
  removed |= demuxerEraseSink(sinks_by_ssrc_, sink);
  removed |= demuxerEraseSink(sinks_by_payload_type_, sink);
  removed |= demuxerEraseSink(sinks_by_mid_rsid_, sink);
  removed |= demuxerEraseSink(sinks_by_rsid_, sink);
  RefreshKnownMids();
  return removed;
}

void RtpDemuxer::RefreshKnownMids() {
  known_mids_.clear();
  for (const auto& entry : sinks_by_mid_) known_mids_.insert(entry.first);
  for (const auto& entry : sinks_by_mid_rsid_) known_mids_.insert(entry.first.first);
}

bool RtpDemuxer::OnRtpPacket(const RtpPacketReceived& packet) {
  zorva::commons::ScopedTraceEvent trace(zorva::commons::kTraceWebrtc,
                                         "bool webrtc::RtpDemuxer::OnRtpPacket(const RtpPacketReceived &)");
  RtpPacketSinkInterface* sink = ResolveSink(packet);
  if (sink == nullptr) return false;
  sink->OnRtpPacket(packet);
  return true;
}

RtpPacketSinkInterface* RtpDemuxer::ResolveSink(const RtpPacketReceived& packet) {
  const uint32_t ssrc = packet.Ssrc();
  std::string mid_spill;
  std::string rsid_spill;

  const std::string* mid = nullptr;
  if (use_mid_) {
    const std::string_view packet_mid = demuxerExtensionText(packet, kRtpExtensionMid);
    if (!packet_mid.empty()) {
      // An unknown MID belongs to no stream of ours, whatever its SSRC.
      if (!known_mids_.contains(packet_mid)) return nullptr;
      mid = Remember(mid_by_ssrc_, ssrc, packet_mid, mid_spill);
    } else if (auto it = mid_by_ssrc_.find(ssrc); it != mid_by_ssrc_.end()) {
      mid = &it->second;
    }
  }

  const std::string* rsid = nullptr;
  std::string_view packet_rsid = demuxerExtensionText(packet, kRtpExtensionRepairedRtpStreamId);
  if (packet_rsid.empty()) packet_rsid = demuxerExtensionText(packet, kRtpExtensionRtpStreamId);
  if (!packet_rsid.empty()) {
    rsid = Remember(rsid_by_ssrc_, ssrc, packet_rsid, rsid_spill);
  } else if (auto it = rsid_by_ssrc_.find(ssrc); it != rsid_by_ssrc_.end()) {
    rsid = &it->second;
  }

  if (mid != nullptr) {
    if (auto it = sinks_by_mid_.find(*mid); it != sinks_by_mid_.end()) {
      if (BindSsrc(ssrc, it->second)) {
        for (SsrcBindingObserver* observer : observers_) observer->OnSsrcBoundToMid(*mid, ssrc);
      }
      return it->second;
    }
    if (rsid != nullptr) {
      if (auto it = sinks_by_mid_rsid_.find(std::make_pair(*mid, *rsid)); it != sinks_by_mid_rsid_.end()) {
        if (BindSsrc(ssrc, it->second)) {
          for (SsrcBindingObserver* observer : observers_) observer->OnSsrcBoundToMidRsid(*mid, *rsid, ssrc);
        }
        return it->second;
      }
    }
    return nullptr;
  }

  if (rsid != nullptr) {
    if (auto it = sinks_by_rsid_.find(*rsid); it != sinks_by_rsid_.end()) {
      if (BindSsrc(ssrc, it->second)) {
        for (SsrcBindingObserver* observer : observers_) observer->OnSsrcBoundToRsid(*rsid, ssrc);
      }
      return it->second;
    }
  }
  if (auto it = sinks_by_ssrc_.find(ssrc); it != sinks_by_ssrc_.end()) return it->second;

  const uint8_t payload_type = packet.PayloadType();
  const auto [first, last] = sinks_by_payload_type_.equal_range(payload_type);
  if (first != last && std::next(first) == last) {
    if (BindSsrc(ssrc, first->second)) {
      for (SsrcBindingObserver* observer : observers_) observer->OnSsrcBoundToPayloadType(payload_type, ssrc);
    }
    return first->second;
  }
  return nullptr;
}

const std::string* RtpDemuxer::Remember(std::map<uint32_t, std::string>& by_ssrc, uint32_t ssrc,
                                        std::string_view text, std::string& spill) {
  auto it = by_ssrc.find(ssrc);
  if (it == by_ssrc.end()) {
    if (by_ssrc.size() >= kMaxSsrcBindings) {
      spill.assign(text);
      return &spill;
    }
    it = by_ssrc.emplace(ssrc, std::string()).first;
  }
  it->second.assign(text);
  return &it->second;
}

bool RtpDemuxer::BindSsrc(uint32_t ssrc, RtpPacketSinkInterface* sink) {
  auto it = sinks_by_ssrc_.find(ssrc);
  if (it != sinks_by_ssrc_.end()) {
    if (it->second == sink) return false;
    it->second = sink;
    return true;
  }
  if (sinks_by_ssrc_.size() >= kMaxSsrcBindings) {
    RTC_LOG(Warning, "New SSRC=", ssrc, " sink binding ignored; limit of", kMaxSsrcBindings,
            " bindings has been reached.");
    return false;
  }
  sinks_by_ssrc_.emplace(ssrc, sink);
  return true;
}

void RtpDemuxer::RegisterSsrcBindingObserver(SsrcBindingObserver* observer) {
  observers_.push_back(observer);
}

void RtpDemuxer::DeregisterSsrcBindingObserver(const SsrcBindingObserver* observer) {
  std::erase(observers_, observer);
}

}  // namespace webrtc
