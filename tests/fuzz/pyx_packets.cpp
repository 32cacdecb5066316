// Every messaging packet a server sends, read from arbitrary bytes (the
// first byte picks the class), with the round-trip contracts of
// packetRoundTrip.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"
#include "fuzz/fuzz_support.h"
#include "pyx/channel/channel_packets.h"
#include "pyx/link/link_packets.h"
#include "pyx/lock/lock_packets.h"
#include "pyx/message/message_packets.h"
#include "pyx/storage/metadata_packets.h"

namespace {

using Reader = void (*)(std::span<const uint8_t>);

// The table is built on the first call and lives for the rest of the process, so the returned
// reference stays valid and later inputs allocate nothing here.
const std::vector<Reader>& readers() {
  using namespace zorva::pyx;  // NOLINT: the table names every class
  // An entry's position is its selector. Reordering or inserting entries makes a saved input reach
  // another class, and even appending changes the modulus: with 26 entries byte 26 wraps to the
  // first one, with 27 it would pick the new one. A single byte selects, so entries past the 256th
  // would never run.
  static const std::vector<Reader> table = {
      zorva::fuzz::packetRoundTrip<PyxPongPacket>,
      zorva::fuzz::packetRoundTrip<PyxLoginResponsePacket>,
      zorva::fuzz::packetRoundTrip<PyxTicketWillExpirePacket>,
      zorva::fuzz::packetRoundTrip<PyxRenewTicketResponsePacket>,
      zorva::fuzz::packetRoundTrip<PyxLoginResponseV2Packet>,
      zorva::fuzz::packetRoundTrip<PyxKickedOutPacket>,
      zorva::fuzz::packetRoundTrip<PyxSyncInitAckPacket>,
      zorva::fuzz::packetRoundTrip<PyxSyncFinPacket>,
      zorva::fuzz::packetRoundTrip<PyxMessagePacket>,
      zorva::fuzz::packetRoundTrip<PyxMessageAckPacket>,
      zorva::fuzz::packetRoundTrip<PyxHistoryResponsePacket>,
      zorva::fuzz::packetRoundTrip<PyxLockAcquireResponsePacket>,
      zorva::fuzz::packetRoundTrip<PyxLockNoticePacket>,
      zorva::fuzz::packetRoundTrip<PyxLockReleaseResponsePacket>,
      zorva::fuzz::packetRoundTrip<PyxLockRevokeResponsePacket>,
      zorva::fuzz::packetRoundTrip<PyxLockSubscribeResponsePacket>,
      zorva::fuzz::packetRoundTrip<PyxLockEventPacket>,
      zorva::fuzz::packetRoundTrip<PyxLockSetResponsePacket>,
      zorva::fuzz::packetRoundTrip<PyxLockRemoveResponsePacket>,
      zorva::fuzz::packetRoundTrip<PyxGetLocksResponsePacket>,
      zorva::fuzz::packetRoundTrip<PyxMetadataEventPacket>,
      zorva::fuzz::packetRoundTrip<PyxMetadataSubscribeResponsePacket>,
      zorva::fuzz::packetRoundTrip<PyxMetadataModifyResponsePacket>,
      zorva::fuzz::packetRoundTrip<PyxMetadataGetResponsePacket>,
      zorva::fuzz::packetRoundTrip<PyxJoinChannelResponsePacket>,
      zorva::fuzz::packetRoundTrip<PyxChannelKickedOutPacket>,
  };
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte, and size - 1 below would wrap around to a huge length.
  if (size == 0) return 0;
  const std::vector<Reader>& table = readers();
  // Byte 34 gives 34 % 26 = 8, the PyxMessagePacket reader. The selector is not part of the
  // packet, so a one-byte input hands the reader an empty span.
  table[data[0] % table.size()](std::span<const uint8_t>(data + 1, size - 1));
  return 0;
}
