// Routes received RTP packets to the sink (receive stream) registered for
// them: by MID, MID plus RTP stream id (RSID), RSID, SSRC or payload type.
// SSRC-to-sink bindings are learned from the MID and RSID extensions as
// packets arrive, so later packets of the SSRC go straight to their sink; at
// most 1000 bindings are learned. No lock: the owner (the stream receiver
// controller) guards every call.
#ifndef ZP_WEBRTC_CALL_RTP_DEMUXER_H
#define ZP_WEBRTC_CALL_RTP_DEMUXER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webrtc {

class RtpPacketReceived;

class RtpPacketSinkInterface {
 public:
  virtual ~RtpPacketSinkInterface() = default;
  virtual void OnRtpPacket(const RtpPacketReceived& packet) = 0;
};

// Told about every SSRC binding the demuxer learns or changes, on the
// packet's thread, with the owner's lock held.
class SsrcBindingObserver {
 public:
  virtual ~SsrcBindingObserver() = default;
  virtual void OnSsrcBoundToRsid(std::string_view /*rsid*/, uint32_t /*ssrc*/) {}
  virtual void OnSsrcBoundToMid(std::string_view /*mid*/, uint32_t /*ssrc*/) {}
  virtual void OnSsrcBoundToMidRsid(std::string_view /*mid*/, std::string_view /*rsid*/, uint32_t /*ssrc*/) {}
  virtual void OnSsrcBoundToPayloadType(uint8_t /*payload_type*/, uint32_t /*ssrc*/) {}
};

struct RtpDemuxerCriteria {
  std::string mid;
  std::string rsid;
  std::set<uint32_t> ssrcs;
  std::set<uint8_t> payload_types;
};

class RtpDemuxer {
 public:
  static constexpr size_t kMaxSsrcBindings = 1000;

  // False, and nothing registered, when the criteria conflict with a sink
  // already registered: the same MID (alone, or with any RSID when given
  // alone), the same MID and RSID, or an SSRC already bound. `sink` must
  // stay alive until removed.
  bool AddSink(const RtpDemuxerCriteria& criteria, RtpPacketSinkInterface* sink);
  bool AddSink(uint32_t ssrc, RtpPacketSinkInterface* sink);
  // Removes every registration and binding of `sink`; false when it had none.
  bool RemoveSink(const RtpPacketSinkInterface* sink);

  // Delivers to the resolved sink (true), or drops the packet (false).
  bool OnRtpPacket(const RtpPacketReceived& packet);

  // `observer` must stay alive until deregistered.
  void RegisterSsrcBindingObserver(SsrcBindingObserver* observer);
  void DeregisterSsrcBindingObserver(const SsrcBindingObserver* observer);

  // SSRCs whose MID or RSID is remembered.
  size_t RememberedSsrcCountForTest() const { return mid_by_ssrc_.size() + rsid_by_ssrc_.size(); }

 private:
  bool CriteriaWouldConflict(const RtpDemuxerCriteria& criteria) const;
  void RefreshKnownMids();
  RtpPacketSinkInterface* ResolveSink(const RtpPacketReceived& packet);
  // True when the binding was created or changed.
  bool BindSsrc(uint32_t ssrc, RtpPacketSinkInterface* sink);
  // Remembers `text` as the MID or RSID of `ssrc` and returns the stored
  // copy; a new SSRC is not remembered once kMaxSsrcBindings are (the
  // returned text then lives in `spill`).
  static const std::string* Remember(std::map<uint32_t, std::string>& by_ssrc, uint32_t ssrc,
                                     std::string_view text, std::string& spill);

  std::map<std::string, RtpPacketSinkInterface*, std::less<>> sinks_by_mid_;
  std::map<uint32_t, RtpPacketSinkInterface*> sinks_by_ssrc_;
  std::multimap<uint8_t, RtpPacketSinkInterface*> sinks_by_payload_type_;
  std::map<std::pair<std::string, std::string>, RtpPacketSinkInterface*, std::less<>> sinks_by_mid_rsid_;
  std::map<std::string, RtpPacketSinkInterface*, std::less<>> sinks_by_rsid_;
  std::set<std::string, std::less<>> known_mids_;
  // Learned from packets; each holds at most kMaxSsrcBindings SSRCs, since
  // a peer can send any number of them.
  std::map<uint32_t, std::string> mid_by_ssrc_;
  std::map<uint32_t, std::string> rsid_by_ssrc_;
  std::vector<SsrcBindingObserver*> observers_;
  // Nothing turns MID routing off in this system.
  const bool use_mid_ = true;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_CALL_RTP_DEMUXER_H
