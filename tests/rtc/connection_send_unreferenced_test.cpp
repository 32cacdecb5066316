// Stream messages sent without a caller reference, and audio frames: nobody
// hears their result, they run under the connection's references, in order,
// and one still queued when the connection goes is dropped, not run on freed
// memory.
#include <gtest/gtest.h>

#include <string>

#include "connection_services_fixture.h"

namespace zorva::testing {
namespace {

class RtcConnectionSendUnreferenced : public ConnectionServicesFixture {
 protected:
  int unreferencedStream() {
    int id = -1;
    EXPECT_EQ(0, conn_->createDataStream(&id, true, true, false));
    return id;
  }
};

TEST_F(RtcConnectionSendUnreferenced, MessagesReachTheCallInOrderWithTheirNumbers) {
  joinCall();
  const int id = unreferencedStream();
  EXPECT_EQ(0, conn_->sendStreamMessage(id, "one", 3, 0));
  EXPECT_EQ(0, conn_->sendStreamMessage(id, "two", 3, 0));
  xpal_vclock_run_until_idle();
  ASSERT_EQ(call_->streamSends.size(), 2u);
  EXPECT_EQ(call_->streamSends[0].payload, "one");
  EXPECT_EQ(call_->streamSends[1].payload, "two");
  EXPECT_EQ(call_->streamSends[0].seq + 1, call_->streamSends[1].seq);
}

TEST_F(RtcConnectionSendUnreferenced, ArgumentChecksComeFirst) {
  joinCall();
  const int id = unreferencedStream();
  const char byte = 'x';
  EXPECT_EQ(-2, conn_->sendStreamMessage(id, nullptr, 1, 0));
  EXPECT_EQ(-2, conn_->sendStreamMessage(id, &byte, 0, 0));
  EXPECT_EQ(-114, conn_->sendStreamMessage(id, &byte, 1025, 0));
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(call_->streamSends.empty());
}

TEST_F(RtcConnectionSendUnreferenced, MessageQueuedWhenTheConnectionGoesIsDropped) {
  joinCall();
  const int id = unreferencedStream();
  size_t reached = 99;
  onMain([&] {
    // Queued behind this task, which then deletes the connection.
    EXPECT_EQ(0, conn_->sendStreamMessage(id, "late", 4, 0));
    reached = call_->streamSends.size();
    conn_.reset();
  });
  EXPECT_EQ(reached, 0u);
  xpal_vclock_run_until_idle();
  // The call double went with the connection; the queued task found only
  // the released reference (an address sanitizer run shows no use).
}

TEST_F(RtcConnectionSendUnreferenced, AudioFramesArriveInOrderAndAQueuedOneIsDroppedWithTheConnection) {
  joinCall();
  rtc::SAudioFrame frame;
  frame.payload.assign(160, 'a');
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    frame.sequence = seq;
    EXPECT_EQ(0, conn_->sendAudioFrame(frame, 0));
  }
  xpal_vclock_run_until_idle();
  ASSERT_EQ(call_->frames.size(), 3u);
  for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(call_->frames[i]->sequence, i + 1);

  onMain([&] {
    frame.sequence = 4;
    EXPECT_EQ(0, conn_->sendAudioFrame(frame, 0));
    conn_.reset();
  });
  xpal_vclock_run_until_idle();
}

}  // namespace
}  // namespace zorva::testing
