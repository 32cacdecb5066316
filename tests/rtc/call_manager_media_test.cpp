/*
 * Runs calls on a real call manager and checks what it sends as media: leave notices, user states
 * and audio frames. Joining through the context runs the fixture's factory, which builds the
 * manager with a controller double that is also the call's media sender. What is sent lands in the
 * fixture's vectors, which the tests read after acting on the context, its signals, a timer or the
 * virtual clock. Tests that depend on the client role set it before the join.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "call_manager_doubles.h"
#include "call_media_doubles.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_manager_media.h"
#include "xpal/xpal_clock.h"

// Its own namespace: the fixture shares its name with the class under test.
namespace zorva::rtc::manager_media_tests {
namespace {

// A controller that also carries the call's media.
class MediaControllerDouble : public zorva::testing::ControllerDouble, public CallMediaSender {
 public:
  // The vectors are held by reference and belong to the fixture, so they must outlive the
  // controller; packets stay readable after the call has dropped it.
  MediaControllerDouble(zorva::testing::ControllerLog& log, std::vector<RelayPacketRecord>& b,
                        std::vector<std::string>& u, std::vector<SAudioPacket>& a)
      : ControllerDouble(log), broadcasts_(b), unicasts_(u), audio_(a) {}
  void sendAudioPacket(SAudioPacket& p) override { audio_.push_back(p); }
  void sendAudioRexferReq(uint32_t, uint32_t, uint32_t, const uint16_t*) override {}
  void sendBroadcastPacket(RelayPacketRecord& r) override { broadcasts_.push_back(r); }
  void sendUnicastPacket(const std::string& p) override { unicasts_.push_back(p); }
  bool setAudioFrameParams(uint8_t, uint8_t) override { return false; }
  bool getAudioFrameParams(uint8_t&, uint8_t&) override { return false; }
  bool clientKindSwitch() override { return false; }

 private:
  std::vector<RelayPacketRecord>& broadcasts_;
  std::vector<std::string>& unicasts_;
  std::vector<SAudioPacket>& audio_;
};

class CallManagerMedia : public ::testing::Test {
 protected:
  explicit CallManagerMedia(bool withAssembler = true)
      : h({}, [this, withAssembler](rtc::CallContextServices& s) {
          // The flag is captured by value because this factory runs at the join, when the
          // constructor's parameter no longer exists.
          s.createCallManager = [this, withAssembler](rtc::CallContext& context) {
            rtc::CallManagerServices ms;
            ms.createController = [this](rtc::CallManager&, CallVosController::TouchFunction,
                                         CallVosController::TimedOutFunction) {
              return std::make_shared<MediaControllerDouble>(log, broadcasts, unicasts, audio);
            };
            ms.sessions = &sessions;
            ms.statsEnvironment = &env;
            ms.createTimer = [this](std::function<void()> cb, uint32_t ms2) {
              return h.timers.make(std::move(cb), ms2);
            };
            ms.keepLeaveRecord = [this](const std::string&, uint32_t, uint32_t,
                                        base::LeaveSenderList, base::LeaveSenderList,
                                        uint16_t seq) { leaveSeqs.push_back(seq); };
            ms.callEnded = [](const CallInfoSnapshot&) {};
            if (withAssembler) {
              ms.createAssembler = [](size_t) {
                return std::make_unique<media_doubles::ManualAssembler>();
              };
            } else {
              // A factory that makes none (an empty one gives the call's own).
              ms.createAssembler = [](size_t) { return std::unique_ptr<PacketAssembler>(); };
            }
            auto m = std::make_unique<CallManager>(context, std::move(ms));
            manager = m.get();
            return m;
          };
        }) {}

  CallManager& join() {
    auto cmd = zorva::testing::CallHarness::command("42");
    EXPECT_EQ(0, h.context->joinChannel(cmd));
    return *manager;
  }

  zorva::testing::FakeStatsEnvironment env;
  zorva::testing::ControllerLog log;
  zorva::testing::SessionMarkersDouble sessions;
  std::vector<RelayPacketRecord> broadcasts;
  std::vector<std::string> unicasts;
  std::vector<SAudioPacket> audio;
  std::vector<uint16_t> leaveSeqs;
  CallManager* manager = nullptr;
  // Last: it ends the call (and the controller's sends) before the rest goes.
  zorva::testing::CallHarness h;
};

TEST_F(CallManagerMedia, LeaveSendsTheNoticeByBroadcastThenUnicast) {
  h.context->setClientRoleValue(1);
  join();
  EXPECT_EQ(0, h.context->leaveChannel());
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0].forced, 1);
  EXPECT_EQ(broadcasts[0].third, 1);
  EXPECT_EQ(broadcasts[0].uid, 42u);
  ASSERT_EQ(unicasts.size(), 1u);
  // Both routes carry the same bytes, so a receiver reached by either gets the same notice.
  EXPECT_EQ(unicasts[0], broadcasts[0].payload);
  // The leave record keeps the sequence after the notice.
  EXPECT_EQ(leaveSeqs, std::vector<uint16_t>{1});
}

// Covers three triggers of the user state, one packet each: the link coming up, a tick of the
// link-up timer and the move to the background.
TEST_F(CallManagerMedia, UserStateGoesAtLinkUpAndEachLinkUpTick) {
  h.context->setClientRoleValue(1);
  CallManager& m = join();
  m.onVosClientEvent(1, 0);
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0].second, 1);  // the user state's flags (0, 1, 0, 0)
  EXPECT_EQ(broadcasts[0].forced, 0);
  int ticks = 0;
  for (auto& e : h.timers.entries) {
    // The timer is found by its interval and its callback run directly. The clock stands still, so
    // no other timer can add packets to the count.
    if (e->alive && e->intervalMs == CallManager::kLinkUpIntervalMs) {
      e->callback();
      ++ticks;
    }
  }
  // Exactly one live timer may match; with none, the loop would pass silently, and with two, the
  // packet count below would mean something else.
  ASSERT_EQ(ticks, 1);
  EXPECT_EQ(broadcasts.size(), 2u);
  h.context->callSignals().sdkInBackground(true);
  EXPECT_EQ(broadcasts.size(), 3u);
  // Counting from 0, the third packet carries 2, so the three triggers share one sequence.
  EXPECT_EQ(broadcasts[2].seq, 2u);
}

// The counterpart of the leave notice test: the same leave with role 2 sends nothing by either
// route.
TEST_F(CallManagerMedia, AnAudienceLeavesQuietly) {
  h.context->setClientRoleValue(2);
  join();
  h.context->leaveChannel();
  EXPECT_TRUE(broadcasts.empty());
  EXPECT_TRUE(unicasts.empty());
}

TEST_F(CallManagerMedia, SteppingDownLeavesTenSecondsOfPeerPackets) {
  h.context->setClientRoleValue(1);
  CallManager& m = join();
  h.context->setClientRoleValue(2);
  // The signal carries the old and the new role. The value is stored first, so a handler that
  // reads it from the context finds 2.
  h.context->callSignals().clientRoleChanged(1, 2);
  ASSERT_EQ(broadcasts.size(), 1u);  // the user state, as an audience
  EXPECT_EQ(broadcasts[0].forced, 1);
  // The window is 10000 ms and its end is exclusive: peer packets are still allowed at 9999 and
  // refused one millisecond later.
  xpal_vclock_advance(9999);
  EXPECT_TRUE(m.canSendPeerPackets());
  xpal_vclock_advance(1);
  EXPECT_FALSE(m.canSendPeerPackets());
}

TEST_F(CallManagerMedia, TheCallsAssemblerServesTheAudioPath) {
  CallManager& m = join();
  ASSERT_NE(m.media(), nullptr);
  m.media()->audioPath().setupAudioPath();
  EXPECT_NE(m.media()->audioPath().packetAssembler(), nullptr);
  // This call has no active local audio: its uplink is disabled and frames
  // stay home.
  ASSERT_TRUE(h.context->isAudioUplinkDisabled());
  // The frame is dropped although an assembler is present, so it is the disabled uplink that holds
  // it back.
  m.media()->audioPath().onSendAudioFrame(media_doubles::makeFrame(3, "opus"));
  EXPECT_TRUE(audio.empty());
  EXPECT_EQ(m.media()->audioPath().getPacketOverhead(), 64);
}

class CallManagerMediaNoAssembler : public CallManagerMedia {
 protected:
  CallManagerMediaNoAssembler() : CallManagerMedia(false) {}
};

TEST_F(CallManagerMediaNoAssembler, WithoutAnAssemblerThePathHasNone) {
  CallManager& m = join();
  m.media()->audioPath().setupAudioPath();
  EXPECT_EQ(m.media()->audioPath().packetAssembler(), nullptr);
  // The percentage starts at 0, so the 100 expected below shows that the query writes it even when
  // it returns false.
  uint8_t count = 0, reduced = 0, percent = 0, source = 9;
  EXPECT_FALSE(m.media()->audioPath().getAudioRedundancy(count, reduced, percent, source));
  EXPECT_EQ(percent, 100);
}

}  // namespace
}  // namespace zorva::rtc::manager_media_tests
