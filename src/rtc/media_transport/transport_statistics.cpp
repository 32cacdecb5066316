/*
 * Turns a transport session's statistics into periodic reports, each driven by its own timer.
 * readPathFigures converts a path's figures into SessionStats, and fillTransportStats turns those
 * into the record that both the session report and the path report carry. The downlink feedback
 * joins two tables on the stream id: the kinds that onStreamFrame collects per user, and the
 * per-stream values of the session. Its record has two writers, marshall and appendBody, which
 * must produce the same bytes in the order unmarshall reads them, so a change of layout touches
 * all three.
 */
#include "rtc/media_transport/transport_statistics.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/packer.h"
#include "commons/clock.h"
#include "nyt/network/path_stats.h"

namespace zorva::rtc {

namespace {

// A peer's float figure scaled and truncated; values the peer could not
// mean (negative, not a number, too large) are held in range instead of
// converting out of range.
uint32_t scaledFigure(std::optional<float> value, double scale, uint32_t max) {
  if (!value) return 0;
  const double x = static_cast<double>(*value) * scale;
  // Written as a negated comparison so that NaN, which compares false with everything, also ends
  // here.
  if (!(x > 0)) return 0;
  // Must precede the cast: converting a double beyond the integer's range is undefined behaviour.
  if (x >= static_cast<double>(max)) return max;
  return static_cast<uint32_t>(x);
}

template <typename T>
T orZero(const std::optional<T>& v) {
  return v ? *v : T{};
}

uint32_t msOf(int64_t us) { return static_cast<uint32_t>(us / 1000); }

void pushMapU8U16(::commons::packer& pk, const std::map<uint8_t, uint16_t>& m) {
  pk.pushLength(static_cast<uint32_t>(m.size()));
  for (const auto& [k, v] : m) {
    pk.pushUint8(k);
    pk.pushUint16(v);
  }
}

bool popMapU8U16(::commons::unpacker& up, std::map<uint8_t, uint16_t>& out) {
  // 3 is the encoded size of one pair, a u8 key and a u16 value, so that the count can be held
  // against the bytes left.
  const uint32_t n = up.popCount(3);
  for (uint32_t i = 0; i < n && up.ok(); ++i) {
    const uint8_t k = up.popUint8();
    // Adds to what `out` already holds, so callers pass an empty map; a key that comes twice keeps
    // its last value.
    out[k] = up.popUint16();
  }
  return up.ok();
}

}  // namespace

void DownlinkFeedbackRecord::marshall(::commons::packer& pk) const {
  for (uint16_t v : values) pk.pushUint16(v);
  pk.pushLength(static_cast<uint32_t>(streams.size()));
  for (const DownlinkFeedbackStream& s : streams) {
    pk.pushUint16(s.value);
    pk.pushUint8(s.kind);
    pk.pushUint8(s.subKind);
    pushMapU8U16(pk, s.extra);
  }
  pushMapU8U16(pk, bytes);
  pk.pushLength(static_cast<uint32_t>(wide.size()));
  for (const auto& [k, v] : wide) {
    pk.pushUint8(k);
    pk.pushUint64(v);
  }
}

namespace {

// Writes the packer's little-endian fields (and its short length form)
// into room already made.
class FeedbackBodyWriter {
 public:
  // There is no bounds check: the caller must have sized the room at `p` for everything it writes.
  explicit FeedbackBodyWriter(uint8_t* p) : p_(p) {}
  void u8(uint8_t v) { *p_++ = v; }
  void u16(uint16_t v) {
    p_[0] = static_cast<uint8_t>(v);
    p_[1] = static_cast<uint8_t>(v >> 8);
    p_ += 2;
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) p_[i] = static_cast<uint8_t>(v >> (8 * i));
    p_ += 8;
  }
  // The narrowing loses nothing as long as the caller has turned away counts above the short
  // form's limit, as appendBody does.
  void count(size_t n) { u16(static_cast<uint16_t>(n)); }

 private:
  uint8_t* p_;
};

}  // namespace

bool DownlinkFeedbackRecord::appendBody(std::string& out) const {
  const auto shortForm = [](size_t n) { return n <= ::commons::kMaxShortLength; };
  // Every count is checked before `out` is resized; that is what leaves it unchanged on false.
  if (!shortForm(streams.size()) || !shortForm(bytes.size()) || !shortForm(wide.size())) {
    return false;
  }
  // The exact encoded size, which has to agree with the writes below. One stream without extras,
  // one `bytes` pair and no `wide` entry make 20 + 2 + 6 + 5 + 2 = 35 bytes.
  size_t size = 2 * values.size() + 2 + 2 + 3 * bytes.size() + 2 + 9 * wide.size();
  for (const DownlinkFeedbackStream& s : streams) {
    if (!shortForm(s.extra.size())) return false;
    size += 2 + 1 + 1 + 2 + 3 * s.extra.size();
  }
  const size_t at = out.size();
  out.resize(at + size);
  // The pointer is taken after the resize, which may move the string's storage.
  FeedbackBodyWriter w(reinterpret_cast<uint8_t*>(out.data()) + at);
  for (uint16_t v : values) w.u16(v);
  w.count(streams.size());
  for (const DownlinkFeedbackStream& s : streams) {
    w.u16(s.value);
    w.u8(s.kind);
    w.u8(s.subKind);
    w.count(s.extra.size());
    for (const auto& [k, v] : s.extra) {
      w.u8(k);
      w.u16(v);
    }
  }
  w.count(bytes.size());
  for (const auto& [k, v] : bytes) {
    w.u8(k);
    w.u16(v);
  }
  w.count(wide.size());
  for (const auto& [k, v] : wide) {
    w.u8(k);
    w.u64(v);
  }
  return true;
}

bool DownlinkFeedbackRecord::unmarshall(::commons::unpacker& up) {
  for (uint16_t& v : values) v = up.popUint16();
  // The smallest stream entry is 6 bytes: value, kind, sub-kind and the count of an empty map.
  const uint32_t n = up.popCount(2 + 1 + 1 + 2);
  streams.clear();
  for (uint32_t i = 0; i < n && up.ok(); ++i) {
    DownlinkFeedbackStream s;
    s.value = up.popUint16();
    s.kind = up.popUint8();
    s.subKind = up.popUint8();
    popMapU8U16(up, s.extra);
    streams.push_back(std::move(s));
  }
  bytes.clear();
  popMapU8U16(up, bytes);
  wide.clear();
  const uint32_t m = up.popCount(1 + 8);
  for (uint32_t i = 0; i < m && up.ok(); ++i) {
    const uint8_t k = up.popUint8();
    wide[k] = up.popUint64();
  }
  return up.ok();
}

namespace {

// Holds a figure within T's range: for uint16_t, 70000 becomes 65535 and a negative value 0. The
// sign test comes first because the cast to uint64_t would turn a negative value into a huge one.
template <typename T, typename V>
T clampTo(V v) {
  if (v <= 0) return 0;
  if (static_cast<uint64_t>(v) >= std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

}  // namespace

// `out` is reused between rounds, so every optional figure that the path lacks is reset; otherwise
// the previous round's value would be reported again.
void readPathFigures(const nyt::PathStats& p, SessionStats& out, bool withPathLoss) {
  out.peerLossFraction = p.peer_loss_rate;
  out.peerDelayA.reset();
  if (p.peer_queue_ms) out.peerDelayA = static_cast<int64_t>(*p.peer_queue_ms) * 1000;
  out.peerDelayB.reset();
  out.statJitterDown.reset();
  // One jitter figure feeds two fields: peerDelayB in µs and statJitterDown in ms.
  if (p.peer_jitter) {
    out.peerDelayB = static_cast<int64_t>(*p.peer_jitter) * 1000;
    out.statJitterDown = *p.peer_jitter;
  }
  out.peerAllStreamsValue = p.peer_send_rate;
  // An absent table and an empty one mean different things to sendDownlinkFeedback. Without a
  // table each user still gets its sink report; with a table that held only the padding entry, no
  // stream matches and the users are skipped.
  if (p.peer_stream_rates.empty()) {
    out.peerStreamValues.reset();
  } else {
    if (!out.peerStreamValues) out.peerStreamValues.emplace();
    out.peerStreamValues->clear();
    // The padding entry is no stream of any user.
    p.peer_stream_rates.ForEach([&](const auto& e) {
      if (e.first != nyt::PathStats::kPaddingStream) (*out.peerStreamValues)[e.first] = e.second;
    });
  }
  out.peerValue16.reset();
  if (p.largest_received_payload) out.peerValue16 = clampTo<uint16_t>(*p.largest_received_payload);
  out.peerValue32.reset();
  if (p.peer_bandwidth) out.peerValue32 = clampTo<uint32_t>(*p.peer_bandwidth / 1000);
  out.statA16 = clampTo<uint16_t>(p.smoothed_rtt_ms);
  out.statJitterUp.reset();
  if (p.forward_delays.p95) out.statJitterUp = *p.forward_delays.p95;
  out.statB = clampTo<uint32_t>(p.bandwidth_estimate / 1000);
  out.statD16 = clampTo<uint16_t>(p.max_packet_size);
  out.statE = p.link_packets;
  out.statF16 = clampTo<uint16_t>(p.link_lost);
  // Kept in µs and not clamped, unlike statA16, which holds the same round-trip time in ms within
  // 16 bits.
  out.statTimeA = p.smoothed_rtt_ms * 1000;
  out.statTimeB = p.predicted_transit_time;
  out.pathLossFraction.reset();
  if (withPathLoss) out.pathLossFraction = p.link_loss_ratio;
}

TransportStatistics::TransportStatistics(TransportStatsSource& source, TransportStatsSink& sink)
    : source_(source), sink_(sink), packer_(std::make_unique<::commons::packer>()) {
  const int32_t configured = source_.readParamInt(kFeedbackIntervalKey);
  // Zero, which also stands for an absent parameter, and negative values select the default.
  feedbackIntervalMs_ = configured > 0 ? static_cast<uint32_t>(configured) : kDefaultIntervalMs;
  feedbackTimer_ = source_.createTimer([this] { sendDownlinkFeedback(); }, feedbackIntervalMs_);
  sessionTimer_ = source_.createTimer([this] { reportSessionStats(); }, kDefaultIntervalMs);
  pathTimer_ = source_.createTimer([this] { reportPathStats(); }, kDefaultIntervalMs);
}

// Defined here because destroying the unique_ptr needs the complete packer type, which the header
// only forward-declares.
TransportStatistics::~TransportStatistics() = default;

// The first frame creates the user's entry, and a later frame on the same stream replaces its
// kind. `tickMs` must come from the clock behind commons::tickNowMs, since the expiry check
// subtracts one from the other.
void TransportStatistics::onStreamFrame(uint32_t uid, uint16_t streamId, uint8_t kind,
                                        int64_t tickMs) {
  PeerStreamKinds& user = peerStreamKinds_[uid];
  user.updateTick = tickMs;
  user.kinds[streamId] = kind;
}

std::string TransportStatistics::ipPart(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    // The length leaves out both brackets: in "[ab]:5" the closing one is at 3, and two characters
    // from position 1 give "ab". Without a closing bracket the text is cut at its first colon.
    if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
  }
  return std::string(address.substr(0, address.find(':')));
}

void TransportStatistics::fillTransportStats(const SessionStats& s, MediaTransportStatsRecord& out) {
  out.delayA = msOf(orZero(s.peerDelayA));
  out.delayB = msOf(orZero(s.peerDelayB));
  out.allStreams = msOf(orZero(s.peerAllStreamsValue));
  out.timeA = msOf(s.statTimeA);
  out.timeB = msOf(s.statTimeB);
  out.f16 = s.statF16;
  out.e = s.statE;
  out.a16 = orZero(s.statA16);
  out.value32 = orZero(s.peerValue32);
  out.d16 = orZero(s.statD16);
  out.jitterDown = orZero(s.statJitterDown);
  out.sendRate = 0;
  if (source_.sessionAttached()) {
    const uint64_t interval = source_.sessionIntervalUs();
    // With no measured interval the rate stays 0 instead of dividing by zero.
    if (interval != 0) {
      const uint64_t bytes = source_.sessionByteCounter() & 0x1FFFFFFF;
      // 62500 bytes in 500000 µs give 1000000 bit/s, so 1000 kbps. The 29-bit mask above keeps the
      // product well within 64 bits.
      out.sendRate = static_cast<uint32_t>(bytes * 8 * 1000000 / interval / 1000);
    }
  }
  out.jitterUp = orZero(s.statJitterUp);
  out.b = orZero(s.statB);
}

void TransportStatistics::reportSessionStats() {
  if (!source_.sessionAttached()) return;
  MediaTransportStatsRecord record;
  fillTransportStats(source_.sessionStats(), record);
  sink_.onTransportStats(record);
}

void TransportStatistics::reportPathStats() {
  if (!source_.sessionAttached()) return;
  const std::vector<TransportPath> paths = source_.paths();
  if (paths.size() <= 1) return;
  const std::set<std::string> extra = source_.extraPathAddresses();
  std::vector<PathStatsRecord> records;
  records.reserve(paths.size());
  for (const TransportPath& path : paths) {
    PathStatsRecord r;
    r.address1 = ipPart(path.secondAddress);
    r.address2 = ipPart(path.firstAddress);
    // The lookup compares whole texts after the port has been cut off, so an extra address matches
    // only when it is listed without a port.
    r.role = extra.count(r.address2) != 0 ? 5 : 2;
    // Fractions become whole percent, truncated: 0.125 gives 12.
    r.lossB = scaledFigure(path.stats.pathLossFraction, 100.0, UINT32_MAX);
    r.lossA = scaledFigure(path.stats.peerLossFraction, 100.0, UINT32_MAX);
    fillTransportStats(path.stats, r.stats);
    records.push_back(std::move(r));
  }
  sink_.onPathStats(records);
}

void TransportStatistics::sendDownlinkFeedback() {
  if (!source_.sessionAttached() || peerStreamKinds_.empty()) return;
  const auto now = static_cast<int64_t>(commons::tickNowMs());
  for (auto it = peerStreamKinds_.begin(); it != peerStreamKinds_.end();) {
    // A user exactly 20000 ms old stays; one more millisecond removes it with all its streams.
    if (it->second.updateTick != 0 && now - it->second.updateTick > kUserExpiryMs) {
      it = peerStreamKinds_.erase(it);
    } else {
      ++it;
    }
  }
  source_.readSessionStats(roundStats_);
  const SessionStats& stats = roundStats_;
  sink_.onTransportJitter(orZero(stats.statJitterUp), orZero(stats.statJitterDown));

  // Every user's streams matched with the session's values in one pass, so
  // that the users with values are known before the first record.
  const std::map<uint16_t, int64_t>* values =
      stats.peerStreamValues ? &*stats.peerStreamValues : nullptr;
  uids_.clear();
  userMatches_.clear();
  matches_.clear();
  uint16_t usersWithValues = 0;
  for (const auto& [uid, user] : peerStreamKinds_) {
    // Each user owns a half-open range of matches_. Three users with two, no and one match get
    // (0,2), (2,2) and (2,3).
    const size_t from = matches_.size();
    if (values != nullptr) {
      for (const auto& [stream, kind] : user.kinds) {
        // Streams without a value this round are left out here, as are values whose stream no
        // known user has sent.
        auto v = values->find(stream);
        if (v != values->end()) matches_.push_back(StreamMatch{stream, kind, v->second});
      }
    }
    if (matches_.size() != from) ++usersWithValues;
    uids_.push_back(uid);
    userMatches_.emplace_back(from, matches_.size());
  }

  const auto rate = static_cast<uint16_t>(source_.sessionRate() / 1000);
  const bool audience = source_.clientRole() == 2;
  // The record is rebuilt in place for every user: only the value table,
  // the stream list and the one state byte change. A send may reach back
  // into the transport: each user is looked up again before its record.
  DownlinkFeedbackRecord& record = record_;
  // Loss travels in units of 1/32768, so a fraction of 0.25 is sent as 8192. The order of the
  // entries is the wire order.
  record.values = {rate,
                   static_cast<uint16_t>(scaledFigure(stats.peerLossFraction, 32768.0, 0xFFFF)),
                   static_cast<uint16_t>(orZero(stats.peerDelayA) / 1000),
                   static_cast<uint16_t>(orZero(stats.peerAllStreamsValue) / 1000),
                   static_cast<uint16_t>(orZero(stats.peerDelayB) / 1000),
                   static_cast<uint16_t>(orZero(stats.peerValue32)),
                   usersWithValues,
                   0,
                   orZero(stats.statA16),
                   orZero(stats.peerValue16)};
  for (size_t u = 0; u < uids_.size(); ++u) {
    const uint32_t uid = uids_[u];
    if (peerStreamKinds_.find(uid) == peerStreamKinds_.end()) continue;
    const uint8_t state = source_.peerStateByte(uid);
    record.streams.clear();
    int64_t sum = 0;
    bool video = false;
    if (values != nullptr) {
      for (size_t m = userMatches_[u].first; m < userMatches_[u].second; ++m) {
        const StreamMatch& match = matches_[m];
        const int64_t ms = match.valueUs / 1000;
        // The sum decides whether the user is reported at all; `video` decides whether a message
        // goes out to it.
        sum += ms;
        if (ms == 0) continue;  // under 1000 µs either way
        DownlinkFeedbackStream& entry = record.streams.emplace_back();
        entry.value = static_cast<uint16_t>(ms);
        entry.kind = match.kind;
        if (match.kind == 2 || match.kind == 3) {
          // The state byte belongs to the user, so its bit 0x02 gives all of that user's kind 2
          // and kind 3 streams the same sub-kind.
          entry.subKind = (state & 0x02) != 0 ? 3 : 2;
          video = true;
        } else {
          entry.subKind = match.kind == 1 ? 1 : 0;
        }
      }
    } else {
      // Without a value table nothing can be matched; a nonzero sum lets the user through to the
      // sink, while `video` stays false and no message is sent.
      sum = 1;
    }
    // A user whose streams all came to 0 ms gets neither a message nor a sink report this round.
    if (sum == 0) continue;
    record.bytes[0] = state;
    // Only users with a video stream worth at least 1 ms are messaged, and never while the local
    // role is 2; the sink call below does not depend on either.
    if (video && !audience) {
      // The payload is the body alone, without the frame's length prefix.
      payload_.clear();
      // Fails only when a count needs the long length form; the packer then writes the same
      // fields.
      if (!record.appendBody(payload_)) {
        packer_->reset();
        record.marshall(*packer_);
        packer_->pack();
        const uint32_t body = packer_->position() - ::commons::packer::kPrefixRoom;
        const uint8_t* end = packer_->message() + packer_->length();
        // The body is the tail of the framed message, so counting back from the end leaves out the
        // prefix whatever its length.
        payload_.assign(reinterpret_cast<const char*>(end - body), body);
      }
      source_.sendPeerMessage(uid, DownlinkFeedbackRecord::kPeerMessageType, payload_);
    }
    sink_.onUserFeedback(uid, orZero(stats.peerValue16), orZero(stats.peerValue32));
  }
}

}  // namespace zorva::rtc
