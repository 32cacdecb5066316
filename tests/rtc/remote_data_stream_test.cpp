// The receiving end of a data stream: recognition from the description,
// parsing, unordered delivery and ordered delivery with its bounded wait.
// The ordering cases feed packets straight into the receive paths at chosen
// times; the stream they listen to is a real one of a simulated session.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/alloc_counting.h"
#include "data_stream_rig.h"
#include "fakes/service_log_capture.h"
#include "rtc/media_transport/remote_data_stream.h"

namespace zorva::rtc {
namespace {

using zorva::testing::dataStreamMeta;
using zorva::testing::dataStreamPacket;
using zorva::testing::DataStreamRecorder;
using zorva::testing::DataStreamSimPair;

// Shared ground for the cases: a simulated session, one stream of it, and a recorder for what a
// receiver reports. Receivers are locals of the test bodies, so they are gone before the recorder
// and the session they point to.
class RemoteDataStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.establish());
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(dataStreamMeta(7, 3, true, false).Write(bytes));
    // The receiver under test attaches to this stream, but takes its settings from the description
    // passed to create. One stream therefore serves ordered and unordered receivers alike.
    stream_ = pair_.client.session()->CreateOutgoingStream(kDataStreamTypeId, bytes);
    ASSERT_NE(nullptr, stream_);
  }
  std::unique_ptr<RemoteDataStream> make(bool ordered, bool sync, uint16_t waitMs = 1000) {
    auto remote = RemoteDataStream::create(stream_, dataStreamMeta(7, 3, ordered, sync, waitMs));
    // EXPECT and a null check, since the ASSERT macros return without a value and do not compile
    // in a function that returns one. On failure the caller gets a null pointer.
    EXPECT_NE(nullptr, remote);
    if (remote != nullptr) remote->setObserver(&recorder_);
    return remote;
  }
  // An ordered stream that has delivered `first` and expects first + 1.
  std::unique_ptr<RemoteDataStream> started(uint32_t first, uint16_t waitMs = 1000) {
    auto remote = make(true, false, waitMs);
    // The frame arrives at time 0, so the tick at kStartWaitMs is exactly its start deadline and
    // releases it. Cases that follow must use later times; they begin at 200.
    remote->receiveOrdered(dataStreamPacket(first, "p"), 0);
    remote->tick(RemoteDataStream::kStartWaitMs);
    EXPECT_EQ(std::vector<uint32_t>{first}, recorder_.sequences());
    // Drops the starting frame so that sequences() in the caller begins with its own frames. The
    // created event stays in the recorder.
    recorder_.frames.clear();
    return remote;
  }

  DataStreamSimPair pair_{nyt::sim::LinkConfig{}};
  nyt::StreamBase* stream_ = nullptr;
  DataStreamRecorder recorder_;
};

TEST_F(RemoteDataStreamTest, OnlyDataStreamDescriptionsAreRecognised) {
  struct Case {
    const char* name;
    std::function<nyt::MediaStreamMeta()> meta;
    bool recognised;
  };
  const Case cases[] = {
      {"data stream", [] { return dataStreamMeta(1, 0, false, false); }, true},
      {"field 6 absent",
       [] {
         nyt::MediaStreamMeta m(2, 0, 1, "a");
         // These flag values are acceptable: the cases below show that a false first value or a
         // third value of 1 is refused, while the second is not looked at. The refusal here must
         // come from the field.
         m.SetFlags(nyt::MediaStreamMetaFlags{true, 2, 2});
         return m;
       },
       false},
      {"field 6 not 0",
       [] {
         nyt::MediaStreamMeta m = dataStreamMeta(1, 0, false, false);
         m.SetField(nyt::MediaStreamMeta::kField6, 1);
         return m;
       },
       false},
      {"version 1",
       [] {
         nyt::MediaStreamMeta m = dataStreamMeta(1, 0, false, false);
         m.set_version(1);
         return m;
       },
       false},
      {"version 0",
       [] {
         nyt::MediaStreamMeta m = dataStreamMeta(1, 0, false, false);
         m.set_version(0);
         return m;
       },
       false},
      {"media type 1",
       [] {
         nyt::MediaStreamMeta m = dataStreamMeta(1, 0, false, false);
         m.SetFlags(nyt::MediaStreamMetaFlags{true, 2, 1});
         return m;
       },
       false},
      {"flag clear",
       [] {
         nyt::MediaStreamMeta m = dataStreamMeta(1, 0, false, false);
         m.SetFlags(nyt::MediaStreamMetaFlags{false, 2, 2});
         return m;
       },
       false},
      {"header kind not tested",
       [] {
         nyt::MediaStreamMeta m = dataStreamMeta(1, 0, false, false);
         m.SetFlags(nyt::MediaStreamMetaFlags{true, 1, 2});
         return m;
       },
       true},
  };
  for (const Case& c : cases) {
    // Through the wire form, as the receiving side sees it.
    std::vector<uint8_t> bytes;
    // The description must be writable even in the cases that are refused, versions 0 and 1
    // included. That places the refusal on the reading side.
    ASSERT_TRUE(c.meta().Write(bytes)) << c.name;
    nyt::MediaStreamMeta parsed;
    const bool ok = parsed.Parse(bytes);
    // A description that fails to parse counts as not recognised, and create is then not called on
    // it. A receiver that is made here is a temporary and ends with the statement.
    const bool recognised = ok && RemoteDataStream::create(stream_, parsed) != nullptr;
    EXPECT_EQ(c.recognised, recognised) << c.name;
  }
}

TEST_F(RemoteDataStreamTest, ReadsItsDescriptionAndAnnouncesItselfOnce) {
  // The capture has to exist before the receiver is made and observed, or the announcement line
  // would be missed.
  zorva::testing::ServiceLogCapture logs;
  nyt::MediaStreamMeta meta = dataStreamMeta(4242, 13, true, true, 750, "bob");
  auto a = RemoteDataStream::create(stream_, meta);
  auto b = RemoteDataStream::create(stream_, meta);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  // Ids are handed out in sequence, so no other receiver may be made between the two create calls.
  EXPECT_EQ(a->uniqueId() + 1, b->uniqueId());
  EXPECT_EQ(5u, a->streamId());  // low three bits of 13
  EXPECT_EQ(4242u, a->uid());
  EXPECT_EQ("bob", a->userAccount());
  EXPECT_EQ(750, a->orderedWaitMs());
  EXPECT_TRUE(a->ordered());
  EXPECT_TRUE(a->sync());

  a->setObserver(&recorder_);
  // Setting the same observer again must not repeat the announcement: one created event and one
  // log line are expected below. The line carries the id of a, so b cannot be counted by mistake.
  a->setObserver(&recorder_);
  ASSERT_EQ(1u, recorder_.created.size());
  EXPECT_EQ(a->uniqueId(), recorder_.created[0]);
  EXPECT_EQ(4242u, recorder_.lastUid);
  EXPECT_EQ("bob", recorder_.lastAccount);
  EXPECT_EQ(1, recorder_.lastInfo.sync);
  EXPECT_EQ(1, recorder_.lastInfo.ordered);
  EXPECT_TRUE(recorder_.lastInfo.hasStreamId);
  EXPECT_EQ(5, recorder_.lastInfo.streamId);
  EXPECT_EQ("topic", recorder_.lastInfo.meta);
  EXPECT_EQ(0, recorder_.lastInfo.priority);
  EXPECT_EQ(1, logs.count("[data] created remote uid: 4242, user: bob, streamid: 5, uniqueid: " +
                          std::to_string(a->uniqueId()) + ", ordered: true[750], sync: true, meta: topic"));
}

TEST_F(RemoteDataStreamTest, UnorderedStreamsDeliverAsFramesArrive) {
  auto plain = make(false, false);
  // Both receivers report to the same recorder; their frames are told apart by unique id and by
  // the sync flag.
  auto sync = make(false, true);
  PropertyMap options;
  // The explicit length of 4 keeps the zero bytes. Built from the plain literal, the string would
  // end after its first byte.
  ASSERT_TRUE(options.set(1, std::string("\x10\x00\x00\x00", 4)));
  for (uint32_t seq : {5u, 3u, 9u}) {
    plain->receiveUnordered(dataStreamPacket(seq, "abc", options));
    sync->receiveUnordered(dataStreamPacket(seq, "abc", options));
  }
  ASSERT_EQ(6u, recorder_.frames.size());
  for (size_t i = 0; i < 6; ++i) {
    const auto& f = recorder_.frames[i];
    // Each number goes to plain first and to sync second, so even entries belong to plain and odd
    // ones to sync. Swapping the two calls above would break this.
    const bool isSync = i % 2 == 1;
    EXPECT_EQ(isSync, f.sync);
    EXPECT_EQ(isSync ? sync->uniqueId() : plain->uniqueId(), f.uniqueId);
    if (isSync) {
      EXPECT_EQ(f.sequence, f.syncSequence);
    }
    EXPECT_EQ("abc", f.payload);
    EXPECT_EQ(options, f.options);
    // The reported length covers more than the payload: 18 in total, of which "abc" gives 3.
    EXPECT_EQ(8u + 2 + 5 + 3, f.length);
  }
  // 3 comes out after 5, so an unordered stream neither sorts nor treats a lower number as late.
  EXPECT_EQ((std::vector<uint32_t>{5, 5, 3, 3, 9, 9}), recorder_.sequences());
}

TEST_F(RemoteDataStreamTest, MalformedPacketsAreDropped) {
  auto unordered = make(false, false);
  auto ordered = make(true, false);
  std::vector<nyt::BufferSlice> bad = {
      dataStreamPacket(1, "abcd", {}, +1),  // states one byte more than it has
      dataStreamPacket(1, "abcd", {}, -1),  // one byte less
      nyt::BufferSlice(),
  };
  const uint8_t badMode[] = {12, 0x80, 1, 0, 0, 0, 0, 0, 2, 0, 'x', 'y'};
  bad.emplace_back(nyt::BufferBlock::CreateFrom(badMode, sizeof(badMode)));
  const uint8_t overrun[] = {12, 0x80, 1, 0, 0, 0, 0, 0, 0, 9, 'x', 'y'};
  bad.emplace_back(nyt::BufferBlock::CreateFrom(overrun, sizeof(overrun)));
  for (const auto& p : bad) {
    unordered->receiveUnordered(p);
    // Both receive paths get the same bad packets, the empty slice included, because each has to
    // refuse them by itself.
    ordered->receiveOrdered(p, 0);
  }
  EXPECT_TRUE(recorder_.frames.empty());
  // A malformed packet must not start the order either; otherwise its number would decide what the
  // receiver expects next.
  EXPECT_FALSE(ordered->startedForTest());
  // A packet stating the length it has passes.
  unordered->receiveUnordered(dataStreamPacket(1, "abcd"));
  // Shows that this receiver does deliver, so the empty recorder above was due to the packets and
  // not to a receiver that passes nothing on.
  EXPECT_EQ(1u, recorder_.frames.size());
}

TEST_F(RemoteDataStreamTest, FirstFrameWaitsForSlightlyOlderOnes) {
  zorva::testing::ServiceLogCapture logs;
  auto remote = make(true, false);
  remote->receiveOrdered(dataStreamPacket(100, "x"), 1000);
  EXPECT_TRUE(recorder_.frames.empty());
  // The order starts five numbers before the first frame: 100 - 5 = 95. The queue then has six
  // positions, the empty 95 to 99 and the held 100.
  EXPECT_EQ(95u, remote->expectedSequenceForTest());
  EXPECT_EQ(6u, remote->queueSizeForTest());
  // Out of order, all within 100 ms.
  const uint32_t late[] = {97, 95, 96, 99, 98};
  // Arrival times run from 1010 to 1050, before the deadline at 1100. 97 has to wait, 95 goes out
  // alone, 96 takes 97 with it, 99 waits again, and 98 releases 98, 99 and 100. No tick is needed,
  // as receiving a frame also delivers what has become ready.
  for (uint32_t i = 0; i < 5; ++i) remote->receiveOrdered(dataStreamPacket(late[i], "x"), 1010 + i * 10);
  EXPECT_EQ((std::vector<uint32_t>{95, 96, 97, 98, 99, 100}), recorder_.sequences());
  EXPECT_EQ(0u, remote->queueSizeForTest());
  EXPECT_EQ(101u, remote->expectedSequenceForTest());
  EXPECT_EQ(0, logs.count("[data] discarded"));
}

TEST_F(RemoteDataStreamTest, FirstFrameAloneIsDeliveredAtItsDeadlineWithoutDiscardLine) {
  zorva::testing::ServiceLogCapture logs;
  auto remote = make(true, false);
  remote->receiveOrdered(dataStreamPacket(100, "x"), 1000);
  remote->tick(1099);
  EXPECT_TRUE(recorder_.frames.empty());
  // The deadline is inclusive: 1000 + 100 = 1100 releases the frame, and 1099 does not.
  remote->tick(1100);
  EXPECT_EQ(std::vector<uint32_t>{100}, recorder_.sequences());
  // Numbers 95 to 99 were only assumed to exist, so giving them up is not reported as a loss.
  // Cases that count discard lines after started() rely on this.
  EXPECT_EQ(0, logs.count("[data] discarded"));
}

TEST_F(RemoteDataStreamTest, MissingFrameIsDiscardedAfterTheOrderedWait) {
  zorva::testing::ServiceLogCapture logs;
  auto remote = started(10, 1000);
  // 12 arrives while 11 is expected, which opens a gap of one with its deadline at 200 + 1000 =
  // 1200.
  remote->receiveOrdered(dataStreamPacket(12, "x"), 200);
  EXPECT_TRUE(recorder_.frames.empty());
  remote->tick(1199);
  EXPECT_TRUE(recorder_.frames.empty());
  EXPECT_EQ(0, logs.count("[data] discarded"));
  remote->tick(1200);
  EXPECT_EQ(std::vector<uint32_t>{12}, recorder_.sequences());
  EXPECT_EQ(1, logs.count("[data] discarded remote uid: 7, user: alice, streamid: 3, uniqueid: " +
                          std::to_string(remote->uniqueId()) + ", discarded 1 expired frames over 1000 ms"));
  // A frame that arrives after its place was given up is late.
  remote->receiveOrdered(dataStreamPacket(11, "x"), 1300);
  EXPECT_EQ(std::vector<uint32_t>{12}, recorder_.sequences());
}

TEST_F(RemoteDataStreamTest, GapFilledInTimeIsDeliveredInOrder) {
  auto remote = started(10);
  remote->receiveOrdered(dataStreamPacket(13, "x"), 200);
  // 12 fills its place but cannot go out while 11 is missing. When 11 arrives, all three leave
  // within that call, long before the deadline at 1200.
  remote->receiveOrdered(dataStreamPacket(12, "x"), 210);
  EXPECT_TRUE(recorder_.frames.empty());
  remote->receiveOrdered(dataStreamPacket(11, "x"), 220);
  EXPECT_EQ((std::vector<uint32_t>{11, 12, 13}), recorder_.sequences());
}

TEST_F(RemoteDataStreamTest, RepeatedFrameChangesNothing) {
  auto remote = started(10);
  remote->receiveOrdered(dataStreamPacket(11, "x"), 200);
  remote->receiveOrdered(dataStreamPacket(13, "x"), 210);
  // At this point 11 is out, 12 is expected and missing, and 13 is held, so the queue has two
  // positions.
  const uint32_t expected = remote->expectedSequenceForTest();
  const size_t queued = remote->queueSizeForTest();
  // 11 and 10 were already delivered and 3 is older than the start. The last number lies
  // 0x80000008 past the expected 12, more than half the number space, so it counts as behind and
  // not as far ahead.
  for (uint32_t seq : {11u, 10u, 3u, 0x80000000u + 20u}) remote->receiveOrdered(dataStreamPacket(seq, "x"), 220);
  EXPECT_EQ(std::vector<uint32_t>{11}, recorder_.sequences());
  EXPECT_EQ(expected, remote->expectedSequenceForTest());
  EXPECT_EQ(queued, remote->queueSizeForTest());
}

TEST_F(RemoteDataStreamTest, LargeJumpIsLoggedOnceAndStillWaits) {
  zorva::testing::ServiceLogCapture logs;
  auto remote = started(10, 500);
  // 161 arrives while 11 is expected, so 150 numbers, 11 to 160, are missing. They share one
  // deadline, 200 + 500 = 700.
  remote->receiveOrdered(dataStreamPacket(11 + 150, "x"), 200);
  EXPECT_EQ(1, logs.count("[data] lost too much frames remote uid: 7, user: alice, streamid: 3, uniqueid: " +
                          std::to_string(remote->uniqueId()) + ", expected: 11, received: 161"));
  // 162 follows directly on 161 and opens no gap of its own, so the warning is not repeated
  // although 11 is still expected.
  remote->receiveOrdered(dataStreamPacket(162, "x"), 210);
  EXPECT_EQ(1, logs.count("[data] lost too much frames"));
  remote->tick(699);
  EXPECT_TRUE(recorder_.frames.empty());
  remote->tick(700);
  EXPECT_EQ((std::vector<uint32_t>{161, 162}), recorder_.sequences());
  // The whole gap is given up in one step and gives one line with the total, not a line for each
  // number.
  EXPECT_EQ(1, logs.count("discarded 150 expired frames over 500 ms"));
}

TEST_F(RemoteDataStreamTest, JumpBeyondTheBoundRestartsTheOrder) {
  zorva::testing::ServiceLogCapture logs;
  auto remote = started(10);
  remote->receiveOrdered(dataStreamPacket(13, "x"), 200);  // 11 and 12 missing
  // The queue ends at 13, so its next position is 14. This number skips 14 to far - 1, which is 50
  // more than the bound.
  const uint32_t far = 13 + 1 + RemoteDataStream::kMaxQueuePositions + 50;
  remote->receiveOrdered(dataStreamPacket(far, "x"), 210);
  // What was held goes out, then the new frame at once.
  EXPECT_EQ((std::vector<uint32_t>{13, far}), recorder_.sequences());
  EXPECT_EQ(0u, remote->queueSizeForTest());
  EXPECT_EQ(far + 1, remote->expectedSequenceForTest());
  EXPECT_EQ(1, logs.count("[data] lost too much frames"));
  // Two placeholders and every skipped number.
  const size_t skipped = far - 11 - 3;
  EXPECT_EQ(1, logs.count("discarded " + std::to_string(skipped + 2) + " expired frames"));
  // The order goes on from the far number, so its successor is delivered without waiting.
  remote->receiveOrdered(dataStreamPacket(far + 1, "x"), 220);
  EXPECT_EQ(3u, recorder_.frames.size());
}

// Jumps each short of the bound add up: the queue holds at most the bound
// in all, every frame still goes out, and the restarts are counted but
// logged at most once per interval.
TEST_F(RemoteDataStreamTest, JumpsThatAddUpStayWithinTheBoundInAll) {
  zorva::testing::ServiceLogCapture logs;
  auto remote = started(10);
  // One jump of this size fits and leaves 1000 positions of room; a second one on top of it does
  // not.
  const uint32_t step = RemoteDataStream::kMaxQueuePositions - 1000;
  uint32_t seq = 11;
  for (uint64_t k = 1; k <= 20; ++k) {
    seq += step;
    remote->receiveOrdered(dataStreamPacket(seq, "x"), 200 + k);
    // Checked after each packet, because the bound must hold while gaps pile up and not just at
    // the end.
    ASSERT_LE(remote->queueSizeForTest(), RemoteDataStream::kMaxQueuePositions) << k;
  }
  // Every second jump would pass the bound.
  EXPECT_EQ(10u, remote->boundRestarts());
  EXPECT_EQ(20u, recorder_.frames.size());
  EXPECT_EQ(seq + 1, remote->expectedSequenceForTest());
  // The ten restarts fall between 202 and 220, inside one log interval, so the first is logged and
  // the others are just counted.
  EXPECT_EQ(1, logs.count("[data] discarded"));
  seq += 2 * RemoteDataStream::kMaxQueuePositions;
  // The first logged restart was at 202, so this is exactly one interval later. The queue is empty
  // by now, but a jump of twice the bound forces a restart by itself.
  remote->receiveOrdered(dataStreamPacket(seq, "x"), 200 + RemoteDataStream::kRestartLogIntervalMs + 2);
  EXPECT_EQ(11u, remote->boundRestarts());
  EXPECT_EQ(2, logs.count("[data] discarded")) << "a new interval logs again";
}

// A peer choosing its numbers decides how far ahead a frame lands; the
// receiver's cost of holding it must not follow. Once one gap has been held
// and given up, a frame at the bound allocates no more than one just past
// the next number, and only the frame itself is held.
TEST_F(RemoteDataStreamTest, FarJumpCostsWhatANearOneCosts) {
  auto remote = started(10, 500);
  // Warms up the queue: 11 and 12 form a gap that is held and then given up at 700, so that
  // storage made on first use is not counted below.
  remote->receiveOrdered(dataStreamPacket(13, "w"), 200);
  remote->tick(700);
  ASSERT_EQ(std::vector<uint32_t>{13}, recorder_.sequences());
  uint64_t nowMs = 1000;
  std::vector<long> allocations;
  // The last distance needs kMaxQueuePositions - 1 empty positions plus the frame, exactly the
  // bound, so it is still held and causes no restart.
  for (const uint32_t ahead : {2u, 150u, RemoteDataStream::kMaxQueuePositions - 1}) {
    const uint32_t seq = remote->expectedSequenceForTest() + ahead;
    // Built before counting starts, so that the packet's own allocations are not charged to the
    // receiver.
    const nyt::BufferSlice packet = dataStreamPacket(seq, "far");
    testing_alloc::startCountingThisThread();
    remote->receiveOrdered(packet, nowMs);
    // stopCounting runs before push_back does, so growth of the vector is not counted.
    allocations.push_back(testing_alloc::stopCounting());
    // The queue size counts positions, missing ones included, while the held count covers real
    // frames. A gap of 150 gives 151 positions but one held frame.
    EXPECT_EQ(ahead + 1, remote->queueSizeForTest()) << ahead;
    EXPECT_EQ(1u, remote->heldFramesForTest()) << ahead;
    // Given up at its deadline, the whole gap at once; then the frame.
    remote->tick(nowMs + 499);
    EXPECT_EQ(ahead + 1, remote->queueSizeForTest()) << ahead;
    remote->tick(nowMs + 500);
    EXPECT_EQ(0u, remote->queueSizeForTest()) << ahead;
    EXPECT_EQ(seq, recorder_.sequences().back()) << ahead;
    EXPECT_EQ(seq + 1, remote->expectedSequenceForTest()) << ahead;
    // Moves past the tick at nowMs + 500, so the time given to the receiver does not run
    // backwards.
    nowMs += 1000;
  }
  EXPECT_EQ((std::vector<long>{0, 0, 0}), allocations);
}

// A frame that lands inside a gap splits it; both parts keep the deadline
// the gap had, and a later gap keeps its own.
TEST_F(RemoteDataStreamTest, FramesInsideOneGapKeepItsDeadline) {
  zorva::testing::ServiceLogCapture logs;
  auto remote = started(10, 500);
  remote->receiveOrdered(dataStreamPacket(20, "x"), 200);  // 11..19 wait until 700
  // Splits the gap into 11 to 14 and 16 to 19. Both still end at 700; a deadline counted anew from
  // this arrival would be 900.
  remote->receiveOrdered(dataStreamPacket(15, "x"), 400);
  remote->receiveOrdered(dataStreamPacket(25, "x"), 450);  // 21..24 wait until 950
  // The positions run from 11 to 25, which makes 15. The held frames are 15, 20 and 25.
  EXPECT_EQ(15u, remote->queueSizeForTest());
  EXPECT_EQ(3u, remote->heldFramesForTest());
  remote->tick(699);
  EXPECT_TRUE(recorder_.frames.empty());
  remote->tick(700);
  // Both halves expire together, 4 + 4 = 8 numbers in one line. 25 stays behind the gap 21 to 24,
  // which has until 950.
  EXPECT_EQ((std::vector<uint32_t>{15, 20}), recorder_.sequences());
  EXPECT_EQ(1, logs.count("discarded 8 expired frames over 500 ms"));
  remote->receiveOrdered(dataStreamPacket(22, "x"), 900);
  remote->tick(949);
  EXPECT_EQ(2u, recorder_.frames.size());
  // 21 arrives one millisecond before the deadline and takes 22 with it. 23 and 24 are still
  // missing and keep the deadline of 950, so the next tick discards two.
  remote->receiveOrdered(dataStreamPacket(21, "x"), 949);
  EXPECT_EQ((std::vector<uint32_t>{15, 20, 21, 22}), recorder_.sequences());
  remote->tick(950);
  EXPECT_EQ((std::vector<uint32_t>{15, 20, 21, 22, 25}), recorder_.sequences());
  EXPECT_EQ(1, logs.count("discarded 2 expired frames over 500 ms"));
  EXPECT_EQ(0u, remote->queueSizeForTest());
}

TEST_F(RemoteDataStreamTest, HostileSequenceHalfwayRoundDoesNotExhaustMemory) {
  auto remote = started(10);
  // Just inside the half of the number space taken as ahead.
  remote->receiveOrdered(dataStreamPacket(11 + 0x7FFFFFF0u, "x"), 200);
  // The jump would need about two thousand million positions. It is far past the bound, so the
  // order restarts and the frame goes out at once instead of being queued.
  EXPECT_LE(remote->queueSizeForTest(), RemoteDataStream::kMaxQueuePositions + 1);
  EXPECT_EQ(1u, recorder_.frames.size());
}

TEST_F(RemoteDataStreamTest, SequenceNumbersWrapWithoutBeingLate) {
  auto remote = started(0xFFFFFFFEu);
  // 0xFFFFFFFF is expected, and 0 is one step ahead of it when counted modulo 2^32. A plain
  // comparison would call it smaller and drop it as late.
  remote->receiveOrdered(dataStreamPacket(0, "x"), 200);
  remote->receiveOrdered(dataStreamPacket(1, "x"), 210);
  EXPECT_TRUE(recorder_.frames.empty());
  remote->receiveOrdered(dataStreamPacket(0xFFFFFFFFu, "x"), 220);
  EXPECT_EQ((std::vector<uint32_t>{0xFFFFFFFFu, 0, 1}), recorder_.sequences());
  // After the wrap the order simply continues at 2, and the next frame passes without a wait.
  EXPECT_EQ(2u, remote->expectedSequenceForTest());
  remote->receiveOrdered(dataStreamPacket(2, "x"), 230);
  EXPECT_EQ(4u, recorder_.frames.size());
}

TEST_F(RemoteDataStreamTest, DestroyDeliversQueuedFramesFirst) {
  auto remote = make(true, false);
  remote->receiveOrdered(dataStreamPacket(20, "a"), 0);
  remote->receiveOrdered(dataStreamPacket(18, "b"), 1);
  remote->receiveOrdered(dataStreamPacket(23, "c"), 2);
  EXPECT_TRUE(recorder_.frames.empty());
  // No tick has run, so every frame is still waiting. Destroying the receiver skips the empty
  // positions and delivers 18, 20 and 23 in order, and the observer hears of the end after the
  // last of them.
  remote->destroy();
  EXPECT_EQ((std::vector<std::string>{"created", "frame 18", "frame 20", "frame 23", "destroyed"}),
            recorder_.events);
  EXPECT_EQ(0u, remote->queueSizeForTest());
}

TEST_F(RemoteDataStreamTest, OrderedSyncStreamDeliversThroughTheFrameCall) {
  auto remote = make(true, true);
  remote->receiveOrdered(dataStreamPacket(1, "a"), 0);
  remote->tick(100);
  ASSERT_EQ(1u, recorder_.frames.size());
  // The stream is described as sync, yet its frames are reported as ordinary ones, unlike those of
  // an unordered sync stream. Ordering decides which call is used.
  EXPECT_FALSE(recorder_.frames[0].sync);
}

TEST_F(RemoteDataStreamTest, ReleasedByItsObserverMidFlush) {
  auto remote = started(10);
  remote->receiveOrdered(dataStreamPacket(12, "x"), 200);
  remote->receiveOrdered(dataStreamPacket(13, "x"), 200);
  // Set after started(), whose own delivery of frame 10 would otherwise trigger it. The receiver
  // is deleted inside its own delivery loop, so it must not touch its members after the callback
  // returns.
  recorder_.onFrame = [&](const DataStreamFrame&) { remote.reset(); };
  remote->receiveOrdered(dataStreamPacket(11, "x"), 210);
  EXPECT_EQ(nullptr, remote);
  // 11 made 12 and 13 ready as well, but the receiver is gone after the first callback and they
  // must not be delivered.
  EXPECT_EQ(std::vector<uint32_t>{11}, recorder_.sequences());
}

TEST_F(RemoteDataStreamTest, QueueGrowsAndKeepsPositions) {
  // The wait of 60000 ms keeps the gap open, since the frames arrive at 200 and 210.
  auto remote = started(0, 60000);
  // 300 frames in reverse order: the queue grows past its first room.
  for (uint32_t seq = 300; seq >= 2; --seq) remote->receiveOrdered(dataStreamPacket(seq, std::to_string(seq)), 200);
  EXPECT_TRUE(recorder_.frames.empty());
  // The first frame, 300, already opens positions 1 to 300. The later ones fill places inside that
  // range, so the size stays the same.
  EXPECT_EQ(300u, remote->queueSizeForTest());
  remote->receiveOrdered(dataStreamPacket(1, "1"), 210);
  ASSERT_EQ(300u, recorder_.frames.size());
  for (uint32_t i = 0; i < 300; ++i) {
    EXPECT_EQ(i + 1, recorder_.frames[i].sequence);
    // Each payload spells its own number, so a frame moved to a wrong position while the queue
    // grew would show here even if the numbers looked right.
    EXPECT_EQ(std::to_string(i + 1), recorder_.frames[i].payload);
  }
}

TEST_F(RemoteDataStreamTest, StreamCallbackOutlivingItsReceiverReachesNoOne) {
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(dataStreamMeta(7, 4, false, false).Write(bytes));
  nyt::StreamBase* other = pair_.client.session()->CreateOutgoingStream(kDataStreamTypeId, bytes);
  ASSERT_NE(nullptr, other);
  auto first = make(false, false);
  nyt::BufferSlice one = dataStreamPacket(1, "one");
  // Goes through the stream's registered callback instead of calling the receive method, because
  // the lookup behind that callback is what this case is about.
  stream_->InvokeFrameCallback(one);
  ASSERT_EQ(1u, recorder_.frames.size());
  first->destroy();
  first.reset();
  // A receiver made next, on another stream, takes the place the first one
  // left in the callbacks' lookup; the first stream's callback must not
  // reach it.
  auto second = RemoteDataStream::create(other, dataStreamMeta(7, 4, false, false));
  ASSERT_NE(nullptr, second);
  second->setObserver(&recorder_);
  nyt::BufferSlice two = dataStreamPacket(2, "two");
  stream_->InvokeFrameCallback(two);
  EXPECT_EQ(1u, recorder_.frames.size());
  // The same packet on the second stream does arrive, which shows that the second receiver was
  // live and that the call before was stopped by the lookup.
  other->InvokeFrameCallback(two);
  ASSERT_EQ(2u, recorder_.frames.size());
  EXPECT_EQ(second->uniqueId(), recorder_.frames.back().uniqueId);
  EXPECT_EQ("two", recorder_.frames.back().payload);
}

}  // namespace
}  // namespace zorva::rtc
