// The session and its parts on stand-in connections: the write scheduler,
// the walk-safe map, closing, stream creation and routing, the caches and
// bidirectional pairs.
#include <gtest/gtest.h>

#include <cstring>

#include "nyt/config/options_map.h"
#include "nyt_log_capture.h"
#include "session_rig.h"

namespace zorva::nyt {
namespace {

using testing::NytLogCapture;
using testing::SessionBytes;
using testing::SessionRecorder;
using testing::SessionTestConnection;
using testing::SessionTestFactory;
using testing::SessionText;

bool SessionLogHas(const NytLogCapture& log, const std::string& text) {
  for (const auto& line : log.lines()) {
    if (line.second.find(text) != std::string::npos) return true;
  }
  return false;
}

// ---- priority write scheduler ----

uint16_t SchedId(uint32_t packed) { return static_cast<uint16_t>(packed & 0xFFFF); }
uint8_t SchedPriority(uint32_t packed) { return static_cast<uint8_t>(packed >> 16); }

TEST(NytSession, SchedulerServesHigherPriorityFirstInBothKinds) {
  for (int kind : {0, 1}) {
    auto s = PriorityWriteScheduler::Create(kind);
    s->RegisterStream(3, 2);
    s->RegisterStream(5, 1);
    s->MarkStreamReady(3, 0, false);
    s->MarkStreamReady(5, 0, false);
    EXPECT_TRUE(s->ShouldYield(3)) << kind;
    EXPECT_FALSE(s->ShouldYield(5)) << kind;
    const uint32_t first = s->PopNextReadyStream();
    EXPECT_EQ(5, SchedId(first)) << kind;
    EXPECT_EQ(1, SchedPriority(first)) << kind;
    EXPECT_EQ(3, SchedId(s->PopNextReadyStream())) << kind;
    EXPECT_FALSE(s->HasReadyStreams());
  }
  EXPECT_EQ(nullptr, PriorityWriteScheduler::Create(2));
}

TEST(NytSession, SchedulerKindZeroIsRoundRobinWithFrontInsertion) {
  PriorityWriteScheduler s(0);
  for (uint16_t id : {1, 2, 3, 4}) s.RegisterStream(id, 4);
  for (uint16_t id : {1, 2, 3}) s.MarkStreamReady(id, 0, false);
  std::vector<uint16_t> order;
  for (int i = 0; i < 6; ++i) {
    const uint16_t id = SchedId(s.PopNextReadyStream());
    order.push_back(id);
    s.MarkStreamReady(id, 100, false);
  }
  EXPECT_EQ((std::vector<uint16_t>{1, 2, 3, 1, 2, 3}), order);
  s.MarkStreamReady(4, 0, true);
  EXPECT_EQ(4, SchedId(s.PopNextReadyStream()));
  // A priority change moves a ready stream to the back of its new level.
  s.UpdateStreamPriority(1, 0);
  EXPECT_EQ(1, SchedId(s.PopNextReadyStream()));
  EXPECT_EQ(0, s.GetStreamPriority(1));
}

TEST(NytSession, SchedulerKindOneServesTheLeastWrittenWithBoundedCatchUp) {
  PriorityWriteScheduler s(1);
  s.RegisterStream(10, 3);
  s.RegisterStream(20, 3);
  // First pop of a level: the stream keeps its bytes, the mark follows.
  s.MarkStreamReady(10, 10000, false);
  EXPECT_EQ(10, SchedId(s.PopNextReadyStream()));
  EXPECT_EQ(10000u, s.written_bytes_for_test(10));
  EXPECT_EQ(10000u, s.high_mark_for_test(3));
  // An idle stream starts 1400 bytes behind the busiest.
  s.MarkStreamReady(10, 0, false);
  s.MarkStreamReady(20, 0, false);
  EXPECT_EQ(20, SchedId(s.PopNextReadyStream()));
  EXPECT_EQ(8600u, s.written_bytes_for_test(20));
  EXPECT_EQ(10, SchedId(s.PopNextReadyStream()));
  // Equal bytes: the one that entered first.
  s.MarkStreamReady(20, 1400, false);
  s.MarkStreamReady(10, 0, false);
  EXPECT_EQ(20, SchedId(s.PopNextReadyStream()));
}

TEST(NytSession, SchedulerMisuseIsLoggedAndIgnored) {
  NytLogCapture log;
  PriorityWriteScheduler s(1);
  EXPECT_EQ("PriorityWriteScheduler {num_streams=0 num_ready_streams=0}", s.ToString());
  EXPECT_EQ(8, s.GetStreamPriority(9));
  const uint32_t empty = s.PopNextReadyStream();
  EXPECT_EQ(0, SchedId(empty));
  EXPECT_EQ(8, SchedPriority(empty));
  EXPECT_TRUE(log.Contains(4, "[NYT]No ready streams available"));
  s.RegisterStream(7, 2);
  s.RegisterStream(7, 5);
  EXPECT_TRUE(log.Contains(4, "[NYT]Stream 7 already registered"));
  EXPECT_EQ(2, s.GetStreamPriority(7));
  s.MarkStreamReady(8, 0, false);
  EXPECT_TRUE(log.Contains(4, "[NYT]Stream 8 not registered"));
  s.RegisterStream(1, 0);
  s.MarkStreamReady(7, 0, false);
  EXPECT_EQ((std::vector<uint16_t>{1, 7}), s.GetStreamsInPriorityOrder());
  s.UnregisterStream(7);
  EXPECT_EQ(0u, s.NumReadyStreams());
  EXPECT_EQ("PriorityWriteScheduler {num_streams=1 num_ready_streams=0}", s.ToString());
}

// ---- the walk-safe map ----

TEST(NytSession, ListTraversalMapSurvivesErasureDuringNestedWalks) {
  ListTraversalMap<int> map;
  for (uint16_t k = 1; k <= 6; ++k) map.Insert(k, k * 10);
  std::vector<uint16_t> outer;
  map.Walk([&](uint16_t key, int&) {
    outer.push_back(key);
    if (key == 2) {
      map.Walk([&](uint16_t inner, int&) {
        if (inner == 3 || inner == 2) map.Erase(inner);
      });
    }
    if (key == 4) map.Erase(4);
    if (key == 5) map.Erase(6);
  });
  EXPECT_EQ((std::vector<uint16_t>{1, 2, 4, 5}), outer);
  EXPECT_EQ(2u, map.size());
  EXPECT_EQ(0u, map.cursor_count_for_test());
  map.Insert(1, 99);  // re-inserting moves the key to the end
  std::vector<uint16_t> order;
  map.Walk([&](uint16_t key, int&) { order.push_back(key); });
  EXPECT_EQ((std::vector<uint16_t>{5, 1}), order);
  EXPECT_EQ(99, *map.Take(1));
  EXPECT_FALSE(map.Take(1).has_value());
}

TEST(NytSession, ListTraversalMapCheckFailureLeavesNoCursorBehind) {
  NytLogCapture log;
  ListTraversalMap<int> map;
  for (uint16_t k = 1; k <= 3; ++k) map.Insert(k, k);
  map.CorruptForTest(2, 3);
  std::vector<uint16_t> seen;
  map.Walk([&](uint16_t key, int&) {
    seen.push_back(key);
    if (key == 2) map.Erase(2);  // its recorded position is key 3's
  });
  EXPECT_EQ((std::vector<uint16_t>{1, 2, 3}), seen);
  EXPECT_TRUE(SessionLogHas(log, "Check failed: "));
  EXPECT_TRUE(SessionLogHas(log, "Inconsisent iterator for map and list"));
  EXPECT_EQ(2u, map.size());
  EXPECT_NE(nullptr, map.Find(3));
}

// ---- sessions on stand-in connections ----

struct SessionFixtureOptions {
  bool linked = true;
  NytConfig config;
};

class SessionFixture : public ::testing::Test {
 protected:
  void Open(const SessionFixtureOptions& o = {}) {
    platform_.AddRef();
    ca_ = std::make_unique<SessionTestConnection>(&platform_, 0);
    cb_ = std::make_unique<SessionTestConnection>(&platform_, 1);
    if (o.linked) {
      ca_->peer = cb_.get();
      cb_->peer = ca_.get();
    }
    a_ = CreateSession(ca_.get(), &factory_, &ra_, &platform_, o.config, nullptr).release();
    b_ = CreateSession(cb_.get(), &factory_, &rb_, &platform_, o.config, nullptr).release();
  }
  void TearDown() override {
    if (a_ != nullptr && ca_->released == 0) a_->Release();
    if (b_ != nullptr && cb_->released == 0) b_->Release();
    platform_.RunFor(1000000);
  }
  bool AliveA() const { return ca_->released == 0; }
  void Run(int64_t us) { platform_.RunFor(us); }
  // Writes `text` on `stream` and lets it go out.
  void Send(Stream* stream, const std::string& text) {
    stream->Write(SessionBytes(text), 0, 0, 0);
    a_->OnCanWrite(nullptr);
    b_->OnCanWrite(nullptr);
  }
  // An incoming stream frame for `id` with options `type` (none: no options).
  static StreamFrame RawFrame(uint16_t id, std::optional<uint64_t> type, std::optional<uint64_t> option3 = {},
                              const std::string& payload = "xy") {
    StreamFrame f;
    f.stream_id = id;
    if (type || option3) {
      OptionsMap options;
      if (type) options.Set(kOptionStreamType, *type);
      if (option3) options.Set(kOptionThree, *option3);
      auto bytes = std::make_shared<std::vector<uint8_t>>();
      options.Write(*bytes);
      f.options = bytes;
      f.flags |= StreamFrame::kHasOptions;
    }
    f.payload = SessionBytes(payload);
    return f;
  }

  sim::SimPlatform platform_;
  SessionTestFactory factory_;
  SessionRecorder ra_, rb_;
  std::unique_ptr<SessionTestConnection> ca_, cb_;
  Session* a_ = nullptr;
  Session* b_ = nullptr;
};

using NytSessionClose = SessionFixture;

TEST_F(NytSessionClose, ModesFollowErrorAndDelay) {
  struct Case {
    const char* name;
    uint16_t error;
    int64_t delay;
    int64_t wait;  // 0: closes at once
  };
  const Case cases[] = {
      {"no-error -1 waits 300 s", kNoError, -1, Session::kMaxCloseDelay},
      {"reset -1 is instant", kReset, -1, 0},
      {"900 s is capped", kNoError, 900000000, Session::kMaxCloseDelay},
      {"zero is instant", kNoError, 0, 0},
      {"5 s", kTimedOut, 5000000, 5000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixtureOptions o;
    o.linked = false;  // close frames are never acknowledged
    Open(o);
    StreamBase* s = a_->CreateOutgoingStream(0, {});
    ASSERT_NE(nullptr, s);
    a_->Close(c.error, "bye", c.delay);
    if (c.wait == 0) {
      ASSERT_EQ(1u, ca_->closed.size());
      EXPECT_EQ(c.error, ca_->closed[0]);
      EXPECT_FALSE(a_->close_alarm_set());
    } else {
      EXPECT_TRUE(ca_->closed.empty());
      Run(c.wait - 1);
      EXPECT_TRUE(ca_->closed.empty());
      Run(1);
      ASSERT_EQ(1u, ca_->closed.size());
      EXPECT_EQ(c.error, ca_->closed[0]);
    }
    a_->Release();
    b_->Release();
    EXPECT_EQ(1, ca_->released);
    a_ = b_ = nullptr;
  }
}

TEST_F(NytSessionClose, GracefulCloseWithoutStreamsClosesAtOnce) {
  Open();
  a_->Close(kNoError, "done", 10000000);
  ASSERT_EQ(1u, ca_->closed.size());
  EXPECT_FALSE(a_->close_alarm_set());
  Run(5000);
  ASSERT_EQ(1u, rb_.closes.size());
  EXPECT_EQ(kSourcePeer, rb_.closes[0].source);
  EXPECT_EQ("done", rb_.closes[0].detail);
}

TEST_F(NytSessionClose, DestroyingTheLastClosingStreamEndsTheDelayedClose) {
  Open();
  StreamBase* s = a_->CreateOutgoingStream(0, {});
  Send(s, "last words");
  Run(5000);
  const int64_t t0 = platform_.now();
  a_->Close(kNoError, "graceful", 60000000);
  EXPECT_TRUE(a_->close_alarm_set());
  // The stream's close frame reaches the peer and comes back acknowledged
  // within 2 ms; the close then goes out at once.
  Run(3000);
  ASSERT_EQ(1u, ca_->closed.size());
  EXPECT_LT(platform_.now() - t0, 60000000);
  EXPECT_EQ(0u, a_->closing_outgoing_count());
  EXPECT_EQ(1u, rb_.incoming.size());
}

TEST_F(NytSessionClose, ReleaseDuringDelayedCloseWaitsForTheClose) {
  SessionFixtureOptions o;
  o.linked = false;
  Open(o);
  a_->CreateOutgoingStream(0, {});
  a_->Close(kNoError, "later", 2000000);
  a_->Release();
  EXPECT_TRUE(AliveA());
  Run(1999999);
  EXPECT_TRUE(AliveA());
  Run(1);
  EXPECT_FALSE(AliveA());
  EXPECT_EQ(1u, ca_->closed.size());
  a_ = nullptr;
}

TEST_F(NytSessionClose, SecondCloseChangesNothing) {
  SessionFixtureOptions o;
  o.linked = false;
  Open(o);
  a_->Close(kReset, "first", 0);
  a_->Close(kNoError, "second", 0);
  ASSERT_EQ(1u, ca_->closed.size());
  EXPECT_EQ("first", ca_->close_details[0]);
}

TEST_F(NytSessionClose, UnrecoverableErrorResetsStreamsAndReportsSelf) {
  SessionFixtureOptions o;
  o.linked = false;
  Open(o);
  a_->CreateOutgoingStream(0, {});
  a_->CreateOutgoingStream(2, {});
  a_->OnUnrecoverableError(kFlowControlSentTooMuchData, "too much");
  EXPECT_EQ(0u, a_->outgoing_count());
  EXPECT_EQ(2u, ra_.outgoing_closed.size());
  ASSERT_EQ(1u, ra_.closes.size());
  EXPECT_EQ(kSourceSelf, ra_.closes[0].source);
  EXPECT_EQ(kFlowControlSentTooMuchData, ra_.closes[0].error);
  ASSERT_EQ(1u, ca_->closed.size());
  EXPECT_EQ(nullptr, a_->CreateOutgoingStream(0, {}));
}

TEST_F(NytSessionClose, ReleaseInsideItsOwnCallbackIsDeferred) {
  Open();
  ra_.on_closed = [this](Session* s) { s->Release(); };
  a_->OnConnectionClosed(0, kTimedOut, "peer gone");
  EXPECT_FALSE(AliveA());
  a_ = nullptr;
}

TEST_F(NytSessionClose, HandshakeNoticeReachesTheVisitorOnce) {
  SessionFixtureOptions o;
  o.linked = false;
  Open(o);
  SessionRecorder other;
  a_->SetVisitor(&other);
  EXPECT_EQ(1, other.one_rtt);
  a_->SetVisitor(&ra_);
  a_->OnOneRttHandshakeFinished();
  EXPECT_EQ(0, ra_.one_rtt);
  EXPECT_EQ(1, other.one_rtt);
}

TEST_F(NytSessionClose, CacheAgeAndConfigGoThroughTheSession) {
  SessionFixtureOptions o;
  o.linked = false;
  Open(o);
  EXPECT_EQ(-1, a_->GetMaxStreamCacheAge());
  StreamBase* s = a_->CreateOutgoingStream(0, {});
  Send(s, "held");
  EXPECT_GE(a_->GetMaxStreamCacheAge(), -1);
  EXPECT_EQ(static_cast<uint32_t>(Session::kDefaultPayload - factory_.ReservedOverhead()), a_->GetMaxStreamPayload());
  a_->OnMaxStreamFramePayloadLengthChanged(30);
  EXPECT_EQ(0u, a_->GetMaxStreamPayload());
  a_->UpdateConfig(NytConfig());
  EXPECT_EQ(1, ca_->configs);
}

// ---- streams ----

using NytSessionStreams = SessionFixture;

TEST_F(NytSessionStreams, MetaOf512BytesIsTheLimit) {
  NytLogCapture log;
  Open();
  EXPECT_NE(nullptr, a_->CreateOutgoingStream(0, MetaBytes(512, 1)));
  EXPECT_EQ(nullptr, a_->CreateOutgoingStream(0, MetaBytes(513, 1)));
  EXPECT_TRUE(SessionLogHas(log, "fail to create stream because meta size too large: 513, max size is 512"));
  factory_.refuse = true;
  EXPECT_EQ(nullptr, a_->CreateOutgoingStream(0, {}));
  EXPECT_TRUE(SessionLogHas(log, "Fail to create outgoing stream id: "));
}

TEST_F(NytSessionStreams, StreamsOpenBothWaysAndDeliver) {
  Open();
  std::vector<std::string> got;
  rb_.on_incoming = [&](StreamBase* s) {
    s->SetFrameCallback([&](BufferSlice& d) {
      got.push_back(SessionText(d));
      return true;
    }, 0);
  };
  StreamBase* s = a_->CreateOutgoingStream(2, {'m'});
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(0, s->GetId() % 2);  // the client opens even ids
  Send(s, "hello");
  Send(s, "world");
  Run(10000);
  EXPECT_EQ((std::vector<std::string>{"hello", "world"}), got);
  ASSERT_EQ(1u, rb_.incoming.size());
  EXPECT_EQ(MetaBytes{'m'}, rb_.incoming[0]->GetMeta());
  EXPECT_EQ(rb_.incoming[0], b_->GetStream(s->GetId()));
}

TEST_F(NytSessionStreams, BadStreamOpeningsAreRefused) {
  NytLogCapture log;
  Open();
  // The server accepts even ids only.
  b_->OnStreamFrameReceived(RawFrame(3, 0));
  EXPECT_TRUE(SessionLogHas(log, "invalid incoming stream id: 3"));
  // Options without a type, and options that do not parse, are cached.
  b_->OnStreamFrameReceived(RawFrame(4, std::nullopt, 9));
  EXPECT_TRUE(SessionLogHas(log, "invalid incoming stream option, fail to find type id:"));
  StreamFrame garbled = RawFrame(6, 0);
  garbled.options = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{0xFF});
  b_->OnStreamFrameReceived(garbled);
  EXPECT_EQ(2u, b_->uninitialized_cache().size());
  // A refused type is dropped.
  b_->OnStreamFrameReceived(RawFrame(8, 77));
  EXPECT_TRUE(SessionLogHas(log, "Fail to create incoming stream id: 8, type 77 from factory"));
  // A pair that does not exist.
  b_->OnStreamFrameReceived(RawFrame(10, 2, 12));
  EXPECT_TRUE(SessionLogHas(log, "drop destroyed bidirectional stream: 12, from incoming stream: 10"));
  ASSERT_EQ(1u, cb_->close_frames.size());
  EXPECT_EQ("Bidirectional stream not found.", cb_->close_frames[0].detail);
  EXPECT_EQ(0u, b_->incoming_count());
  // Control frames for unknown streams are dropped without an answer.
  const size_t answers = cb_->close_frames.size() + cb_->controls.size();
  b_->OnControlFrameReceived(ControlFrame(ControlFrame::kWindowUpdate, 0, 40, 100));
  b_->OnControlFrameReceived(ControlFrame(ControlFrame::kFinish, 0, 40, 7));
  b_->OnControlFrameReceived(ControlFrame::Options(40, OptionsMap()));
  b_->OnControlFrameReceived(ControlFrame(ControlFrame::kBlocked, 0, 40, 1));
  b_->OnControlFrameReceived(ControlFrame(9, 0, 40, 1));
  EXPECT_EQ(answers, cb_->close_frames.size() + cb_->controls.size());
  EXPECT_TRUE(rb_.closes.empty());
}

TEST_F(NytSessionStreams, EarlyFramesAreCachedAndDeliveredInArrivalOrder) {
  SessionFixtureOptions o;
  o.linked = false;
  Open(o);
  StreamBase* s = a_->CreateOutgoingStream(0, {});
  for (const char* text : {"one", "two", "three"}) s->Write(SessionBytes(text), 0, 0, 0);
  a_->OnCanWrite(nullptr);
  ASSERT_EQ(3u, ca_->sent.size());
  // Frames after the first no longer carry the opening options.
  std::vector<StreamFrame> frames = ca_->sent;
  for (size_t i = 1; i < frames.size(); ++i) {
    frames[i].options.reset();
    frames[i].flags &= static_cast<uint16_t>(~StreamFrame::kHasOptions);
  }
  std::vector<std::string> got;
  rb_.on_incoming = [&](StreamBase* in) {
    in->SetFrameCallback([&](BufferSlice& d) {
      got.push_back(SessionText(d));
      return true;
    }, 0);
  };
  b_->OnStreamFrameReceived(frames[2]);
  b_->OnStreamFrameReceived(frames[1]);
  EXPECT_EQ(1u, b_->uninitialized_cache().size());
  EXPECT_TRUE(b_->uninitialized_cache().timer_running());
  b_->OnStreamFrameReceived(frames[0]);
  EXPECT_EQ((std::vector<std::string>{"three", "two", "one"}), got);
  EXPECT_EQ(0u, b_->uninitialized_cache().size());
  EXPECT_FALSE(b_->uninitialized_cache().timer_running());
}

TEST_F(NytSessionStreams, CacheExpiryEndsTheSession) {
  SessionFixtureOptions o;
  o.linked = false;
  Open(o);
  cb_->rtt = 100000;
  b_->OnStreamFrameReceived(RawFrame(6, std::nullopt));
  b_->OnStreamFrameReceived(RawFrame(4, std::nullopt));
  // Ticks every second; an entry expires once older than RTT + 5 s.
  Run(5000000);
  EXPECT_TRUE(rb_.closes.empty());
  Run(1000000);
  ASSERT_EQ(1u, rb_.closes.size());
  EXPECT_EQ(kSourceSelf, rb_.closes[0].source);
  EXPECT_EQ(kUnitializedStream, rb_.closes[0].error);
  EXPECT_EQ("stream id 6,4 uninitialized", rb_.closes[0].detail);
}

TEST_F(NytSessionStreams, CacheOfUnopenedStreamsIsBounded) {
  SessionFixtureOptions o;
  o.linked = false;
  Open(o);
  const std::string big(60000, 'z');
  for (int i = 0; i < 300; ++i) b_->OnStreamFrameReceived(RawFrame(static_cast<uint16_t>(2 * (i % 5)), {}, {}, big));
  EXPECT_LE(b_->uninitialized_cache().bytes(), Session::kUninitializedCacheLimit);
  EXPECT_GT(b_->uninitialized_cache().dropped_frames(), 0u);
  EXPECT_GT(b_->uninitialized_cache().bytes(), Session::kUninitializedCacheLimit - 70000);
}

TEST_F(NytSessionStreams, ClosingAndRecentlyDestroyedStreamsRefuseFrames) {
  NytLogCapture log;
  Open();
  StreamBase* s = a_->CreateOutgoingStream(0, {});
  const uint16_t id = s->GetId();
  Send(s, "first");
  Run(5000);
  ASSERT_EQ(1u, rb_.incoming.size());
  b_->CloseIncomingStream(id, kNoError, "enough", kCloseGracefully);
  EXPECT_EQ(1u, b_->closing_incoming_count());
  b_->OnStreamFrameReceived(RawFrame(id, std::nullopt));
  ASSERT_FALSE(cb_->close_frames.empty());
  EXPECT_EQ("stream is closing.", cb_->close_frames.back().detail);
  EXPECT_EQ(kReset, cb_->close_frames.back().error);
  Run(5000);
  EXPECT_EQ(0u, b_->closing_incoming_count());
  b_->OnStreamFrameReceived(RawFrame(id, 0));
  EXPECT_TRUE(SessionLogHas(log, "Recent destroyed stream id: " + std::to_string(id) + ", is handshake: true"));
  EXPECT_EQ(0u, b_->incoming_count());
  // The peer heard the close of its outgoing stream.
  EXPECT_EQ(1u, ra_.outgoing_closed.size());
  // 5 x RTT + 2 s later the id may open a stream again.
  Run(5 * cb_->rtt + 2000000);
  b_->OnStreamFrameReceived(RawFrame(id, 0));
  EXPECT_EQ(1u, b_->incoming_count());
}

TEST_F(NytSessionStreams, WriteLoopStopsAtTheFirstRefusal) {
  SessionFixtureOptions o;
  o.linked = false;
  Open(o);
  ca_->refuse_after = 1;
  StreamBase* s = a_->CreateOutgoingStream(0, {});
  StreamBase* t = a_->CreateOutgoingStream(0, {});
  for (int i = 0; i < 3; ++i) s->Write(SessionBytes("s"), 0, 0, 0);
  t->Write(SessionBytes("t"), 0, 0, 0);
  uint32_t pending = 0;
  a_->OnCanWrite(&pending);
  EXPECT_EQ(1u, ca_->sent.size());
  EXPECT_EQ(0, ra_.can_write);
  EXPECT_NE(0, a_->flags() & Session::kWriteBlocked);
  // Writes while blocked are refused at once.
  EXPECT_EQ(2, a_->SendStreamFrame(ca_->sent[0]));
  ca_->refuse_after = -1;
  a_->OnCanWrite(&pending);
  EXPECT_EQ(4u, ca_->sent.size());
  EXPECT_EQ(1, ra_.can_write);
}

TEST_F(NytSessionStreams, PaddingUsesStreamDataThenRandomBytesBelow2048) {
  SessionFixtureOptions o;
  o.linked = false;
  Open(o);
  StreamFrame large;
  a_->GetStreamFrameForPadding(&large, 2048);
  EXPECT_TRUE(large.payload.empty());
  StreamFrame small;
  a_->GetStreamFrameForPadding(&small, 300);
  EXPECT_EQ(300u, small.payload.total_length());
  StreamBase* s = a_->CreateOutgoingStream(0, {});
  Send(s, "retransmittable");
  StreamFrame filled;
  a_->GetStreamFrameForPadding(&filled, 1200);
  EXPECT_EQ(s->GetId(), filled.stream_id);
  EXPECT_NE(0, filled.sending_attribute & StreamFrame::kAttributePadding);
}

TEST_F(NytSessionStreams, BidirectionalPairsWorkBothWaysWithPendingOptions) {
  Open();
  std::vector<std::string> at_a, at_b;
  BidirectionalStream* remote = nullptr;
  rb_.on_bidi = [&](BidirectionalStream* pair) {
    remote = pair;
    pair->SetFrameCallback([&](BufferSlice& d) {
      at_b.push_back(SessionText(d));
      return true;
    }, 0);
  };
  BidirectionalStream* local = a_->CreateBidirectionalStream(2, {'b'});
  ASSERT_NE(nullptr, local);
  EXPECT_EQ(3, local->GetDirection());
  EXPECT_EQ(3, local->HasOpenHalf());
  local->SetFrameCallback([&](BufferSlice& d) {
    at_a.push_back(SessionText(d));
    return true;
  }, 0);
  // Held back until the peer's half has its own id.
  local->SetPriority(5, false);
  EXPECT_FALSE(local->split());
  Send(local, "ping");
  Run(5000);
  ASSERT_NE(nullptr, remote);
  EXPECT_EQ(local->GetId(), remote->GetId());
  EXPECT_EQ((std::vector<std::string>{"ping"}), at_b);
  Send(remote, "pong");
  Run(5000);
  EXPECT_EQ((std::vector<std::string>{"pong"}), at_a);
  EXPECT_TRUE(local->split());
  const uint16_t b_out = remote->outgoing()->GetId();
  EXPECT_EQ(1, b_out % 2);
  EXPECT_EQ(b_out, local->incoming()->GetId());
  // The held-back priority reached the peer's writer.
  EXPECT_EQ(5, b_->scheduler().GetStreamPriority(b_out));
  // Halves are not reachable as plain streams.
  EXPECT_EQ(local, a_->GetStream(local->GetId()));
  EXPECT_EQ(nullptr, a_->GetStream(b_out));
  // A second opening of the peer's pair is illegal.
  NytLogCapture log;
  b_->OnStreamFrameReceived(RawFrame(static_cast<uint16_t>(local->GetId() + 2), 2, local->GetId()));
  ASSERT_EQ(1u, rb_.closes.size());
  EXPECT_EQ(kIllegalOperation, rb_.closes[0].error);
  EXPECT_EQ(0u, b_->bidirectional_count());
}

TEST_F(NytSessionStreams, ClosedPairReportsToThePeerAndWriteFails) {
  Open();
  BidirectionalStream* remote = nullptr;
  rb_.on_bidi = [&](BidirectionalStream* pair) { remote = pair; };
  BidirectionalStream* local = a_->CreateBidirectionalStream(0, {});
  Send(local, "x");
  Run(5000);
  ASSERT_NE(nullptr, remote);
  EXPECT_TRUE(a_->CloseBidirectionalStream(local->GetId(), kNoError, "done", kBidiOutgoingSide, kCloseGracefully));
  EXPECT_EQ(WriteResult::kBrokenPipe, WriteResultCode(local->Write(SessionBytes("late"), 0, 0, 0)));
  EXPECT_EQ(kBidiIncomingSide, local->HasOpenHalf());
  Run(10000);
  ASSERT_EQ(1u, rb_.bidi_closed.size());
  EXPECT_EQ(kBidiOutgoingSide, remote->HasOpenHalf());
  EXPECT_FALSE(a_->CloseBidirectionalStream(999, kNoError, "", 3, 0));
}

}  // namespace
}  // namespace zorva::nyt
