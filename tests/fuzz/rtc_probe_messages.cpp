// The last-mile probe messages from arbitrary bytes (the first byte picks the
// class): each of the six with the round-trip contracts of packetRoundTrip,
// and, for the four a server sends, the probe client's handlers, which must
// drop whatever arrives while no test runs without calling anyone.
#include <cstddef>
#include <cstdint>

#include "base/packer.h"
#include "fuzz/fuzz_support.h"
#include "rtc/network_quality/lastmile_messages.h"
#include "rtc/network_quality/lastmile_test_client.h"

namespace {

class RtcProbeFuzzObserver : public zorva::rtc::ILastmileTestObserver {
 public:
  void onDetectionReady() override { ++calls; }
  void onDetectionResponse(uint32_t, uint32_t, const zorva::rtc::LastmileValueMap*) override {
    ++calls;
  }
  void onDetectionData(uint32_t, uint16_t) override { ++calls; }
  void onDetectionStat(uint32_t, uint32_t, uint32_t, uint32_t) override { ++calls; }
  void onDetectionPong(uint32_t, uint64_t, uint64_t, uint16_t) override { ++calls; }
  int calls = 0;
};

void rtcProbeClientHandlers(std::span<const uint8_t> body) {
  ::commons::unpacker up(body.data(), body.size());
  uint16_t service = 0;
  uint16_t uri = 0;
  if (!up.readHeader(service, uri)) return;
  RtcProbeFuzzObserver observer;
  zorva::rtc::LastmileTestClient client{zorva::rtc::LastmileClientEnvironment{}};
  client.setObserver(&observer);
  client.OnPacket(static_cast<transport::INetworkTransport*>(nullptr), up, service, uri);
  zorva::fuzz::check(observer.calls == 0, "a message reached the observer while not ready");
  zorva::fuzz::check(client.status() == 0, "a message changed the status");
  zorva::fuzz::check(client.sentForTest() == 0, "a message made the client send");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  using namespace zorva::rtc;  // NOLINT: fuzz entry only
  switch (data[0] % 7) {
    case 0:
      zorva::fuzz::packetRoundTrip<LastmileDetectionReq>(body);
      break;
    case 1:
      zorva::fuzz::packetRoundTrip<LastmileDetectionRes>(body);
      break;
    case 2:
      zorva::fuzz::packetRoundTrip<LastmileDetectionData>(body);
      break;
    case 3:
      zorva::fuzz::packetRoundTrip<LastmileDetectionStat>(body);
      break;
    case 4:
      zorva::fuzz::packetRoundTrip<LastmileDetectionPing>(body);
      break;
    case 5:
      zorva::fuzz::packetRoundTrip<LastmileDetectionPong>(body);
      break;
    default:
      rtcProbeClientHandlers(body);
      break;
  }
  return 0;
}
