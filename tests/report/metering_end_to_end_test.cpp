// Metering end to end: a real engine call joined to the relaying media edge
// registers with the globals' metering collector, which reports the active
// features to the edge every interval until the call leaves; the local
// user's spatial audio is one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/leave_resender.h"
#include "base/packer.h"
#include "commons/proto/metering_report.pb-c.h"
#include "fakes/packet_server.h"
#include "fakes/proto_peer.h"
#include "fakes/rtc_loopback_channel.h"
#include "fakes/started_call.h"
#include "report/metering_collector.h"
#include "report/metering_packet.h"
#include "rtc/local_user/local_user_impl.h"
#include "rtc/signaling/vos_session_messages.h"
#include "service/ref_counted_object.h"
#include "tracer/feature_usage_collector.h"
#include "service/globals/rtc_globals.h"

namespace zorva::report {
namespace {

constexpr uint32_t kMeteringE2eVendorId = 880001;

// Stands in for a feature module (the audio engine's, the local user's):
// always active at level 1.
class MeteringE2eModule : public rtc::IMeteringModule {
 public:
  explicit MeteringE2eModule(int32_t mode) : mode_(mode) {}
  void onActivateMeteringModule(int32_t, bool& activated, rtc::MeteringUsage& usage) override {
    activated = true;
    usage.level = 1;
  }
  void getMeteringMode(int32_t, int32_t& mode) override { mode = mode_; }

 private:
  int32_t mode_;
};

struct MeteringE2eFrame {
  uint64_t ts = 0;
  std::string payload;
  // totalTs by function id, for the items present.
  std::vector<std::pair<int, int64_t>> totals;
  // value (2 active, 1 not) by function id, for the items present.
  std::vector<std::pair<int, int32_t>> values;
  uint64_t uid = 0;
};

std::optional<MeteringE2eFrame> meteringE2eDecode(const std::vector<uint8_t>& frame) {
  ::commons::unpacker up(frame.data(), static_cast<uint32_t>(frame.size()));
  uint16_t service = 0;
  uint16_t uri = 0;
  if (!up.readHeader(service, uri)) return std::nullopt;
  up.rewind();
  MeteringPacket packet;
  packet.unmarshall(up);
  if (!up.ok() || packet.type != MeteringPacket::kType) return std::nullopt;
  MeteringE2eFrame out;
  out.ts = packet.ts;
  out.payload = packet.payload;
  auto* m = zorva__pb__metering_report__metering_report__unpack(
      nullptr, packet.payload.size(), reinterpret_cast<const uint8_t*>(packet.payload.data()));
  if (m == nullptr) return std::nullopt;
  const Zorva__Pb__MeteringReport__MeteringItem* items[] = {
      m->ainsv2, m->spatialaudiov3, m->aiaecv1, m->virtualbackgroundv1, m->hevcdecwzv1,
      m->hevcencwzv1};
  for (int i = 0; i < 6; ++i) {
    if (items[i] == nullptr) continue;
    out.totals.emplace_back(i + 1, items[i]->totalts);
    out.values.emplace_back(i + 1, items[i]->value);
  }
  if (m->dimension != nullptr) out.uid = m->dimension->uid;
  zorva__pb__metering_report__metering_report__free_unpacked(m, nullptr);
  return out;
}

class MeteringEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    installMeteringCollector();
    channel_.start();
    zorva::testing::RtcLoopbackChannel::onMain([] {
      rtc::RtcGlobals& globals = rtc::RtcGlobals::instance();
      globals.initService();
      globals.startMeteringCollector();
    });
    startedAt_ = xpal_tick_now();
  }
  void TearDown() override {
    // The call leaves before the collector goes with the service, so that
    // it has nothing registered there any more.
    if (conn_ && channel_.connection(*conn_).isConnected()) channel_.leave(*conn_);
    zorva::testing::RtcLoopbackChannel::onMain([this] {
      if (auto* modules = collectorModules()) {
        modules->unregisterModule(1, &engine_);
        modules->unregisterModule(3, &engine_);
        modules->unregisterModule(2, &spatial_);
      }
      rtc::RtcGlobals::instance().cleanupService();
    });
    channel_.stop();
    rtc::RtcGlobals::setDefaultMeteringCollectorFactory(nullptr);
  }
  static rtc::MeteringModules* collectorModules() {
    return dynamic_cast<rtc::MeteringModules*>(rtc::RtcGlobals::instance().meteringCollector());
  }
  // Moves the virtual clock on in 1 s steps up to `ms` after the start,
  // letting each step's keep-alive reach the edge and its answer come back
  // so that the call stays joined.
  void runTo(uint64_t ms, bool joined = true) {
    while (xpal_tick_now() < startedAt_ + ms) {
      const size_t pings = channel_.edge().count(rtc::protocol::VosPing1::kUri);
      xpal_vclock_advance(std::min<uint64_t>(1000, startedAt_ + ms - xpal_tick_now()));
      if (joined) {
        zorva::testing::waitFor(
            [&] { return channel_.edge().count(rtc::protocol::VosPing1::kUri) > pings; },
            std::chrono::milliseconds(200));
      }
      zorva::testing::RtcLoopbackChannel::onMain([] {});
    }
  }

  static zorva::testing::RtcLoopbackOptions options() {
    zorva::testing::RtcLoopbackOptions o;
    o.vendorId = kMeteringE2eVendorId;
    return o;
  }

  zorva::testing::RtcLoopbackChannel channel_{options()};
  MeteringE2eModule engine_{2};
  MeteringE2eModule spatial_{1};
  uint64_t startedAt_ = 0;
  std::optional<size_t> conn_;
};

TEST_F(MeteringEndToEnd, EdgeReceivesAReportEveryIntervalUntilTheLeave) {
  channel_.edge().keepFrames(MeteringPacket::kUri);
  zorva::testing::RtcLoopbackChannel::onMain([this] {
    rtc::MeteringModules* modules = collectorModules();
    ASSERT_NE(modules, nullptr);
    EXPECT_TRUE(modules->registerModule(2, &spatial_));
    EXPECT_TRUE(modules->registerModule(1, &engine_));
    EXPECT_TRUE(modules->registerModule(3, &engine_));
  });
  const size_t c = channel_.addConnection({"1001", 1});
  conn_ = c;
  ASSERT_TRUE(channel_.connectAll());
  const uint64_t joinedAt = xpal_tick_now() - startedAt_;
  ASSERT_LT(joinedAt, 10000u);
  // The local audio goes up, as publishing a microphone track makes it: the
  // audio engine's modules count only while it does.
  zorva::testing::RtcLoopbackChannel::onMain([&] {
    auto* call = dynamic_cast<rtc::CallContext*>(channel_.connection(c).getCallContext());
    ASSERT_NE(call, nullptr);
    call->onPublishedAudioChanged(true);
    ASSERT_FALSE(call->isAudioUplinkDisabled());
  });

  runTo(29999);
  EXPECT_EQ(channel_.edge().frames(MeteringPacket::kUri).size(), 2u);
  runTo(30000);
  ASSERT_TRUE(zorva::testing::waitFor(
      [&] { return channel_.edge().frames(MeteringPacket::kUri).size() >= 3; }));
  const std::vector<std::vector<uint8_t>> frames = channel_.edge().frames(MeteringPacket::kUri);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(channel_.edge().count(MeteringPacket::kUri), 3u);

  std::vector<MeteringE2eFrame> reports;
  for (const auto& f : frames) {
    std::optional<MeteringE2eFrame> r = meteringE2eDecode(f);
    ASSERT_TRUE(r);
    reports.push_back(*r);
  }
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      EXPECT_EQ(reports[i].ts - reports[i - 1].ts, 10000u);
    }
    const int64_t total = static_cast<int64_t>(i) * 10;
    EXPECT_EQ(reports[i].totals,
              (std::vector<std::pair<int, int64_t>>{{1, total}, {2, total}, {3, total}}));
  }

  if (fakes::ProtoPeer::available()) {
    fakes::ProtoPeer peer;
    const std::optional<std::string> text = peer.decode(
        "zorva.pb.metering_report.MeteringReport", "metering_report.proto", reports[1].payload);
    ASSERT_TRUE(text) << peer.lastError();
    for (const char* part :
         {"vid: 880001", "cid: 77", "uid: 1001", "sid: \"", "sdkVersion: \"2.2.2\"",
          "collectInterval: 10", "ainsV2 {", "spatialAudioV3 {", "aiaecV1 {", "value: 2",
          "level: 1", "totalTs: 10"}) {
      EXPECT_NE(text->find(part), std::string::npos) << part << " in\n" << *text;
    }
    EXPECT_EQ(text->find("virtualBackgroundV1"), std::string::npos);
  }

  ASSERT_TRUE(channel_.leave(c));
  const size_t afterLeave = channel_.edge().frames(MeteringPacket::kUri).size();
  const uint64_t leftAt = xpal_tick_now() - startedAt_;
  runTo(leftAt + 20000, false);
  EXPECT_EQ(channel_.edge().frames(MeteringPacket::kUri).size(), afterLeave);
}

// The local user's spatial audio on a call through the public service:
// bob's stream manager is the collector's spatial audio module from his
// user's start until it goes. It counts while spatial audio is on and
// alice's audio plays at bob.
class SpatialAudioMeteringEndToEnd : public zorva::testing::StartedCallTest {
 protected:
  void SetUp() override {
    installMeteringCollector();
    CallOptions options;
    options.multipath = false;  // the classic edge keeps the reports
    options.channel = "metering-spatial";
    startEngine(options);
    channel_->edge().keepFrames(MeteringPacket::kUri);
  }
  void TearDown() override {
    StartedCallTest::TearDown();
    rtc::RtcGlobals::setDefaultMeteringCollectorFactory(nullptr);
  }
  // One collect pass now, then bob's reports so far.
  std::vector<MeteringE2eFrame> collectBobsReports() {
    zorva::testing::RtcLoopbackChannel::onMain([] {
      auto* collector =
          dynamic_cast<::zorva::report::MeteringCollector*>(rtc::RtcGlobals::instance().meteringCollector());
      ASSERT_NE(collector, nullptr);
      collector->collect();
    });
    channel_->run(100);
    std::vector<MeteringE2eFrame> bobs;
    for (const auto& f : channel_->edge().frames(MeteringPacket::kUri)) {
      std::optional<MeteringE2eFrame> r = meteringE2eDecode(f);
      EXPECT_TRUE(r);
      if (r && r->uid == 1002) bobs.push_back(*r);
    }
    return bobs;
  }
  void spatial(bool on) {
    base::XpalAres done;
    ASSERT_EQ(0, bob_->getLocalUser()->enableSpatialAudio(on, done.id()));
    ASSERT_EQ(0, resultOf(done));
  }
};

TEST_F(SpatialAudioMeteringEndToEnd, CountsWhileSpatialAudioIsOnAndARemoteTrackPlays) {
  startCall("1001", "1002");
  if (HasFatalFailure()) return;
  // On, but nobody is heard yet: nothing to report.
  spatial(true);
  EXPECT_TRUE(collectBobsReports().empty());

  play(::fakes::makeTone(1000.0, options_.rate, static_cast<size_t>(options_.rate), 8000.0, 0.0));
  std::vector<MeteringE2eFrame> reports = collectBobsReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].values, (std::vector<std::pair<int, int32_t>>{{2, 2}}));
  EXPECT_EQ(reports[0].totals, (std::vector<std::pair<int, int64_t>>{{2, 0}}));
  reports = collectBobsReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].totals, (std::vector<std::pair<int, int64_t>>{{2, 10}}));

  // Off: reported as not active, its total kept.
  spatial(false);
  reports = collectBobsReports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].values, (std::vector<std::pair<int, int32_t>>{{2, 1}}));
  EXPECT_EQ(reports[2].totals, (std::vector<std::pair<int, int64_t>>{{2, 10}}));

  // Both leave and their users go: a pass after that asks no module of
  // theirs (one still registered would be called on freed memory).
  std::weak_ptr<rtc::LocalUserImpl> bobsUser;
  zorva::testing::RtcLoopbackChannel::onMain([&] {
    bobsUser = dynamic_cast<rtc::RtcConnectionImpl*>(bob_.get())->sharedLocalUser();
  });
  ASSERT_FALSE(bobsUser.expired());
  leave();
  // The leave's repeats hold the connections until they are sent; the last
  // references go on the main queue.
  xpal_vclock_advance(base::LeaveResender::kIntervalMs * base::LeaveResender::kMaxSends);
  xpal_vclock_run_until_idle();
  service::waitForMainQueueDeletions();
  ASSERT_TRUE(bobsUser.expired());
  const size_t before = channel_->edge().frames(MeteringPacket::kUri).size();
  EXPECT_EQ(collectBobsReports().size(), 3u);
  EXPECT_EQ(channel_->edge().frames(MeteringPacket::kUri).size(), before);
  // Nor does the service's feature usage sampling, where each user's stream
  // manager stood from its start.
  zorva::testing::RtcLoopbackChannel::onMain([] {
    tracer::FeatureUsageCollector* features = rtc::RtcGlobals::instance().featureUsageCollector();
    ASSERT_NE(features, nullptr);
    features->samplePassForTest();
  });
}

}  // namespace
}  // namespace zorva::report
