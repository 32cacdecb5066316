// Encrypted calls through a relaying media edge on loopback, in every mode:
// two calls with one key hear each other's audio and data streams, a third
// call with another key consumes and counts everything and delivers
// nothing, and what the relay carries (resends included) is never the plain
// bytes. Each call is a real call context, call manager, controller and
// classic client: plain frames go into its audio path, which encrypts them,
// and its audio side is handed only what decrypted. Network I/O in real
// time; the call's timers are manual.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "call_harness.h"
#include "classic_relay_call.h"
#include "fakes/fake_media_relay.h"
#include "fakes/service_log_capture.h"
#include "fakes/vos_scripted_lookup.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_manager_media.h"
#include "rtc/call/call_parameter.h"
#include "rtc/call/call_vos_bridge.h"
#include "rtc/signaling/packet_encryption.h"
#include "rtc/signaling/vos_classic_client.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_media_messages.h"
#include "service/engine_event_handler.h"
#include "vos_classic_fixture.h"
#include "xpal/xpal.h"

namespace zorva::rtc {
namespace {

constexpr uint32_t kEclCid = 55;
constexpr uint32_t kEclObserverUid = 900;
constexpr uint16_t kEclStream = 0x8003;

// The application's handler of one call.
class EclAppEvents : public IEngineEventHandler {
 public:
  const char* eventHandlerTypeName() const override { return "app"; }
  void onDataStreamMessage(uid_t uid, uint16_t, const char* data, size_t length,
                           uint64_t) override {
    messages.emplace_back(uid, std::string(data, length));
  }
  void onError(int code, const char*) override { errors.push_back(code); }
  void onEncryptionError(int type) override { encryptionErrors.push_back(type); }
  std::vector<std::pair<uint32_t, std::string>> messages;
  std::vector<int> errors;
  std::vector<int> encryptionErrors;
};

// The connection's audio side of one call: what the call's audio path hands
// it, to be decoded (frames, and packets of the older format).
class EclAudioSide : public AudioFrameSink, public AudioPacketSink {
 public:
  int onRecord(SAudioFrame& frame) override {
    heard.emplace_back(frame.sequence, frame.payload);
    return 0;
  }
  int onRecord(audio_packet_t& packet) override {
    heardOlder.emplace_back(static_cast<uint16_t>(packet.seq), packet.payload);
    return 0;
  }
  std::vector<std::pair<uint16_t, std::string>> heard;
  std::vector<std::pair<uint16_t, std::string>> heardOlder;
};

// One real call joined to the relay.
struct EclCall {
  std::unique_ptr<zorva::testing::CallHarness> harness;
  CallManager* manager = nullptr;
  vos_script::LookupLog lookupLog;
  EclAppEvents app;
  EclAudioSide audio;
  uint32_t uid = 0;

  PacketEncryption* encryption() {
    return dynamic_cast<PacketEncryption*>(harness->context->packetEncryption());
  }
  CallVosBridge* bridge() { return dynamic_cast<CallVosBridge*>(manager->controller()); }
};

std::string eclPlain(uint16_t seq) { return "speech frame number " + std::to_string(seq); }

class EncryptedCallLoopback : public ap::testing::ApLoopbackFixture,
                              public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    makeCall(a_, 7, 101, "shared secret");
    makeCall(b_, 8, 102, "shared secret");
    makeCall(c_, 9, 103, "another secret");
    // A plain client on the same channel sees what the relay carries. Made
    // after the calls, on the clock they run on.
    onMain([&] {
      observer_ = std::make_unique<testing_classic::MediaRecordingPeer>(facility_.get(),
                                                                        kEclObserverUid, kEclCid);
      observerClient_ = std::make_unique<VosClient>(*observer_, *observer_, 0, nullptr);
      ASSERT_EQ(0, observerClient_->join({testing_classic::loopbackEdgePath(relay_.port())}, 0,
                                         "ticket", 2));
    });
    ASSERT_TRUE(waitOnMain([&] { return observerClient_->isJoined(); }));
  }
  void releaseUsers() override {
    for (EclCall* call : {&a_, &b_, &c_}) {
      if (call->manager != nullptr && call->manager->media() != nullptr) {
        call->manager->media()->setExtraAudioSinks(nullptr, nullptr);
      }
      call->harness.reset();
    }
    observerClient_.reset();
    observer_.reset();
  }

  VosClassicEnvironment environment() {
    return testing_classic::classicEnvironment(facility_.get());
  }

  void makeCall(EclCall& call, uint32_t connectionId, uint32_t uid, const std::string& key) {
    call.uid = uid;
    onMain([&] {
      zorva::testing::CallHarnessOptions options;
      options.connectionId = connectionId;
      call.harness = std::make_unique<zorva::testing::CallHarness>(
          options, [this, &call](CallContextServices& s) {
            // The call makes its real packet encryption.
            s.createPacketEncryption = nullptr;
            s.createCallManager = testing_classic::scriptedClassicCallManager(
                call.lookupLog, call.manager, [this] { return environment(); });
          });
      CallContext& context = *call.harness->context;
      call.harness->events.handler = &call.app;
      EncryptionSettings config;
      config.encryptionMode = GetParam();
      config.encryptionKey = key;
      for (size_t i = 0; i < config.encryptionKdfSalt.size(); ++i) {
        config.encryptionKdfSalt[i] = static_cast<uint8_t>(i + 1);
      }
      config.datastreamEncryptionEnabled = true;
      ASSERT_EQ(0, context.getCallParameters().setEncryption(true, config));
      context.setClientRole(1);
      protocol::CmdJoinChannel command = zorva::testing::CallHarness::command("");
      command.uid = uid;
      ASSERT_EQ(0, context.joinChannel(command));
      ASSERT_NE(call.manager, nullptr);
      ASSERT_NE(call.encryption(), nullptr);
      call.manager->media()->setExtraAudioSinks(&call.audio, &call.audio);
      testing_classic::answerLookupWithEdge(context, uid, kEclCid, relay_.port());
    });
    ASSERT_TRUE(
        waitOnMain([&] { return call.bridge() != nullptr && call.bridge()->anyJoined(); }));
    onMain([&] { call.harness->context->onPublishedAudioChanged(true); });
  }

  // The connection hands a plain frame to the call's uplink.
  void speak(EclCall& call, uint16_t seq) {
    onMain([&] {
      SharedSAudioFrame f = makeSharedSAudioFrame();
      f->sequence = seq;
      f->codec = 11;
      f->timestamp = seq * 960u;
      f->sendTick = xpal_tick_now();
      f->payload = eclPlain(seq);
      call.manager->media()->audioPath().onSendAudioFrame(f);
    });
  }
  // The frames of `seq` the relay carried, as they were on the wire.
  std::vector<SAudioFrame> carried(uint16_t seq) {
    std::vector<SAudioFrame> out;
    onMain([&] {
      for (const SAudioPacket& p : observer_->audio) {
        for (const auto& f : p.frames) {
          if (f->sequence == seq) out.push_back(*f);
        }
      }
    });
    return out;
  }

  zorva::testing::ServiceLogCapture serviceLogs_;
  zorva::testing::FakeMediaRelay relay_;
  std::unique_ptr<testing_classic::MediaRecordingPeer> observer_;
  std::unique_ptr<VosClient> observerClient_;
  EclCall a_;
  EclCall b_;
  EclCall c_;
};

TEST_P(EncryptedCallLoopback, CallsWithOneKeyHearEachOtherAndAnotherKeyHearsNothing) {
  for (uint16_t seq = 1; seq <= 3; ++seq) speak(a_, seq);
  speak(b_, 50);
  ASSERT_TRUE(waitOnMain([&] {
    return b_.audio.heard.size() >= 3 && a_.audio.heard.size() >= 1 &&
           c_.encryption()->failedCount(PacketEncryption::kIncomingAudio) >= 4 &&
           observer_->audio.size() >= 4;
  }));
  onMain([&] {
    EXPECT_EQ(b_.audio.heard, (std::vector<std::pair<uint16_t, std::string>>{
                                  {1, eclPlain(1)}, {2, eclPlain(2)}, {3, eclPlain(3)}}));
    EXPECT_EQ(a_.audio.heard,
              (std::vector<std::pair<uint16_t, std::string>>{{50, eclPlain(50)}}));
    // The calls' own audio paths did it, once for each frame.
    EXPECT_EQ(a_.encryption()->frameStatistics().sentOk, 3u);
    EXPECT_EQ(b_.encryption()->frameStatistics().receivedOk, 3u);
    EXPECT_EQ(b_.encryption()->frameStatistics().receivedFailed, 0u);
    // Another key: every frame consumed before its audio side, counted,
    // reported at most once.
    EXPECT_TRUE(c_.audio.heard.empty());
    EXPECT_EQ(c_.encryption()->failedCount(PacketEncryption::kIncomingAudio), 4u);
    EXPECT_EQ(c_.app.errors, std::vector<int>{120});
    // The relay never carried the plain bytes, and each frame went out
    // marked encrypted.
    for (const SAudioPacket& p : observer_->audio) {
      for (const auto& f : p.frames) {
        EXPECT_EQ(f->payload.find("speech frame"), std::string::npos);
        EXPECT_EQ(f->flags & SAudioFrame::kFlagEncrypted, 1);
      }
    }
  });

  // Data streams both ways, with the application's handler as the judge.
  onMain([&] {
    std::string text = "typed text";
    EXPECT_EQ(0, a_.manager->sendStreamMessage(kEclStream, 1, text));
  });
  ASSERT_TRUE(waitOnMain([&] {
    return !b_.app.messages.empty() && !observer_->streams.empty() &&
           c_.encryption()->failedCount(PacketEncryption::kIncomingData) >= 1;
  }));
  onMain([&] {
    EXPECT_EQ(b_.app.messages,
              (std::vector<std::pair<uint32_t, std::string>>{{101, "typed text"}}));
    EXPECT_TRUE(c_.app.messages.empty());
    EXPECT_EQ(observer_->streams[0].payload.find("typed text"), std::string::npos);
    // The data failure shares the audio failure's rate limit: still one 120.
    EXPECT_EQ(c_.app.errors, std::vector<int>{120});
  });
}

TEST_P(EncryptedCallLoopback, ResendsCarryCiphertextAndDecryptAtTheReceiver) {
  // The relay loses A's first packet of frame 2; B asks for it again.
  speak(a_, 1);
  ASSERT_TRUE(waitOnMain([&] { return b_.audio.heard.size() >= 1; }));
  relay_.dropNext(protocol::VosAudio3Packet::kUri);
  for (uint16_t seq = 2; seq <= 4; ++seq) speak(a_, seq);
  ASSERT_TRUE(waitOnMain([&] { return b_.audio.heard.size() >= 3 && observer_->audio.size() >= 3; }));
  onMain([&] {
    const uint16_t missing[] = {2};
    b_.manager->media()->audioPath().sendAudioRexferReq(101, 0, 1, missing);
  });
  ASSERT_TRUE(waitOnMain([&] { return b_.audio.heard.size() >= 4 && observer_->audio.size() >= 4; }));
  onMain([&] {
    ASSERT_EQ(b_.audio.heard.size(), 4u);
    EXPECT_EQ(b_.audio.heard.back(), std::make_pair(uint16_t{2}, eclPlain(2)));
    // The resend was encrypted once, when the frame first went out.
    EXPECT_EQ(a_.encryption()->frameStatistics().sentOk, 4u);
  });
  // What the resend carried was ciphertext.
  const std::vector<SAudioFrame> resent = carried(2);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].payload.find("speech frame"), std::string::npos);
  EXPECT_GT(resent[0].payload.size(), eclPlain(2).size());

  // A data-stream message lost once is resent from A's table as it went
  // out: encrypted, and delivered once.
  relay_.dropNext(119);
  onMain([&] {
    std::string text = "lost once";
    EXPECT_EQ(0, a_.manager->sendStreamMessage(kEclStream, 7, text));
  });
  ASSERT_TRUE(waitOnMain([&] { return relay_.count(119) >= 1; }));
  protocol::VosDataStreamRexferReq request;
  request.cid = kEclCid;
  request.uid = 102;
  request.streamWord = kEclStream;
  request.seqs = {7};
  relay_.sendTo(101, request);
  ASSERT_TRUE(waitOnMain([&] { return !b_.app.messages.empty() && !observer_->streams.empty(); }));
  onMain([&] {
    EXPECT_EQ(b_.app.messages,
              (std::vector<std::pair<uint32_t, std::string>>{{101, "lost once"}}));
    EXPECT_EQ(observer_->streams.back().payload.find("lost once"), std::string::npos);
  });
}

TEST_P(EncryptedCallLoopback, OlderFormatAudioIsDecryptedAndInTheClearIsRefused) {
  // An older-format packet of A's, encrypted as A's call encrypts, and one
  // in the clear, both from A as the edge relays them to B.
  protocol::VosAudioPacket sealed;
  sealed.cid = kEclCid;
  sealed.uid = 101;
  sealed.seq = 70;
  sealed.flags = PacketEncryption::kEncryptFlag;
  onMain([&] {
    audio_packet_t out;
    out.seq = sealed.seq;
    out.flags = PacketEncryption::kEncryptFlag;
    out.sentTime = xpal_tick_now();
    out.payload = eclPlain(sealed.seq);
    ASSERT_EQ(0, a_.encryption()->onFilterAudioPacket(out));
    sealed.payload = out.payload;
  });
  protocol::VosAudioPacket plain;
  plain.cid = kEclCid;
  plain.uid = 101;
  plain.seq = 71;
  plain.payload = eclPlain(plain.seq);
  relay_.sendTo(102, plain);
  relay_.sendTo(102, sealed);
  ASSERT_TRUE(waitOnMain([&] {
    return !b_.audio.heardOlder.empty() &&
           b_.encryption()->failedCount(PacketEncryption::kIncomingAudio) >= 1;
  }));
  onMain([&] {
    EXPECT_EQ(b_.audio.heardOlder,
              (std::vector<std::pair<uint16_t, std::string>>{{70, eclPlain(70)}}));
    EXPECT_EQ(b_.encryption()->failedCount(PacketEncryption::kIncomingAudio), 1u);
    EXPECT_EQ(b_.encryption()->packetStatistics().receivedOk, 1u);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, EncryptedCallLoopback, ::testing::Range(1, 9));

}  // namespace
}  // namespace zorva::rtc
