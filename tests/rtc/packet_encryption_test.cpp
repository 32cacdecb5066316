// The media payload filter of an encrypted call: layout and sizes per mode,
// a sender and a receiver with the same key, every change to a packet caught
// and consumed, and the rate limit of the errors the application sees.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rtc/connection/connection_listeners.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/signaling/packet_encryption.h"
#include "rtc/signaling/vos_classic_messages.h"

namespace zorva::rtc {
namespace {

// Kept apart from the host because the filter takes ownership of that; the test can still change
// the settings and read the recorded errors here.
struct PeHostState {
  std::map<std::string, std::string> strings;
  std::map<std::string, bool> flags;
  std::vector<uint8_t> salt;
  uint64_t serverMs = 1'700'000'000'000;
  uint64_t answerTick = 5000;
  uint64_t now = 10'000;
  uint32_t uid = 0;
  std::vector<int> errors;
  std::vector<int> encryptionErrors;
};

// Reads the state anew on each call, so a flag changed after the filter was made takes effect at
// once. It holds a reference, so the state must outlive the filter.
class PeHost : public PacketEncryptionHost {
 public:
  explicit PeHost(PeHostState& s) : s_(s) {}
  std::string appId() const override { return "app"; }
  std::string channelName() const override { return "room"; }
  std::string readParamString(const char* key) const override {
    auto it = s_.strings.find(key);
    // A missing key reads as an empty string, which is how a test gets a call without an
    // encryption key.
    return it == s_.strings.end() ? std::string() : it->second;
  }
  bool readParamBool(const char* key) const override {
    auto it = s_.flags.find(key);
    return it != s_.flags.end() && it->second;
  }
  std::vector<uint8_t> kdfSalt() const override { return s_.salt; }
  uint64_t lookupServerTimeMs() const override { return s_.serverMs; }
  uint64_t lookupAnswerTick() const override { return s_.answerTick; }
  uint32_t localUid() const override { return s_.uid; }
  uint64_t nowMs() const override { return s_.now; }
  void onError(int code, const char*) override { s_.errors.push_back(code); }
  void onEncryptionError(int type) override { s_.encryptionErrors.push_back(type); }
  const char* logTag() const override { return "[test]"; }

 private:
  PeHostState& s_;
};

// A sender (uid 7) and a receiver (uid 9) of one channel.
class PacketEncryptionTest : public ::testing::Test {
 protected:
  // Gives both ends the same key, mode and salt, then builds new filters. The settings must be in
  // place before the filters are made, and each call starts the packet counters from 0 again. The
  // errors recorded in tx_ and rx_ are kept.
  void configure(const std::string& mode, const std::string& key = "secret") {
    for (PeHostState* s : {&tx_, &rx_}) {
      s->strings["rtc.encryption.master_key"] = key;
      s->strings["rtc.channel.encryption.mode"] = mode;
      s->flags["rtc.use_datastream_encryption_enabled"] = true;
      s->salt.assign(32, 0x21);
    }
    tx_.uid = 7;
    rx_.uid = 9;
    sender_ = CreatePacketEncryption(std::make_unique<PeHost>(tx_));
    receiver_ = CreatePacketEncryption(std::make_unique<PeHost>(rx_));
  }

  // onFilterAudioPacket serves both directions; here a packet to be sent leaves uid as
  // constructed, while arrived() fills in the sender's uid and a receive time.
  audio_packet_t outgoing(const std::string& payload, uint32_t seq) {
    audio_packet_t p;
    p.flags = PacketEncryption::kEncryptFlag;
    p.seq = seq;
    p.sentTime = tx_.now;
    p.payload = payload;
    p.length = static_cast<uint16_t>(payload.size());
    return p;
  }

  // The sender's encrypted packet as the receiver gets it.
  audio_packet_t arrived(const audio_packet_t& sent) {
    audio_packet_t p = sent;
    p.uid = 7;
    p.receiveTs = rx_.now;
    return p;
  }

  // Declared before the filters, whose hosts refer to them, so they are destroyed after them.
  PeHostState tx_, rx_;
  std::unique_ptr<PacketEncryption> sender_, receiver_;
};

const char* const kPeModes[] = {"aes-128-gcm", "aes-256-gcm", "aes-128-gcm-2", "aes-256-gcm-2",
                                "aes-128-xts", "aes-256-xts", "aes-128-ecb",   "sm4-128-ecb"};

TEST_F(PacketEncryptionTest, EveryModeCarriesAudioAndDataBetweenTwoCalls) {
  for (const char* mode : kPeModes) {
    SCOPED_TRACE(mode);
    configure(mode);
    ASSERT_TRUE(sender_ && receiver_);
    // The sizes lie on both sides of the 16-byte block limit, where padding and the clear length
    // matter.
    for (size_t size : {1u, 15u, 16u, 17u, 60u, 200u}) {
      const std::string plain(size, static_cast<char>('a' + size % 26));
      audio_packet_t p = outgoing(plain, 100 + static_cast<uint32_t>(size));
      ASSERT_EQ(0, sender_->onFilterAudioPacket(p));
      EXPECT_NE(plain, p.payload);
      audio_packet_t in = arrived(p);
      ASSERT_EQ(0, receiver_->onFilterAudioPacket(in));
      EXPECT_EQ(plain, in.payload);
      EXPECT_EQ(size, in.length);

      DataStreamPacket d;
      d.seq = 3;
      d.sentTime = tx_.now;
      d.payload = plain;
      ASSERT_EQ(0, sender_->encryptDataStreamPacket(d));
      d.uid = 7;
      ASSERT_EQ(0, receiver_->decryptDataStreamPacket(d));
      EXPECT_EQ(plain, d.payload);
    }
    // Six sizes, one audio packet each; the data stream packets sent beside them are not in these
    // counts.
    EXPECT_EQ(6u, sender_->packetStatistics().sentOk);
    EXPECT_EQ(6u, receiver_->packetStatistics().receivedOk);
  }
}

TEST_F(PacketEncryptionTest, SizesAndTheClearHeader) {
  struct Case {
    const char* mode;
    size_t in;
    size_t out;
  };
  // A 10-byte clear header comes first in each mode. GCM adds 16 bytes and a 16-byte tag: 42. The
  // ECB modes pad 16 bytes to 32: 42 again. XTS fills 15 bytes up to 16: 26.
  for (const Case& c : {Case{"aes-128-gcm", 16, 42}, Case{"sm4-128-ecb", 16, 42},
                        Case{"aes-128-xts", 15, 26}, Case{"aes-128-ecb", 16, 42}}) {
    SCOPED_TRACE(c.mode);
    configure(c.mode);
    const std::string plain(c.in, '\x02');
    audio_packet_t p = outgoing(plain, 0x1234);
    ASSERT_EQ(0, sender_->onFilterAudioPacket(p));
    ASSERT_EQ(c.out, p.payload.size());
    EXPECT_EQ(c.out, p.length);
    // Server time (S + t - T) / 1000 in seconds, sequence, length, byte sum.
    const uint32_t seconds = static_cast<uint32_t>((tx_.serverMs + tx_.now - tx_.answerTick) / 1000);
    const auto* h = reinterpret_cast<const uint8_t*>(p.payload.data());
    // The numbers are big-endian. The payload is made of bytes of value 2, so 16 of them sum to 32
    // and 15 to 30, which leaves the high byte of the sum 0.
    const uint8_t expected[10] = {static_cast<uint8_t>(seconds >> 24),
                                  static_cast<uint8_t>(seconds >> 16),
                                  static_cast<uint8_t>(seconds >> 8),
                                  static_cast<uint8_t>(seconds),
                                  0x12,
                                  0x34,
                                  0,
                                  static_cast<uint8_t>(c.in),
                                  0,
                                  static_cast<uint8_t>(2 * c.in)};
    EXPECT_EQ(0, std::memcmp(expected, h, 10));
  }
}

TEST_F(PacketEncryptionTest, ChangedPacketsAreConsumedNeverDelivered) {
  struct Change {
    const char* name;
    std::function<void(audio_packet_t&)> apply;
  };
  const std::vector<Change> changes = {
      // A shorter length drops bytes the checksum counted. A longer one must
      // not reach past the bytes that decrypted (in "aes-128-ecb" the cipher
      // text is a block longer than them). A longer one within the last
      // block's zero padding cannot be told from a payload ending in zeros.
      {"header length", [](audio_packet_t& p) { p.payload[7] ^= 0x04; }},
      {"header length raised a block", [](audio_packet_t& p) { p.payload[7] += 16; }},
      {"header checksum", [](audio_packet_t& p) { p.payload[9] ^= 0x01; }},
      {"ciphertext", [](audio_packet_t& p) { p.payload[12] ^= 0x40; }},
      {"tag", [](audio_packet_t& p) { p.payload.back() ^= 0x01; }},
      {"sequence", [](audio_packet_t& p) { p.seq += 1; }},
      {"short", [](audio_packet_t& p) { p.payload.resize(9); }},
  };
  for (const char* mode : {"aes-128-gcm", "aes-128-xts", "aes-128-ecb", "sm4-128-ecb"}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(mode) + " " + change.name);
      configure(mode);
      // The payload is 20 bytes (0x14) and fills two blocks. Flipping 0x04 in the length gives 16,
      // which drops four bytes; adding 16 gives 36, more than the 32 that decrypted. Cutting to 9
      // bytes leaves less than the header.
      audio_packet_t p = outgoing("twenty bytes of it..", 50);
      ASSERT_EQ(0, sender_->onFilterAudioPacket(p));
      audio_packet_t in = arrived(p);
      change.apply(in);
      if (std::string(change.name) == "tag" && std::string(mode) != "aes-128-gcm") {
        in.payload[10] ^= 0x01;  // no tag: change the last ciphertext block
      }
      const std::string before = in.payload;
      EXPECT_NE(0, receiver_->onFilterAudioPacket(in));
      // A refused packet keeps its payload as it arrived, so no partly decrypted bytes are left in
      // it.
      EXPECT_EQ(before, in.payload);
      EXPECT_EQ(1u, receiver_->failedCount(PacketEncryption::kIncomingAudio));
      EXPECT_EQ(1u, receiver_->packetStatistics().receivedFailed);
    }
  }
}

// In the AES modes the clear length must round up to the blocks that
// decrypted; lowered by whole blocks of zero bytes it would pass both the
// padding check and the byte sum, and the receiver would get a cut payload.
TEST_F(PacketEncryptionTest, LengthsLoweredOverZeroBlocksAreRefused) {
  const std::string plain = std::string("abcd") + std::string(16, '\0');
  for (const char* mode : {"aes-128-gcm", "aes-256-xts", "aes-128-ecb"}) {
    SCOPED_TRACE(mode);
    configure(mode);
    audio_packet_t p = outgoing(plain, 60);
    ASSERT_EQ(0, sender_->onFilterAudioPacket(p));
    audio_packet_t in = arrived(p);
    // The payload of 20 bytes decrypts to 32. A length of 4 leaves the byte sum right, as the
    // dropped bytes are zeros, but 4 rounds up to 16 and not 32, and that mismatch is what refuses
    // it.
    in.payload[7] = 4;
    const std::string before = in.payload;
    EXPECT_NE(0, receiver_->onFilterAudioPacket(in));
    EXPECT_EQ(before, in.payload);
    EXPECT_EQ(1u, receiver_->packetStatistics().receivedFailed);
    // Untouched, the same packet passes whole.
    audio_packet_t whole = arrived(p);
    ASSERT_EQ(0, receiver_->onFilterAudioPacket(whole));
    EXPECT_EQ(plain, whole.payload);
  }
}

TEST_F(PacketEncryptionTest, AnotherKeyHearsNothing) {
  configure("aes-128-gcm");
  // A copy of the receiver's state, so mode and salt agree and the key alone differs. Declared
  // before third, whose host refers to it.
  auto other = std::make_unique<PeHostState>(rx_);
  other->strings["rtc.encryption.master_key"] = "other";
  auto third = CreatePacketEncryption(std::make_unique<PeHost>(*other));
  ASSERT_TRUE(third);
  for (uint32_t seq = 0; seq < 5; ++seq) {
    audio_packet_t p = outgoing("hello", seq);
    ASSERT_EQ(0, sender_->onFilterAudioPacket(p));
    audio_packet_t in = arrived(p);
    EXPECT_NE(0, third->onFilterAudioPacket(in));
    DataStreamPacket d;
    d.payload = "data";
    ASSERT_EQ(0, sender_->encryptDataStreamPacket(d));
    d.uid = 7;
    EXPECT_EQ(1, third->decryptDataStreamPacket(d));  // delivery stops on exactly 1
  }
  EXPECT_EQ(5u, third->failedCount(PacketEncryption::kIncomingAudio));
  EXPECT_EQ(5u, third->failedCount(PacketEncryption::kIncomingData));
  // All within 2000 ms of the first: reported once.
  EXPECT_EQ(std::vector<int>{120}, other->errors);
}

TEST_F(PacketEncryptionTest, ErrorsShareOneRateLimit) {
  configure("aes-128-gcm");
  struct Step {
    uint64_t tick;
    int type;
    bool reported;
  };
  // Types 1 and 3 share the limit; the deadline is 2000 ms after the last
  // reported error.
  const Step steps[] = {{10'000, 1, true},  {11'000, 3, false}, {11'999, 1, false},
                        {12'000, 3, true},  {13'999, 1, false}, {14'000, 1, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.tick);
    const size_t before = rx_.errors.size();
    EXPECT_EQ(s.reported, receiver_->reportEncryptionError(s.type, s.tick, 120));
    EXPECT_EQ(before + (s.reported ? 1 : 0), rx_.errors.size());
  }
  EXPECT_EQ(3u, rx_.encryptionErrors.size());
  // Type 0 (no work buffer) is never limited.
  EXPECT_TRUE(receiver_->reportEncryptionError(0, 14'001, 120));
  // Type 0 reaches onEncryptionError but not onError, so this list stays at 3 while the other
  // grows to 4.
  EXPECT_EQ(3u, rx_.errors.size());
  EXPECT_EQ(4u, rx_.encryptionErrors.size());
}

TEST_F(PacketEncryptionTest, DataStreamsPassWhenSwitchedOffOrInternal) {
  configure("aes-128-gcm");
  // Changed after the filter was built, so the switch has to be read per packet. Passing means
  // returning 0 with the payload untouched, the same result code as a successful encryption.
  tx_.flags["rtc.use_datastream_encryption_enabled"] = false;
  DataStreamPacket d;
  d.payload = "plain";
  EXPECT_EQ(0, sender_->encryptDataStreamPacket(d));
  EXPECT_EQ("plain", d.payload);
  tx_.flags["rtc.use_datastream_encryption_enabled"] = true;
  d.streamWord = kStreamWordInternal | 0x05;
  EXPECT_EQ(0, sender_->encryptDataStreamPacket(d));
  EXPECT_EQ("plain", d.payload);
  // Audio packets without the encrypt flag pass too.
  audio_packet_t p = outgoing("x", 1);
  p.flags = 0;
  EXPECT_EQ(0, sender_->onFilterAudioPacket(p));
  EXPECT_EQ("x", p.payload);
}

TEST_F(PacketEncryptionTest, FramesAreMarkedAndRoundTrip) {
  configure("sm4-128-ecb");
  SAudioFrame f;
  f.sequence = 9;
  f.sendTick = tx_.now;
  f.payload = "frame bytes";
  ASSERT_EQ(0, sender_->onFilterAudioFrame(f));
  EXPECT_EQ(PacketEncryption::kEncryptFlag, f.flags & PacketEncryption::kEncryptFlag);
  f.uid = 7;
  // Unlike audio packets, frames do not need the flag: the filter sets it on sending, and a
  // received frame is decrypted even with the flag cleared.
  f.flags = 0;
  ASSERT_EQ(0, receiver_->onFilterAudioFrame(f));
  EXPECT_EQ("frame bytes", f.payload);
  EXPECT_EQ(1u, receiver_->frameStatistics().receivedOk);
}

TEST_F(PacketEncryptionTest, NoFilterWithoutKeyOrWithAnUnknownMode) {
  PeHostState s;
  EXPECT_EQ(nullptr, CreatePacketEncryption(std::make_unique<PeHost>(s)));
  s.strings["rtc.encryption.master_key"] = "k";
  s.strings["rtc.channel.encryption.mode"] = "rot13";
  EXPECT_EQ(nullptr, CreatePacketEncryption(std::make_unique<PeHost>(s)));
  // Built directly, without the factory, to see the state before activate is called: not active
  // until then, even though nothing is to be encrypted.
  PacketEncryption off(std::make_unique<PeHost>(s));
  EXPECT_FALSE(off.isActive());
  off.activate(false);
  EXPECT_TRUE(off.isActive());  // off counts as fine
}

TEST_F(PacketEncryptionTest, KindsFilteredOnTwoThreadsAtOnce) {
  configure("aes-128-gcm");
  std::vector<audio_packet_t> encrypted;
  for (uint32_t i = 0; i < 200; ++i) {
    audio_packet_t p = outgoing(std::string(40, static_cast<char>(i)), i);
    // Encrypted ahead of time so that the two threads below share receiver_ and nothing of the
    // sender.
    ASSERT_EQ(0, sender_->onFilterAudioPacket(p));
    encrypted.push_back(arrived(p));
  }
  // The receiver sends its own audio while it decrypts the sender's.
  int sendFailures = 0, receiveFailures = 0;
  // Sending and receiving use one filter at once, so working state shared between the two
  // directions would show as a failed call or a wrong payload.
  std::thread sending([&] {
    for (uint32_t i = 0; i < 200; ++i) {
      audio_packet_t p = outgoing(std::string(40, 'z'), i);
      if (receiver_->onFilterAudioPacket(p) != 0) ++sendFailures;
    }
  });
  for (uint32_t i = 0; i < 200; ++i) {
    if (receiver_->onFilterAudioPacket(encrypted[i]) != 0 ||
        encrypted[i].payload != std::string(40, static_cast<char>(i))) {
      ++receiveFailures;
    }
  }
  // Each counter is written by one thread, and sendFailures is read after the join, so plain ints
  // are enough.
  sending.join();
  EXPECT_EQ(0, sendFailures);
  EXPECT_EQ(0, receiveFailures);
}

}  // namespace
}  // namespace zorva::rtc
