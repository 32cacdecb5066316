// The classic client's receive path for data-stream messages (uris 121, 135
// and 119): the messages decode with their payload as a view of the frame,
// and the call gets a record the plane lends it for the call. These cases
// check that the lent record is sound when it is reused (every field and the
// payload rewritten), when the call ends the plane or keeps the payload, when
// a delivery nests inside another, and that a steady stream allocates nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/alloc_counting.h"
#include "base/packer.h"
#include "base/packet.h"
#include "call_media_doubles.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_media_messages.h"
#include "rtc/signaling/vos_media_plane.h"
#include "vos_classic_fixture.h"

namespace zorva::rtc {
namespace stream_receive_test {

class SrLink : public VosMediaLink {
 public:
  bool linkReady() override { return true; }
  int sendRaw(const ::commons::packet&) override { return 0; }
  uint64_t lastReceiveTick() override { return 4242; }
  int channelIndex() override { return 3; }
  uint16_t currentPacketSize() override { return 0; }
};

// A call whose stream entries run a step the case sets.
class SrCall : public testing_classic::QuietMediaCallPort {
 public:
  const char* mediaLogTag() override { return "[sr]"; }
  uint32_t mediaCid() override { return 5; }
  uint32_t mediaLocalUid() override { return 6; }
  bool peerKnown(uint32_t) override { return true; }
  void onRecvStreamMessage(DataStreamPacket& p) override { onStream(p, false); }
  void onRecvSequencedStreamMessage(DataStreamPacket& p) override { onStream(p, true); }

  std::function<void(DataStreamPacket&, bool sequenced)> onStream = [](DataStreamPacket&, bool) {};
};

// A copy of what a record showed, taken in the handler.
struct SrSeen {
  uint32_t uid;
  uint32_t seq;
  uint16_t length;
  uint64_t sentTime;
  uint64_t receiveTs;
  uint32_t channelIndex;
  uint8_t source;
  uint8_t observerFlag;
  uint16_t streamWord;
  std::string payload;
  bool sequenced;
};

SrSeen srSeen(const DataStreamPacket& p, bool sequenced) {
  return {p.uid,    p.seq,          p.length,     p.sentTime, p.receiveTs, p.channelIndex,
          p.source, p.observerFlag, p.streamWord, p.payload,  sequenced};
}

protocol::VosDataStreamPacket srDataStream(uint32_t uid, uint32_t seq, std::string payload) {
  protocol::VosDataStreamPacket m;
  m.cid = 5;
  m.uid = uid;
  m.streamWord = 2;
  m.seq = seq;
  m.ts = 1000 + seq;
  m.payload = std::move(payload);
  m.echo = 9;
  return m;
}

class VosStreamReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(clock_.ok);
    plane_ = std::make_unique<VosMediaPlane>(link_, call_);
    plane_->registerUris(table_);
  }
  // Packs `m` and dispatches it as the client would; true when handled.
  bool deliver(const ::commons::packet& m) {
    ::commons::packer pk;
    m.pack(pk);
    return deliverBytes(std::string(reinterpret_cast<const char*>(pk.message()), pk.length()));
  }
  bool deliverBytes(const std::string& frame) {
    ::commons::unpacker up(frame.data(), frame.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    if (!up.readHeader(service, uri)) return false;
    up.rewind();
    return table_.dispatch(nullptr, up, service, uri, false);
  }

  media_doubles::VclockScope clock_;
  SrLink link_;
  SrCall call_;
  ::commons::UriHandlerTable table_;
  std::unique_ptr<VosMediaPlane> plane_;
};

// The record is reused: whatever a handler wrote into it, the next message
// shows only its own fields, and a shorter payload leaves nothing of a
// longer one behind.
TEST_F(VosStreamReceive, ReusedRecordShowsOnlyTheCurrentMessage) {
  std::vector<SrSeen> seen;
  call_.onStream = [&](DataStreamPacket& p, bool sequenced) {
    seen.push_back(srSeen(p, sequenced));
    p.observerFlag = 1;
    p.source = 0x7f;
    p.payload.append("scribbled by the handler");
  };
  ASSERT_TRUE(deliver(srDataStream(11, 1, std::string(300, 'L'))));
  ASSERT_TRUE(deliver(srDataStream(12, 2, "ab")));
  ASSERT_TRUE(deliver(srDataStream(13, 3, "")));
  protocol::VosStreamMessage plain;
  plain.uid = 14;
  plain.streamWord = 1;
  plain.seq = 4;
  plain.ts = 77;
  plain.payload = "on 135";
  ASSERT_TRUE(deliver(plain));
  protocol::VosStreamMessageOrdered ordered;
  ordered.uid = 15;
  ordered.streamWord = 0x8009;  // ordered messages skip the stream filter
  ordered.seq = 5;
  ordered.payload = "on 119";
  ASSERT_TRUE(deliver(ordered));

  ASSERT_EQ(seen.size(), 5u);
  const struct {
    uint32_t uid;
    uint32_t seq;
    uint64_t sentTime;
    uint8_t source;
    uint16_t streamWord;
    std::string payload;
    bool sequenced;
  } expected[] = {{11, 1, 1001, 3, 2, std::string(300, 'L'), true},
                  {12, 2, 1002, 3, 2, "ab", true},
                  {13, 3, 1003, 3, 2, "", true},
                  {14, 4, 77, 2, 1, "on 135", false},
                  {15, 5, 0, 2, 0x8009, "on 119", false}};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].uid, expected[i].uid);
    EXPECT_EQ(seen[i].seq, expected[i].seq);
    EXPECT_EQ(seen[i].sentTime, expected[i].sentTime);
    EXPECT_EQ(seen[i].source, expected[i].source);
    EXPECT_EQ(seen[i].streamWord, expected[i].streamWord);
    EXPECT_EQ(seen[i].payload, expected[i].payload);
    EXPECT_EQ(seen[i].length, expected[i].payload.size());
    EXPECT_EQ(seen[i].sequenced, expected[i].sequenced);
    EXPECT_EQ(seen[i].observerFlag, 0);
    EXPECT_EQ(seen[i].receiveTs, 4242u);
    EXPECT_EQ(seen[i].channelIndex, 3u);
  }
}

// A frame cut short anywhere in its fields is dropped before the call sees
// it; the whole frame still passes afterwards.
TEST_F(VosStreamReceive, TruncatedFramesAreDropped) {
  int calls = 0;
  call_.onStream = [&](DataStreamPacket&, bool) { ++calls; };
  ::commons::packer pk;
  srDataStream(11, 1, "payload").pack(pk);
  const std::string whole(reinterpret_cast<const char*>(pk.message()), pk.length());
  // Each cut keeps a length prefix that still covers the bytes left, so
  // that only the missing fields fail the read.
  for (size_t keep : {size_t{8}, size_t{14}, size_t{21}, size_t{25}, whole.size() - 1}) {
    SCOPED_TRACE(keep);
    std::string cut = whole.substr(0, keep);
    cut[0] = static_cast<char>(keep & 0xff);
    cut[1] = static_cast<char>(keep >> 8);
    EXPECT_FALSE(deliverBytes(cut));
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(deliverBytes(whole));
  EXPECT_EQ(calls, 1);
}

// The call may end the plane while it holds the record, and keep using the
// record until it returns (the sanitizer sees any use of freed memory); the
// same holds for a delivery nested in another.
TEST_F(VosStreamReceive, RecordOutlivesAPlaneEndedByTheCall) {
  std::string after;
  call_.onStream = [&](DataStreamPacket& p, bool) {
    plane_.reset();
    after = p.payload + "/" + std::to_string(p.uid);
  };
  ASSERT_TRUE(deliver(srDataStream(21, 1, std::string(200, 'x'))));
  EXPECT_EQ(after, std::string(200, 'x') + "/21");
}

TEST_F(VosStreamReceive, PlaneEndedInANestedDeliveryLeavesBothRecordsUsable) {
  std::vector<std::string> seen;
  call_.onStream = [&](DataStreamPacket& p, bool) {
    if (p.uid == 1) {
      ASSERT_TRUE(deliver(srDataStream(2, 2, std::string(100, 'i'))));
    } else {
      plane_.reset();
    }
    seen.push_back(p.payload);
  };
  ASSERT_TRUE(deliver(srDataStream(1, 1, std::string(150, 'o'))));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::string(100, 'i'));
  EXPECT_EQ(seen[1], std::string(150, 'o'));
}

// A delivery nested in another gets its own record: the outer one still shows
// its own message when the inner call returns, and the plane keeps working.
TEST_F(VosStreamReceive, NestedDeliveryKeepsTheOuterRecord) {
  std::vector<std::string> seen;
  call_.onStream = [&](DataStreamPacket& p, bool) {
    if (p.uid == 1) {
      ASSERT_TRUE(deliver(srDataStream(2, 2, "inner")));
    }
    seen.push_back(std::to_string(p.uid) + ":" + p.payload);
  };
  ASSERT_TRUE(deliver(srDataStream(1, 1, std::string(40, 'o'))));
  ASSERT_TRUE(deliver(srDataStream(3, 3, "next")));
  EXPECT_EQ(seen, (std::vector<std::string>{"2:inner", "1:" + std::string(40, 'o'), "3:next"}));
}

// A call that takes the payload (moves it out) keeps it whole; the next
// message is delivered whole too.
TEST_F(VosStreamReceive, PayloadTakenByTheCallStaysWhole) {
  std::vector<std::string> taken;
  call_.onStream = [&](DataStreamPacket& p, bool) { taken.push_back(std::move(p.payload)); };
  ASSERT_TRUE(deliver(srDataStream(1, 1, std::string(500, 'a'))));
  ASSERT_TRUE(deliver(srDataStream(1, 2, std::string(20, 'b'))));
  ASSERT_TRUE(deliver(srDataStream(1, 3, std::string(600, 'c'))));
  EXPECT_EQ(taken, (std::vector<std::string>{std::string(500, 'a'), std::string(20, 'b'),
                                             std::string(600, 'c')}));
}

// The steady path: once the first message made the record, data-stream
// messages on all three uris allocate nothing, payloads of every size up to
// the kept bound included.
TEST_F(VosStreamReceive, SteadyStreamAllocatesNothing) {
  uint64_t bytes = 0;
  int delivered = 0;
  call_.onStream = [&](DataStreamPacket& p, bool) {
    bytes += p.payload.size();
    ++delivered;
  };
  std::vector<std::string> frames;
  auto add = [&frames](const ::commons::packet& m) {
    ::commons::packer pk;
    m.pack(pk);
    frames.emplace_back(reinterpret_cast<const char*>(pk.message()), pk.length());
  };
  add(srDataStream(1, 1, std::string(1200, 'w')));  // the largest first: sizes the storage
  add(srDataStream(1, 2, std::string(170, 'd')));
  protocol::VosStreamMessage plain;
  plain.streamWord = 1;
  plain.payload.assign(300, 'p');
  add(plain);
  protocol::VosStreamMessageOrdered ordered;
  ordered.streamWord = 0x8001;
  ordered.payload.assign(40, 'q');
  add(ordered);
  ASSERT_TRUE(deliverBytes(frames[0]));
  testing_alloc::startCountingThisThread();
  bool all = true;
  for (int round = 0; round < 50; ++round) {
    for (const std::string& f : frames) all = deliverBytes(f) && all;
  }
  const long allocations = testing_alloc::stopCounting();
  EXPECT_TRUE(all);
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(delivered, 1 + 50 * 4);
  EXPECT_EQ(bytes, 1200u + 50u * (1200u + 170u + 300u + 40u));
}

// Through the whole client: a joined classic client hands a steady stream of
// data-stream frames to its call without an allocation per frame.
class SrCountingCall : public testing_classic::MediaRecordingPeer {
 public:
  using MediaRecordingPeer::MediaRecordingPeer;
  void onRecvSequencedStreamMessage(DataStreamPacket& p) override {
    if (p.payload.size() == expectedBytes) ++delivered;
    if (then) then(p);
  }
  size_t expectedBytes = 0;
  int delivered = 0;
  std::function<void(DataStreamPacket&)> then;
};

class VosStreamReceiveClient : public testing_classic::VosClassicFixture {
 protected:
  // A client joined to the fake edge whose call counts data-stream records.
  SrCountingCall* joinCountingCall() {
    SrCountingCall* call = nullptr;
    onMain([&] {
      auto counting = std::make_unique<SrCountingCall>(facility_.get(), 4321, 77);
      call = counting.get();
      call_ = std::move(counting);
      setParam("rtc.client_role", "1");
    });
    EXPECT_EQ(startJoin(), 0);
    waitForEvents(1);
    onMain([&] { edge_address_ = edgePath().remote; });
    return call;
  }
  static std::string srFrame(const std::string& payload) {
    ::commons::packer pk;
    protocol::VosDataStreamPacket m = srDataStream(9001, 1, payload);
    m.streamWord = 1;
    m.pack(pk);
    return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
  }

  ip::sockaddr_t edge_address_{};
};

// The call may end the client (and with it the plane and the uri table)
// while it handles a record, and still read the record; nothing of the
// client is touched afterwards (the sanitizer sees any use of freed memory).
TEST_F(VosStreamReceiveClient, CallEndingTheClientDuringADeliveryIsSafe) {
  SrCountingCall* call = joinCountingCall();
  ASSERT_NE(call, nullptr);
  const std::string frame = srFrame(std::string(180, 'e'));
  std::string seen;
  onMain([&] {
    call->then = [&](DataStreamPacket& p) {
      client_.reset();
      seen = p.payload;
    };
    VosClient* client = client_.get();
    client->receiveForTest(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(),
                           edge_address_);
  });
  onMain([&] { EXPECT_EQ(client_, nullptr); });
  EXPECT_EQ(seen, std::string(180, 'e'));
}

TEST_F(VosStreamReceiveClient, JoinedClientReceivesDataStreamsWithoutAllocating) {
  SrCountingCall* call = joinCountingCall();
  ASSERT_NE(call, nullptr);
  const ip::sockaddr_t edge = edge_address_;
  const std::string frame = srFrame(std::string(170, 'd'));
  long allocations = -1;
  onMain([&] {
    call->expectedBytes = 170;
    client_->receiveForTest(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), edge);
    testing_alloc::startCountingThisThread();
    for (int i = 0; i < 100; ++i) {
      client_->receiveForTest(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), edge);
    }
    allocations = testing_alloc::stopCounting();
  });
  EXPECT_EQ(call->delivered, 101);
  EXPECT_EQ(allocations, 0);
}

}  // namespace stream_receive_test
}  // namespace zorva::rtc
