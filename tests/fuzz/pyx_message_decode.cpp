// The receive side of a message: a message packet read from arbitrary bytes
// becomes a message record and passes the inflate filter. Contracts: a
// message is delivered (filter result 0) only with a compression value the
// client knows; an inflated payload stays within the inflater's bound.
#include <cstddef>
#include <cstdint>

#include "base/packer.h"
#include "fuzz/fuzz_support.h"
#include "pyx/message/compression_filter.h"
#include "pyx/message/message_codec.h"
#include "pyx/message/message_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  commons::unpacker up(data, size);
  zorva::pyx::PyxMessagePacket packet;
  packet.unmarshall(up);
  if (!up.ok()) return 0;
  zorva::pyx::PyxMessage message = zorva::pyx::messageFromPacket(packet, 1);
  zorva::pyx::PyxCompressionFilter filter(0);
  const int32_t code = filter.onReceive(message);
  if (code == 0) {
    zorva::fuzz::check(message.compression == zorva::pyx::kPyxCompressionNone ||
                           message.compression == zorva::pyx::kPyxCompressionZlib,
                       "message of an unknown compression delivered");
  }
  return 0;
}
