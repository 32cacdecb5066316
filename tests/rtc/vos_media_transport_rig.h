// The media transport of a multipath client over a real session pair on the
// simulated network: the client side is the transport with the client and
// call doubles, the server side a recorder of the frames that arrive and a
// sender of packets on streams it opens towards the client.
#ifndef ZP_TESTS_RTC_VOS_MEDIA_TRANSPORT_RIG_H
#define ZP_TESTS_RTC_VOS_MEDIA_TRANSPORT_RIG_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"
#include "fakes/sim_session_net.h"
#include "fakes/vos_media_transport_doubles.h"
#include "nyt/media/media_stream_meta.h"
#include "rtc/media_transport/vos_media_transport.h"
#include "base/xpal_wrappers.h"
#include "rtc/signaling/rexfer_stats.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::testing {

// Runs `fn` on the main queue (the statistics' report timer belongs there).
inline void vmtOnMain(const std::function<void()>& fn) {
  base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
}

// The packed bytes of a packet, length prefix included.
inline std::string vmtPacked(const ::commons::packet& p) {
  ::commons::packer pk;
  p.pack(pk);
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

// What arrives at the edge: one entry per frame of the client's streams.
class VmtEdgeRecorder : public nyt::SessionVisitor {
 public:
  struct Frame {
    uint16_t streamType;
    std::string bytes;
    uint16_t uri() const {
      ::commons::unpacker up(bytes.data(), bytes.size());
      uint16_t service = 0, u = 0;
      return up.readHeader(service, u) ? u : 0xFFFF;
    }
  };
  void OnIncomingStream(nyt::StreamBase* s) override {
    const uint16_t type = s->GetType();
    streams.push_back(s);
    s->SetFrameCallback(
        [this, type](nyt::BufferSlice& f) {
          frames.push_back({type, std::string(reinterpret_cast<const char*>(f.data()), f.length())});
          return true;
        },
        0);
  }
  void OnOutgoingStreamClosed(nyt::StreamBase*, uint16_t error, const std::string&) override {
    closedOutgoing.push_back(error);
  }
  std::vector<uint16_t> uris() const {
    std::vector<uint16_t> out;
    for (const Frame& f : frames) out.push_back(f.uri());
    return out;
  }

  std::vector<nyt::StreamBase*> streams;
  std::vector<Frame> frames;
  std::vector<uint16_t> closedOutgoing;
};

struct VmtRigOptions {
  bool plainEverywhere = false;
  bool connect = true;
  // Both ends make the media streams the edge clients and the edge make.
  bool mediaStreams = false;
  // The transport carries audio for `audioOwner`.
  bool audio = false;
  nyt::sim::LinkConfig link{};
};

class VosMediaTransportRig : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(50000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    owner.transport = nullptr;
    transport.reset();
    net.reset();
    vmtOnMain([&] { stats.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  void start(const VmtRigOptions& o = {}) {
    vmtOnMain([&] { stats = std::make_unique<rtc::RexferStats>(owner.index); });
    net = std::make_unique<SimSessionNet>(7, o.link);
    net->factory.plainEverywhere = o.plainEverywhere;
    net->factory.mediaStreams = o.mediaStreams;
    withAudio_ = o.audio;
    net->server.visitor = &edge;
    client = &net->addClient();
    client->visitor = &owner;
    makeTransport();
    if (!o.connect) return;
    ASSERT_TRUE(net->connect(*client));
    transport->attachSession(client->session());
  }
  void makeTransport() {
    transport = std::make_unique<rtc::VosMediaTransport>(owner, *stats, [this] { ++notifies; }, call,
                                                         withAudio_ ? &audioOwner : nullptr);
    owner.transport = transport.get();
  }
  nyt::Session* edgeSession() { return net->server.session(); }
  // A stream from the edge to the client, described as `uid`'s.
  nyt::StreamBase* openFromEdge(uint16_t type, uint32_t uid) {
    nyt::MediaStreamMeta meta(0, call.callId, uid, std::to_string(uid));
    std::vector<uint8_t> bytes;
    meta.Write(bytes);
    return edgeSession()->CreateOutgoingStream(type, bytes);
  }
  // Writes raw bytes as one frame and lets them arrive.
  void edgeWrite(nyt::StreamBase* s, const std::string& bytes) {
    nyt::BufferSlice slice(nyt::BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size())));
    nyt::StreamBase::WriteSlice(*s, slice, 0, 4, 0);
    net->runFor(200000);
  }
  void edgeSend(nyt::StreamBase* s, const ::commons::packet& p) { edgeWrite(s, vmtPacked(p)); }
  // The signalling stream the edge sends on, opened on first use.
  nyt::StreamBase* edgeSignalling() {
    if (edgeStream_ == nullptr) edgeStream_ = openFromEdge(1, 0);
    return edgeStream_;
  }
  void runEdge() { net->runFor(200000); }

  MediaTransportCallDouble call;
  MediaTransportOwnerDouble owner;
  AudioTransportOwnerDouble audioOwner{1001};
  VmtEdgeRecorder edge;
  std::unique_ptr<rtc::RexferStats> stats;
  std::unique_ptr<SimSessionNet> net;
  SimSessionEnd* client = nullptr;
  std::unique_ptr<rtc::VosMediaTransport> transport;
  int notifies = 0;

 private:
  nyt::StreamBase* edgeStream_ = nullptr;
  bool withAudio_ = false;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_RTC_VOS_MEDIA_TRANSPORT_RIG_H
