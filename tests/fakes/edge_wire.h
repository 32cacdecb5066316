// The media edge protocol as the fake edges read and write it, written from
// the protocol's message tables and kept apart from the library's message
// classes, so that a fault the library shares between its encoder and its
// decoder still shows here.
//
// A datagram to a classic edge holds exactly one frame:
//
//   | length form (2 or 3 bytes) | u16 service | u16 uri | body |
//
// The length form counts the whole frame, itself included: a u16 up to
// 0x7fff, else a u16 with bit 15 set holding the low 15 bits and one more
// byte holding length >> 15. Integers are little-endian; strings and byte
// strings are a length form and the bytes; lists, sets and maps a count in
// the same form and the elements (maps and sets in ascending key order).
//
// clientBodyMatches() checks a client's message body field by field against
// the layout of its uri; the edges count a datagram they cannot read this
// way as undecodable, and the tests fail on any.
#ifndef ZP_TESTS_FAKES_EDGE_WIRE_H
#define ZP_TESTS_FAKES_EDGE_WIRE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zorva::testing::edge_wire {

inline constexpr uint16_t kEdgeService = 1;

// Uris the fakes act on.
inline constexpr uint16_t kUriQuit = 3;
inline constexpr uint16_t kUriLogin = 71;
inline constexpr uint16_t kUriLoginRes = 72;
inline constexpr uint16_t kUriScrambledLogin = 74;
inline constexpr uint16_t kUriScrambledLoginRes = 75;
inline constexpr uint16_t kUriPing1 = 146;
inline constexpr uint16_t kUriPong1 = 147;
inline constexpr uint16_t kUriQuitReason = 167;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  uint8_t u8() { return static_cast<uint8_t>(take(1)); }
  uint16_t u16() { return static_cast<uint16_t>(take(2)); }
  uint32_t u32() { return static_cast<uint32_t>(take(4)); }
  uint64_t u64() { return take(8); }
  // The length form; a count or length beyond the bytes left fails.
  size_t length() {
    size_t v = u16();
    if (v & 0x8000) v = (v & 0x7fff) | (static_cast<size_t>(u8()) << 15);
    if (ok_ && v > n_ - pos_) ok_ = false;
    return ok_ ? v : 0;
  }
  std::string bytes() {
    const size_t len = length();
    if (!ok_) return {};
    std::string s(reinterpret_cast<const char*>(p_ + pos_), len);
    pos_ += len;
    return s;
  }
  std::map<uint32_t, std::string> detail() {
    std::map<uint32_t, std::string> m;
    const size_t count = length();
    for (size_t i = 0; ok_ && i < count; ++i) {
      const uint32_t key = u32();
      m[key] = bytes();
    }
    return ok_ ? m : std::map<uint32_t, std::string>{};
  }
  bool ok() const { return ok_; }
  // Every byte read and nothing read past the end.
  bool done() const { return ok_ && pos_ == n_; }

 private:
  uint64_t take(size_t width) {
    if (!ok_ || n_ - pos_ < width) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p_[pos_ + i]) << (8 * i);
    pos_ += width;
    return v;
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class Writer {
 public:
  Writer& u8(uint8_t v) { return put(v, 1); }
  Writer& u16(uint16_t v) { return put(v, 2); }
  Writer& u32(uint32_t v) { return put(v, 4); }
  Writer& u64(uint64_t v) { return put(v, 8); }
  Writer& length(size_t v) {
    if (v <= 0x7fff) return u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(0x8000 | (v & 0x7fff)));
    return u8(static_cast<uint8_t>(v >> 15));
  }
  Writer& bytes(const std::string& s) {
    length(s.size());
    body_.insert(body_.end(), s.begin(), s.end());
    return *this;
  }
  Writer& detail(const std::map<uint32_t, std::string>& m) {
    length(m.size());
    for (const auto& [key, value] : m) u32(key).bytes(value);
    return *this;
  }
  const std::vector<uint8_t>& body() const { return body_; }
  // The whole frame of `service`/`uri` with this body.
  std::vector<uint8_t> frame(uint16_t service, uint16_t uri) const {
    Writer head;
    const size_t inner = 4 + body_.size();
    // The length counts itself: 2 bytes while the total stays below 0x8000.
    const size_t total = inner + 2 <= 0x7fff ? inner + 2 : inner + 3;
    head.length(total).u16(service).u16(uri);
    std::vector<uint8_t> out = head.body_;
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
  }

 private:
  Writer& put(uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) body_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> body_;
};

struct Frame {
  uint16_t service = 0;
  uint16_t uri = 0;
  const uint8_t* body = nullptr;
  size_t size = 0;
};

// One frame that fills `size` bytes exactly; false for anything else.
inline bool readFrame(const uint8_t* data, size_t size, Frame& frame) {
  Reader r(data, size);
  size_t total = r.u16();
  size_t prefix = 2;
  if (total & 0x8000) {
    total = (total & 0x7fff) | (static_cast<size_t>(r.u8()) << 15);
    prefix = 3;
  }
  if (!r.ok() || total != size || total < prefix + 4) return false;
  frame.service = r.u16();
  frame.uri = r.u16();
  frame.body = data + prefix + 4;
  frame.size = size - prefix - 4;
  return true;
}

// The body layout of each message a client sends to an edge, one letter a
// field: B u8, H u16, I u32, Q u64, s string or bytes, M map u32 -> string,
// m map u8 -> u32, h set of u16, i list of u32, F the frame list of the
// newer audio packets ({u16 seq, u16 ts, u16 size, u8 flags, u32 value,
// string payload} each), * the rest unread (a record whose layout the edge
// has no use for). Null for a uri no client sends.
inline const char* clientBodyLayout(uint16_t uri) {
  switch (uri) {
    case kUriQuit: return "II";
    case 20: return "IIHQ";         // ping2
    case 22:                        // peer network statistics (both forms)
    case 70: return "III*";
    case 31: return "IIs";          // unicast
    case 34: return "IIs";          // relay to the edge
    case kUriLogin: return "IIIQMs";
    case kUriScrambledLogin: return "IIIQss";
    case 76: return "IIM";          // option sync
    case 86: return "IIIBIQ";       // join info
    case 97: return "IIHHs";        // broadcast
    case 116: return "IIs";         // publish
    case 119:                       // stream message, ordered
    case 135: return "IIHIIs";      // stream message
    case 120: return "IIIHiI";      // data-stream resend request
    case 121: return "IIHIIsI";     // data-stream packet
    case 122: return "IIHIII";      // data-stream state
    case 123:                       // client role
    case 155:                       // client role, token scrambled
    case 161: return "IIQHHs";      // client role, secure token
    case 128: return "IIIs";        // stream-type sync
    case 129: return "IIIhI";       // audio resend request
    case 133: return "II";          // users stream info
    case 137:                       // renew token
    case 157: return "IIsM";        // renew token, scrambled
    case 143: return "IIIHs";       // peer message
    case 144:                       // newer audio
    case 145: return "IIHHHBF";     // its resend
    case kUriPing1: return "IIHImmQI";
    case 150: return "QIIs";        // capability set
    case 151: return "QIII";        // capability ack
    case 159: return "IIQ";         // time sync
    case 162: return "IIss";        // refresh ticket
    case kUriQuitReason: return "IIIM";
    case 178: return "I";           // use pyx
    case 180: return "IIIHI";       // instant mode
    default: return nullptr;
  }
}

inline bool bodyMatches(const char* layout, Reader& r) {
  for (const char* f = layout; *f != '\0'; ++f) {
    switch (*f) {
      case 'B': r.u8(); break;
      case 'H': r.u16(); break;
      case 'I': r.u32(); break;
      case 'Q': r.u64(); break;
      case 's': r.bytes(); break;
      case 'M': r.detail(); break;
      case 'm': {
        const size_t n = r.length();
        for (size_t i = 0; r.ok() && i < n; ++i) {
          r.u8();
          r.u32();
        }
        break;
      }
      case 'h': {
        const size_t n = r.length();
        for (size_t i = 0; r.ok() && i < n; ++i) r.u16();
        break;
      }
      case 'i': {
        const size_t n = r.length();
        for (size_t i = 0; r.ok() && i < n; ++i) r.u32();
        break;
      }
      case 'F': {
        const size_t n = r.length();
        for (size_t i = 0; r.ok() && i < n; ++i) {
          r.u16();
          r.u16();
          r.u16();
          r.u8();
          r.u32();
          r.bytes();
        }
        break;
      }
      case '*': return r.ok();
      default: return false;
    }
    if (!r.ok()) return false;
  }
  return r.done();
}

// A client's datagram read as one edge frame: service 1, a uri clients
// send, and a body of that uri's layout.
inline bool clientDatagramDecodes(const uint8_t* data, size_t size, Frame& frame) {
  if (!readFrame(data, size, frame) || frame.service != kEdgeService) return false;
  const char* layout = clientBodyLayout(frame.uri);
  if (layout == nullptr) return false;
  Reader r(frame.body, frame.size);
  return bodyMatches(layout, r);
}

// The first two fields of every message a client relays (cid, uid).
inline bool readSender(const Frame& frame, uint32_t& cid, uint32_t& uid) {
  Reader r(frame.body, frame.size);
  cid = r.u32();
  uid = r.u32();
  return r.ok();
}

// A client's login, either form, its detail map unscrambled with `key`.
struct Login {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t version = 0;
  uint64_t ts = 0;
  std::map<uint32_t, std::string> detail;
  std::string ticket;
  bool scrambled = false;
};

inline bool readLogin(const Frame& frame, uint8_t key, Login& login) {
  Reader r(frame.body, frame.size);
  login.cid = r.u32();
  login.uid = r.u32();
  login.version = r.u32();
  login.ts = r.u64();
  if (frame.uri == kUriLogin) {
    login.detail = r.detail();
  } else if (frame.uri == kUriScrambledLogin) {
    // The map was packed as a frame body of its own, length form first,
    // then scrambled byte by byte.
    std::string packed = r.bytes();
    for (char& c : packed) c = static_cast<char>(static_cast<uint8_t>(c) ^ key);
    Reader inner(reinterpret_cast<const uint8_t*>(packed.data()), packed.size());
    size_t total = inner.u16();
    if (total & 0x8000) total = (total & 0x7fff) | (static_cast<size_t>(inner.u8()) << 15);
    if (!inner.ok() || total != packed.size()) return false;
    login.detail = inner.detail();
    if (!inner.done()) return false;
    login.scrambled = true;
  } else {
    return false;
  }
  login.ticket = r.bytes();
  return r.done();
}

// The login answer: plain (72) or, for a scrambled login, scrambled (75).
inline std::vector<uint8_t> loginAnswer(bool scrambled, uint8_t key, uint32_t result,
                                        uint64_t serverTs,
                                        const std::map<uint32_t, std::string>& detail) {
  Writer w;
  w.u32(result).u32(0).u32(0).u64(serverTs);
  if (!scrambled) {
    w.detail(detail);
    return w.frame(kEdgeService, kUriLoginRes);
  }
  Writer map;
  map.detail(detail);
  // The map goes packed with its own self-counting length form.
  const size_t total = map.body().size() + 2 <= 0x7fff ? map.body().size() + 2 : map.body().size() + 3;
  Writer packed;
  packed.length(total);
  std::string text(packed.body().begin(), packed.body().end());
  text.append(map.body().begin(), map.body().end());
  for (char& c : text) c = static_cast<char>(static_cast<uint8_t>(c) ^ key);
  w.bytes(text);
  return w.frame(kEdgeService, kUriScrambledLoginRes);
}

// The answer to a ping1: its cid, uid, seq and sync; time1 echoes the
// ping's send tick, time2 is the edge's own clock (the client returns it
// in ping2); no counters, no peer values.
inline bool pongFor(const Frame& ping, uint64_t edgeClockMs, std::vector<uint8_t>& out) {
  Reader check(ping.body, ping.size);
  if (!bodyMatches(clientBodyLayout(kUriPing1), check)) return false;
  Reader r(ping.body, ping.size);
  const uint32_t cid = r.u32();
  const uint32_t uid = r.u32();
  const uint16_t seq = r.u16();
  const uint32_t sync = r.u32();
  for (int map = 0; map < 2; ++map) {
    const size_t n = r.length();
    for (size_t i = 0; i < n; ++i) {
      r.u8();
      r.u32();
    }
  }
  const uint64_t sent = r.u64();
  Writer w;
  w.u32(cid).u32(uid).u16(seq).u32(sync).length(0).length(0).u64(sent).u64(edgeClockMs).length(0);
  out = w.frame(kEdgeService, kUriPong1);
  return true;
}

// The same pong with `audio` (key -> value) as its first counter map: what
// an edge that counts the client's audio traffic puts there (keys 28, 30,
// 32 on the multipath link). False when `pong` is not a pong.
inline bool pongWithCounters(const Frame& pong, const std::map<uint8_t, uint32_t>& audio,
                             std::vector<uint8_t>& out) {
  if (pong.service != kEdgeService || pong.uri != kUriPong1) return false;
  Reader r(pong.body, pong.size);
  const uint32_t cid = r.u32();
  const uint32_t uid = r.u32();
  const uint16_t seq = r.u16();
  const uint32_t sync = r.u32();
  std::map<uint8_t, uint32_t> maps[2];
  for (auto& m : maps) {
    const size_t n = r.length();
    for (size_t i = 0; r.ok() && i < n; ++i) {
      const uint8_t key = r.u8();
      m[key] = r.u32();
    }
  }
  const uint64_t time1 = r.u64();
  const uint64_t time2 = r.u64();
  const size_t values = r.length();
  Writer tail;
  tail.length(values);
  for (size_t i = 0; r.ok() && i < values; ++i) {
    tail.u32(r.u32());
    tail.u16(r.u16());
  }
  if (!r.done()) return false;
  for (const auto& [key, value] : audio) maps[0][key] = value;
  Writer w;
  w.u32(cid).u32(uid).u16(seq).u32(sync);
  for (const auto& m : maps) {
    w.length(m.size());
    for (const auto& [key, value] : m) w.u8(key).u32(value);
  }
  w.u64(time1).u64(time2);
  Writer whole = w;
  for (uint8_t b : tail.body()) whole.u8(b);
  out = whole.frame(kEdgeService, kUriPong1);
  return true;
}

// ---- answers to the session requests, from the control-link tables.
// Each takes the client's request frame (its layout already checked, or
// checked here) and writes the answer frame; false when the request does
// not read.

inline constexpr uint16_t kUriTimeSync = 159;
inline constexpr uint16_t kUriTimeSyncRes = 160;
inline constexpr uint16_t kUriClientRole = 123;
inline constexpr uint16_t kUriScrambledClientRole = 155;
inline constexpr uint16_t kUriSecureClientRole = 161;
inline constexpr uint16_t kUriClientRoleRes = 124;
inline constexpr uint16_t kUriInstantMode = 180;
inline constexpr uint16_t kUriInstantModeRes = 181;
inline constexpr uint16_t kUriRenewToken = 137;
inline constexpr uint16_t kUriRenewTokenRes = 138;
inline constexpr uint16_t kUriScrambledRenewToken = 157;
inline constexpr uint16_t kUriScrambledRenewTokenRes = 158;
inline constexpr uint16_t kUriRefreshTicket = 162;
inline constexpr uint16_t kUriRefreshTicketRes = 163;

// The request's body read whole against its uri's layout.
inline bool requestReads(const Frame& req, uint16_t uri) {
  if (req.service != kEdgeService || req.uri != uri) return false;
  Reader check(req.body, req.size);
  return bodyMatches(clientBodyLayout(uri), check);
}

inline constexpr uint16_t kUriCapabilitySet = 150;
inline constexpr uint16_t kUriCapabilityAck = 151;

// 150 -> 151: the set's u64 seq, u32 channel id and u32 uid echoed, u32 0
// (taken).
inline bool capabilityAck(const Frame& req, std::vector<uint8_t>& out) {
  if (!requestReads(req, kUriCapabilitySet)) return false;
  Reader r(req.body, req.size);
  const uint64_t seq = r.u64();
  const uint32_t cid = r.u32();
  const uint32_t uid = r.u32();
  Writer w;
  w.u64(seq).u32(cid).u32(uid).u32(0);
  out = w.frame(kEdgeService, kUriCapabilityAck);
  return true;
}

// 159 -> 160: u64 originSendTs (echoed), u64 serverReceiveTs, u32.
inline bool timeSyncAnswer(const Frame& req, uint64_t serverReceiveTs, std::vector<uint8_t>& out) {
  if (!requestReads(req, kUriTimeSync)) return false;
  Reader r(req.body, req.size);
  r.u32();
  r.u32();
  const uint64_t origin = r.u64();
  Writer w;
  w.u64(origin).u64(serverReceiveTs).u32(0);
  out = w.frame(kEdgeService, kUriTimeSyncRes);
  return true;
}

// 123, 155 or 161 -> 124: u32, u32, u16 seq, u16 role, u32 code; `granted`
// 0 grants the role asked for. `asked` gets the request's role.
inline bool clientRoleAnswer(const Frame& req, uint16_t granted, uint32_t code, std::vector<uint8_t>& out,
                             uint16_t* asked = nullptr) {
  if (!requestReads(req, kUriClientRole) && !requestReads(req, kUriScrambledClientRole) &&
      !requestReads(req, kUriSecureClientRole)) {
    return false;
  }
  Reader r(req.body, req.size);
  r.u32();
  r.u32();
  r.u64();
  const uint16_t seq = r.u16();
  const uint16_t role = r.u16();
  if (asked != nullptr) *asked = role;
  Writer w;
  w.u32(0).u32(0).u16(seq).u16(granted != 0 ? granted : role).u32(code);
  out = w.frame(kEdgeService, kUriClientRoleRes);
  return true;
}

// 180 -> 181: u32, u32, u32 seq (echoed), u32 code.
inline bool instantModeAnswer(const Frame& req, uint32_t code, std::vector<uint8_t>& out) {
  if (!requestReads(req, kUriInstantMode)) return false;
  Reader r(req.body, req.size);
  r.u32();
  r.u32();
  const uint32_t seq = r.u32();
  Writer w;
  w.u32(0).u32(0).u32(seq).u32(code);
  out = w.frame(kEdgeService, kUriInstantModeRes);
  return true;
}

// 137 -> 138 and 157 -> 158: u32 code, u32, u32, u32, u64, string token.
// The token is the one asked about (for 157 still scrambled: the scramble
// is its own inverse) unless `token` names another.
inline bool renewTokenAnswer(const Frame& req, uint32_t code, const std::string* token,
                             std::vector<uint8_t>& out) {
  const bool scrambled = requestReads(req, kUriScrambledRenewToken);
  if (!scrambled && !requestReads(req, kUriRenewToken)) return false;
  Reader r(req.body, req.size);
  r.u32();
  r.u32();
  const std::string asked = r.bytes();
  Writer w;
  w.u32(code).u32(0).u32(0).u32(0).u64(0).bytes(token != nullptr ? *token : asked);
  out = w.frame(kEdgeService, scrambled ? kUriScrambledRenewTokenRes : kUriRenewTokenRes);
  return true;
}

// 162 -> 163: u32, u32, string ticket, u32 code; the ticket is the one
// asked for unless `ticket` names another.
inline bool refreshTicketAnswer(const Frame& req, uint32_t code, const std::string* ticket,
                                std::vector<uint8_t>& out) {
  if (!requestReads(req, kUriRefreshTicket)) return false;
  Reader r(req.body, req.size);
  r.u32();
  r.u32();
  const std::string asked = r.bytes();
  Writer w;
  w.u32(0).u32(0).bytes(ticket != nullptr ? *ticket : asked).u32(code);
  out = w.frame(kEdgeService, kUriRefreshTicketRes);
  return true;
}

// The peer message (143: cid, uid, peer uid, u16 type, bytes) a client sent,
// as the edge passes it on to its addressee: from `sender`, the member it
// came from, whatever the message claims. False when it does not read.
inline bool relayedPeerMessage(const Frame& frame, uint32_t sender, uint32_t& to, std::vector<uint8_t>& out) {
  Reader r(frame.body, frame.size);
  const uint32_t cid = r.u32();
  r.u32();
  to = r.u32();
  const uint16_t type = r.u16();
  const std::string payload = r.bytes();
  if (!r.done()) return false;
  Writer w;
  w.u32(cid).u32(sender).u32(to).u16(type).bytes(payload);
  out = w.frame(kEdgeService, 143);
  return true;
}

// Datagrams every fake edge of the process could not read; the rtc tests
// fail a test in which this grows by more than it expected.
inline std::atomic<size_t>& undecodableTotal() {
  static std::atomic<size_t> total{0};
  return total;
}
// Datagrams a test sends unreadable on purpose (to see them counted); not
// held against it.
inline std::atomic<size_t>& undecodableExpected() {
  static std::atomic<size_t> expected{0};
  return expected;
}

}  // namespace zorva::testing::edge_wire

#endif  // ZP_TESTS_FAKES_EDGE_WIRE_H
