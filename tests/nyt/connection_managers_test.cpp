// The connection's bookkeeping: stream ids, copies of frames sent on several
// paths, and the reliable, ordered control frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nyt/network/control_frame_manager.h"
#include "nyt/network/sent_frame_manager.h"
#include "nyt/network/stream_id_manager.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

using ::zorva::nyt::testing::NytLogCapture;

constexpr int64_t kConnSec = 1000000;

bool ConnLogHas(const NytLogCapture& log, const std::string& text) {
  for (const auto& [level, line] : log.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(NytConnection, StreamIdsAlternateParityAndWaitBeforeReuse) {
  for (int perspective : {1, 0}) {
    StreamIdManager ids(perspective);
    const uint16_t first = perspective == 1 ? 1 : 2;
    for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(first + 2 * i, ids.Allocate(kConnSec).second) << perspective;
  }
  StreamIdManager ids(1);
  const int64_t t0 = 5 * kConnSec;
  EXPECT_EQ(1, ids.Allocate(t0).second);
  ids.Retire(1, t0);
  // 9.9 s later fresh ids still come first.
  for (int i = 0; i < 120; ++i) EXPECT_NE(1, ids.Allocate(t0 + 9900000).second);
  // Once 10 s old, the retired id comes back when it reaches the front.
  std::vector<uint16_t> later;
  for (int i = 0; i < 60; ++i) later.push_back(ids.Allocate(t0 + 10 * kConnSec).second);
  EXPECT_NE(std::find(later.begin(), later.end(), 1), later.end());
}

TEST(NytConnection, StreamIdsRunOutAfter30000) {
  NytLogCapture log;
  StreamIdManager ids(0);
  uint16_t last = 0;
  for (int i = 0; i < 30000; ++i) {
    const auto [ok, id] = ids.Allocate(kConnSec);
    ASSERT_TRUE(ok) << i;
    last = id;
  }
  EXPECT_EQ(60000, last);
  EXPECT_FALSE(ids.Allocate(kConnSec).first);
  EXPECT_TRUE(ConnLogHas(log, "no available outgoing stream to create, "));
  // A retired id is handed out at once when every id exists.
  ids.Retire(42, 2 * kConnSec);
  const auto [ok, id] = ids.Allocate(2 * kConnSec);
  EXPECT_TRUE(ok);
  EXPECT_EQ(42, id);
}

TEST(NytConnection, SentFramesInModeOneActOnTheLastCopy) {
  SentFrameManager m(1);
  std::optional<uint32_t> single = 99;
  m.Register(&single, kConnSec, 1);
  EXPECT_FALSE(single.has_value());
  EXPECT_TRUE(m.OnAcked(single, kConnSec));
  EXPECT_TRUE(m.OnLost(single, kConnSec));

  // Lost on both paths: the first loss waits, the second acts.
  std::optional<uint32_t> a;
  m.Register(&a, kConnSec, 2);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(m.OnLost(a, kConnSec));
  EXPECT_TRUE(m.OnLost(a, kConnSec));
  // Lost once, then acknowledged: the ack counts, a later loss does not.
  std::optional<uint32_t> b;
  m.Register(&b, kConnSec, 3);
  EXPECT_FALSE(m.OnLost(b, kConnSec));
  EXPECT_TRUE(m.OnAcked(b, kConnSec));
  EXPECT_FALSE(m.OnLost(b, kConnSec));
  // Two acknowledgements: the first only.
  std::optional<uint32_t> c;
  m.Register(&c, kConnSec, 2);
  EXPECT_TRUE(m.OnAcked(c, kConnSec));
  EXPECT_FALSE(m.OnAcked(c, kConnSec));
  EXPECT_EQ(3u, m.record_count());
}

TEST(NytConnection, SentFrameRecordsLeaveTheFrontAtMostOncePerSecond) {
  SentFrameManager m(1);
  std::optional<uint32_t> a, b;
  m.Register(&a, kConnSec, 2);
  m.Register(&b, kConnSec, 2);
  m.OnAcked(a, kConnSec);  // the first cleanup runs here, a still has a copy
  m.OnAcked(a, kConnSec + 10);
  EXPECT_EQ(2u, m.record_count()) << "within a second of the last cleanup";
  m.OnAcked(b, kConnSec + kConnSec);
  EXPECT_EQ(2u, m.record_count());
  m.OnAcked(b, 2 * kConnSec + 1);
  EXPECT_EQ(0u, m.record_count());
  EXPECT_EQ(0u, m.first_id());
  // Ids go on from the counter; a stale id finds no record.
  std::optional<uint32_t> d;
  m.Register(&d, 3 * kConnSec, 2);
  EXPECT_EQ(2u, *d);
  EXPECT_TRUE(m.OnAcked(a, 3 * kConnSec));
  // Copies never sent are taken away.
  m.ReduceCopies(d, 1);
  EXPECT_TRUE(m.OnLost(d, 3 * kConnSec));
}

// Records every frame the manager writes; refuses while closed.
class ConnWriter : public ControlFrameWriter {
 public:
  bool CanWriteControlFrame() override { return open; }
  void WriteControlFrame(const ControlFrame& frame) override { written.push_back(frame); }
  bool open = true;
  std::vector<ControlFrame> written;
};

ControlFrame ConnWindowUpdate(uint16_t stream, uint64_t offset) {
  return ControlFrame(ControlFrame::kWindowUpdate, 0, stream, offset);
}

TEST(NytConnection, ControlFramesAckInAnyOrderAndAdvanceInOrder) {
  ConnWriter writer;
  ControlFrameManager m(&writer);
  for (int i = 0; i < 6; ++i) m.WriteOrBufferControlFrame(ControlFrame(ControlFrame::kBlocked, 0, 3, i));
  ASSERT_EQ(6u, writer.written.size());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(i, writer.written[i].reserved());
  m.OnControlFrameAcked(writer.written[0]);
  m.OnControlFrameAcked(writer.written[1]);
  m.OnControlFrameAcked(writer.written[2]);
  EXPECT_TRUE(m.OnControlFrameAcked(writer.written[5]));
  EXPECT_EQ(3, m.least_unacked());
  EXPECT_TRUE(m.OnControlFrameAcked(writer.written[3]));
  EXPECT_EQ(4, m.least_unacked());
  EXPECT_TRUE(m.OnControlFrameAcked(writer.written[4]));
  EXPECT_EQ(6, m.least_unacked());
  EXPECT_FALSE(m.OnControlFrameAcked(writer.written[4]));
  EXPECT_TRUE(ControlFrameManager::IsNewer(0, 65535));
  EXPECT_FALSE(ControlFrameManager::IsNewer(65535, 0));
}

TEST(NytConnection, LostControlFramesGoBeforeNeverSentOnes) {
  ConnWriter writer;
  ControlFrameManager m(&writer);
  m.WriteOrBufferControlFrame(ControlFrame(ControlFrame::kBlocked, 0, 3, 1));
  writer.open = false;
  m.WriteOrBufferControlFrame(ControlFrame(ControlFrame::kBlocked, 0, 3, 2));
  m.OnControlFrameLost(writer.written[0]);
  EXPECT_TRUE(m.WillingToWrite());
  writer.open = true;
  m.OnCanWrite();
  ASSERT_EQ(3u, writer.written.size());
  EXPECT_EQ(0, writer.written[1].reserved());
  EXPECT_EQ(1, writer.written[2].reserved());
  EXPECT_FALSE(m.WillingToWrite());
  NytLogCapture log;
  EXPECT_EQ(7u, m.NextFrameForPiggybacking().Length());
  EXPECT_TRUE(ConnLogHas(log, "Try to get next control frame for piggybacking failed"));
}

TEST(NytConnection, NewerWindowUpdateReplacesASentOne) {
  ConnWriter writer;
  ControlFrameManager m(&writer);
  m.WriteOrBufferControlFrame(ConnWindowUpdate(7, 100));
  m.WriteOrBufferControlFrame(ConnWindowUpdate(7, 200));
  ASSERT_EQ(2u, writer.written.size());
  EXPECT_EQ(1, m.least_unacked()) << "the first update was acknowledged by the second";
  NytLogCapture log;
  m.OnControlFrameLost(writer.written[0]);
  EXPECT_TRUE(log.lines().empty()) << "a superseded update's loss is silent";
  EXPECT_EQ(0u, m.pending_retransmission_count());

  // Queued while the first was never sent: both stay and both go out.
  ConnWriter closed;
  closed.open = false;
  ControlFrameManager n(&closed);
  n.WriteOrBufferControlFrame(ConnWindowUpdate(7, 100));
  n.WriteOrBufferControlFrame(ConnWindowUpdate(7, 200));
  EXPECT_EQ(2u, n.buffered_count());
  closed.open = true;
  n.OnCanWrite();
  EXPECT_EQ(2u, closed.written.size());
}

TEST(NytConnection, ControlIdsWrapPast65535) {
  ConnWriter writer;
  ControlFrameManager m(&writer);
  for (int i = 0; i < 65540; ++i) {
    m.WriteOrBufferControlFrame(ControlFrame(ControlFrame::kBlocked, 0, 3, 1));
    m.OnControlFrameAcked(writer.written.back());
  }
  EXPECT_EQ(3, writer.written.back().reserved());
  EXPECT_EQ(4, m.least_unacked());
  EXPECT_EQ(0u, m.buffered_count());
}

TEST(NytConnection, MoreThan1000NeverSentFramesStayWithoutHanging) {
  NytLogCapture log;
  ConnWriter writer;
  writer.open = false;
  ControlFrameManager m(&writer);
  for (int i = 0; i < 1005; ++i) m.WriteOrBufferControlFrame(ControlFrame(ControlFrame::kBlocked, 0, 3, i));
  EXPECT_EQ(1005u, m.buffered_count());
  EXPECT_TRUE(ConnLogHas(log, "More than 1000buffered control frames, least_unacked: 0, least_unsent_: 0"));
  writer.open = true;
  m.OnCanWrite();
  EXPECT_EQ(1005u, writer.written.size());
  // Sent and unacknowledged, the oldest are trimmed by the limit.
  m.WriteOrBufferControlFrame(ControlFrame(ControlFrame::kBlocked, 0, 3, 9999));
  EXPECT_EQ(1000u, m.buffered_count());
}

}  // namespace
}  // namespace zorva::nyt
