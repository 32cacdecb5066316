// The topic records and the topic receive path fed a peer's bytes.
// Contracts: a record that reads writes back to bytes that read to the same
// fields; a topic metadata that reads gives a topic that round-trips; and a
// topic manager (with and without encryption) takes the bytes as a packet of
// a subscribed publisher, or as a channel's meta in an announcement and on a
// packet, without reading outside them (the sanitizers watch).
//
// Input: [mode] then the bytes. Mode bit 0: the receiver encrypts; bit 1:
// the bytes are also the channel's meta; bit 2: the bytes are first
// published through a sender of the same key and its packet is received.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fakes/fake_topic_bus.h"
#include "fuzz/fuzz_support.h"
#include "pyx/channel/topic_manager.h"
#include "pyx/channel/topic_records.h"
#include "pyx/core/event_notifier.h"
#include "pyx/message/message_encryptor.h"
#include "zorva/pyx_config.h"

namespace {

using zorva::pyx::PyxTopicMessageRecord;
using zorva::pyx::PyxTopicRecords;

class TopicFuzzHost : public zorva::pyx::IPyxTopicHost {
 public:
  explicit TopicFuzzHost(bool encrypt) : notifier_(nullptr) {
    if (!encrypt) return;
    zorva::pyx::PyxEncryptionConfig config;
    config.encryptionMode = zorva::pyx::kPyxEncryptionAes256Gcm;
    config.encryptionKey = "topic fuzz key";
    encryptor_ = std::make_unique<zorva::pyx::PyxMessageEncryptor>();
    zorva::fuzz::check(encryptor_->initialize(config), "encryptor did not initialise");
  }
  zorva::pyx::PyxEventNotifier& notifier() override { return notifier_; }
  zorva::pyx::PyxMessageEncryptor* encryptor() override { return encryptor_.get(); }
  int64_t serverTimeMs() override { return 1700000000000; }
  const std::string& userId() override { return userId_; }

 private:
  std::string userId_ = "me";
  zorva::pyx::PyxEventNotifier notifier_;
  std::unique_ptr<zorva::pyx::PyxMessageEncryptor> encryptor_;
};

// A receiver subscribed to topic "t" of publisher "p", and "p" itself,
// joined to "t" on channel 7. Made once per encryption mode (the key
// derivation is slow).
struct TopicFuzzPeers {
  zorva::pyx::testing::FakeTopicBus bus;
  zorva::pyx::testing::FakeTopicLocalUser& receiverUser = bus.add("me");
  zorva::pyx::testing::FakeTopicLocalUser& senderUser = bus.add("p");
  TopicFuzzHost receiverHost;
  TopicFuzzHost senderHost;
  zorva::pyx::PyxTopicManager receiver{"fuzz", receiverUser, receiverHost};
  zorva::pyx::PyxTopicManager sender{"fuzz", senderUser, senderHost};

  explicit TopicFuzzPeers(bool encrypt) : receiverHost(encrypt), senderHost(encrypt) {
    const char* users[] = {"p"};
    receiver.subscribeTopic("t", zorva::pyx::TopicOptions{users, 1}, 1);
    zorva::fuzz::check(sender.joinTopic("t", {}, 2) == 0, "sender did not join");
    bus.flush();
  }
};

TopicFuzzPeers& topicFuzzPeers(bool encrypt) {
  static TopicFuzzPeers plain(false);
  static TopicFuzzPeers sealed(true);
  return encrypt ? sealed : plain;
}

void checkRecordRoundTrip(const std::string& bytes) {
  PyxTopicRecords records;
  PyxTopicMessageRecord first;
  if (records.readMessage(bytes, first)) {
    // Views die with the next read: keep copies.
    const std::string payload(first.payload);
    const std::string customType(first.customType);
    first.payload = payload;
    first.customType = customType;
    std::string again;
    records.writeMessage(first, again);
    PyxTopicMessageRecord second;
    zorva::fuzz::check(records.readMessage(again, second), "written record does not read");
    zorva::fuzz::check(second.messageType == first.messageType && second.payload == payload &&
                           second.payloadLength == first.payloadLength &&
                           second.sequence == first.sequence && second.sendTs == first.sendTs &&
                           second.encrypted == first.encrypted && second.customType == customType,
                       "record changed on a round trip");
  }
  std::string topic;
  if (records.readMetadata(bytes, topic)) {
    std::string meta;
    records.writeMetadata(topic, meta);
    std::string again;
    zorva::fuzz::check(records.readMetadata(meta, again) && again == topic,
                       "topic changed on a round trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorva::fuzz::Choices choices({data, size});
  const uint8_t mode = choices.byte();
  const auto rest = choices.rest();
  const std::string bytes(reinterpret_cast<const char*>(rest.data()), rest.size());
  checkRecordRoundTrip(bytes);

  TopicFuzzPeers& peers = topicFuzzPeers((mode & 1) != 0);
  std::string meta;
  PyxTopicRecords records;
  records.writeMetadata("t", meta);
  if ((mode & 2) != 0) {
    // The bytes as the meta of a channel announced, sending and withdrawn.
    const int32_t id = mode >> 5;
    peers.bus.announce(peers.receiverUser, {{"p", {{id, bytes}}}}, {});
    peers.bus.deliver(peers.receiverUser, "p", id, bytes, bytes);
    peers.bus.announce(peers.receiverUser, {}, {{"p", {{id, bytes}}}});
  }
  if ((mode & 4) != 0 && !bytes.empty() && bytes.size() <= 4096) {
    peers.sender.publishTopicMessage("t", bytes.data(), bytes.size(), {});
  }
  peers.bus.deliver(peers.receiverUser, "p", 7, meta, bytes);
  // Back to the starting state, so that every input meets the same peers.
  peers.bus.announce(peers.receiverUser, {{"p", {{7, meta}}}}, {});
  peers.bus.flush();
  if (auto* channel = peers.senderUser.published(7)) {
    channel->sent.clear();
    channel->captureTimes.clear();
  }
  return 0;
}
