// Every edge-server message of service 1 read from arbitrary bytes (the first
// byte picks the class), with the round-trip contracts of packetRoundTrip.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_login.h"
#include "rtc/signaling/vos_media_control_messages.h"
#include "rtc/signaling/vos_media_messages.h"
#include "rtc/signaling/vos_session_messages.h"

namespace {

using VosReader = void (*)(std::span<const uint8_t>);

// Builds the table on the first call and hands out a reference to that same static object
// afterwards, so later inputs pay no rebuild cost and the reference stays valid after the return.
// Each entry is one instantiation of packetRoundTrip, and the shared VosReader signature lets
// messages of unrelated classes sit in one vector.
const std::vector<VosReader>& vosReaders() {
  using namespace zorva::rtc::protocol;  // NOLINT: the table names every class
  using zorva::fuzz::packetRoundTrip;
  // Position matters: the first input byte, modulo the table size, is the index. Inserting or
  // reordering entries makes saved inputs exercise a different class. Appending keeps the meaning
  // of bytes below the old size, but larger bytes wrap differently. Beyond 256 entries, one byte
  // could no longer reach the tail.
  static const std::vector<VosReader> table = {
      packetRoundTrip<VosLoginRes>, packetRoundTrip<VosEncryptedLoginRes>, packetRoundTrip<VosPing1>,
      packetRoundTrip<VosPong1>, packetRoundTrip<VosTimeSyncReq>, packetRoundTrip<VosTimeSyncRes>,
      packetRoundTrip<VosClientRoleReq>, packetRoundTrip<VosSecureClientRoleReq>,
      packetRoundTrip<VosClientRoleRes>, packetRoundTrip<VosInstantModeReq>, packetRoundTrip<VosInstantModeRes>,
      packetRoundTrip<VosRenewTokenReq>, packetRoundTrip<VosRenewTokenRes>, packetRoundTrip<VosRefreshTicketReq>,
      packetRoundTrip<VosRefreshTicketRes>, packetRoundTrip<VosUsersStreamInfoReq>, packetRoundTrip<VosSync>,
      packetRoundTrip<VosCapabilitySet>, packetRoundTrip<VosCapabilityAck>, packetRoundTrip<VosUsePyxReq>,
      packetRoundTrip<VosUsePyxRes>, packetRoundTrip<VosQualityReport>, packetRoundTrip<VosUserStatsList>,
      packetRoundTrip<VosPeerStatsList>, packetRoundTrip<VosKeyFrameReq>, packetRoundTrip<VosStreamConfigList>,
      packetRoundTrip<VosOptionSyncReq>, packetRoundTrip<VosSyncRemoteSubscribeFallbackOptionRes>,
      packetRoundTrip<VosDownlinkInfo>, packetRoundTrip<VosRemoteNotify173>, packetRoundTrip<VosRemoteNotify174>,
      packetRoundTrip<VosRemoteNotify177>, packetRoundTrip<VosAudioPacket>, packetRoundTrip<VosAudioRexferPacket>,
      packetRoundTrip<VosAudioRexferReq>, packetRoundTrip<VosAudioRexferReq3>, packetRoundTrip<VosAudioRexferRes3>,
      packetRoundTrip<VosDataStreamPacket>, packetRoundTrip<VosDataStreamRexferReq>, packetRoundTrip<VosQuitReq>,
      packetRoundTrip<VosQuitReasonReq>, packetRoundTrip<VosPing2>, packetRoundTrip<VosEncryptedClientRoleReq>,
      packetRoundTrip<VosRenewTokenReq2>, packetRoundTrip<VosRenewTokenRes2>, packetRoundTrip<VosMessage115>,
      packetRoundTrip<VosConnectionReset>, packetRoundTrip<VosCommand>, packetRoundTrip<VosUnicastPacket>,
      packetRoundTrip<VosRelayPacket>, packetRoundTrip<VosServerNotification>, packetRoundTrip<VosPublishPacket>,
      packetRoundTrip<VosStreamMessageOrdered>, packetRoundTrip<VosStreamMessage>,
      packetRoundTrip<VosDataStreamState>, packetRoundTrip<VosTokenWillExpire>,
      packetRoundTrip<VosTokenWillExpire2>, packetRoundTrip<VosPeerMessage>, packetRoundTrip<VosAudio3Packet>,
      packetRoundTrip<VosLoginReq>, packetRoundTrip<VosEncryptedLoginReq>,
  };
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector byte has to exist before data[0] is read, and this also keeps size - 1 below from
  // wrapping around to a huge length.
  if (size < 1) return 0;
  const auto& table = vosReaders();
  // With the 61 entries above, byte 2 and byte 63 both pick index 2, VosPing1. The reader gets a
  // view into the input, not a copy, without the selector byte. A one-byte input therefore gives
  // it an empty span, which tests the class on a message with no bytes at all.
  table[data[0] % table.size()](std::span<const uint8_t>(data + 1, size - 1));
  return 0;
}
