// The multipath client's video message reader on arbitrary bytes. Contracts:
// no read past the input (the sanitizers watch), and an accepted message
// accounts for no more bytes than its own length field allows; a second
// parse of the same bytes after the length gives the same record.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "rtc/signaling/video_packet_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zorva::rtc::VideoPacketParser parser(1, 2, "fuzz", false);
  zorva::rtc::VideoPacketRecord record;
  // A heap copy of exactly the input, so an over-read is caught.
  const std::vector<uint8_t> input(data, data + size);
  if (!parser.parse(std::span<const uint8_t>(input), &record, 0, 0, 2)) return 0;
  const size_t length = static_cast<size_t>(input[0] | (input[1] << 8));
  size_t used = 36 + record.payload.size();
  if (record.hasExtension) used += 4 + 4 * record.extensionWords.size();
  if (used > length || length > size || record.length != record.payload.size()) std::abort();
  std::vector<uint8_t> padded(input.begin(), input.begin() + static_cast<long>(length));
  padded.push_back(0xEE);
  zorva::rtc::VideoPacketRecord again;
  if (!parser.parse(std::span<const uint8_t>(padded), &again, 0, 0, 2) ||
      again.payload != record.payload || again.extensionWords != record.extensionWords) {
    std::abort();
  }
  return 0;
}
