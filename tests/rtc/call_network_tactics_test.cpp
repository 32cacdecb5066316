// The network tactics of a real call: its reports leave as tactics notes
// through the edge's broadcast relay, the remote user's reports come back
// the same way and are taken only from their own sender, the qualities
// reach the application, and the edge's quality report reaches the tactics.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "call_receive_fixture.h"
#include "rtc/call/call_peer_packets.h"
#include "rtc/network_quality/mtu_controller.h"
#include "rtc/network_quality/network_tactics.h"
#include "rtc/network_quality/tactics_report.h"
#include "rtc/signaling/vos_media_control_messages.h"

namespace zorva::rtc {
namespace {

using testing_recv::kCrsCallUid;
using testing_recv::kCrsPeerUid;

class CallNetworkTacticsTest : public testing_recv::CallReceiveFixture {
 protected:
  // The tactics report inside a broadcast the remote user received, if it
  // carries one.
  static std::optional<TacticsParsed> reportIn(const RelayPacketRecord& record) {
    ::commons::unpacker up(record.payload.data(), record.payload.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    if (!up.readHeader(service, uri) || service != 8 || uri != 0) return std::nullopt;
    up.rewind();
    PeerTacticsNote note;
    note.unmarshall(up);
    if (!up.ok()) return std::nullopt;
    const auto* bytes = reinterpret_cast<const uint8_t*>(note.note.data());
    return parseTacticsReport(std::span<const uint8_t>(bytes, note.note.size()));
  }

  // The remote user broadcasts a report naming `uid` (its own or not).
  void peerReports(uint32_t uid, uint32_t seq, uint32_t uplinkQuality,
                   uint32_t downlinkQuality) {
    onMain([&] {
      using F = TacticsLastmileReport;
      TacticsLastmileReport report;
      report.fields[F::kUid] = uid;
      report.fields[F::kUplinkQuality] = uplinkQuality;
      report.fields[F::kDownlinkQuality] = downlinkQuality;
      report.fields[F::kDownlinkLoss] = 12;
      std::array<uint8_t, F::kPackedSize> bytes;
      report.pack(bytes);
      PeerTacticsNote note;
      note.note.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      ::commons::packer pk;
      note.pack(pk);
      RelayPacketRecord record;
      record.uid = kCrsPeerUid;
      record.seq = seq;
      record.payload.assign(reinterpret_cast<const char*>(pk.message()), pk.length());
      record.length = static_cast<uint16_t>(record.payload.size());
      ASSERT_EQ(senderClient_->sendBroadcastRecord(record), 0);
    });
  }
};

TEST_F(CallNetworkTacticsTest, TheCallsReportReachesTheRemoteUserThroughTheBroadcastRelay) {
  onMain([&] {
    EXPECT_EQ(manager_->networkTactics(), &manager_->tactics());
    manager_->tactics().sendTacticsReport();
  });
  std::optional<TacticsParsed> seen;
  ASSERT_TRUE(waitOnMain([&] {
    for (const RelayPacketRecord& r : sender_->broadcasts) {
      if (auto parsed = reportIn(r)) seen = parsed;
    }
    return seen.has_value();
  }));
  EXPECT_EQ(seen->result, TacticsParseResult::kReport);
  EXPECT_EQ(seen->length, TacticsLastmileReport::kPackedSize);
  EXPECT_EQ(seen->report.fields[TacticsLastmileReport::kUid], kCrsCallUid);
}

TEST_F(CallNetworkTacticsTest, ARemoteReportCountsForItsSenderOnlyAndItsQualitiesReachTheApp) {
  // A member speaking for someone else first, then for itself.
  peerReports(4242, 1, 5, 5);
  peerReports(kCrsPeerUid, 2, 2, 3);
  ASSERT_TRUE(waitOnMain([&] { return manager_->tactics().peers().count(kCrsPeerUid) != 0; }));
  onMain([&] {
    NetworkTactics& tactics = manager_->tactics();
    EXPECT_EQ(tactics.peers().count(4242), 0u);
    EXPECT_EQ(tactics.peerUplinkQuality(kCrsPeerUid), 2u);
    EXPECT_EQ(tactics.peerDownlinkQuality(kCrsPeerUid), 3u);
    app_.qualities.clear();
    tactics.updateQos();
    ASSERT_EQ(app_.qualities.size(), 2u);
    EXPECT_EQ(app_.qualities[0][0], kCrsCallUid);
    EXPECT_EQ(app_.qualities[1], (std::array<uint32_t, 3>{kCrsPeerUid, 2, 3}));
  });
}

TEST_F(CallNetworkTacticsTest, TheEdgesQualityReportReachesTheTactics) {
  onMain([&] { EXPECT_FALSE(manager_->tactics().isNetworkPoor()); });
  protocol::VosQualityReport report;
  report.stats.figures[2] = 600;  // the jitter figure, ms
  relay_.sendTo(kCrsCallUid, report);
  ASSERT_TRUE(waitOnMain([&] { return manager_->tactics().isNetworkPoor(); }));
  onMain([&] { EXPECT_EQ(manager_->tactics().rampState(), 2u); });
}

// The call context's packet-size limit: the default at first, a probed path
// lowers it by the media's framing, encryption by its overhead, and every
// change goes out on the call's signal once.
TEST_F(CallNetworkTacticsTest, TheCallsMtuFollowsTheProbeAndEncryption) {
  onMain([&] {
    CallContext& context = *harness_->context;
    std::vector<int> changes;
    base::SignalReceiver watcher;
    context.callSignals().mtuChanged.connect(&watcher, [&](int mtu) { changes.push_back(mtu); });
    EXPECT_EQ(context.mtuController().currentMtu(), MtuController::kDefaultMtu);
    context.setProbedMtu(1000);
    context.setProbedMtu(1000);
    context.mtuController().setEncrypted(true);
    EXPECT_EQ(changes, (std::vector<int>{964, 923}));
  });
}

}  // namespace
}  // namespace zorva::rtc
