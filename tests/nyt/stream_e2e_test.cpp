// Plain streams driven end to end over the loopback link: an outgoing
// stream on side a, its incoming peer on side b.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "fakes/loopback_stream_link.h"
#include "nyt/config/options_map.h"
#include "nyt/stream/stream_cache.h"
#include "nyt/stream/stream_writers.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

using testing::LoopbackStreamLink;
using testing::LoopbackWireOptions;
using testing::WireFate;

// Tells the test when it is gone.
class TrackedStream : public PlainStream {
 public:
  // Everything but the flag goes straight to PlainStream; the four metadata bytes are fixed, so
  // every stream opened here carries the same metadata.
  TrackedStream(bool* deleted, uint16_t id, StreamOwner* owner, uint16_t type, const TransportClock* clock,
                uint8_t direction, uint64_t a, uint64_t e)
      : PlainStream(id, owner, type, {'m', 'e', 't', 'a'}, clock, direction, a, e), deleted_(deleted) {}
  // The flag belongs to the fixture, so it can still be read once the object is gone. It is set at
  // real destruction and not by Release, which lets a test see that a released stream lives on
  // until its running callback returns.
  ~TrackedStream() override { *deleted_ = true; }

 private:
  bool* deleted_;
};

// The defaults open a type 0 stream with writer type 0. max_retransmit counts repeats after the
// first send, so 5 allows six sends of one frame.
struct StreamE2eOptions {
  uint16_t type = 0;
  uint32_t writer_type = 0;
  uint32_t reader_type = 0;
  uint8_t max_retransmit = 5;
  bool option3 = false;
  LoopbackWireOptions wire;
};

// Holds the simulated platform, the current link and raw pointers to both streams. A test that
// releases the streams itself must null the pointers or leave the deletion flags set, since
// TearDown releases whatever still looks alive.
class StreamE2eTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kId = 1;

  // May be called again within one test, but it overwrites out_ and in_ without releasing them, so
  // the caller releases the old pair first.
  void Open(const StreamE2eOptions& o = {}) {
    if (link_) {
      // Its events may still be queued: it stays, without streams.
      link_->a().Forget(kId);
      link_->b().Forget(kId);
      old_links_.push_back(std::move(link_));
    }
    link_ = std::make_unique<LoopbackStreamLink>(platform_, o.wire);
    received_.clear();
    out_deleted_ = in_deleted_ = false;
    // The writer type fills the upper 32 bits; option3 sets the lower half to 0x70001. Writer type
    // 4 without option3 gives 0x400000000.
    const uint64_t a_out = (uint64_t{o.writer_type} << 32) | (o.option3 ? (1u | (7u << 16)) : 0u);
    // Direction 2 makes the sending end, direction 1 the receiving end. Both are built on the
    // link's sides and clock, so link_ has to exist before them.
    out_ = new TrackedStream(&out_deleted_, kId, &link_->a(), o.type, link_->clock(), 2, a_out, o.max_retransmit);
    in_ = new TrackedStream(&in_deleted_, kId, &link_->b(), o.type, link_->clock(), 1, uint64_t{o.reader_type} << 32,
                            0);
    link_->a().Attach(out_);
    link_->b().Attach(in_);
    in_->SetFrameCallback(
        [this](BufferSlice& data) {
          // The sequence that travels in front of the data is already stripped here, so the index
          // sits at offset 0.
          uint32_t index = 0;
          if (data.length() >= 4) std::memcpy(&index, data.data(), 4);
          received_.push_back(index);
          return true;
        },
        0);
  }

  void TearDown() override {
    // The flag is tested before the pointer is used, because a deleted stream leaves its pointer
    // dangling: when a callback has released the stream, out_ is still non-null but must not be
    // touched.
    if (!out_deleted_ && out_ != nullptr) out_->Release();
    if (!in_deleted_ && in_ != nullptr) in_->Release();
  }

  // size must be at least 4 to hold the index. The result packs a code and a byte count, which
  // WriteResultCode and WriteResultBytes take apart.
  uint64_t WriteIndexed(uint32_t index, uint32_t size = 1200) {
    std::vector<uint8_t> bytes(size, 0x5A);
    std::memcpy(bytes.data(), &index, 4);
    BufferChain chain(BufferSlice(BufferBlock::CreateFrom(bytes.data(), size)));
    return out_->Write(std::move(chain), 0, 0, index);
  }

  // Sends of the frame whose first data bytes hold `index`.
  int SendsOf(uint32_t index) const {
    int n = 0;
    for (const StreamFrame& f : link_->a().sent) {
      // A handshake sent alone has no payload; without this skip it would count as a send of index
      // 0, the value that got starts with.
      if (f.payload.empty()) continue;
      std::vector<uint8_t> bytes = f.payload.Flatten();
      // Type 7 data starts at byte 0, while the type 0 frames used here carry a 2-byte sequence
      // first, so their index is at bytes 2 to 5.
      const size_t header = out_->GetType() == 7 ? 0 : 2;
      uint32_t got = 0;
      if (bytes.size() >= header + 4) std::memcpy(&got, bytes.data() + header, 4);
      if (got == index) ++n;
    }
    return n;
  }

  // The cast is unchecked, so this is for streams opened with the default writer type 0; writer
  // type 4, for one, gives a BypassStreamWriter.
  SimpleStreamWriter& simple_writer() { return *static_cast<SimpleStreamWriter*>(out_->writer()); }

  // Declared before the links, and therefore destroyed after them, because each link is built on
  // this platform.
  sim::SimPlatform platform_;
  std::unique_ptr<LoopbackStreamLink> link_;
  std::vector<std::unique_ptr<LoopbackStreamLink>> old_links_;
  TrackedStream* out_ = nullptr;
  TrackedStream* in_ = nullptr;
  bool out_deleted_ = false;
  bool in_deleted_ = false;
  std::vector<uint32_t> received_;
};

TEST_F(StreamE2eTest, TypeZeroDeliversEachFrameOnceOverALossyWire) {
  StreamE2eOptions o;
  o.wire.loss = 0.05;
  o.wire.duplicate = 0.05;
  o.wire.reorder = 0.1;
  o.wire.seed = 7;
  Open(o);
  constexpr uint32_t kFrames = 400;
  for (uint32_t i = 0; i < kFrames; ++i) {
    // One write every 1000 time units puts the last at 399000, so the run of 5000000 leaves ample
    // time to repair losses near the end.
    platform_.Schedule(platform_.now() + i * 1000, [this, i] {
      EXPECT_EQ(WriteResultCode(WriteIndexed(i)), WriteResult::kOk);
    });
  }
  platform_.RunFor(5000000);
  std::set<uint32_t> unique(received_.begin(), received_.end());
  EXPECT_EQ(unique.size(), received_.size()) << "a frame was delivered twice";
  EXPECT_EQ(unique.size(), kFrames);
  int retransmissions = 0;
  for (const StreamFrame& f : link_->a().sent) {
    retransmissions += (f.sending_attribute & StreamFrame::kAttributeRetransmission) != 0;
  }
  // Shows that the wire really lost something; with no retransmission the checks on unique frames
  // would prove little.
  EXPECT_GT(retransmissions, 0);
  EXPECT_TRUE(out_->writer()->IsEmpty());
  EXPECT_EQ(link_->a().pending_bytes, 0);
}

TEST_F(StreamE2eTest, TypeZeroRetransmitsUpToItsLimitAndExpiresFrames) {
  StreamE2eOptions o;
  o.max_retransmit = 2;
  Open(o);
  // Frame 3 is lost every time; frame 5 is held until its lifetime passed.
  link_->SetScript([this](const StreamFrame& f, uint64_t) {
    std::vector<uint8_t> bytes = f.payload.Flatten();
    // UINT32_MAX matches neither special index, so a payload too short to hold sequence and index
    // is simply delivered.
    uint32_t index = UINT32_MAX;
    if (bytes.size() >= 6) std::memcpy(&index, bytes.data() + 2, 4);
    if (index == 3) return WireFate::kLose;
    if (index == 5) return WireFate::kHold;
    return WireFate::kDeliver;
  });
  out_->writer()->SetFrameLifetime(100000);
  for (uint32_t i = 0; i < 8; ++i) WriteIndexed(i);
  platform_.RunFor(300000);
  EXPECT_EQ(SendsOf(3), 3);  // the first send and two retransmissions
  // One held entry after 300000 shows that frame 5 was not repeated while its fate was open. The
  // loss is reported next, well after the lifetime of 100000.
  ASSERT_EQ(link_->held().size(), 1u);
  link_->LoseHeld(0);
  platform_.RunFor(100000);
  EXPECT_EQ(SendsOf(5), 1) << "an expired frame is not sent again";
  // Comparing sets leaves arrival order out of the check; 3 ran out of tries and 5 ran out of
  // time.
  EXPECT_EQ(std::set<uint32_t>(received_.begin(), received_.end()), (std::set<uint32_t>{0, 1, 2, 4, 6, 7}));
}

TEST_F(StreamE2eTest, TypeSevenDeliversFirstSlicesAndGivesUpAfterItsTries) {
  // The stream factory hands type 7 a limit of 8; the peer may lower it.
  for (int limit : {-1, 3}) {
    StreamE2eOptions o;
    o.type = 7;
    o.writer_type = 4;
    o.reader_type = 4;
    o.max_retransmit = 8;
    Open(o);
    // Passing true applies the limit to this stream as if the peer had sent it; with false the
    // value is sent to the peer instead.
    if (limit >= 0) out_->SetMaxRetransmitTimes(static_cast<uint8_t>(limit), true);
    link_->SetScript([](const StreamFrame& f, uint64_t) {
      std::vector<uint8_t> bytes = f.payload.Flatten();
      // Type 7 has no sequence in front, so byte 0 is the low byte of the index and each send of
      // frame 1 is lost.
      return bytes.size() >= 4 && bytes[0] == 1 ? WireFate::kLose : WireFate::kDeliver;
    });
    for (uint32_t i = 0; i < 4; ++i) WriteIndexed(i);
    platform_.RunFor(2000000);
    // The first send comes on top of the limit: 8 retransmissions make 9 sends, and a lowered
    // limit of 3 makes 4.
    EXPECT_EQ(SendsOf(1), limit < 0 ? 9 : 4) << limit;
    EXPECT_EQ(received_, (std::vector<uint32_t>{0, 2, 3})) << limit;
    auto* bypass = static_cast<BypassStreamWriter*>(out_->writer());
    // The lost frame must leave the in-flight figure too, or giving up would hold window space for
    // good.
    EXPECT_EQ(bypass->in_flight(), 0u);
    EXPECT_TRUE(bypass->IsEmpty());
    out_->Release();
    in_->Release();
    out_ = in_ = nullptr;
    received_.clear();
  }
}

TEST_F(StreamE2eTest, PeerOptionsApplyToTheWriter) {
  testing::NytLogCapture log;
  Open();
  // With false these setters change nothing on in_ itself; they send options that out_ applies to
  // its writer once the platform has run.
  in_->SetMaxRetransmitTimes(3, false);
  in_->SetFrameLifetime(2000000, false);
  in_->SetPriority(3, false);
  FecParameters fec;
  fec.has_fec = true;
  fec.num_unique = 4;
  fec.num_redundancy = 2;
  EXPECT_TRUE(in_->SetFecParameters(fec, false));
  // Default parameters, with has_fec not set, are refused, so the set sent just before stays the
  // one the peer gets.
  EXPECT_FALSE(in_->SetFecParameters(FecParameters{}, false));
  EXPECT_TRUE(in_->SetFecParametersEx({4, 1}, false));
  EXPECT_EQ(in_->GetPriority(), 8) << "a local SetPriority only asks the peer";
  platform_.RunFor(50000);
  EXPECT_EQ(simple_writer().cache().max_retransmit_times(), 3);
  EXPECT_EQ(simple_writer().cache().frame_lifetime(), 2000000);
  // The expiry interval comes out as half the frame lifetime: 2000000 gives 1000000.
  EXPECT_EQ(simple_writer().expiry_interval(), 1000000);
  EXPECT_EQ(out_->GetPriority(), 3);
  EXPECT_EQ(link_->a().priorities[kId], 3);
  EXPECT_TRUE(log.Contains(1, "[NYT]StreamId: 1 SetFecParameters from remote"));
  EXPECT_TRUE(log.Contains(1, "[NYT]StreamId: 1 SetFecParametersEx from remote"));

  // Bad values from the peer.
  OptionsMap bad;
  bad.Set(kOptionPriority, 9);
  // The largest value sent this way means unlimited and becomes kInfiniteTime. It is applied
  // although the priority in the same map is refused, so one bad option does not discard the
  // others.
  bad.Set(kOptionFrameLifetime, (uint64_t{1} << 62) - 1);
  out_->ApplyRemoteOptions(bad);
  EXPECT_TRUE(log.Contains(2, "[NYT]Invalid priority value: 9 from remote Options."));
  EXPECT_EQ(out_->GetPriority(), 3);
  EXPECT_EQ(simple_writer().cache().frame_lifetime(), kInfiniteTime);
  OptionsMap zero;
  zero.Set(kOptionFrameLifetime, 0);
  // The lifetime is already infinite from the step before, so a finite 5 is set first; otherwise
  // the check that 0 means unlimited would pass without any change.
  out_->SetFrameLifetime(5, true);
  out_->ApplyRemoteOptions(zero);
  EXPECT_EQ(simple_writer().cache().frame_lifetime(), kInfiniteTime);
  // Locally: unlimited goes as 0, 0 sends nothing.
  const size_t sent = link_->a().options_sent.size();
  out_->SetFrameLifetime(kInfiniteTime, false);
  out_->SetFrameLifetime(0, false);
  // Two calls add one entry: the unlimited lifetime is sent as 0, and the literal 0 is dropped, so
  // it cannot be mistaken for unlimited.
  ASSERT_EQ(link_->a().options_sent.size(), sent + 1);
  EXPECT_EQ(link_->a().options_sent.back().second.Find(kOptionFrameLifetime), std::make_pair(true, uint64_t{0}));
}

TEST_F(StreamE2eTest, HandshakeRidesOnTheFirstFrameOrGoesAlone) {
  Open();
  WriteIndexed(0);
  ASSERT_EQ(link_->a().sent.size(), 1u);
  EXPECT_NE(link_->a().sent[0].options, nullptr);
  EXPECT_NE(link_->a().sent[0].meta, nullptr);
  // 1200 data bytes plus the 2-byte sequence; options and metadata travel in their own fields and
  // do not count here.
  EXPECT_EQ(link_->a().sent[0].payload.total_length(), 1202u);
  platform_.RunFor(100000);
  // The overhead stays above zero while the handshake still has to be carried, so zero marks its
  // end.
  EXPECT_FALSE(out_->writer()->GetFrameOverhead() != 0) << "acknowledged: the handshake is over";
  EXPECT_EQ(link_->a().handshake_finished.size(), 1u);
  WriteIndexed(1);
  EXPECT_EQ(link_->a().sent.back().options, nullptr);

  out_->Release();
  in_->Release();
  out_ = in_ = nullptr;
  Open();
  // 1202 is exactly the sequence plus 1200 data bytes. The handshake then leaves first in a frame
  // with no payload, and the data follows without options.
  link_->a().max_payload = 1202;  // room for the data, not for data and handshake
  WriteIndexed(0);
  platform_.RunFor(1);
  ASSERT_EQ(link_->a().sent.size(), 2u);
  EXPECT_NE(link_->a().sent[0].options, nullptr);
  EXPECT_TRUE(link_->a().sent[0].payload.empty());
  EXPECT_EQ(link_->a().sent[1].options, nullptr);
  EXPECT_EQ(link_->a().sent[1].payload.total_length(), 1202u);
  platform_.RunFor(100000);
  EXPECT_EQ(received_, (std::vector<uint32_t>{0}));
}

TEST_F(StreamE2eTest, LoneHandshakesStopAtFiveInFlight) {
  Open();
  link_->a().rtt = 0;
  // Holding every frame keeps the handshakes unacknowledged and not reported lost, so they pile up
  // in flight.
  link_->SetScript([](const StreamFrame&, uint64_t) { return WireFate::kHold; });
  EXPECT_EQ(out_->writer()->OnCanWrite(), 0u);
  EXPECT_TRUE(link_->a().sent.empty()) << "a writer never written sends nothing before Flush";
  out_->Flush();
  // Twenty turns offer far more chances than the limit needs, so ending at 5 shows a cap and not a
  // lack of time.
  for (int i = 0; i < 20; ++i) {
    platform_.RunFor(2000);
    out_->writer()->OnCanWrite();
  }
  EXPECT_EQ(link_->a().sent.size(), 5u);
  // A reported loss frees one of the five places, and the sixth handshake leaves within this call,
  // without another turn.
  link_->LoseHeld(0);
  EXPECT_EQ(link_->a().sent.size(), 6u);
  for (const StreamFrame& f : link_->a().sent) EXPECT_TRUE(f.payload.empty());
}

TEST_F(StreamE2eTest, ARefusedFrameWaitsForTheNextTurn) {
  Open();
  WriteIndexed(0);
  platform_.RunFor(100000);  // handshake done: the next frames go straight
  link_->a().SetRefuseSends(true);
  // The write succeeds although the link takes nothing: the frame goes into the writer's cache.
  // The byte count is 1200, without the sequence.
  const uint64_t result = WriteIndexed(1);
  EXPECT_EQ(WriteResultCode(result), WriteResult::kOk);
  EXPECT_EQ(WriteResultBytes(result), 1200u);
  EXPECT_EQ(link_->a().sent.size(), 1u);
  EXPECT_GE(link_->a().refusals, 1u);
  EXPECT_FALSE(static_cast<SimpleStreamWriter*>(out_->writer())->can_write());
  // Lifting the refusal prompts the send by itself; the count is checked before the platform runs
  // again.
  link_->a().SetRefuseSends(false);
  EXPECT_EQ(link_->a().sent.size(), 2u);
  platform_.RunFor(100000);
  EXPECT_EQ(received_, (std::vector<uint32_t>{0, 1}));
}

TEST_F(StreamE2eTest, WritableCallbacksInBothModes) {
  Open();
  int fired = 0;
  out_->SetWritableCallback([&fired](uint64_t) { ++fired; }, 0);
  EXPECT_TRUE(out_->has_timer());
  // In mode 0 the callback runs on a timer every 10000, so 99999 gives nine calls and one more
  // unit gives the tenth.
  platform_.RunFor(99999);
  EXPECT_EQ(fired, 9);
  platform_.RunFor(1);
  EXPECT_EQ(fired, 10);

  fired = 0;
  out_->SetWritableCallback([&fired](uint64_t) { ++fired; }, 1);
  EXPECT_FALSE(out_->has_timer());
  // Two writes of 1200 leave 3000 - 2400 = 600, which is under the threshold of 1000 and too
  // little for a third write. The sequence bytes are not charged to the cache.
  out_->writer()->SetMaxCacheBytes(3000);
  out_->SetWritableThreshold(1000);
  WriteIndexed(0);
  WriteIndexed(1);
  EXPECT_EQ(out_->GetWritableBytes(), 600u);
  EXPECT_EQ(WriteResultCode(WriteIndexed(2)), WriteResult::kNoBuffer);
  platform_.RunFor(1000000);
  EXPECT_EQ(fired, 1) << "mode 1 reports once when room comes back";
  EXPECT_EQ(out_->GetWritableBytes(), 3000u);
}

TEST_F(StreamE2eTest, OptionThreeDefersACloseUntilTheOpeningIsAcknowledged) {
  StreamE2eOptions o;
  o.option3 = true;
  Open(o);
  link_->SetScript([](const StreamFrame&, uint64_t) { return WireFate::kHold; });
  WriteIndexed(0);
  // The close takes effect for writers at once, yet the link hears of it with its error and detail
  // after the held opening frame gets through.
  out_->Close(1, 5, "bye", 0);
  EXPECT_EQ(WriteResultCode(WriteIndexed(1)), WriteResult::kBrokenPipe);
  EXPECT_TRUE(link_->a().closed.empty());
  ASSERT_EQ(link_->held().size(), 1u);
  link_->DeliverHeld(0);
  ASSERT_EQ(link_->a().closed.size(), 1u);
  EXPECT_TRUE(link_->a().closed[0].send_close);
  EXPECT_EQ(link_->a().closed[0].error, 5);
  EXPECT_EQ(link_->a().closed[0].detail, "bye");
}

TEST_F(StreamE2eTest, ADrainedCloseWaitsForAnEmptyWriter) {
  Open();
  WriteIndexed(0);
  platform_.RunFor(100000);
  link_->SetScript([](const StreamFrame&, uint64_t) { return WireFate::kHold; });
  WriteIndexed(1);
  WriteIndexed(2);
  // Two frames are still unacknowledged, so the close is put off; delivering the first one is not
  // enough.
  out_->Close(1, 0, "", 0);
  EXPECT_TRUE(link_->a().closed.empty());
  link_->DeliverHeld(0);
  EXPECT_TRUE(link_->a().closed.empty());
  link_->DeliverHeld(1);
  EXPECT_EQ(link_->a().closed.size(), 1u);
  // Held frames keep their index after delivery, so this repeats the second one. The duplicate
  // acknowledgement must not close the stream again.
  link_->DeliverHeld(1);
  EXPECT_EQ(link_->a().closed.size(), 1u);
  EXPECT_EQ(out_->GetState(), 0);

  // A reset by the peer closes at once.
  in_->Close(0, 0, "", 0x101);
  EXPECT_EQ(link_->b().closed.size(), 1u);
  EXPECT_FALSE(link_->b().closed[0].send_close);
}

TEST_F(StreamE2eTest, AStreamReleasedInsideItsCallbacksGoesWhenTheyReturn) {
  Open();
  in_->SetFrameCallback(
      [this](BufferSlice&) {
        // The link has to drop the stream before the release, or it could later deliver to a
        // deleted object. The deletion itself waits until this callback returns.
        link_->b().Forget(kId);
        in_->Release();
        EXPECT_FALSE(in_deleted_);
        return true;
      },
      0);
  WriteIndexed(0);
  platform_.RunFor(15000);
  EXPECT_TRUE(in_deleted_);

  out_->SetWritableCallback(
      [this](uint64_t) {
        link_->a().Forget(kId);
        out_->Release();
        EXPECT_FALSE(out_deleted_);
      },
      0);
  platform_.RunFor(100000);
  EXPECT_TRUE(out_deleted_);
}

TEST_F(StreamE2eTest, BadFramesAreNotAccepted) {
  Open();
  struct Arrivals : StreamObserver {
    void OnFrameArrived(uint32_t, bool accepted) override { (accepted ? yes : no)++; }
    int yes = 0, no = 0;
  } arrivals;
  in_->SetObserver(&arrivals);
  StreamFrame f;
  f.stream_id = kId;
  // The explicit lengths matter, since the literals below contain zero bytes that would end a C
  // string.
  f.payload.PushBack(BufferSlice(BufferBlock::CreateFrom("\x01", 1)));  // no whole sequence
  link_->b().DeliverFrame(f);
  StreamFrame header_only;
  header_only.stream_id = kId;
  header_only.payload.PushBack(BufferSlice(BufferBlock::CreateFrom("\x01\x00", 2)));
  link_->b().DeliverFrame(header_only);
  StreamFrame good;
  good.stream_id = kId;
  // Sequence 2 followed by index 7, both little-endian.
  good.payload.PushBack(BufferSlice(BufferBlock::CreateFrom("\x02\x00\x07\x00\x00\x00", 6)));
  link_->b().DeliverFrame(good);
  link_->b().DeliverFrame(good);
  in_->Close(0, 0, "", 0x10000);  // closed, nothing else
  link_->b().DeliverFrame(good);
  EXPECT_EQ(arrivals.yes, 1);
  // The four refusals are the one-byte frame, the frame with a sequence but no data, the repeat of
  // the good frame, and the same frame after the close.
  EXPECT_EQ(arrivals.no, 4);
  EXPECT_EQ(received_, (std::vector<uint32_t>{7}));
}

TEST_F(StreamE2eTest, WritesAreRefusedWhenClosedOrEmpty) {
  Open();
  EXPECT_EQ(WriteResultCode(out_->Write(BufferChain(), 0, 0, 0)), WriteResult::kInvalidFormat);
  EXPECT_TRUE(link_->a().sent.empty());
  // The incoming end cannot write, even with valid data and before any close.
  EXPECT_EQ(WriteResultCode(in_->Write(BufferChain(BufferSlice(BufferBlock::CreateFrom("x", 1))), 0, 0, 0)),
            WriteResult::kBrokenPipe);
  out_->Close(1, 0, "", 0x10000);
  EXPECT_EQ(out_->GetState(), 0);
  EXPECT_EQ(WriteResultCode(WriteIndexed(0)), WriteResult::kBrokenPipe);
  EXPECT_TRUE(link_->a().closed.empty());
}

// A packet's frame is at most 2047 bytes, 6 of them the stream frame's own
// header; type 0 puts a 2-byte sequence in front of the data, type 7
// nothing (here with the bypass writer the factory gives it). A writer that sends each frame whole refuses a longer one at
// once, without using up a sequence number; the block-coding writer cuts it.
TEST_F(StreamE2eTest, FramesTooLongForOnePacketFrameAreRefusedUnlessTheWriterCutsThem) {
  struct Case {
    uint16_t type;
    uint32_t writer;
    uint32_t longest;  // 0: no limit
  };
  // Writer 2 is the one that cuts long frames, so it has no limit and 3000 and 3001 bytes both go
  // through.
  for (const Case& c : {Case{0, 0, 2039}, Case{7, 4, 2041}, Case{0, 2, 0}}) {
    SCOPED_TRACE("type " + std::to_string(c.type) + ", writer " + std::to_string(c.writer));
    StreamE2eOptions o;
    o.type = c.type;
    o.writer_type = c.writer;
    o.reader_type = c.writer;
    Open(o);
    const uint32_t longest = c.longest != 0 ? c.longest : 3000;
    ASSERT_EQ(WriteResultCode(WriteIndexed(1, longest)), WriteResult::kOk);
    const size_t sent_before = link_->a().sent.size();
    const uint64_t longer = WriteIndexed(2, longest + 1);
    if (c.longest != 0) {
      EXPECT_EQ(WriteResultCode(longer), WriteResult::kMsgTooBig);
      EXPECT_EQ(link_->a().sent.size(), sent_before);
    } else {
      EXPECT_EQ(WriteResultCode(longer), WriteResult::kOk);
    }
    // A further short write must still arrive: a sequence number used up by the refused frame
    // would leave a gap before it.
    ASSERT_EQ(WriteResultCode(WriteIndexed(3, 100)), WriteResult::kOk);
    platform_.RunFor(2000000);
    EXPECT_EQ(received_, c.longest != 0 ? (std::vector<uint32_t>{1, 3}) : (std::vector<uint32_t>{1, 2, 3}));
    if (c.longest != 0) {
      // The refused frame left no hole behind it in the writer's cache.
      EXPECT_TRUE(out_->writer()->IsEmpty());
    }
    out_->Release();
    in_->Release();
    platform_.RunFor(1000);
    out_ = in_ = nullptr;
  }
}

}  // namespace
}  // namespace zorva::nyt
