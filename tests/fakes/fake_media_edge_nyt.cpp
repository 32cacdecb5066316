#include "fakes/fake_media_edge_nyt.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "base/leave_resender.h"
#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "fakes/edge_wire.h"
#include "fakes/nyt_listener_core.h"
#include "nyt/media/media_stream_meta.h"
#include "rtc/network_quality/stream_status_messages.h"
#include "rtc/signaling/vos_login.h"
#include "rtc/signaling/vos_media_control_messages.h"
#include "rtc/signaling/vos_media_messages.h"
#include "rtc/signaling/vos_session_messages.h"
#include "nyt/network/session.h"
#include "xpal/xpal.h"
#include "xpal/xpal_socket.h"

namespace zorva::testing {

namespace {

namespace znyt = ::zorva::nyt;

constexpr uint16_t kMediaEdgeControlStreamType = 5;
// Bytes held for one client stream before it is given up.
constexpr size_t kMediaEdgeStreamLimit = 1 << 20;

// The length of the frame at `data` (prefix included), 0 while it is not
// whole, or -1 for a prefix that cannot be.
long frameLength(const std::string& buf) {
  if (buf.size() < 2) return 0;
  const uint8_t b0 = static_cast<uint8_t>(buf[0]);
  const uint8_t b1 = static_cast<uint8_t>(buf[1]);
  uint32_t value = static_cast<uint32_t>(b0 | (b1 << 8));
  if (value & 0x8000) {
    if (buf.size() < 3) return 0;
    value = (value & 0x7fff) | (static_cast<uint32_t>(static_cast<uint8_t>(buf[2])) << 15);
  }
  if (value < 6) return -1;
  return buf.size() >= value ? static_cast<long>(value) : 0;
}

// Stream types copied between sessions when the listener relays (the
// signalling types 0 and 1 are relayed packet by packet instead).
bool mediaEdgeRelayedType(uint16_t type) {
  switch (type) {
    case 3: case 4: case 6: case 9: case 10: case 11: return true;
    default: return false;
  }
}

constexpr uint16_t kMediaEdgeReliableStreamType = 0;
constexpr uint16_t kMediaEdgeDefaultStreamType = 1;

std::string mediaEdgePacked(const ::commons::packet& p) {
  ::commons::packer pk;
  p.pack(pk);
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

// Reads `p` as `M`, names `sender` as its sender through `setSender` and
// packs it again into `out`; false when it does not read.
template <class M, class SetSender>
bool mediaEdgeResent(const PacketServer::Packet& p, uint32_t sender, SetSender setSender, std::string& out) {
  M m;
  if (!PacketServer::decode(p, m)) return false;
  setSender(m, sender);
  out = mediaEdgePacked(m);
  return true;
}

constexpr uint16_t kMediaEdgeDataStreamType = 5;
constexpr uint32_t kMediaEdgeCloseFlags = 257;

}  // namespace

class MediaEdgeLink;

// What a session's link tells the listener when it relays.
class MediaEdgeHub {
 public:
  virtual ~MediaEdgeHub() = default;
  // A client stream to copy; false: the listener does not relay it.
  virtual bool onClientStream(MediaEdgeLink& from, znyt::StreamBase* stream, const znyt::MediaStreamMeta& meta) = 0;
  virtual void onClientFrame(MediaEdgeLink& from, uint16_t id, const znyt::BufferSlice& frame) = 0;
  virtual void onClientStreamClosed(MediaEdgeLink& from, uint16_t id) = 0;
  // A stream-status frame (170, 171, 172) of the client.
  virtual void onStatusFrame(MediaEdgeLink& from, const PacketServer::Packet& p) = 0;
  // A packet the client wrote on one of its signalling streams.
  virtual void onSignallingPacket(MediaEdgeLink& from, const PacketServer::Packet& p) = 0;
  // A packet the client wrote on its control stream (or sent as early data).
  virtual void onControlPacket(MediaEdgeLink& from, const PacketServer::Packet& p) = 0;
};

// One accepted session; lives on the listener's queue.
class MediaEdgeLink : public znyt::SessionVisitor {
 public:
  MediaEdgeLink(const FakeMediaEdgeNyt::Handler& edge, znyt::Session* session, std::function<void()> changed,
                MediaEdgeHub* hub)
      : edge_(edge), session_(session), changed_(std::move(changed)), hub_(hub) {
    session_->SetVisitor(this);
    reply_ = [this](const ::commons::packet& m) {
      // Relaying, the edge knows the client's audio traffic: its pongs
      // carry the counts the client measures its loss against.
      if (hub_ == nullptr || m.uri() != edge_wire::kUriPong1) {
        write(m);
        return;
      }
      ::commons::packer pk;
      m.pack(pk);
      edge_wire::Frame pong;
      std::vector<uint8_t> counted;
      if (!edge_wire::readFrame(pk.message(), pk.length(), pong) ||
          !edge_wire::pongWithCounters(pong, {{28, pingAudioSent_}, {30, audioArrivals_.arrived},
                                              {32, audioWrites_.count}},
                                       counted)) {
        write(m);
        return;
      }
      writeBytes(counted.data(), counted.size());
    };
  }
  ~MediaEdgeLink() override {
    session_->SetVisitor(nullptr);
    if (!closed_) session_->Close(znyt::kReset, "edge gone", 0);
    session_->Release();
  }
  bool closed() const { return closed_; }
  // The client said it leaves (a quit, or its own close of the session)
  // before its session ended.
  bool quit() const { return quit_; }
  size_t extraPaths() const { return paths_; }

  // Bytes of one client stream (or the early data) in order; `signalling`:
  // the stream is one of the client's signalling streams.
  void feed(uint16_t id, const uint8_t* data, size_t length, bool signalling = false) {
    std::string& buf = buffers_[id];
    buf.append(reinterpret_cast<const char*>(data), length);
    if (buf.size() > kMediaEdgeStreamLimit) buf.clear();
    for (;;) {
      const long n = frameLength(buf);
      if (n == 0) return;
      if (n < 0) {
        // Not a frame: the protocol core counts it as one it cannot read.
        PacketServer::Packet broken;
        broken.transport = PacketServer::Transport::kUdp;
        broken.frame.assign(buf.begin(), buf.end());
        edge_(broken, reply_);
        buf.clear();
        return;
      }
      PacketServer::Packet p;
      p.transport = PacketServer::Transport::kUdp;
      p.frame.assign(buf.begin(), buf.begin() + n);
      ::commons::unpacker up(p.frame.data(), p.frame.size());
      if (up.readHeader(p.service, p.uri)) {
        noteLogin(p);
        notePing(p);
        if (p.uri == edge_wire::kUriQuit || p.uri == edge_wire::kUriQuitReason) quit_ = true;
        if (hub_ != nullptr && p.uri >= rtc::protocol::UserStreamStatusFull::kUri &&
            p.uri <= rtc::protocol::PublishStatusFullReq::kUri) {
          hub_->onStatusFrame(*this, p);
        }
        if (hub_ != nullptr && signalling) hub_->onSignallingPacket(*this, p);
        if (hub_ != nullptr && !signalling) hub_->onControlPacket(*this, p);
        if (closed_) return;
        edge_(p, reply_);
      }
      if (closed_) return;
      buf.erase(0, static_cast<size_t>(n));
    }
  }
  void write(const ::commons::packet& m) {
    ::commons::packer pk;
    m.pack(pk);
    writeBytes(pk.message(), pk.length());
  }
  // One whole frame on the control stream.
  void writeBytes(const uint8_t* bytes, size_t length) {
    if (closed_) return;
    if (out_ == nullptr) out_ = session_->CreateOutgoingStream(kMediaEdgeControlStreamType, {});
    if (out_ == nullptr) return;
    znyt::BufferChain chain(znyt::BufferSlice(znyt::BufferBlock::CreateFrom(bytes, length)));
    out_->Write(std::move(chain), 0, 0, 0);
  }
  // Writes one packed packet on this session's outgoing signalling stream
  // of `type` (0 or 1), opened when first needed; false when it could not
  // be written.
  bool writeSignalling(uint16_t type, const std::string& bytes) {
    if (closed_ || bytes.empty()) return false;
    znyt::Stream* stream = nullptr;
    if (auto it = signallingOut_.find(type); it != signallingOut_.end()) stream = session_->GetStream(it->second);
    if (stream == nullptr) {
      znyt::MediaStreamMeta meta;
      znyt::MetaBytes description;
      meta.Write(description);
      znyt::StreamBase* opened = session_->CreateOutgoingStream(type, description);
      if (opened == nullptr) {
        signallingOut_.erase(type);
        return false;
      }
      signallingOut_[type] = opened->GetId();
      stream = opened;
    }
    const znyt::BufferSlice slice(
        znyt::BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size())));
    return znyt::WriteResultCode(znyt::StreamBase::WriteSlice(*stream, slice, 0, 4, 0)) == znyt::WriteResult::kOk;
  }
  // An outgoing stream of this session; null when none can be opened.
  znyt::StreamBase* openStream(uint16_t type, const znyt::MetaBytes& meta) {
    return closed_ ? nullptr : session_->CreateOutgoingStream(type, meta);
  }
  void closeStream(uint16_t id) {
    if (!closed_) session_->CloseOutgoingStream(id, 0, "", kMediaEdgeCloseFlags);
  }
  znyt::Stream* stream(uint16_t id) { return closed_ ? nullptr : session_->GetStream(id); }
  uint32_t uid() const { return uid_; }
  const std::string& account() const { return account_; }
  // The client's audio as the relay counts it, as a client counts its own
  // (resends included): the observer of its audio streams to the edge
  // (every frame that arrives) and of the audio streams copied to it (every
  // frame written). Counting only the frames relayed would take a client's
  // resends, made when the edge's acknowledgements are lost, for uplink loss.
  znyt::StreamObserver* audioArrivals() { return &audioArrivals_; }
  znyt::StreamObserver* audioWrites() { return &audioWrites_; }
  // An audio frame lost on the path behind the edge: written as far as the
  // edge knows, so that the receiver's pongs show it as downlink loss.
  void countLostAudioWrite() { ++audioWrites_.count; }
  // The uid and channel id of the client's login; 0 before it.
  uint32_t loginUid() const { return loginUid_; }
  uint32_t loginCid() const { return loginCid_; }

  void close() {
    if (closed_) return;
    closed_ = true;
    session_->Close(znyt::kReset, "edge closed", 0);
    changed_();
  }

  // ---- SessionVisitor
  void OnIncomingStream(znyt::StreamBase* stream) override {
    if (stream == nullptr) return;
    const uint16_t id = stream->GetId();
    znyt::MediaStreamMeta meta;
    const znyt::MetaBytes& bytes = stream->GetMeta();
    const bool described = !bytes.empty() && meta.Parse(bytes.data(), bytes.size());
    if (described && uid_ == 0 && meta.user_id() != 0) {
      uid_ = meta.user_id();
      auto [hasAccount, account] = meta.GetStringField(0);
      if (hasAccount) account_ = account;
    }
    if (hub_ != nullptr && described && hub_->onClientStream(*this, stream, meta)) {
      stream->SetFrameCallback([this, id](znyt::BufferSlice& frame) {
        hub_->onClientFrame(*this, id, frame);
        return true;
      }, 0);
      return;
    }
    const bool signalling = hub_ != nullptr && stream->GetType() <= kMediaEdgeDefaultStreamType;
    stream->SetFrameCallback([this, id, signalling](znyt::BufferSlice& frame) {
      feed(id, frame.data(), frame.length(), signalling);
      return true;
    }, 0);
  }
  void OnOutgoingStreamClosed(znyt::StreamBase* stream, uint16_t, const std::string&) override {
    // The session frees it after this call.
    if (stream == out_) out_ = nullptr;
    for (auto it = signallingOut_.begin(); it != signallingOut_.end(); ++it) {
      if (stream != nullptr && it->second == stream->GetId()) {
        signallingOut_.erase(it);
        break;
      }
    }
  }
  void OnIncomingStreamClosed(znyt::StreamBase* stream, uint16_t, const std::string&) override {
    if (stream != nullptr && hub_ != nullptr) hub_->onClientStreamClosed(*this, stream->GetId());
  }
  void OnSessionClosed(znyt::Session*, uint32_t, uint16_t error, const std::string&) override {
    // A session the client closed ended by its word (its quit closes with
    // code 2); one that timed out here, without a word.
    if (error != znyt::kTimedOut) quit_ = true;
    closed_ = true;
    changed_();
  }
  void OnPathCreatedByRemote(znyt::PathHandle*) override { ++paths_; }

 private:
  struct AudioWrites : public znyt::StreamObserver {
    void OnFrameWritten(uint32_t, bool, bool) override { ++count; }
    uint32_t count = 0;
  };
  struct AudioArrivals : public znyt::StreamObserver {
    void OnFrameArrived(uint32_t, bool) override { ++arrived; }
    uint32_t arrived = 0;
  };
  void notePing(const PacketServer::Packet& p) {
    edge_wire::Frame frame;
    if (hub_ == nullptr || !edge_wire::clientDatagramDecodes(p.frame.data(), p.frame.size(), frame) ||
        frame.uri != edge_wire::kUriPing1) {
      return;
    }
    edge_wire::Reader r(frame.body, frame.size);
    r.u32();
    r.u32();
    r.u16();
    r.u32();
    pingAudioSent_ = 0;
    const size_t n = r.length();
    for (size_t i = 0; r.ok() && i < n; ++i) {
      const uint8_t key = r.u8();
      const uint32_t value = r.u32();
      if (key == 28) pingAudioSent_ = value;
    }
  }
  // The first login (either form) names the client for the relay.
  void noteLogin(const PacketServer::Packet& p) {
    if (loginUid_ != 0) return;
    edge_wire::Frame frame;
    edge_wire::Login login;
    if (!edge_wire::readFrame(p.frame.data(), p.frame.size(), frame) ||
        (frame.uri != edge_wire::kUriLogin && frame.uri != edge_wire::kUriScrambledLogin) ||
        !edge_wire::readLogin(frame, rtc::vosCipherKey(), login)) {
      return;
    }
    loginUid_ = login.uid;
    loginCid_ = login.cid;
  }

  const FakeMediaEdgeNyt::Handler& edge_;
  znyt::Session* session_;
  std::function<void()> changed_;
  MediaEdgeHub* hub_;
  std::function<void(const ::commons::packet&)> reply_;
  std::map<uint16_t, std::string> buffers_;
  znyt::StreamBase* out_ = nullptr;
  bool closed_ = false;
  bool quit_ = false;
  size_t paths_ = 0;
  uint32_t uid_ = 0;
  std::string account_;
  uint32_t loginUid_ = 0;
  uint32_t loginCid_ = 0;
  // The edge's own signalling streams towards this client, by type: ids.
  std::map<uint16_t, uint16_t> signallingOut_;
  AudioWrites audioWrites_;
  AudioArrivals audioArrivals_;
  uint32_t pingAudioSent_ = 0;
};

struct FakeMediaEdgeNyt::Core : public NytListenerCore, public MediaEdgeHub {
  // The listener's own counters share the core's lock.
  using NytListenerCore::mu_;

  Core(int qid, Handler edge, const Options& o)
      : NytListenerCore(qid, Setup{.seed = o.seed, .port = 0, .multipath = true, .mtuDiscovery = true, .proofHost = {}, .mediaStreams = true}),
        edge_(std::move(edge)),
        options_(o) {}

  void OnSessionCreated(std::unique_ptr<znyt::Session>& session, const std::string& early) override {
    if (!recordAccepted(early)) return;
    links_.push_back(std::make_unique<MediaEdgeLink>(edge_, session.release(), [this] { linkChanged(); },
                                                     options_.relay ? this : nullptr));
    if (options_.relay && options_.feedback && !feedbackTimer_) {
      feedbackTimer_ = std::make_unique<base::XpalTimer>([this](uint64_t now) { sendFeedback(now); },
                                                         feedback_.options().intervalMs, qid_, true);
    }
    if (!early.empty()) {
      links_.back()->feed(0xffff, reinterpret_cast<const uint8_t*>(early.data()), early.size());
    }
    count();
  }
  void dropSessions() override {
    feedbackTimer_.reset();
    links_.clear();
  }
  void count() {
    size_t open = 0;
    size_t paths = 0;
    for (auto& l : links_) {
      open += l->closed() ? 0 : 1;
      paths += l->extraPaths();
    }
    setOpen(open);
    std::lock_guard<std::mutex> lk(mu_);
    paths_ = paths;
  }

  // ---- relaying
  struct Relay {
    uint8_t type = 0;
    znyt::MetaBytes meta;
    bool data = false;
    uint8_t dataId = 0;
    // Copies by target session: its outgoing stream id.
    std::map<MediaEdgeLink*, uint16_t> outs;
    // Copies along relay routes by (target session, relayed uid): its
    // outgoing stream id.
    std::map<std::pair<MediaEdgeLink*, uint32_t>, uint16_t> routedOuts;
  };
  // (source cid, source uid, destination cid, destination uid).
  using Route = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;
  struct Status {
    uint32_t defaultStatus = 0;
    std::map<uint32_t, uint32_t> byUid;
    std::map<std::string, uint32_t> byAccount;
    // The version of the last status message applied, and the messages that
    // came before their predecessor, by version.
    uint32_t version = 0;
    std::map<uint32_t, PacketServer::Packet> held;
  };
  using RelayKey = std::pair<MediaEdgeLink*, uint16_t>;

  void linkChanged() {
    // A closed session's copies and data streams end with it.
    for (auto& l : links_) {
      if (!l->closed()) continue;
      for (auto it = relays_.begin(); it != relays_.end();) {
        if (it->first.first == l.get()) {
          it = dropRelay(it);
        } else {
          it->second.outs.erase(l.get());
          for (auto out = it->second.routedOuts.begin(); out != it->second.routedOuts.end();) {
            out = out->first.first == l.get() ? it->second.routedOuts.erase(out) : std::next(out);
          }
          ++it;
        }
      }
      // A user whose arrival the channel learnt of leaves it: the others
      // are told it went offline, with reason 0 (quit) when it said so and
      // 1 (dropped) when its session ended without a word.
      if (announced_.erase(l.get()) != 0) announceGone(*l);
    }
    count();
  }
  void announceGone(const MediaEdgeLink& gone) {
    rtc::protocol::VosRemoteNotify174 inc;
    inc.version = ++version_;
    rtc::protocol::PublishStatusOffline off;
    off.uid = gone.uid();
    off.account = gone.account();
    off.byte3 = gone.quit() ? 0 : 1;
    inc.offline.push_back(off);
    for (auto& l : links_) {
      if (sameChannel(gone, *l)) l->write(inc);
    }
  }
  bool open(const MediaEdgeLink* l) const {
    for (const auto& p : links_) {
      if (p.get() == l) return !p->closed();
    }
    return false;
  }
  uint32_t wanted(const MediaEdgeLink& subscriber, const MediaEdgeLink& publisher) const {
    auto s = statuses_.find(&subscriber);
    if (s == statuses_.end()) return 0;
    auto byUid = s->second.byUid.find(publisher.uid());
    if (byUid != s->second.byUid.end()) return byUid->second;
    auto byAccount = s->second.byAccount.find(publisher.account());
    if (!publisher.account().empty() && byAccount != s->second.byAccount.end()) return byAccount->second;
    return s->second.defaultStatus;
  }
  rtc::protocol::PublishStatusEntry entryOf(const MediaEdgeLink& l) const {
    rtc::protocol::PublishStatusEntry e;
    e.uid = l.uid();
    e.account = l.account();
    if (auto state = userStates_.find(l.uid()); state != userStates_.end()) e.word3 = state->second;
    for (const auto& [key, relay] : relays_) {
      if (key.first != &l || !relay.data) continue;
      e.word3 |= 256u << relay.dataId;
      znyt::MediaStreamMeta meta;
      std::string text;
      if (meta.Parse(relay.meta.data(), relay.meta.size())) text = meta.GetStringField(1).second;
      e.attributes.push_back({relay.dataId, text});
    }
    return e;
  }
  void announce(const MediaEdgeLink& publisher) {
    rtc::protocol::VosRemoteNotify174 inc;
    inc.version = ++version_;
    inc.updated.push_back(entryOf(publisher));
    for (auto& l : links_) {
      if (l.get() == &publisher ? !l->closed() : sameChannel(publisher, *l)) l->write(inc);
    }
  }
  void sendTable(MediaEdgeLink& to) {
    rtc::protocol::VosRemoteNotify173 table;
    table.version = version_;
    for (auto& l : links_) {
      if (l->uid() != 0 && l.get() != &to && sameChannel(to, *l)) table.entries.push_back(entryOf(*l));
    }
    for (const Route& r : routes_) {
      if (std::get<2>(r) != to.loginCid() || std::get<3>(r) == to.loginUid()) continue;
      rtc::protocol::PublishStatusEntry e;
      e.uid = std::get<3>(r);
      e.account = routedAccount(r);
      table.entries.push_back(e);
    }
    to.write(table);
    // A user's first table is its arrival: the channel learns of it in an
    // increment, as it learns of users already there from their tables.
    if (to.uid() != 0 && announced_.insert(&to).second) announce(to);
  }
  std::map<RelayKey, Relay>::iterator dropRelay(std::map<RelayKey, Relay>::iterator it) {
    for (const auto& [target, id] : it->second.outs) {
      if (open(target)) target->closeStream(id);
    }
    for (const auto& [key, id] : it->second.routedOuts) {
      if (open(key.first)) key.first->closeStream(id);
    }
    return relays_.erase(it);
  }

  // ---- relay routes
  // The sessions a route copies to: those of its destination channel, but
  // the one logged in as the relayed uid.
  static bool routeTarget(const Route& r, const MediaEdgeLink& l) {
    return !l.closed() && l.loginUid() != 0 && l.loginCid() == std::get<2>(r) && l.loginUid() != std::get<3>(r);
  }
  static bool routeSource(const Route& r, const MediaEdgeLink& l) {
    return l.loginUid() == std::get<1>(r) && l.loginCid() == std::get<0>(r);
  }
  // The relayed user's account in its new channel: its uid in decimal, as
  // a user of numeric uids is known.
  static std::string routedAccount(const Route& r) { return std::to_string(std::get<3>(r)); }
  // The destination channel learns of the relayed user arriving or leaving.
  void announceRouted(const Route& r, bool arriving) {
    rtc::protocol::VosRemoteNotify174 inc;
    inc.version = ++version_;
    if (arriving) {
      rtc::protocol::PublishStatusEntry e;
      e.uid = std::get<3>(r);
      e.account = routedAccount(r);
      inc.updated.push_back(e);
    } else {
      rtc::protocol::PublishStatusOffline off;
      off.uid = std::get<3>(r);
      off.account = routedAccount(r);
      off.byte3 = 0;
      inc.offline.push_back(off);
    }
    for (auto& l : links_) {
      if (routeTarget(r, *l)) l->write(inc);
    }
  }
  void addRoute(const Route& r) {
    if (!routes_.insert(r).second) return;
    announceRouted(r, true);
  }
  void removeRoute(const Route& r) {
    if (routes_.erase(r) == 0) return;
    for (auto& [key, relay] : relays_) {
      if (!routeSource(r, *key.first)) continue;
      for (auto out = relay.routedOuts.begin(); out != relay.routedOuts.end();) {
        if (out->first.second != std::get<3>(r) || out->first.first->loginCid() != std::get<2>(r)) {
          ++out;
          continue;
        }
        if (open(out->first.first)) out->first.first->closeStream(out->second);
        out = relay.routedOuts.erase(out);
      }
    }
    announceRouted(r, false);
  }
  // Copies one frame of `from`'s media stream along every route from it.
  void routeFrame(MediaEdgeLink& from, Relay& relay, const znyt::BufferSlice& frame) {
    if (relay.data) return;
    for (const Route& r : routes_) {
      if (!routeSource(r, from)) continue;
      for (auto& l : links_) {
        MediaEdgeLink* target = l.get();
        if (!routeTarget(r, *target)) continue;
        const std::pair<MediaEdgeLink*, uint32_t> key{target, std::get<3>(r)};
        auto out = relay.routedOuts.find(key);
        znyt::Stream* stream = nullptr;
        if (out == relay.routedOuts.end()) {
          // The copy is the relayed user's stream in its new channel.
          znyt::MediaStreamMeta meta;
          znyt::MetaBytes description = relay.meta;
          if (meta.Parse(relay.meta.data(), relay.meta.size())) {
            meta.SetUserId(std::get<3>(r));
            if (meta.GetField(znyt::MediaStreamMeta::kChannelId).first) meta.SetChannelId(std::get<2>(r));
            if (meta.GetStringField(znyt::MediaStreamMeta::kUserAccount).first) {
              meta.SetStringField(znyt::MediaStreamMeta::kUserAccount, routedAccount(r));
            }
            meta.Write(description);
          }
          znyt::StreamBase* opened = target->openStream(relay.type, description);
          if (opened == nullptr) continue;
          relay.routedOuts[key] = opened->GetId();
          // The receiver's pongs count what reached it this way too.
          if (relay.type == 6 || relay.type == 9) opened->SetObserver(target->audioWrites());
          stream = opened;
        } else {
          stream = target->stream(out->second);
          if (stream == nullptr) continue;
        }
        znyt::BufferChain chain(znyt::BufferSlice(znyt::BufferBlock::CreateFrom(frame.data(), frame.length())));
        stream->Write(std::move(chain), 0, 0, 0);
        std::lock_guard<std::mutex> lk(mu_);
        ++routed_;
      }
    }
  }

  bool onClientStream(MediaEdgeLink& from, znyt::StreamBase* stream, const znyt::MediaStreamMeta& meta) override {
    const uint16_t type = stream->GetType();
    const bool data = type == kMediaEdgeDataStreamType && meta.version() == 2;
    if (!data && !mediaEdgeRelayedType(type)) return false;
    Relay relay;
    relay.type = static_cast<uint8_t>(type);
    relay.meta = stream->GetMeta();
    relay.data = data;
    relay.dataId = static_cast<uint8_t>(meta.third_id() & 7);
    relays_[{&from, stream->GetId()}] = std::move(relay);
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++clientStreams_[{from.loginUid(), type}];
    }
    if (type == 6 || type == 9) stream->SetObserver(from.audioArrivals());
    if (data) announce(from);
    return true;
  }
  void onClientFrame(MediaEdgeLink& from, uint16_t id, const znyt::BufferSlice& frame) override {
    auto it = relays_.find({&from, id});
    if (it == relays_.end()) return;
    Relay& relay = it->second;
    const bool audio = relay.type == 6 || relay.type == 9;
    if (audio && options_.dropAudioFrame && options_.dropAudioFrame(from.uid())) {
      for (auto& l : links_) {
        if (l->closed() || relay.outs.count(l.get()) == 0) continue;
        l->countLostAudioWrite();
        if (options_.feedback) feedback_.lost(from.loginUid(), l->loginUid());
      }
      return;
    }
    for (auto& l : links_) {
      MediaEdgeLink* target = l.get();
      if (target == &from || target->uid() == 0 || !sameChannel(from, *target)) continue;
      if (relay.data && (wanted(*target, from) & (256u << relay.dataId)) == 0) continue;
      auto out = relay.outs.find(target);
      znyt::Stream* stream = nullptr;
      if (out == relay.outs.end()) {
        znyt::StreamBase* opened = target->openStream(relay.type, relay.meta);
        if (opened == nullptr) continue;
        relay.outs[target] = opened->GetId();
        if (audio) opened->SetObserver(target->audioWrites());
        stream = opened;
      } else {
        stream = target->stream(out->second);
        if (stream == nullptr) continue;
      }
      if (audio && options_.feedback &&
          !feedback_.offer(from.loginUid(), target->loginUid(), frame.length(),
                           static_cast<int64_t>(xpal_tick_now()))) {
        target->countLostAudioWrite();
        continue;
      }
      znyt::BufferChain chain(znyt::BufferSlice(znyt::BufferBlock::CreateFrom(frame.data(), frame.length())));
      stream->Write(std::move(chain), 0, 0, 0);
      std::lock_guard<std::mutex> lk(mu_);
      ++relayed_;
    }
    if (!routes_.empty()) routeFrame(from, relay, frame);
  }
  void onClientStreamClosed(MediaEdgeLink& from, uint16_t id) override {
    auto it = relays_.find({&from, id});
    if (it == relays_.end()) return;
    const bool data = it->second.data;
    dropRelay(it);
    if (data && !from.closed()) announce(from);
  }
  // The version of a full or incremental stream status; none when it does
  // not decode.
  static std::optional<uint32_t> statusVersion(const PacketServer::Packet& p) {
    namespace pr = rtc::protocol;
    if (p.uri == pr::UserStreamStatusFull::kUri) {
      pr::UserStreamStatusFull full;
      if (PacketServer::decode(p, full)) return full.version;
    } else if (p.uri == pr::UserStreamStatusInc::kUri) {
      pr::UserStreamStatusInc inc;
      if (PacketServer::decode(p, inc)) return inc.version;
    }
    return std::nullopt;
  }
  // The control stream retransmits what it loses but hands frames up as they
  // arrive, so a lost full status can come after the increment sent after
  // it. Each message's version is one above the last: a message no newer
  // than the one applied is stale and dropped, and an increment waits for
  // its predecessor (a full status stands on its own). True when the status
  // changed.
  bool applyStatusInOrder(MediaEdgeLink& from, const PacketServer::Packet& p) {
    Status& st = statuses_[&from];
    const std::optional<uint32_t> version = statusVersion(p);
    if (!version || *version <= st.version) return false;
    st.held.emplace(*version, p);
    bool applied = false;
    while (!st.held.empty()) {
      auto next = st.held.begin();
      if (next->second.uri != rtc::protocol::UserStreamStatusFull::kUri && next->first != st.version + 1) break;
      const PacketServer::Packet message = std::move(next->second);
      st.version = next->first;
      st.held.erase(next);
      applyStatus(from, st, message);
      applied = true;
    }
    return applied;
  }
  void applyStatus(MediaEdgeLink& from, Status& st, const PacketServer::Packet& p) {
    namespace pr = rtc::protocol;
    auto set = [&st](const pr::UserStreamStatusEntry& e) {
      if (!e.account.empty()) st.byAccount[e.account] = e.status;
      if (e.uid != 0) st.byUid[e.uid] = e.status;
    };
    if (p.uri == pr::UserStreamStatusFull::kUri) {
      pr::UserStreamStatusFull full;
      if (!PacketServer::decode(p, full)) return;
      st.defaultStatus = full.defaultStatus;
      st.byUid.clear();
      st.byAccount.clear();
      for (const auto& e : full.entries) set(e);
      sendTable(from);
    } else {
      pr::UserStreamStatusInc inc;
      if (!PacketServer::decode(p, inc)) return;
      st.defaultStatus = inc.defaultStatus;
      for (const auto& e : inc.modified) set(e);
      for (const auto& d : inc.deleted) {
        st.byAccount.erase(d.account);
        st.byUid.erase(d.uid);
      }
    }
  }
  void onStatusFrame(MediaEdgeLink& from, const PacketServer::Packet& p) override {
    if (p.uri == rtc::protocol::PublishStatusFullReq::kUri) {
      sendTable(from);
    } else if (!applyStatusInOrder(from, p)) {
      return;
    }
    // Copies the new status no longer asks for end now.
    for (auto& [key, relay] : relays_) {
      if (!relay.data) continue;
      auto out = relay.outs.find(&from);
      if (out != relay.outs.end() && (wanted(from, *key.first) & (256u << relay.dataId)) == 0) {
        from.closeStream(out->second);
        relay.outs.erase(out);
      }
    }
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> changed;
    {
      std::lock_guard<std::mutex> lk(mu_);
      std::map<std::pair<uint32_t, uint32_t>, uint32_t> before = std::move(wantedByUid_);
      wantedByUid_.clear();
      for (const auto& s : links_) {
        for (const auto& t : links_) {
          if (s != t && s->uid() != 0 && t->uid() != 0) wantedByUid_[{s->uid(), t->uid()}] = wanted(*s, *t);
        }
      }
      for (const auto& [key, status] : wantedByUid_) {
        auto old = before.find(key);
        if (old == before.end() || old->second != status) changed.emplace(key, status);
      }
    }
    if (options_.onStatus) {
      for (const auto& [key, status] : changed) options_.onStatus(key.first, key.second, status);
    }
  }

  // ---- signalling packets
  void onSignallingPacket(MediaEdgeLink& from, const PacketServer::Packet& p) override {
    namespace pr = rtc::protocol;
    // The sender is the uid the client logged in as, whatever the packet
    // says; a client that did not log in is relayed nothing.
    const uint32_t sender = from.loginUid();
    if (sender == 0) return;
    if (options_.dropSignalling && options_.dropSignalling(sender, p.uri)) return;
    auto setUid = [](auto& m, uint32_t uid) { m.uid = uid; };
    std::string out;
    switch (p.uri) {
      case pr::VosStreamMessageOrdered::kUri:
        if (mediaEdgeResent<pr::VosStreamMessageOrdered>(p, sender, setUid, out)) {
          toOthers(from, kMediaEdgeReliableStreamType, p.uri, out);
        }
        return;
      case pr::VosStreamMessage::kUri:
        if (mediaEdgeResent<pr::VosStreamMessage>(p, sender, setUid, out)) {
          toOthers(from, kMediaEdgeDefaultStreamType, p.uri, out);
        }
        return;
      case pr::VosDataStreamState::kUri:
        if (mediaEdgeResent<pr::VosDataStreamState>(p, sender, setUid, out)) {
          toOthers(from, kMediaEdgeDefaultStreamType, p.uri, out);
        }
        return;
      case pr::VosUnicastPacket::kUri:
        if (mediaEdgeResent<pr::VosUnicastPacket>(p, sender, setUid, out)) {
          toOthers(from, kMediaEdgeDefaultStreamType, p.uri, out);
        }
        return;
      case base::VosBroadcastPacket::kUri:
        if (mediaEdgeResent<base::VosBroadcastPacket>(
                p, sender, [](base::VosBroadcastPacket& m, uint32_t uid) { m.userId = uid; }, out)) {
          toOthers(from, kMediaEdgeDefaultStreamType, p.uri, out);
        }
        return;
      case pr::VosPeerMessage::kUri: {
        pr::VosPeerMessage m;
        if (!PacketServer::decode(p, m)) return;
        m.uid = sender;
        out = mediaEdgePacked(m);
        for (auto& l : links_) {
          if (l.get() != &from && sameChannel(from, *l) && l->loginUid() == m.peerUid) {
            deliver(*l, kMediaEdgeDefaultStreamType, p.uri, out);
          }
        }
        return;
      }
      default:
        return;
    }
  }
  void onControlPacket(MediaEdgeLink& from, const PacketServer::Packet& p) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++controlPackets_[p.uri];
    }
    // Peer messages reach their addressee whichever stream brought them.
    if (p.uri == rtc::protocol::VosPeerMessage::kUri) onSignallingPacket(from, p);
  }
  static bool sameChannel(const MediaEdgeLink& a, const MediaEdgeLink& b) {
    return !b.closed() && b.loginUid() != 0 && a.loginCid() == b.loginCid();
  }
  void toOthers(MediaEdgeLink& from, uint16_t type, uint16_t uri, const std::string& bytes) {
    for (auto& l : links_) {
      if (l.get() != &from && sameChannel(from, *l)) deliver(*l, type, uri, bytes);
    }
  }
  void deliver(MediaEdgeLink& to, uint16_t type, uint16_t uri, const std::string& bytes) {
    if (!to.writeSignalling(type, bytes)) return;
    std::lock_guard<std::mutex> lk(mu_);
    ++relayedPackets_[uri];
  }

  // ---- the edge's feedback to the publishers
  void sendFeedback(uint64_t now) {
    for (const EdgeDownlinkFeedback::Figures& f : feedback_.take(static_cast<int64_t>(now))) {
      for (auto& l : links_) {
        if (l->closed() || l->loginUid() != f.publisher) continue;
        const std::vector<uint8_t> message = EdgeDownlinkFeedback::allocationMessage(l->loginCid(), f);
        if (l->writeSignalling(kMediaEdgeDefaultStreamType, std::string(message.begin(), message.end()))) {
          std::lock_guard<std::mutex> lk(mu_);
          ++feedbackSent_;
        }
        break;
      }
    }
  }

  std::map<RelayKey, Relay> relays_;
  std::set<Route> routes_;
  std::map<const MediaEdgeLink*, Status> statuses_;
  // Sessions whose arrival the channel was told of.
  std::set<const MediaEdgeLink*> announced_;
  // uid -> the low state bits announceUserState set.
  std::map<uint32_t, uint32_t> userStates_;
  uint32_t version_ = 1;

  const Handler edge_;
  const Options options_;
  EdgeDownlinkFeedback feedback_{options_.feedbackOptions};
  std::unique_ptr<base::XpalTimer> feedbackTimer_;
  // Ended links stay until the listener stops: their end may come from
  // inside their own callbacks.
  std::vector<std::unique_ptr<MediaEdgeLink>> links_;

  // Under mu_.
  size_t paths_ = 0;
  size_t relayed_ = 0;
  size_t routed_ = 0;
  std::map<uint16_t, size_t> relayedPackets_;
  std::map<uint16_t, size_t> controlPackets_;
  // By (login uid, stream type).
  std::map<std::pair<uint32_t, uint16_t>, size_t> clientStreams_;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> wantedByUid_;
  size_t feedbackSent_ = 0;
};

FakeMediaEdgeNyt::FakeMediaEdgeNyt(Handler edge, Options options)
    // The edge's queue reads its socket on its own thread: a datagram is
    // relayed the moment it is read, as a server would, with no hop through
    // the reactor thread first.
    : NytListenerHost("fake-media-edge-nyt", true) {
  start(std::make_unique<Core>(qid(), std::move(edge), options));
}

size_t FakeMediaEdgeNyt::extraPaths() const {
  Core* core = coreAs<Core>();
  if (core == nullptr) return 0;
  onQueue("media-nyt-count", [core] { core->count(); });
  std::lock_guard<std::mutex> lk(core->mu_);
  return core->paths_;
}

void FakeMediaEdgeNyt::closeAll() {
  onQueue("media-nyt-close", [this] {
    for (auto& l : coreAs<Core>()->links_) l->close();
  });
}

void FakeMediaEdgeNyt::send(const ::commons::packet& message) {
  onQueue("media-nyt-send", [&] {
    for (auto& l : coreAs<Core>()->links_) l->write(message);
  });
}

void FakeMediaEdgeNyt::skipPublishVersion() {
  onQueue("media-nyt-skip", [this] { ++coreAs<Core>()->version_; });
}

bool FakeMediaEdgeNyt::announceUserState(uint32_t uid, uint32_t stateBits) {
  bool announced = false;
  onQueue("media-nyt-state", [&] {
    Core* core = coreAs<Core>();
    for (auto& l : core->links_) {
      if (l->closed() || l->loginUid() != uid) continue;
      core->userStates_[l->uid()] = stateBits & 0xFF;
      core->announce(*l);
      announced = true;
      return;
    }
  });
  return announced;
}

size_t FakeMediaEdgeNyt::relayedFrames() const {
  Core* core = coreAs<Core>();
  if (core == nullptr) return 0;
  std::lock_guard<std::mutex> lk(core->mu_);
  return core->relayed_;
}

size_t FakeMediaEdgeNyt::controlPackets(uint16_t uri) const {
  Core* core = coreAs<Core>();
  if (core == nullptr) return 0;
  std::lock_guard<std::mutex> lk(core->mu_);
  auto it = core->controlPackets_.find(uri);
  return it == core->controlPackets_.end() ? 0 : it->second;
}

size_t FakeMediaEdgeNyt::relayedPackets(uint16_t uri) const {
  Core* core = coreAs<Core>();
  if (core == nullptr) return 0;
  std::lock_guard<std::mutex> lk(core->mu_);
  auto it = core->relayedPackets_.find(uri);
  return it == core->relayedPackets_.end() ? 0 : it->second;
}

bool FakeMediaEdgeNyt::sendSignalling(uint32_t uid, const ::commons::packet& message) {
  const std::string bytes = mediaEdgePacked(message);
  const uint16_t type =
      message.uri() == rtc::protocol::VosStreamMessageOrdered::kUri ? kMediaEdgeReliableStreamType
                                                                     : kMediaEdgeDefaultStreamType;
  bool sent = false;
  onQueue("media-nyt-signal", [&] {
    for (auto& l : coreAs<Core>()->links_) {
      if (!l->closed() && l->loginUid() == uid) {
        sent = l->writeSignalling(type, bytes);
        return;
      }
    }
  });
  return sent;
}

uint32_t FakeMediaEdgeNyt::statusFor(uint32_t subscriber, uint32_t publisher) const {
  Core* core = coreAs<Core>();
  if (core == nullptr) return 0;
  std::lock_guard<std::mutex> lk(core->mu_);
  auto it = core->wantedByUid_.find({subscriber, publisher});
  return it == core->wantedByUid_.end() ? 0 : it->second;
}

void FakeMediaEdgeNyt::setDownlinkCapacity(uint32_t uid, uint32_t kbps) {
  onQueue("media-nyt-capacity", [&] { coreAs<Core>()->feedback_.setCapacity(uid, kbps); });
}

bool FakeMediaEdgeNyt::relayPeerMessage(uint32_t from, uint32_t to, uint16_t type, const std::string& payload) {
  bool sent = false;
  onQueue("media-nyt-peer", [&] {
    Core* core = coreAs<Core>();
    MediaEdgeLink* sender = nullptr;
    MediaEdgeLink* addressee = nullptr;
    for (auto& l : core->links_) {
      if (l->closed()) continue;
      if (l->loginUid() == from) sender = l.get();
      if (l->loginUid() == to) addressee = l.get();
    }
    if (sender == nullptr || addressee == nullptr) return;
    edge_wire::Writer m;
    m.u32(sender->loginCid()).u32(from).u32(to).u16(type).bytes(payload);
    const std::vector<uint8_t> frame = m.frame(edge_wire::kEdgeService, EdgeDownlinkFeedback::kPeerMessageUri);
    sent = addressee->writeSignalling(kMediaEdgeDefaultStreamType, std::string(frame.begin(), frame.end()));
  });
  return sent;
}

size_t FakeMediaEdgeNyt::feedbackSent() const {
  Core* core = coreAs<Core>();
  if (core == nullptr) return 0;
  std::lock_guard<std::mutex> lk(core->mu_);
  return core->feedbackSent_;
}

void FakeMediaEdgeNyt::addRelayRoute(uint32_t sourceCid, uint32_t sourceUid, uint32_t destCid, uint32_t destUid) {
  onQueue("media-nyt-route", [&] { coreAs<Core>()->addRoute({sourceCid, sourceUid, destCid, destUid}); });
}

void FakeMediaEdgeNyt::removeRelayRoute(uint32_t sourceCid, uint32_t sourceUid, uint32_t destCid, uint32_t destUid) {
  onQueue("media-nyt-unroute", [&] { coreAs<Core>()->removeRoute({sourceCid, sourceUid, destCid, destUid}); });
}

size_t FakeMediaEdgeNyt::clientStreams(uint32_t uid, uint16_t type) const {
  Core* core = coreAs<Core>();
  if (core == nullptr) return 0;
  std::lock_guard<std::mutex> lk(core->mu_);
  auto it = core->clientStreams_.find({uid, type});
  return it == core->clientStreams_.end() ? 0 : it->second;
}

size_t FakeMediaEdgeNyt::routedFrames() const {
  Core* core = coreAs<Core>();
  if (core == nullptr) return 0;
  std::lock_guard<std::mutex> lk(core->mu_);
  return core->routed_;
}

}  // namespace zorva::testing
