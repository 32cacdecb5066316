// The media server's route-trace request as arbitrary bytes: a request that
// parses packs back into the same fields, and parses again from its own
// packing.
#include <cstddef>
#include <cstdint>

#include "base/packer.h"
#include "fuzz_support.h"
#include "rtc/stats/vos_trace_route_req.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ::commons::unpacker up(data, size);
  zorva::rtc::VosTraceRouteReq req;
  req.unmarshall(up);
  if (!up.ok()) return 0;
  zorva::fuzz::check(req.address.size() <= size, "address longer than the input");

  ::commons::packer pk;
  req.pack(pk);
  zorva::fuzz::check(pk.ok() && pk.length() > 2, "a parsed request packs");
  const size_t prefix = pk.length() <= ::commons::kMaxShortLength ? 2 : 3;
  ::commons::unpacker again(pk.message() + prefix, pk.length() - prefix);
  zorva::rtc::VosTraceRouteReq back;
  back.unmarshall(again);
  zorva::fuzz::check(again.ok(), "a packed request parses");
  zorva::fuzz::check(back.service() == req.service() && back.uri() == req.uri() &&
                         back.probesPerStep == req.probesPerStep &&
                         back.secondWord == req.secondWord && back.protocol == req.protocol &&
                         back.fourthByte == req.fourthByte && back.address == req.address,
                     "the round trip keeps every field");
  return 0;
}
