// The data-stream packet header on arbitrary bytes: the first byte picks the
// stream's header kind. A parse never reports more bytes than it was given,
// and a header it accepts writes back and parses to the same fields.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtc/media_transport/stream_packet_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  zorva::rtc::StreamPacketInfo info;
  info.setKind(data[0] & 3);
  const std::vector<uint8_t> input(data + 1, data + size);
  zorva::rtc::DataReader reader(input);
  zorva::rtc::StreamPacketHeader header;
  const int n = info.parse(reader, header);
  if (n < -1 || n > static_cast<int>(input.size())) std::abort();
  if (n <= 0) return 0;
  if (reader.position() != static_cast<size_t>(n)) std::abort();

  std::vector<uint8_t> out(0x4000 + 600);
  zorva::rtc::DataWriter writer(out);
  if (!info.write(writer, header)) std::abort();
  if (writer.length() != info.packetHeaderSize(header)) std::abort();
  out.resize(std::max<size_t>(writer.length(), header.length));
  zorva::rtc::DataReader again(out);
  zorva::rtc::StreamPacketHeader copy;
  if (info.parse(again, copy) != static_cast<int>(writer.length())) std::abort();
  if (copy.length != header.length || copy.sequence != header.sequence ||
      copy.timestamp != header.timestamp || !(copy.properties == header.properties)) {
    std::abort();
  }
  return 0;
}
