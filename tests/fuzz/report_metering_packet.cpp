// The metering packet as a media edge reads it, from arbitrary bytes: the
// packet with the round-trip contracts of packetRoundTrip, then its payload
// as a metering report through the message wrapper, which must pack again
// and read back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "commons/proto/metering_report.pb-c.h"
#include "commons/protobuf_message.h"
#include "fuzz/fuzz_support.h"
#include "report/metering_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> body(data, size);
  zorva::fuzz::packetRoundTrip<zorva::report::MeteringPacket>(body);

  ::commons::unpacker up(data, size);
  zorva::report::MeteringPacket packet;
  packet.unmarshall(up);
  if (!up.ok()) return 0;
  zorva::commons::ProtobufMessage report(zorva__pb__metering_report__metering_report__descriptor);
  if (!report.parseFromString(packet.payload)) return 0;
  const std::string again = report.serializeToString();
  zorva::commons::ProtobufMessage back(zorva__pb__metering_report__metering_report__descriptor);
  zorva::fuzz::check(back.parseFromString(again), "a packed report does not read again");
  zorva::fuzz::check(back.serializeToString() == again, "a report packs differently twice");
  return 0;
}
