// A real call (its own classic edge client, logged in at a relaying media
// edge on loopback) with the local user's peer book handed over through the
// connection's listener table, and a second classic client as the remote
// user. The call's timers are the harness's manual timers, fired by the
// tests while they move the virtual clock.
#ifndef ZP_TESTS_RTC_CALL_RECEIVE_FIXTURE_H
#define ZP_TESTS_RTC_CALL_RECEIVE_FIXTURE_H

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "call_harness.h"
#include "classic_relay_call.h"
#include "fakes/vos_scripted_lookup.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_manager_receive.h"
#include "rtc/call/call_vos_bridge.h"
#include "rtc/local_user/local_user_impl.h"
#include "rtc/media_transport/data_packet_cache.h"
#include "rtc/signaling/seq_packet_cache.h"
#include "rtc/signaling/vos_classic_client.h"
#include "service/engine_event_handler.h"
#include "stream_loss_relay_fixture.h"
#include "vos_classic_fixture.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::testing_recv {


constexpr uint32_t kCrsCallUid = 2470;
constexpr uint32_t kCrsPeerUid = 1359;
constexpr uint32_t kCrsCid = 93;
constexpr uint16_t kCrsWord = 0xC001;  // reliable and ordered

// The sending user: a classic client whose sent messages stay in its table,
// so the edge's resend requests are answered.
class CrsSender : public testing_classic::MediaRecordingPeer {
 public:
  using MediaRecordingPeer::MediaRecordingPeer;
  StreamSeqPacketCache* sentPacketTable() override { return &table; }
  StreamSeqPacketCache table;
};

// The application's handler of the call.
class CrsApp : public IEngineEventHandler {
 public:
  const char* eventHandlerTypeName() const override { return "crs"; }
  void onDataStreamMessage(uid_t uid, uint16_t word, const char* data, size_t length,
                           uint64_t) override {
    EXPECT_EQ(uid, kCrsPeerUid);
    EXPECT_EQ(word, kCrsWord);
    messages.emplace_back(data, length);
  }
  void onQosUpdated(uid_t uid, uint32_t uplink, uint32_t downlink) override {
    qualities.push_back({uid, uplink, downlink});
  }
  std::vector<std::string> messages;
  // (uid, uplink, downlink) of each network quality event.
  std::vector<std::array<uint32_t, 3>> qualities;
};

class CallReceiveFixture : public testing_loss::StreamLossRelayFixture {
 protected:
  void SetUp() override {
    StreamLossRelayFixture::SetUp();
    onMain([&] {
      user_ = std::make_unique<LocalUserImpl>(LocalUserCreationConfig{});
      harness_ = std::make_unique<zorva::testing::CallHarness>(
          zorva::testing::CallHarnessOptions{}, [this](CallContextServices& s) {
            xpal_value_set_string(s.parameterStore, "rtc.client_role", 0, "1");
            s.networkType = [] { return 2; };
            s.createCallManager = testing_classic::scriptedClassicCallManager(
                lookupLog_, manager_, [this] { return environment(); });
          });
      harness_->events.handler = &app_;
      harness_->context->signals().dataStreamReport.connect(
          &receiver_, [this](const DataStreamReportInfo& r) {
            reports_.emplace_back(xpal_tick_now(),
                                  StreamErrorRecord{r.uid, r.streamId, r.a, r.b, r.c});
          });
      harness_->context->callSignals().streamMessageError.connect(
          &receiver_, [this](const StreamErrorRecord& r) { signalled_.push_back(r); });
      // As the connection does before it joins.
      ConnectionListenerTable table;
      table.listeners[LocalUserReceiveListener::kListenerSlot] = user_->mediaListener();
      harness_->context->setListenerTable(table);

      sender_ = std::make_unique<CrsSender>(facility_.get(), kCrsPeerUid, kCrsCid);
      senderClient_ = std::make_unique<VosClient>(*sender_, *sender_, 0, nullptr);
      ASSERT_EQ(0, senderClient_->join({testing_classic::loopbackEdgePath(relay_.port())}, 0,
                                       "ticket", 2));
    });
    ASSERT_TRUE(waitOnMain([&] { return senderClient_->isJoined(); }));
    joinThroughTheRelay();
  }
  void releaseUsers() override {
    senderClient_.reset();
    sender_.reset();
    harness_.reset();
    user_.reset();
  }

  VosClassicEnvironment environment() {
    return testing_classic::classicEnvironment(
        facility_.get(),
        {std::string("Linux receive-side"), std::string("127.0.0.9"), std::string(32, 'R')});
  }

  CallVosBridge* bridge() { return testing_classic::classicBridge(manager_); }

  void joinThroughTheRelay() {
    onMain([&] {
      protocol::CmdJoinChannel command = zorva::testing::CallHarness::command("");
      command.uid = kCrsCallUid;
      ASSERT_EQ(0, harness_->context->joinChannel(command));
      ASSERT_NE(manager_, nullptr);
      testing_classic::answerLookupWithEdge(*harness_->context, kCrsCallUid, kCrsCid,
                                            relay_.port());
    });
    ASSERT_TRUE(waitOnMain([&] { return bridge() != nullptr && bridge()->anyJoined(); }));
  }

  static DataStreamPacket message(int32_t seq) {
    DataStreamPacket p;
    p.streamWord = kCrsWord;
    p.seq = static_cast<uint32_t>(seq);
    p.sentTime = xpal_tick_now();
    p.payload = "m" + std::to_string(seq);
    p.length = static_cast<uint16_t>(p.payload.size());
    return p;
  }

  // The sender sends the message; it stays in its table for the edge's
  // resend requests.
  void sendOne(int32_t seq) override {
    DataStreamPacket p = message(seq);
    sender_->table.store(p);
    ASSERT_EQ(senderClient_->sendStreamMessage(p), 0);
  }

  // Runs the call's 50 ms timers (the resend timer among them).
  void fireFiftyMsTimers() {
    std::vector<std::function<void()>> due;
    for (const auto& e : harness_->timers.entries) {
      if (e->alive && e->intervalMs == PeerManager::kNakTimerMs) due.push_back(e->callback);
    }
    for (auto& cb : due) cb();
  }
  // The call's timers are manual: each step of the clock fires them.
  void afterClockStep() override {
    onMain([&] { fireFiftyMsTimers(); });
  }

  std::unique_ptr<LocalUserImpl> user_;
  std::unique_ptr<zorva::testing::CallHarness> harness_;
  vos_script::LookupLog lookupLog_;
  CallManager* manager_ = nullptr;
  CrsApp app_;
  base::SignalReceiver receiver_;
  std::vector<std::pair<uint64_t, StreamErrorRecord>> reports_;
  std::vector<StreamErrorRecord> signalled_;
  std::unique_ptr<CrsSender> sender_;
  std::unique_ptr<VosClient> senderClient_;
};

}  // namespace zorva::rtc::testing_recv

#endif  // ZP_TESTS_RTC_CALL_RECEIVE_FIXTURE_H
