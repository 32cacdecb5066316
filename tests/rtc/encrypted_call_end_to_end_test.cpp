// Encrypted calls in one process, through the public interfaces, on both
// edges (StartedCallTest): alice and bob each enable encryption on their
// connection before they join, alice pushes a 1 kHz tone over a link that
// loses and reorders her datagrams, and bob's playout pull returns what he
// hears. With one mode and key he hears the tone; with another key, or none,
// he hears nothing, every frame of hers is refused before his decoder and
// his application is told of the failure.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/rtc_loopback_channel.h"
#include "fakes/started_call.h"
#include "rtc/call/call_context.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/signaling/packet_encryption.h"
#include "zorva/rtc_connection.h"
#include "zorva/rtc_connection_observer.h"

namespace zorva::rtc {
namespace encrypted_call_end_to_end {

constexpr int kRate = 48000;
constexpr char kAlice[] = "1001";
constexpr char kBob[] = "1002";
const double kToneAmplitude = 32768.0 * std::pow(10.0, -10.0 / 20.0);

// One side's encryption: mode 0 joins in the clear.
struct Secret {
  int mode = 0;
  const char* key = "";
};

struct Case {
  const char* name;
  bool multipath;
  Secret alice;
  Secret bob;
  bool heard;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EncryptionErrors : public IRtcConnectionObserver {
 public:
  void onEncryptionError(int type) override {
    count.fetch_add(1);
    lastType.store(type);
  }
  std::atomic<int> count{0};
  std::atomic<int> lastType{-1};
};

class EncryptedCallEndToEnd : public zorva::testing::StartedCallTest,
                              public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    CallOptions options;
    options.multipath = GetParam().multipath;
    options.channel = "encrypted-call";
    options.rate = kRate;
    // Alice's datagrams, both ways: 3 % lost, 5 % held back 20 ms behind
    // the ones after them.
    options.relayedAccounts = {kAlice};
    options.lossy.seed = 182;
    options.lossy.loss = 0.03;
    options.lossy.reorder = 0.05;
    options.lossy.reorderMs = 20;
    startEngine(options);
  }
  void TearDown() override {
    if (bob_) bob_->unregisterObserver(&bobErrors_);
    StartedCallTest::TearDown();
  }

  static void encrypt(const zorva_refptr<IRtcConnection>& conn, const Secret& secret) {
    if (secret.mode == 0) return;
    EncryptionConfig config;
    config.encryptionMode = secret.mode;
    config.encryptionKey = secret.key;
    // The salted modes refuse an all-zero salt.
    for (size_t i = 0; i < sizeof config.encryptionKdfSalt; ++i) {
      config.encryptionKdfSalt[i] = static_cast<uint8_t>(7 * i + 1);
    }
    base::XpalAres done;
    ASSERT_EQ(0, conn->enableEncryption(true, config, done.id()));
    ASSERT_EQ(0, resultOf(done));
  }

  // Both encrypt as the case says, then join; alice publishes.
  void startEncryptedCall() {
    rtc::RtcConnectionConfiguration config;
    config.autoSubscribeAudio = true;
    config.clientRoleType = 1;
    alice_ = api_->createRtcConnection(config);
    config.clientRoleType = 2;
    bob_ = api_->createRtcConnection(config);
    ASSERT_TRUE(alice_ && bob_);
    encrypt(alice_, GetParam().alice);
    encrypt(bob_, GetParam().bob);
    if (HasFatalFailure()) return;
    ASSERT_EQ(0, bob_->registerObserver(&bobErrors_, nullptr, 0));
    const char* channel = channel_->channel().c_str();
    ASSERT_EQ(0, alice_->connect(zorva::testing::RtcLoopbackChannel::kAppId, channel, kAlice, 0));
    ASSERT_EQ(0, bob_->connect(zorva::testing::RtcLoopbackChannel::kAppId, channel, kBob, 0));
    ASSERT_TRUE(channel_->step([&] { return connected(alice_) && connected(bob_); }, 10000));
    publishPcmTrack();
  }

  // The call's packet encryption of a connection (null in the clear).
  static PacketEncryption* encryptionOf(const zorva_refptr<IRtcConnection>& conn) {
    auto* impl = dynamic_cast<RtcConnectionImpl*>(conn.get());
    auto* call = impl != nullptr ? dynamic_cast<CallContext*>(impl->getCallContext()) : nullptr;
    return call != nullptr ? dynamic_cast<PacketEncryption*>(call->packetEncryption()) : nullptr;
  }
  static PacketEncryption::Statistics frameStatistics(const zorva_refptr<IRtcConnection>& conn) {
    PacketEncryption::Statistics stats;
    zorva::testing::RtcLoopbackChannel::onMain([&] {
      if (PacketEncryption* e = encryptionOf(conn)) stats = e->frameStatistics();
    });
    return stats;
  }

  EncryptionErrors bobErrors_;
};

double rms(const std::vector<double>& s) {
  double sum = 0;
  for (double v : s) sum += v * v;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// 10 ms blocks of `s` at the tone's level (the -10 dBFS tone is about
// 7300 RMS).
size_t loudBlocks(const std::vector<double>& s) {
  const size_t block = kRate / 100;
  size_t loud = 0;
  for (size_t at = 0; at + block <= s.size(); at += block) {
    const std::vector<double> b(s.begin() + static_cast<std::ptrdiff_t>(at),
                                s.begin() + static_cast<std::ptrdiff_t>(at + block));
    if (rms(b) > 3000) ++loud;
  }
  return loud;
}

TEST_P(EncryptedCallEndToEnd, BobHearsAliceOnlyWithHerModeAndKey) {
  startEncryptedCall();
  if (HasFatalFailure()) return;
  const std::vector<double> tone =
      ::fakes::makeTone(1000.0, kRate, static_cast<size_t>(3.0 * kRate), kToneAmplitude, 0.0);
  const std::vector<double> heard = play(tone);
  const std::vector<double> lastSecond(heard.end() - kRate, heard.end());
  const PacketEncryption::Statistics sent = frameStatistics(alice_);
  const PacketEncryption::Statistics got = frameStatistics(bob_);
  const std::vector<double> reference = ::fakes::makeTone(1000.0, kRate, kRate, kToneAmplitude, 0.0);
  // 3 s of 20 ms frames.
  constexpr uint32_t kMostFrames = 120;
  if (GetParam().alice.mode != 0) {
    // Alice's call encrypted every frame she sent; none failed.
    EXPECT_GT(sent.sentOk, kMostFrames);
    EXPECT_EQ(sent.sentFailed, 0u);
  }
  if (GetParam().heard) {
    EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(lastSecond, kRate), 1.0);
    // Each 10 ms of the last second carries the tone: a lost frame is
    // concealed, a frame that fails to decrypt would be silence.
    EXPECT_GE(loudBlocks(lastSecond), 95u);
    if (GetParam().bob.mode != 0) {
      // Loss and reordering cost frames, never a decryption.
      EXPECT_GT(got.receivedOk, kMostFrames);
      EXPECT_EQ(got.receivedFailed, 0u);
    }
    EXPECT_EQ(bobErrors_.count.load(), 0);
  } else if (GetParam().bob.mode != 0) {
    // Every frame refused before bob's decoder: he plays silence.
    EXPECT_LT(rms(heard), 1.0) << "bob hears alice";
    EXPECT_EQ(got.receivedOk, 0u);
    EXPECT_GT(got.receivedFailed, kMostFrames);
    // Told at most once per two seconds, as a media decryption error.
    EXPECT_GE(bobErrors_.count.load(), 1);
    EXPECT_LE(bobErrors_.count.load(), 2);
    EXPECT_EQ(bobErrors_.lastType.load(), 1);
  } else {
    // A listener in the clear is handed ciphertext: whatever his decoder
    // makes of it, it is not the tone.
    const double level = rms(lastSecond);
    EXPECT_TRUE(level < 1.0 || ::fakes::snrAfterAlignmentDb(reference, lastSecond, kRate / 1000) < 3.0)
        << "bob hears alice at " << level;
  }
}

// Modes (1-8): 1 aes-128-xts, 4 sm4-128-ecb, 5 aes-128-gcm, 8 aes-256-gcm-2.
INSTANTIATE_TEST_SUITE_P(
    Edges, EncryptedCallEndToEnd,
    ::testing::Values(Case{"MultipathSaltedGcm", true, {8, "call key"}, {8, "call key"}, true},
                      Case{"MultipathAnotherKey", true, {5, "call key"}, {5, "another key"}, false},
                      Case{"MultipathPlainListener", true, {5, "call key"}, {}, false},
                      Case{"MultipathPlainTalker", true, {}, {5, "call key"}, false},
                      Case{"ClassicSm4", false, {4, "call key"}, {4, "call key"}, true},
                      Case{"ClassicAnotherKeyXts", false, {1, "call key"}, {1, "another key"}, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace encrypted_call_end_to_end
}  // namespace zorva::rtc
