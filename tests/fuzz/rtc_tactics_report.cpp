// Tactics report carriers as arbitrary bytes: the parser never reads past
// the carrier, a report is only taken when its length prefix fits, and the
// peer table only ever holds the sender's own uid with qualities on the
// scale.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "rtc/network_quality/network_tactics.h"
#include "rtc/network_quality/tactics_report.h"

// A named namespace keeps the using-directive below to this harness when
// fuzz-replay compiles several harnesses in one unit.
namespace harness_rtc_tactics_report {

using namespace zorva::rtc;

class FuzzTacticsHost : public NetworkTacticsHost, public PeerLossSink {
 public:
  int32_t readParamInt(const char*) override { return param; }
  int32_t currentNetworkType() override { return 2; }
  bool mediaLinkUp() override { return true; }
  bool isAudioUplinkDisabled() override { return false; }
  uint32_t localUid() override { return 1; }
  uint32_t videoTargetBitrate() override { return 0xFFFFFFFF; }
  PeerManager* peerManager() override { return nullptr; }
  PeerLossSink* peerLossSink() override { return this; }
  void broadcastTacticsReport(std::span<const uint8_t> bytes) override {
    zorva::fuzz::check(bytes.size() == TacticsLastmileReport::kPackedSize, "report size");
  }
  void forwardNetworkQuality(uint32_t, uint32_t up, uint32_t down) override {
    zorva::fuzz::check(up <= 8 && down <= 8, "quality on the scale");
  }
  std::unique_ptr<CallTimer> createTimer(std::function<void()>, uint32_t) override {
    return nullptr;
  }
  zorva::base::EventBus* eventBus() override { return nullptr; }
  void updatePeerLoss(uint32_t, int32_t, int32_t, int32_t, int32_t) override {}

  int32_t param = 0;
};

}  // namespace harness_rtc_tactics_report

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_rtc_tactics_report;  // NOLINT: the harness's own helpers
  zorva::fuzz::Choices choices({data, size});
  const uint8_t mode = choices.byte();
  const auto rest = choices.rest();
  // An exact-size heap copy, so that the sanitizers catch a read past it.
  const std::vector<uint8_t> carrier(rest.begin(), rest.end());
  const TacticsParsed parsed = parseTacticsReport(carrier);
  if (parsed.result == TacticsParseResult::kReport) {
    zorva::fuzz::check(parsed.length <= carrier.size() && carrier.size() >= 6, "report fits");
  }
  FuzzTacticsHost host;
  host.param = mode & 1;
  NetworkTactics tactics(host);
  const uint32_t sender =
      (mode & 2) != 0 ? parsed.report.fields[TacticsLastmileReport::kUid] : 5;
  tactics.onLastmilePacket(sender, carrier);
  tactics.onLastmilePacket(sender, carrier);
  for (const auto& [uid, record] : tactics.peers()) {
    zorva::fuzz::check(uid == sender, "only the sender's record");
    zorva::fuzz::check(record.uplinkQuality <= 8 && record.downlinkQuality <= 8, "stored quality");
  }
  tactics.updateQos();
  tactics.sendTacticsReport();
  tactics.onPeerGone(sender);
  return 0;
}
