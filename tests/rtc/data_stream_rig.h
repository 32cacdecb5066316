// Pieces the data-stream tests share: a recorder of remote-stream events, a
// periodic timer on the simulated platform's clock, a pair of multipath
// sessions on the simulated network built by the media edge's stream
// factory, and packet builders.
#ifndef ZP_TESTS_RTC_DATA_STREAM_RIG_H
#define ZP_TESTS_RTC_DATA_STREAM_RIG_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
#include "nyt/handshake_rig.h"
#include "nyt/media/media_stream_factory.h"
#include "nyt/media/media_stream_meta.h"
#include "nyt/network/session.h"
#include "nyt/network/session_builder.h"
#include "rtc/media_transport/data_io.h"
#include "rtc/media_transport/data_stream_types.h"
#include "rtc/media_transport/stream_packet_info.h"
#include "rtc/media_transport/vos_data_stream_transport.h"

namespace zorva::testing {

// Lets a test watch remote data streams and drive them over simulated time and a simulated
// network. DataStreamSimPair owns the platform, the network and both ends; establish() connects
// the client, and each end keeps the sessions its builder reports. A stream arriving at an end
// goes to the attached transport and, if that declines it or none is attached, to onOtherStream,
// where a test can build a receiver and give it a DataStreamRecorder. Waiting means running the
// platform. Its time is in microseconds, while tick clocks and timer callbacks get milliseconds.
struct RecordedDataFrame {
  uint64_t uniqueId = 0;
  bool sync = false;
  uint32_t syncSequence = 0;
  uint32_t sequence = 0;
  uint16_t timestamp = 0;
  uint16_t length = 0;
  std::string payload;
  rtc::PropertyMap options;
};

class DataStreamRecorder : public rtc::IRemoteDataStreamObserver {
 public:
  // lastUid, lastAccount and lastInfo are overwritten by each creation, so with several streams
  // they describe the newest one, while created keeps every id in order.
  void onRemoteDataStreamCreated(uint64_t uniqueId, uint32_t uid, const std::string& userAccount,
                                 const rtc::DataStreamInfo& info) override {
    created.push_back(uniqueId);
    lastUid = uid;
    lastAccount = userAccount;
    lastInfo = info;
    events.push_back("created");
  }
  void onRemoteDataStreamDestroyed(uint64_t uniqueId) override {
    destroyed.push_back(uniqueId);
    events.push_back("destroyed");
  }
  void onRemoteDataStreamFrame(uint64_t uniqueId, const rtc::DataStreamFrame& frame) override {
    record(uniqueId, frame, false, 0);
  }
  void onRemoteDataStreamSyncFrame(uint64_t uniqueId, uint32_t sequence, const rtc::DataStreamFrame& frame) override {
    record(uniqueId, frame, true, sequence);
  }

  // Arrival order, unsorted and with duplicates kept, so a test of an unordered stream has to sort
  // the result itself.
  std::vector<uint32_t> sequences() const {
    std::vector<uint32_t> out;
    for (const RecordedDataFrame& f : frames) out.push_back(f.sequence);
    return out;
  }

  std::vector<uint64_t> created;
  std::vector<uint64_t> destroyed;
  std::vector<RecordedDataFrame> frames;
  std::vector<std::string> events;
  uint32_t lastUid = 0;
  std::string lastAccount;
  rtc::DataStreamInfo lastInfo;
  // Optional; it runs after the frame is already in frames and events, so the callback can look at
  // both.
  std::function<void(const rtc::DataStreamFrame&)> onFrame;

 private:
  void record(uint64_t uniqueId, const rtc::DataStreamFrame& frame, bool sync, uint32_t sequence) {
    RecordedDataFrame r;
    r.uniqueId = uniqueId;
    r.sync = sync;
    r.syncSequence = sequence;
    r.sequence = frame.sequence;
    r.timestamp = frame.timestamp;
    r.length = frame.length;
    // Copied by pointer and length, so zero bytes inside the payload survive and the record does
    // not depend on the frame's buffer afterwards.
    r.payload.assign(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.length());
    r.options = frame.options;
    frames.push_back(std::move(r));
    events.push_back("frame " + std::to_string(frame.sequence));
    if (onFrame) onFrame(frame);
  }
};

// A periodic timer on the simulated clock; destroying it inside its own
// callback is safe. Counts how many exist.
class SimDataStreamTimer : public rtc::VosDataStreamTimer {
 public:
  // live is incremented here and decremented in the destructor, so the int must outlive the timer.
  // The interval is widened to 64 bits before it becomes microseconds: 10 ms gives 10000, and a
  // value above 4294967 ms does not wrap.
  SimDataStreamTimer(nyt::sim::SimPlatform& platform, std::function<void(uint64_t)> callback, uint32_t intervalMs,
                     int* live)
      : platform_(platform), callback_(std::move(callback)), intervalUs_(int64_t{intervalMs} * 1000), live_(live) {
    ++*live_;
    arm();
  }
  ~SimDataStreamTimer() override { --*live_; }

  // The returned factory keeps platform by reference and live by pointer, so both must outlive the
  // factory and the timers it makes.
  static rtc::VosDataStreamTransport::TimerFactory factory(nyt::sim::SimPlatform& platform, int* live) {
    return [&platform, live](std::function<void(uint64_t)> cb, uint32_t intervalMs) {
      return std::make_unique<SimDataStreamTimer>(platform, std::move(cb), intervalMs, live);
    };
  }

 private:
  void arm() {
    // The closure holds this as a raw pointer, so a weak token goes with it: token_ dies with the
    // timer, and a tick still scheduled then returns before touching a member.
    std::weak_ptr<int> token = token_;
    platform_.Schedule(platform_.now() + intervalUs_, [this, token] {
      if (token.expired()) return;
      // Arming comes first because the callback may destroy the timer; no member is used after it,
      // and the tick just scheduled will find its token expired.
      arm();
      callback_(static_cast<uint64_t>(platform_.now() / 1000));
    });
  }

  nyt::sim::SimPlatform& platform_;
  std::function<void(uint64_t)> callback_;
  int64_t intervalUs_;
  int* live_;
  std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

// One end of the session pair, routing its session's stream events as the
// multipath client does: incoming streams and their closes to the
// data-stream transport first (when one is attached), outgoing closes to it
// as well.
class DataStreamSessionEnd : public nyt::SessionBuilderVisitor, public nyt::SessionVisitor {
 public:
  // SessionBuilderVisitor
  void OnSessionCreated(std::unique_ptr<nyt::Session>& session, const std::string&) override {
    // Takes the session out of the builder's unique_ptr, leaving that null; this end then holds
    // the raw pointer until DataStreamSimPair's destructor calls Release.
    nyt::Session* s = session.release();
    sessions.push_back(s);
    s->SetVisitor(this);
  }
  void OnConnectFailed(const nyt::Endpoint&, uint16_t, uint64_t) override {}

  // SessionVisitor
  void OnIncomingStream(nyt::StreamBase* stream) override {
    incoming.push_back(stream);
    nyt::MediaStreamMeta meta;
    const bool parsed = meta.Parse(stream->GetMeta());
    // A description that does not parse never reaches the transport; its stream counts as not
    // taken.
    if (transport != nullptr && parsed && transport->acceptStream(stream, meta)) return;
    notTaken.push_back(stream);
    // meta is a local, so the callback may use the pointer only during the call. Null means that
    // the description did not parse.
    if (onOtherStream) onOtherStream(stream, parsed ? &meta : nullptr);
  }
  void OnIncomingStreamClosed(nyt::StreamBase* stream, uint16_t error, const std::string&) override {
    incomingClosed.push_back(error);
    // Counts only the closes the transport claims as its own, whereas incomingClosed gets the
    // error of every one.
    if (transport != nullptr && transport->onStreamClosed(stream, error)) ++dataStreamsClosed;
  }
  void OnOutgoingStreamClosed(nyt::StreamBase* stream, uint16_t error, const std::string&) override {
    outgoingClosed.push_back(error);
    if (transport != nullptr) transport->onOutgoingStreamClosed(stream, error);
  }

  nyt::Session* session() const { return sessions.empty() ? nullptr : sessions[0]; }

  nyt::SessionBuilder* builder = nullptr;
  std::vector<nyt::Session*> sessions;
  rtc::VosDataStreamTransport* transport = nullptr;
  std::vector<nyt::StreamBase*> incoming;
  std::vector<nyt::StreamBase*> notTaken;
  std::vector<uint16_t> incomingClosed;
  std::vector<uint16_t> outgoingClosed;
  int dataStreamsClosed = 0;
  std::function<void(nyt::StreamBase*, const nyt::MediaStreamMeta*)> onOtherStream;
};

// A client and a server host on the simulated network, one link each way,
// sessions built by the media edge's stream factory on both sides.
class DataStreamSimPair {
 public:
  explicit DataStreamSimPair(const nyt::sim::LinkConfig& link, uint32_t seed = 9)
      : platform(nyt::sim::SimPlatformOptions::HostMode(seed)), net(platform, seed) {
    platform.AddRef();
    nyt::sim::SimHost* ch = net.AddHost({c1});
    nyt::sim::SimHost* sh = net.AddHost({s1});
    net.SetLink(c1, s1, link);
    net.SetLink(s1, c1, link);
    nyt::NytConfig config;
    config.crypto_config = nyt::testing::HsCryptoConfig(nyt::kTagAESG, nyt::kTagP256).crypto_config;
    client.builder = make(ch, &client, config);
    server.builder = make(sh, &server, config);
  }
  // Tears down in stages while platform and net still exist: sessions first, 100 ms of simulated
  // time for what their release left pending, then the builders and another 100 ms.
  ~DataStreamSimPair() {
    for (DataStreamSessionEnd* end : {&client, &server}) {
      for (nyt::Session* s : end->sessions) s->Release();
      end->sessions.clear();
    }
    platform.RunFor(100000);
    for (DataStreamSessionEnd* end : {&client, &server}) {
      if (end->builder != nullptr) end->builder->Destroy();
    }
    platform.RunFor(100000);
  }
  bool establish() {
    if (!client.builder->Connect(s1, {})) return false;
    return platform.RunUntil([this] { return client.session() != nullptr && server.session() != nullptr; },
                             platform.now() + 5000000);
  }
  bool runUntil(const std::function<bool()>& done, int64_t limitUs) {
    return platform.RunUntil(done, platform.now() + limitUs);
  }
  void runFor(int64_t us) { platform.RunFor(us); }
  uint64_t nowMs() const { return static_cast<uint64_t>(platform.now() / 1000); }
  // The clock reads the platform through this, so nothing may call it once the pair is gone.
  rtc::DataStreamTickClock clock() {
    return [this] { return nowMs(); };
  }

  nyt::sim::SimPlatform platform;
  nyt::sim::SimNet net;
  nyt::Endpoint c1 = nyt::Endpoint::FromName(71), s1 = nyt::Endpoint::FromName(81);
  DataStreamSessionEnd client, server;
  nyt::MediaStreamFactory factory;

 private:
  nyt::SessionBuilder* make(nyt::sim::SimHost* host, nyt::SessionBuilderVisitor* visitor,
                            const nyt::NytConfig& config) {
    std::unique_ptr<nyt::Platform> p(&platform);
    std::unique_ptr<nyt::PacketTransport> transport(host);
    platform.AddRef();
    nyt::SessionBuilder* b = nyt::CreateSessionBuilder(p, transport, &factory, visitor, &config, nullptr, nullptr,
                                                       nullptr, nullptr, 0);
    // Drops whatever the two pointers still hold after the call, so that their destructors do not
    // act on platform, which is a member of the pair.
    p.release();
    transport.release();
    return b;
  }
};

// The description a publisher of stream `id` would send.
inline nyt::MediaStreamMeta dataStreamMeta(uint32_t uid, int32_t id, bool ordered, bool sync,
                                           uint16_t waitMs = 1000, const std::string& account = "alice") {
  nyt::MediaStreamMeta meta = nyt::MediaStreamMeta::V2(0, rtc::kDataStreamSerializerKind, rtc::kDataStreamStreamClass, uid,
                                                       account);
  meta.SetFlags(nyt::MediaStreamMetaFlags{true, rtc::kDataStreamHeaderKind, rtc::kDataStreamMediaType});
  meta.SetField10(nyt::MediaStreamMetaField10{sync, ordered, waitMs});
  meta.SetStringField(1, "topic");
  // The id is signed but travels in an unsigned field: -1 goes out as 4294967295.
  meta.SetField(nyt::MediaStreamMeta::kThirdId, static_cast<uint32_t>(id));
  return meta;
}

// One packet of kind 2 with `payload`; `lengthDelta` skews the stated length.
inline nyt::BufferSlice dataStreamPacket(uint32_t sequence, const std::string& payload,
                                         const rtc::PropertyMap& options = {}, int lengthDelta = 0) {
  rtc::StreamPacketInfo info;
  info.setKind(2);
  rtc::StreamPacketHeader header;
  header.sequence = sequence;
  // Predictable from the sequence, and cut to 16 bits: sequence 30000 gives 90000 - 65536 = 24464.
  header.timestamp = static_cast<uint16_t>(sequence * 3);
  header.properties = options;
  const size_t headerBytes = info.packetHeaderSize(header);
  // The stated length covers header and payload. Only this word is skewed, while the buffer keeps
  // its true size: a 3-byte payload after an 8-byte header states 11, or 10 with a lengthDelta of
  // -1.
  header.length = static_cast<uint16_t>(static_cast<int>(headerBytes + payload.size()) + lengthDelta);
  std::vector<uint8_t> bytes(headerBytes + payload.size());
  rtc::DataWriter writer(std::span<uint8_t>(bytes.data(), bytes.size()));
  EXPECT_TRUE(info.write(writer, header));
  writer.WriteBytes(payload.data(), payload.size());
  return nyt::BufferSlice(nyt::BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

}  // namespace zorva::testing

#endif  // ZP_TESTS_RTC_DATA_STREAM_RIG_H
