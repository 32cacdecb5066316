// Audio diagnostics end to end: two engine connections joined on loopback,
// each local user's diagnostic manager fed statistics snapshots every 2 s,
// and the changed verdicts reported through call management and the
// service's report service to a loopback report server. The statistics
// collector does not carry the device side's figures yet, so the test builds
// the snapshots from the two calls as the collector would key them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/diag/audio_diagnostic_input.h"
#include "commons/proto/vosdk.pb-c.h"
#include "fakes/proto_peer.h"
#include "fakes/reporting_service_fixture.h"
#include "fakes/rtc_loopback_channel.h"
#include "report/report_envelope.h"
#include "rtc/call/call_context.h"
#include "rtc/local_user/local_user_audio_diagnostics.h"
#include "zorva/media_node_factory.h"

namespace zorva::report {
namespace {

using zorva::testing::FakeReportServer;
using zorva::testing::RtcLoopbackChannel;

constexpr uint64_t kDiagE2eStartTick = 1000000;
constexpr int64_t kDiagE2eStartWallMs = 1700000000000;
constexpr uint32_t kDiagE2eAliceSsrc = 0xA11CE;
constexpr uint32_t kDiagE2eAliceUid = 1001;
constexpr uint32_t kDiagE2eBobUid = 1002;

struct DiagE2eEvent {
  int32_t id = 0;
  int64_t uid = 0;
  int32_t state = 0;
  int32_t category = 0;
  int32_t reason = 0;
  std::string description;
  int32_t interval = 0;
  std::string message;  // the encoded message
};

class AudioDiagnosticsEndToEnd : public zorva::testing::ReportingServiceFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(enterEngine(kDiagE2eStartTick, kDiagE2eStartWallMs));
    service_ = startReportingService();
    ASSERT_NE(nullptr, service_);
    zorva::testing::RtcLoopbackOptions options;
    options.clockFromNow = true;
    options.channel = "audio-diag";
    channel_ = std::make_unique<RtcLoopbackChannel>(options);
    channel_->start();
  }
  void TearDown() override {
    track_ = nullptr;
    sender_ = nullptr;
    factory_ = nullptr;
    if (channel_) channel_->stop();
    channel_.reset();
    stopServices();
    leaveEngine();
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

  uint64_t contextOf(size_t i) {
    uint64_t key = 0;
    RtcLoopbackChannel::onMain([&] {
      key = static_cast<uint64_t>(
          reinterpret_cast<uintptr_t>(dynamic_cast<rtc::CallContext*>(channel_->connection(i).getCallContext())));
    });
    return key;
  }

  // The snapshot of one collection: both connections on one device whose
  // microphone gives all-zero samples while it records at 48 kHz and whose
  // speaker plays; alice sends one local stream at 0 kbps, bob receives
  // nothing. `present` false leaves alice's records out.
  audio::AudioDiagnosticSnapshot snapshot(bool alicePresent) const {
    audio::AudioDiagnosticSnapshot s;
    audio::DiagAudioTransportStats transport;
    transport.recordFrequency = 48;
    transport.recording = true;
    transport.recordSignalVolume = 100;
    transport.playbackFrequency = 48;
    transport.farInSignalLevel = 30;
    transport.playoutSignalVolume = 100;
    for (uint64_t key : {aliceKey_, bobKey_}) {
      if (key == aliceKey_ && !alicePresent) continue;
      s.connections.push_back({key, 0, 0});
      transport.connectionKeys.insert(key);
      s.calls.push_back({key, 0, 0});
      audio::DiagBuilderStats builder;
      builder.connectionKey = key;
      if (key == aliceKey_) builder.localStreams.push_back(kDiagE2eAliceSsrc);
      s.builders.push_back(builder);
    }
    s.audioTransports.push_back(transport);
    // Bit 24 set, bit 7 clear: the speaker is not muted.
    s.deviceStates.push_back({0x1000000u, false, false, false, false});
    s.localSendStreams.push_back({kDiagE2eAliceSsrc, 0, false});
    return s;
  }

  // Hands each local user's diagnostics the snapshot, on the main queue.
  void collect(const audio::AudioDiagnosticSnapshot& s) {
    RtcLoopbackChannel::onMain([&] {
      for (size_t i : {alice_, bob_}) {
        rtc::LocalUserAudioDiagnostics* diag = channel_->localUser(i).audioDiagnostics();
        ASSERT_NE(nullptr, diag);
        diag->manager().Report(s);
      }
    });
  }

  // Virtual time in 2 s collections (the manager ticks every second in
  // between) until `done` or `collections` ran out.
  bool collectUntil(bool alicePresent, int collections, const std::function<bool()>& done) {
    for (int n = 0; n < collections; ++n) {
      collect(snapshot(alicePresent));
      channel_->run(2000);
      if (zorva::testing::waitFor(done, std::chrono::milliseconds(n + 1 == collections ? 2000 : 50))) return true;
    }
    return false;
  }

  service::ZorvaService* service_ = nullptr;
  std::unique_ptr<RtcLoopbackChannel> channel_;
  size_t alice_ = 0;
  size_t bob_ = 0;
  uint64_t aliceKey_ = 0;
  uint64_t bobKey_ = 0;
  zorva_refptr<rtc::IMediaNodeFactory> factory_;
  zorva_refptr<rtc::IAudioPcmDataSender> sender_;
  zorva_refptr<rtc::ILocalAudioTrack> track_;
};

// Disabled: the reporting service of this fixture hands out no media node
// factory, so alice cannot make her PCM track.
TEST_F(AudioDiagnosticsEndToEnd, DISABLED_SilentMicrophoneAndMutedRemotesReachTheReportServerAndALeaveQuits) {
  alice_ = channel_->addConnection({std::to_string(kDiagE2eAliceUid), 1});
  bob_ = channel_->addConnection({std::to_string(kDiagE2eBobUid), 2});
  ASSERT_TRUE(channel_->connectAll(10000));
  aliceKey_ = contextOf(alice_);
  bobKey_ = contextOf(bob_);
  ASSERT_NE(0u, aliceKey_);
  ASSERT_NE(0u, bobKey_);

  // Alice publishes a PCM track of silence; bob mutes every remote user.
  factory_ = service_->createMediaNodeFactory();
  ASSERT_TRUE(factory_);
  sender_ = factory_->createAudioPcmDataSender();
  ASSERT_TRUE(sender_);
  track_ = service_->createCustomAudioTrack(sender_);
  ASSERT_TRUE(track_);
  RtcLoopbackChannel::onMain([&] {
    EXPECT_EQ(0, channel_->localUser(alice_).publishAudioBody(track_));
    EXPECT_EQ(0, channel_->localUser(bob_).subscribeAllAudioInternal(false));
  });
  const std::vector<int16_t> silence(480, 0);
  EXPECT_EQ(0, sender_->sendAudioPcmData(silence.data(), 0, 0, 480, rtc::TWO_BYTES_PER_SAMPLE, 1, 48000));

  // Bob's downlink: every remote muted, after three equal samples.
  ASSERT_TRUE(collectUntil(true, 6, [&] { return find(10118, kDiagE2eBobUid, 100, 1).has_value(); }));
  const DiagE2eEvent bobDown = *find(10118, kDiagE2eBobUid, 100, 1);
  EXPECT_EQ(100, bobDown.reason);
  EXPECT_EQ(R"({"":"downlink.noSound.supposed.muteRemotes"})", bobDown.description);
  EXPECT_EQ(0, bobDown.interval) << "the module's first report";

  // Alice's uplink: the all-zero microphone from the 17th sample on.
  ASSERT_TRUE(collectUntil(true, 20, [&] { return find(10001, kDiagE2eAliceUid, 50, 51).has_value(); }));
  const DiagE2eEvent aliceUp = *find(10001, kDiagE2eAliceUid, 50, 51);
  EXPECT_EQ(-1, aliceUp.reason);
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

  // Alice leaves: her statistics go, and her uplink reports its quit.
  const size_t before = diagEvents().size();
  ASSERT_TRUE(channel_->leave(alice_));
  audio::AudioDiagnosticSnapshot gone = snapshot(false);
  gone.offlineUid = 0u;
  RtcLoopbackChannel::onMain([&] { channel_->localUser(alice_).audioDiagnostics()->manager().Report(gone); });
  ASSERT_TRUE(zorva::testing::waitFor(
      [&] {
        xpal_vclock_advance(1);
        return find(10001, kDiagE2eAliceUid, 1, 0).has_value();
      },
      std::chrono::seconds(10)));
  const DiagE2eEvent quit = *find(10001, kDiagE2eAliceUid, 1, 0);
  EXPECT_EQ(0, quit.reason);
  EXPECT_EQ("uplink.quit.noCategory.noReason", quit.description);
  EXPECT_GT(diagEvents().size(), before);
}

}  // namespace
}  // namespace zorva::report
