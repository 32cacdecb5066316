// The signalling-stream relay of the fake media edge's multipath listener:
// per channel, the packets one client writes on its signalling streams
// (types 0 and 1) reach the other clients on signalling streams the relay
// opens towards them, the way the real edge relays them.
//
//   uris 119, 135 (stream word kept), 122, 97, 31   to every other client of the channel
//   uri 143                                          to the client logged in as the named peer
//   uris 34, 116                                     recorded
//   every other uri                                  recorded as unhandled
//
// The sender of a relayed packet is always the uid the client logged in as,
// never what the packet claims. Scripted sends (29, 106, 136, 156), dropped
// or delayed frames and closing a client's streams with a given error are
// there for tests. The relay knows only sessions: a listener hosts it by
// adding each session with its login and offering it the session's incoming
// streams (the relay sets itself as each session's visitor).
//
// One thread (the listener's); not thread-safe.
#ifndef ZP_TESTS_FAKES_FAKE_MEDIA_EDGE_STREAM_RELAY_H
#define ZP_TESTS_FAKES_FAKE_MEDIA_EDGE_STREAM_RELAY_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/leave_resender.h"
#include "base/packer.h"
#include "base/packet.h"
#include "nyt/base/buffer.h"
#include "nyt/media/media_stream_meta.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/network/session.h"
#include "nyt/stream/stream_base.h"
#include "rtc/signaling/vos_cipher.h"
#include "rtc/signaling/vos_media_messages.h"

namespace zorva::testing {

class FakeMediaEdgeStreamRelay {
 public:
  struct Recorded {
    uint32_t fromUid;  // the sender's login uid
    uint16_t uri;
    std::string bytes;  // the whole packet, prefix included
  };
  // Runs `action` after `delayUs`; set it to delay frames.
  using Scheduler = std::function<void(int64_t delayUs, std::function<void()> action)>;

  FakeMediaEdgeStreamRelay() = default;
  ~FakeMediaEdgeStreamRelay() {
    for (auto& c : clients_) {
      if (c->session != nullptr) c->session->SetVisitor(nullptr);
    }
  }
  FakeMediaEdgeStreamRelay(const FakeMediaEdgeStreamRelay&) = delete;
  FakeMediaEdgeStreamRelay& operator=(const FakeMediaEdgeStreamRelay&) = delete;

  // A session whose client logged in to `channel` as `uid`.
  void addClient(const std::string& channel, uint32_t uid, nyt::Session* session) {
    auto c = std::make_unique<Client>(*this);
    c->channel = channel;
    c->uid = uid;
    c->session = session;
    session->SetVisitor(c.get());
    clients_.push_back(std::move(c));
  }
  // The session is going: nothing more is sent to it.
  void removeClient(nyt::Session* session) {
    for (auto& c : clients_) {
      if (c->session == session) {
        session->SetVisitor(nullptr);
        c->session = nullptr;
      }
    }
  }

  // ---- scripted sends to the client logged in as `uid`
  bool sendCommand(uint32_t uid, const std::string& command) {
    rtc::protocol::VosCommand m;
    m.uid = uid;
    m.command = command;
    return sendTo(uid, m);
  }
  bool sendNotification(uint32_t uid, uint32_t code, const std::map<uint32_t, std::string>& details) {
    rtc::protocol::VosServerNotification m;
    m.code = code;
    m.details = details;
    return sendTo(uid, m);
  }
  bool sendTokenNotice(uint32_t uid, const rtc::protocol::VosTokenWillExpire& notice) { return sendTo(uid, notice); }
  // Uri 156: the token goes scrambled.
  bool sendScrambledTokenNotice(uint32_t uid, const rtc::protocol::VosTokenWillExpire& notice) {
    rtc::protocol::VosTokenWillExpire2 m;
    m.code = notice.code;
    m.entries = notice.entries;
    if (!notice.token.empty()) {
      rtc::VosCipher::encrypt(notice.token.data(), static_cast<int>(notice.token.size()), m.token);
    }
    return sendTo(uid, m);
  }
  bool sendTo(uint32_t uid, const ::commons::packet& p) {
    Client* c = byUid(uid);
    return c != nullptr && write(*c, p.uri() == 119 ? 0 : 1, packed(p));
  }

  // ---- faults
  // The next `n` frames arriving from clients vanish.
  void dropNext(int n) { drop_ = n; }
  // Relayed frames leave `us` later (needs a scheduler).
  void setDelay(int64_t us, Scheduler scheduler) {
    delayUs_ = us;
    scheduler_ = std::move(scheduler);
  }
  // Closes every stream of the client's session with `error`: the relay's
  // own streams towards it and the client's streams towards the relay.
  void closeStreams(uint32_t uid, uint16_t error) {
    Client* c = byUid(uid);
    if (c == nullptr || c->session == nullptr) return;
    for (auto& [type, stream] : c->outgoing) c->session->CloseOutgoingStream(stream->GetId(), error, "", 257);
    c->outgoing.clear();
    for (const uint16_t id : c->incoming) c->session->CloseIncomingStream(id, error, "", 257);
    c->incoming.clear();
  }

  const std::vector<Recorded>& recorded() const { return recorded_; }
  const std::vector<Recorded>& unhandled() const { return unhandled_; }
  uint64_t relayedCount() const { return relayed_; }

 private:
  struct Client : nyt::SessionVisitor {
    explicit Client(FakeMediaEdgeStreamRelay& r) : relay(r) {}
    void OnIncomingStream(nyt::StreamBase* stream) override {
      const uint16_t type = stream->GetType();
      if (type > 1) return;
      incoming.push_back(stream->GetId());
      stream->SetFrameCallback(
          [this](nyt::BufferSlice& f) {
            relay.onFrame(*this, std::string(reinterpret_cast<const char*>(f.data()), f.length()));
            return true;
          },
          0);
    }
    void OnOutgoingStreamClosed(nyt::StreamBase* stream, uint16_t, const std::string&) override {
      for (auto it = outgoing.begin(); it != outgoing.end(); ++it) {
        if (it->second == stream) {
          outgoing.erase(it);
          break;
        }
      }
    }
    void OnSessionClosed(nyt::Session*, uint32_t, uint16_t, const std::string&) override { session = nullptr; }

    FakeMediaEdgeStreamRelay& relay;
    std::string channel;
    uint32_t uid = 0;
    nyt::Session* session = nullptr;
    std::map<uint16_t, nyt::StreamBase*> outgoing;  // by type
    std::vector<uint16_t> incoming;
  };

  static std::string packed(const ::commons::packet& p) {
    ::commons::packer pk;
    p.pack(pk);
    return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
  }

  Client* byUid(uint32_t uid) {
    for (auto& c : clients_) {
      if (c->uid == uid && c->session != nullptr) return c.get();
    }
    return nullptr;
  }

  // Reads the packet in `bytes` into `m`, sets its sender and packs it again.
  template <class Message, class SetSender>
  static bool resend(const std::string& bytes, Message& m, SetSender set, std::string& out) {
    ::commons::unpacker up(bytes.data(), bytes.size());
    up.rewind();
    m.unmarshall(up);
    if (!up.ok()) return false;
    set(m);
    out = packed(m);
    return true;
  }

  void onFrame(Client& from, std::string bytes) {
    if (drop_ > 0) {
      --drop_;
      return;
    }
    ::commons::unpacker up(bytes.data(), bytes.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    if (!up.readHeader(service, uri)) return;
    const uint32_t sender = from.uid;
    std::string out;
    switch (uri) {
      case 119: {
        rtc::protocol::VosStreamMessageOrdered m;
        if (resend(bytes, m, [&](auto& x) { x.uid = sender; }, out)) toOthers(from, 0, out);
        return;
      }
      case 135: {
        rtc::protocol::VosStreamMessage m;
        if (resend(bytes, m, [&](auto& x) { x.uid = sender; }, out)) toOthers(from, 1, out);
        return;
      }
      case 122: {
        rtc::protocol::VosDataStreamState m;
        if (resend(bytes, m, [&](auto& x) { x.uid = sender; }, out)) toOthers(from, 1, out);
        return;
      }
      case 97: {
        base::VosBroadcastPacket m;
        if (resend(bytes, m, [&](auto& x) { x.userId = sender; }, out)) toOthers(from, 1, out);
        return;
      }
      case 31: {
        rtc::protocol::VosUnicastPacket m;
        if (resend(bytes, m, [&](auto& x) { x.uid = sender; }, out)) toOthers(from, 1, out);
        return;
      }
      case 143: {
        rtc::protocol::VosPeerMessage m;
        if (!resend(bytes, m, [&](auto& x) { x.uid = sender; }, out)) return;
        for (auto& c : clients_) {
          if (c.get() != &from && c->channel == from.channel && c->uid == m.peerUid) deliver(*c, 1, out);
        }
        return;
      }
      case 34:
      case 116:
        recorded_.push_back({sender, uri, std::move(bytes)});
        return;
      default:
        unhandled_.push_back({sender, uri, std::move(bytes)});
        return;
    }
  }

  void toOthers(Client& from, uint16_t type, const std::string& bytes) {
    for (auto& c : clients_) {
      if (c.get() != &from && c->channel == from.channel && c->session != nullptr) deliver(*c, type, bytes);
    }
  }

  void deliver(Client& to, uint16_t type, const std::string& bytes) {
    ++relayed_;
    if (delayUs_ > 0 && scheduler_) {
      const uint32_t uid = to.uid;
      scheduler_(delayUs_, [this, uid, type, bytes] {
        if (Client* c = byUid(uid)) write(*c, type, bytes);
      });
      return;
    }
    write(to, type, bytes);
  }

  bool write(Client& to, uint16_t type, const std::string& bytes) {
    if (to.session == nullptr) return false;
    nyt::StreamBase*& stream = to.outgoing[type];
    if (stream == nullptr) {
      nyt::MediaStreamMeta meta;
      std::vector<uint8_t> description;
      meta.Write(description);
      stream = to.session->CreateOutgoingStream(type, description);
      if (stream == nullptr) {
        to.outgoing.erase(type);
        return false;
      }
    }
    nyt::BufferSlice slice(nyt::BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size())));
    return nyt::WriteResultCode(nyt::StreamBase::WriteSlice(*stream, slice, 0, 4, 0)) == nyt::WriteResult::kOk;
  }

  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<Recorded> recorded_;
  std::vector<Recorded> unhandled_;
  uint64_t relayed_ = 0;
  int drop_ = 0;
  int64_t delayUs_ = 0;
  Scheduler scheduler_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_MEDIA_EDGE_STREAM_RELAY_H
