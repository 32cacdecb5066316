// Received audio packets as the network thread hands them to a connection's
// audio stream manager: any uid (with or without an account), any SSRC
// (zero and negative among them), any packet type and flags, any payload.
// Interleaved with them, the main queue's releases and unsubscriptions.
// Contracts: a uid without an account never has a track; the manager holds
// at most one track per uid that has one; every packet handed to the call
// carries the payload it came with (a 3-byte payload padded to 4) under a
// non-zero SSRC, and only for a uid with a track.
//
// Input: a stream of operations, each an opcode byte and its fields (see
// LLVMFuzzerTestOneInput).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "audio/tracks/remote_audio_track_impl.h"
#include "fakes/fake_audio_connection.h"
#include "fakes/idle_remote_playback.h"
#include "fuzz/fuzz_support.h"
#include "rtc/audio_stream_manager.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "service/ref_counted_object.h"
#include "xpal/xpal.h"

namespace harness_rtc_audio_stream_manager_packets {

using zorva::fuzz::check;

// The call's side: checks what each packet carries against what was sent.
class CheckingDestination final : public zorva::audio::IRemotePacketDestination {
 public:
  int deliverPacket(const zorva::rtc::audio_packet_t& packet, uint32_t ssrc) override {
    check(ssrc != 0, "a packet reached the call under SSRC 0");
    check(expected != nullptr, "a packet reached the call outside onAudioPacket");
    const std::string& sent = expected->payload;
    if (sent.size() == 3) {
      check(packet.payload.size() == 4 && packet.payload.compare(0, 3, sent) == 0 &&
                static_cast<uint8_t>(packet.payload[3]) == 0x7A,
            "a 3-byte payload was not padded to 4 with 0x7A");
    } else {
      check(packet.payload == sent, "a payload changed on its way to the call");
    }
    check(packet.uid == expected->uid, "a packet reached the call under another uid");
    ++delivered;
    return 0;
  }
  const zorva::rtc::audio_packet_t* expected = nullptr;
  size_t delivered = 0;
};

// Uids 1..47 of which every fourth has no account, plus uid 0.
bool hasAccount(uint32_t uid) { return uid != 0 && uid % 4 != 0; }

}  // namespace harness_rtc_audio_stream_manager_packets

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_rtc_audio_stream_manager_packets;
  static const bool started = [] {
    xpal_main_get();
    return true;
  }();
  (void)started;
  zorva::testing::FakeAudioConnection connection;
  connection.setState(3);
  connection.setChannelId(9);
  for (uint32_t uid = 1; uid < 48; ++uid) {
    if (hasAccount(uid)) connection.addUser(uid, "user" + std::to_string(uid));
  }
  auto playback = std::make_shared<zorva::testing::IdleRemotePlayback>();
  auto destination = std::make_shared<CheckingDestination>();
  zorva::rtc::AudioStreamManager::CreationRecord record;
  record.connection = &connection;
  record.playbackFactory = [playback](const std::shared_ptr<zorva::audio::AudioNetworkPlayback>&) {
    return playback;
  };
  record.destinationFactory = [destination](const std::shared_ptr<zorva::audio::AudioNetworkSource>&) {
    return destination;
  };
  auto manager = std::make_unique<zorva::rtc::AudioStreamManager>(std::move(record));

  zorva::fuzz::Choices in(std::span<const uint8_t>(data, size));
  std::set<uint32_t> seen;
  while (in.rest().size() > 0) {
    const uint8_t op = in.byte();
    const uint32_t uid = in.byte() % 48;
    if (op % 8 == 6) {
      manager->releaseRemoteAudioTrack(uid, op % 4, false);
    } else if (op % 8 == 7) {
      manager->unsubscribeAudio(("user" + std::to_string(uid)).c_str());
    } else {
      zorva::rtc::audio_packet_t packet;
      packet.uid = uid;
      packet.type = in.byte();
      packet.flags = in.byte();
      packet.seq = in.byte();
      packet.ts = static_cast<uint32_t>(in.byte()) << 8 | in.byte();
      // SSRCs from a small set, so that changes and repeats both happen:
      // 0, negative, and a few positive values.
      static constexpr int64_t kSsrcs[] = {0, -1, -5000, 1234, 1235, 0x7FFFFFFF, 0xFFFFFFFFLL, 1LL << 40};
      const int64_t ssrc = kSsrcs[in.byte() % 8];
      // Payloads of 0..255 bytes, or one of 65535 when asked for.
      size_t length = in.byte();
      if (op % 8 == 5) length = 65535;
      const std::span<const uint8_t> rest = in.rest();
      packet.payload.assign(length, '\0');
      const size_t copied = std::min(length, rest.size());
      if (copied > 0) std::memcpy(packet.payload.data(), rest.data(), copied);
      for (size_t i = 0; i < copied; ++i) in.byte();
      packet.length = static_cast<uint16_t>(length);
      destination->expected = &packet;
      const size_t before = destination->delivered;
      manager->onAudioPacket(packet, ssrc);
      destination->expected = nullptr;
      const bool delivered = destination->delivered > before;
      check(!delivered || manager->hasRemoteAudioTrack(uid), "a packet was delivered for a uid without a track");
      if (manager->hasRemoteAudioTrack(uid)) seen.insert(uid);
    }
    check(hasAccount(uid) || !manager->hasRemoteAudioTrack(uid), "a uid without an account has a track");
    check(manager->getTotalAudioTrackCount() <= seen.size(), "more tracks than users who have one");
  }
  manager.reset();
  zorva::service::waitForMainQueueDeletions();
  return 0;
}
