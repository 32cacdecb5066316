// The classic edge client's receive path fed arbitrary datagrams: the first
// byte is reserved, then each datagram is a u16 length (little-endian) and
// that many bytes, handed over as one frame from the edge's address. Contracts: nothing read
// past the input, no crash, and a frame of another service never joins the
// client.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "rtc/signaling/vos_classic_client.h"

// A named namespace keeps the using-directive below to this harness when
// fuzz-replay compiles several harnesses in one unit.
namespace harness_rtc_vos_classic_receive {

using namespace zorva::rtc;  // NOLINT: one client and its port

// A call that answers with fixed values and records nothing.
class QuietCall : public VosClassicCallPort, public VosStreamStatusSource {
 public:
  const char* logTag() const override { return "[fuzz]"; }
  int32_t linkStatus() const override { return 1; }
  uint32_t cid() const override { return 1; }
  uint32_t localUid() const override { return 2; }
  int32_t clientRole() const override { return 1; }
  int32_t channelProfile() const override { return 1; }
  int32_t audioScenario() const override { return 0; }
  int32_t networkType() const override { return -1; }
  bool userAccountMode() const override { return true; }
  bool suaSwitch() const override { return false; }
  uint32_t instantAudioPeriod() const override { return 0; }
  std::string callId() const override { return "c"; }
  std::string channelName() const override { return "ch"; }
  std::string info() const override { return {}; }
  std::string token() const override { return "t"; }
  std::string edgeLookupText() const override { return {}; }
  std::string localUserAccount() const override { return "u"; }
  std::string accountRegistrationText() const override { return {}; }
  std::optional<std::string> capabilityText() const override { return std::nullopt; }
  int64_t parameterStore() const override { return 0; }
  uint32_t subscribeFlags() const override { return 0; }
  void requestSelfAudioSubscription(uint32_t) override {}
  std::string systemInfo() const override { return {}; }
  std::string localAddress() const override { return {}; }
  std::string appConfigText() const override { return {}; }
  std::string processSessionId() const override { return {}; }
  int proxyType() const override { return 0; }
  void setLinkStatus(int32_t) override {}
  bool inCall() const override { return true; }
  bool hasVosList() const override { return true; }
  uint32_t elapsedSinceJoinMs() const override { return 0; }
  bool firstJoin() const override { return false; }
  int networkKind(const ip::sockaddr_t&) override { return 2; }
  void emitVosEvent(const VosEventData& event) override { lastEvent = event.code; }
  void emitTokenExpired(bool) override {}
  ::transport::TransportPtr createUdpTransport(
      ::transport::INetworkTransportObserver*) override {
    return nullptr;
  }
  void updateWanIp(const std::string&) override {}
  bool isRefreshNeeded() override { return false; }
  void heavyReconnectForMultiIp() override {}
  uint32_t streamStatusVersion() const override { return 0; }
  std::optional<std::string> streamTypeSummary() const override { return std::nullopt; }

  int32_t lastEvent = -1;
};

}  // namespace harness_rtc_vos_classic_receive

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_rtc_vos_classic_receive;  // NOLINT: the harness's own helpers
  using zorva::fuzz::check;
  if (size < 1) return 0;
  QuietCall call;
  auto client = std::make_unique<VosClient>(call, call, 0, nullptr);
  client->acceptForTest();
  ip::sockaddr_t from{};
  from.v4.sin_family = AF_INET;
  from.v4.sin_port = htons(4000);
  from.v4.sin_addr.s_addr = htonl(0x7f000001);
  size_t pos = 1;
  while (pos + 2 <= size) {
    const size_t len = std::min<size_t>(data[pos] | (data[pos + 1] << 8), size - pos - 2);
    pos += 2;
    const bool wasJoined = client->isJoined();
    const uint8_t* frame = data + pos;
    client->receiveForTest(frame, len, from);
    // A whole header of another service must leave the join state alone.
    if (!wasJoined && len >= 6) {
      ::commons::unpacker up(frame, len);
      uint16_t service = 0;
      uint16_t uri = 0;
      if (up.readHeader(service, uri) && service != 1) {
        check(!client->isJoined(), "another service's frame joined the client");
      }
    }
    pos += len;
  }
  return 0;
}
