// The report acknowledgement reader over arbitrary frames. Contracts: it
// never reads past the frame; it accepts only a frame whose prefix counts
// exactly its bytes and frames the header alone; an accepted header, echoed
// by the report packet writer with no payload, gives back the same frame.
// The persisted report item reader rides along: what it accepts writes back
// to bytes that read as the same item.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_support.h"
#include "report/report_item.h"
#include "report/report_packet_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  using zorva::report::ReportItem;
  using zorva::report::ReportPacketHeader;
  const std::span<const uint8_t> in(data, size);

  if (auto header = zorva::report::decodeReportAckFrame(in)) {
    // Either length form may frame it; the writer uses the short one.
    check(size == 2 + ReportPacketHeader::kSize || size == 3 + ReportPacketHeader::kSize,
          "accepted frame of another size");
    if (size == 2 + ReportPacketHeader::kSize && !header->carriesPayloadLength()) {
      const std::string again = zorva::report::encodeReportPacket(*header, {});
      check(again.size() == size && std::equal(again.begin(), again.end(),
                                               reinterpret_cast<const char*>(data)),
            "echoed header differs");
    }
  }
  if (auto body = zorva::report::decodeReportAckBody(in)) {
    check(size == ReportPacketHeader::kSize, "accepted body of another size");
  }
  if (auto item = ReportItem::deserialize(in, 1348)) {
    check(item->payload.size() <= 1348, "over-long payload accepted");
    // The reader takes either length form of the payload; the writer uses
    // the shortest, so the item (not the bytes) must come back.
    const std::string again = item->serialize();
    check(again.size() <= size, "persisted item grows when written back");
    const auto back = ReportItem::deserialize(
        {reinterpret_cast<const uint8_t*>(again.data()), again.size()}, 1348);
    check(back.has_value() && *back == *item, "persisted item does not write back");
  }
  return 0;
}
