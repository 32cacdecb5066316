// Audio diagnostics end to end: alice and bob joined on the loopback channel
// with the engine's audio, the engine's statistics collector handing each
// local user's diagnostic manager its snapshots every 2 s, and the changed
// verdicts reported through call management and the service's report
// service to a loopback report server.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commons/proto/vosdk.pb-c.h"
#include "fakes/fake_report_server.h"
#include "fakes/proto_peer.h"
#include "fakes/service_log_capture.h"
#include "fakes/started_call.h"
#include "report/report_envelope.h"
#include "report/report_environment.h"
#include "xpal/xpal_clock.h"
#include "zorva/local_user.h"

namespace zorva::report {
namespace {

using zorva::testing::FakeReportServer;
using zorva::testing::RtcLoopbackChannel;

constexpr char kDiagE2eAlice[] = "1001";
constexpr char kDiagE2eBob[] = "1002";
constexpr int64_t kDiagE2eAliceUid = 1001;
constexpr int64_t kDiagE2eBobUid = 1002;
constexpr int kDiagE2eRate = 48000;

struct DiagE2eEvent {
  int32_t id = 0;
  int64_t uid = 0;
  std::string sid;
  int32_t state = 0;
  int32_t category = 0;
  int32_t reason = 0;
  std::string description;
  int32_t interval = 0;
  std::string message;  // the encoded message
};

class AudioDiagnosticsEndToEnd : public zorva::testing::StartedCallTest {
 protected:
  void SetUp() override {
    registerReportServiceFactory();
    CallOptions options;
    options.channel = "audio-diag";
    options.rate = kDiagE2eRate;
    options.settings = R"({"rtc.enable_dns":false, "rtc.report.link_type":0, "rtc.report.specific_servers":["127.0.0.1:)" +
                       std::to_string(server_.udpPort()) + "\"]}";
    startEngine(options);
  }
  void TearDown() override {
    StartedCallTest::TearDown();
    if (HasFailure()) {
      for (const std::string& line : logs_.lines()) {
        if (line.find("ADGM") != std::string::npos) std::cerr << line << "\n";
      }
    }
  }

  // The AudioDiagState events (10001, 10118) the server received, in order.
  std::vector<DiagE2eEvent> diagEvents() const {
    std::vector<DiagE2eEvent> out;
    for (const FakeReportServer::Received& r : server_.packets()) {
      const auto envelope = unpackEnvelope(r.payload);
      if (!envelope || (envelope->id != 10001 && envelope->id != 10118)) continue;
      auto* m = zorva__pb__vosdk__audio_diag_state__unpack(
          nullptr, envelope->msg.size(), reinterpret_cast<const uint8_t*>(envelope->msg.data()));
      if (m == nullptr) continue;
      DiagE2eEvent e;
      e.id = envelope->id;
      e.uid = m->uid;
      e.sid = m->sid != nullptr ? m->sid : "";
      e.state = m->state;
      e.category = m->category;
      e.reason = m->reason;
      e.description = m->description != nullptr ? m->description : "";
      e.interval = m->interval;
      e.message = envelope->msg;
      zorva__pb__vosdk__audio_diag_state__free_unpacked(m, nullptr);
      out.push_back(std::move(e));
    }
    return out;
  }
  std::optional<DiagE2eEvent> find(int32_t id, int64_t uid, int32_t state, int32_t category) const {
    for (const DiagE2eEvent& e : diagEvents()) {
      if (e.id == id && e.uid == uid && e.state == state && e.category == category) return e;
    }
    return std::nullopt;
  }

  // Virtual time in 100 ms strides, each with 10 ms of alice's silence
  // pushed and 10 ms of bob's playout pulled (so both directions of the
  // device side count buffers), until `done` or `seconds` ran out.
  bool silenceUntil(double seconds, const std::function<bool()>& done) {
    const std::vector<int16_t> silence(block(), 0);
    for (int stride = 0; stride < static_cast<int>(seconds * 10); ++stride) {
      if (sender_) {
        EXPECT_EQ(0, sender_->sendAudioPcmData(silence.data(), 0, 0, block(), rtc::TWO_BYTES_PER_SAMPLE, 1,
                                               kDiagE2eRate));
      }
      std::vector<int16_t> pulled(block(), 0);
      rtc::AudioPcmDataInfo info;
      info.samplesPerChannel = block();
      info.channelNum = 1;
      info.sampleCount = block();
      EXPECT_EQ(0, api_->pullPlaybackAudioPcmData(pulled.data(), info));
      xpal_vclock_advance(100);
      RtcLoopbackChannel::onMain([] {});
      // Decoding what the server holds costs more as it fills: once a
      // virtual second.
      if (stride % 10 == 9 && done()) return true;
    }
    // Reports in flight over loopback.
    return zorva::testing::waitFor(done, std::chrono::seconds(2));
  }

  zorva::testing::ServiceLogCapture logs_;
  FakeReportServer server_;
};

TEST_F(AudioDiagnosticsEndToEnd, SilentMicrophoneAndMutedRemotesReachTheReportServerAndALeaveQuits) {
  startCall(kDiagE2eAlice, kDiagE2eBob);
  if (HasFatalFailure()) return;
  // Alice's track sends all-zero samples; bob mutes every remote user.
  base::XpalAres unsubscribed;
  ASSERT_EQ(0, bob_->getLocalUser()->unsubscribeAllAudio(unsubscribed.id()));
  ASSERT_EQ(0, resultOf(unsubscribed));

  // Bob's downlink: every remote muted, after three equal samples.
  ASSERT_TRUE(silenceUntil(12, [&] { return find(10118, kDiagE2eBobUid, 100, 1).has_value(); }));
  const DiagE2eEvent bobDown = *find(10118, kDiagE2eBobUid, 100, 1);
  EXPECT_EQ(100, bobDown.reason);
  EXPECT_EQ(R"({"":"downlink.noSound.supposed.muteRemotes"})", bobDown.description);

  // Alice's uplink: the all-zero microphone from the 17th sample on.
  ASSERT_TRUE(silenceUntil(40, [&] { return find(10001, kDiagE2eAliceUid, 50, 51).has_value(); }));
  const DiagE2eEvent aliceUp = *find(10001, kDiagE2eAliceUid, 50, 51);
  EXPECT_EQ(-1, aliceUp.reason) << "she records";
  EXPECT_EQ("uplink.noSound.recordedDataAllZero.unknown", aliceUp.description);

  if (fakes::ProtoPeer::available()) {
    fakes::ProtoPeer peer;
    const std::optional<std::string> up = peer.decode("zorva.pb.vosdk.AudioDiagState", "vosdk.proto", aliceUp.message);
    ASSERT_TRUE(up) << peer.lastError();
    EXPECT_NE(std::string::npos, up->find("description: \"uplink.noSound.recordedDataAllZero.unknown\"")) << *up;
    EXPECT_NE(std::string::npos, up->find("category: 51")) << *up;
    const std::optional<std::string> down =
        peer.decode("zorva.pb.vosdk.AudioDiagState", "vosdk.proto", bobDown.message);
    ASSERT_TRUE(down) << peer.lastError();
    EXPECT_NE(std::string::npos, down->find("downlink.noSound.supposed.muteRemotes")) << *down;
    EXPECT_NE(std::string::npos, down->find("diagType: 1")) << *down;
  }

  // Alice leaves: her uplink reports its quit, named as her call was,
  // though the call's identity is gone by then.
  track_ = nullptr;
  sender_ = nullptr;
  ASSERT_EQ(0, alice_->disconnect(0));
  ASSERT_TRUE(silenceUntil(5, [&] { return find(10001, kDiagE2eAliceUid, 1, 0).has_value(); })) << [&] {
    std::string seen;
    for (const DiagE2eEvent& e : diagEvents()) {
      seen += std::to_string(e.id) + " uid " + std::to_string(e.uid) + " (" + std::to_string(e.state) + ", " +
              std::to_string(e.category) + ", " + std::to_string(e.reason) + ") " + e.description + "\n";
    }
    return seen;
  }();
  const DiagE2eEvent quit = *find(10001, kDiagE2eAliceUid, 1, 0);
  EXPECT_EQ(0, quit.reason);
  EXPECT_EQ("uplink.quit.noCategory.noReason", quit.description);
  EXPECT_FALSE(aliceUp.sid.empty());
  EXPECT_EQ(aliceUp.sid, quit.sid);
}

}  // namespace
}  // namespace zorva::report
